#pragma once
// A user's target for the tests of permissions and ownership: below directories every
// account may pass through, with its plans and bundles beside it where every account may
// read them, and the program run as this process (root) or as the account the tree is
// given to. Planning writes nothing, so plans are made as this process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/file_access.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

inline const std::string SETUP_CATALOG = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
inline const std::string SECRET_SETTINGS = "token = \"s3cret\"\n";

// A target, with its plans and bundles beside it, below directories every account may
// pass through, on a file system that keeps ACLs and user attributes wherever the machine
// has one; the program run as this process (root) or as alice on a tree given to her.
struct AccountTree : ForwardTarget {
    std::optional<std::pair<unsigned, unsigned>> as;
    std::unique_ptr<SoftwareWorld> software;
    // Run in a mount namespace without /proc.
    bool without_proc = false;

    AccountTree() : ForwardTarget(attribute_keeping_base()) {
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(files.path().c_str(), 0755);
    }

    RunOptions options() const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = SETUP_CATALOG;
        options.as_user = as;
        options.without_proc = without_proc;
        return options;
    }
    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options()); }

    // Gives the target, and a software world's directory of prefixes, to the account the
    // program runs as, when that is not this process: what a test wrote there as root is
    // then that account's own.
    void own() const {
        if (!as) return;
        give_tree(t, as->first, as->second);
        if (software) give_tree(software->dir.join("opt"), as->first, as->second);
    }
    // A software world whose prefix is to be made in a directory of the account's, its
    // plans and downloads readable by all.
    SoftwareWorld& make_software_world() {
        software = std::make_unique<SoftwareWorld>(attribute_keeping_base());
        ::chmod(software->dir.path().c_str(), 0755);
        software->options.as_user = as;
        own();
        return *software;
    }

    // Plans a setup operation (planning writes nothing) and gives the words of its apply.
    std::vector<std::string> protocol_change(const std::string& operation, const std::vector<std::string>& extra = {}) {
        ApprovedPlan plan =
            plan_to_file(plan_words(t, operation, extra), files.join(operation + std::to_string(++count) + ".json"));
        return apply_words(t, plan);
    }
    // The words of the forward install of install_recipe().
    std::vector<std::string> forward_install() {
        ApprovedPlan plan = plan_forward("install", install_recipe());
        return apply_words(t, plan, bundle_flags());
    }
    // The settings file holding a token, private to its owner, and a slot that saved it
    // before it was edited (as the same user).
    void saved_secret() {
        write_file(t + "/config.toml", SECRET_SETTINGS, 0600);
        own();
        ASSERT_EQ(run(protocol_change("backup")).status, 0);
        write_in_place(t + "/config.toml", "token = \"other\"\n");
    }
    std::vector<std::string> restore_words() const {
        return {"restore", "--backup", "slot-000000000001", "--target", t};
    }
};

// The point of a run's first file-changing call whose log line (its function, a space, the
// path it acts on) is `wanted`; 0 when it makes none.
inline std::size_t first_call(const std::vector<std::string>& calls,
                              const std::function<bool(const std::string&)>& wanted) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (wanted(calls[i])) return i + 1;
    }
    return 0;
}

// A log line of a write (write, pwrite, ...) into a file the predicate picks by its path.
inline std::function<bool(const std::string&)> write_to(std::function<bool(const std::string& path)> is_stage) {
    return [is_stage](const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string function = line.substr(0, space);
        const bool writes = function == "write" || function == "writev" || function.starts_with("pwrite");
        return space != std::string::npos && writes && is_stage(line.substr(space + 1));
    };
}

// The point right after the run's rename of `path` into place; 0 when it makes none.
inline std::size_t point_after_rename(const std::vector<std::string>& calls, const std::string& path) {
    const std::size_t rename = first_call(calls, [&](const std::string& line) { return line == "renameat " + path; });
    return rename == 0 ? 0 : rename + 1;
}

}  // namespace vss::testing
