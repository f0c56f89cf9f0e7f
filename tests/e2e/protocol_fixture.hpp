#pragma once
// The protocol road as a caller drives it: plan-operation, the plan written to a file,
// apply-operation with its digest, recover-operation; answers read back as JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"

namespace vss::testing {

inline constexpr const char* FAR_EXPIRY = "2999-01-01T00:00:00.000Z";
inline constexpr const char* RELEASE_DIGEST = "sha256:release";

// The words of a plan-operation request, the required flags first.
inline std::vector<std::string> plan_words(const std::string& target, const std::string& operation,
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words = {"plan-operation",           "--target",       target,
                                      "--json",                   "--operation",    operation,
                                      "--provider-release-digest", RELEASE_DIGEST,  "--operation-id",
                                      "operation_test",           "--expires-at",   FAR_EXPIRY};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// The words with each option of `options` (flag, value, flag, value...) set: replacing
// the value of one already there, since an option given twice is refused.
inline std::vector<std::string> with_options(std::vector<std::string> words, const std::vector<std::string>& options) {
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        auto at = std::find(words.begin(), words.end(), options[i]);
        if (at != words.end()) {
            *(at + 1) = options[i + 1];
        } else {
            words.push_back(options[i]);
            words.push_back(options[i + 1]);
        }
    }
    return words;
}

inline RunResult run_quiet(const std::vector<std::string>& words) {
    RunOptions options;
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return run_program(words, options);
}

// The answer line a refusal prints.
inline std::string refusal_line(const std::string& code, const std::string& detail) {
    std::string line = R"({"state":"refused","rejected":true,"reason":")" + code + R"(","detail":)";
    core::json::write_canonical_json_string(detail, line);
    return line + "}\n";
}

// The JSON answer of a run; a run that printed no JSON fails the test.
inline core::json::Value answer_of(const RunResult& run) {
    auto value = core::json::parse(run.out);
    EXPECT_TRUE(value) << run.out << run.err;
    return value ? *value : core::json::Value();
}

inline std::string text_member(const core::json::Value& object, std::string_view member) {
    const core::json::Value* found = object.find(member);
    return found && found->is_string() ? *found->as_string() : std::string();
}

struct ApprovedPlan {
    std::string file;
    std::string digest;
};

// Plans and writes the plan member to `file`; the plan must be accepted.
inline ApprovedPlan plan_to_file(const std::vector<std::string>& words, const std::string& file) {
    RunResult planned = run_quiet(words);
    core::json::Value answer = answer_of(planned);
    EXPECT_EQ(text_member(answer, "state"), "planned") << planned.out;
    const core::json::Value* plan = answer.find("plan");
    write_file(file, plan ? core::json::to_pretty(*plan) : std::string("null"));
    return ApprovedPlan{file, text_member(answer, "plan_digest")};
}

// Writes a plan as a caller may have edited it, with the digest apply-operation computes.
inline ApprovedPlan write_approved_plan(const std::string& file, const core::json::Value& plan) {
    write_file(file, core::json::to_pretty(plan));
    auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", plan);
    return ApprovedPlan{file, digest ? *digest : "sha256:uncanonical"};
}

inline std::vector<std::string> apply_words(const std::string& target, const ApprovedPlan& plan,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words = {"apply-operation", "--target",      target,     "--json",
                                      "--plan",          plan.file,       "--plan-digest", plan.digest,
                                      "--provider-release-digest", RELEASE_DIGEST};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// The provider state an apply left in `target`; a target without one fails the test.
inline core::ProviderState recorded_state(const std::string& target) {
    auto load = core::read_provider_state(target, "QUARN-VESK-PROVIDER.json");
    EXPECT_TRUE(load && load->is_present());
    return load && load->is_present() ? load->state() : core::ProviderState{};
}

// The target's tree without the provider's own state directory and state file.
inline std::map<std::string, std::string> user_visible_tree(const std::string& target) {
    std::map<std::string, std::string> tree = snapshot_tree(target);
    std::erase_if(tree, [](const auto& e) {
        return e.first.starts_with(".vesk-setup-system") || e.first == "QUARN-VESK-PROVIDER.json";
    });
    return tree;
}

inline std::vector<std::string> recover_words(const std::string& target) {
    return {"recover-operation", "--target", target, "--json"};
}

}  // namespace vss::testing
