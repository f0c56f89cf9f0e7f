#pragma once
// A consumer program's world for the software operations, run with the program that pins
// the stand-in harness: a target, a prefix below an existing parent, and the downloaded
// stand-ins of the pinned versions; plans made with plan-operation and applied as given.

#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// How a caller runs the program that pins the stand-in harness.
inline RunOptions fixture_options(RunOptions options = {}) {
    options.program = fixture_program_path();
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return options;
}

inline RunResult run_fixture(const std::vector<std::string>& words, RunOptions options = {}) {
    return run_program(words, fixture_options(std::move(options)));
}

struct SoftwareWorld {
    TempDir dir;
    std::string target = dir.join("target");
    std::string prefix = dir.join("opt/vesk");
    std::string artifact = dir.join("downloads/vesk-1.0.52-linux-x86_64");
    std::string bytes = read_file(software_fixture_path("1.0.52"));
    int plans = 0;
    int operations = 0;
    // How plans are made and applied: by the program that pins the stand-ins, unless a test
    // names another fixture program.
    RunOptions options = fixture_options();

    SoftwareWorld() : SoftwareWorld(std::string()) {}
    // Its directory below `base` (below TMPDIR where it is empty).
    explicit SoftwareWorld(const std::string& base) : dir(base) {
        make_dirs(target);
        make_dirs(dir.join("opt"));
        make_dirs(dir.join("downloads"));
        write_file(artifact, bytes, 0755);
        write_file(artifact_of("1.0.49"), read_file(software_fixture_path("1.0.49")), 0755);
    }

    std::string artifact_of(const std::string& version) const {
        return dir.join("downloads/vesk-" + version + "-linux-x86_64");
    }

    core::json::Value plan(const std::string& operation = "software_install", std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--prefix", prefix});
        RunResult r = run_program(with_options(plan_words(target, operation), extra), options);
        core::json::Value answer = answer_of(r);
        const core::json::Value* plan = answer.find("plan");
        EXPECT_TRUE(plan) << r.out;
        return plan ? *plan : core::json::Value();
    }

    // A plan under an operation id of its own: a request is known by its id.
    core::json::Value fresh_plan(const std::string& operation = "software_install", std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--operation-id", "operation_" + std::to_string(++operations)});
        return plan(operation, std::move(extra));
    }

    // The words of applying the plan as approved (written to a new file).
    std::vector<std::string> apply_words_of(const core::json::Value& plan, std::vector<std::string> extra) {
        ApprovedPlan approved = write_approved_plan(dir.join("plan-" + std::to_string(plans++) + ".json"), plan);
        extra.insert(extra.begin(), {"--prefix", prefix});
        return apply_words(target, approved, extra);
    }
    RunResult apply(const core::json::Value& plan, std::vector<std::string> extra) {
        return run_program(apply_words_of(plan, std::move(extra)), options);
    }
    std::vector<std::string> with_artifact() const { return {"--software-artifact", artifact}; }

    // The pinned `version` installed by a plan of its own, as a user's earlier request left it.
    void install(const std::string& version) {
        RunResult r = apply(fresh_plan("software_install", {"--software-version", version}),
                            {"--software-artifact", artifact_of(version)});
        EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
    }
};

}  // namespace vss::testing
