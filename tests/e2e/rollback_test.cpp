// `rollback --to <version> --prefix <dir>` as a person runs it: its refusals name what is
// wrong (the versions held, the version asked for, the work pending, the rollback left
// unfinished), each before anything is changed, and a refused rollback leaves its lock free.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/software/exposure_snapshot.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {
namespace {

namespace sw = core::software;

const std::string DIGEST = "sha256:" + std::string(64, 'a');

// A version tree, and its receipt as a completed install leaves it.
void install(const std::string& prefix, const std::string& version, bool with_receipt = true) {
    make_dirs(prefix + "/" + version);
    write_file(prefix + "/" + version + "/vesk", "#!/bin/sh\necho " + version + "\n", 0755);
    ::chmod((prefix + "/" + version).c_str(), 0755);
    if (!with_receipt) return;
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    auto tree = sw::open_child_directory(root->get(), version);
    ASSERT_TRUE(tree && *tree);
    auto observed = sw::observe_stage_digest((*tree)->get());
    ASSERT_TRUE(observed);
    const sw::Receipt receipt{1,      "vesk", version, "vesk", DIGEST, observed->digest, observed->entries,
                              *sw::read_fd_identity(root->get()), *sw::read_fd_identity((*tree)->get())};
    ASSERT_TRUE(sw::write_receipt_record(root->get(), *sw::validated_record_name("vesk", version), receipt));
}

void put_record(const std::string& prefix, sw::SoftwareRecordKind kind, const std::string& payload) {
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    ASSERT_TRUE(sw::put_software_record(root->get(), {kind, "vesk", ""}, payload));
}

// The switch record an interrupted rollback to `version` leaves.
void interrupted_rollback_to(const std::string& prefix, const std::string& version) {
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    auto receipt = sw::read_software_record(root->get(), "vesk", version);
    ASSERT_TRUE(receipt && *receipt);
    sw::SoftwareSwitchRecord record;
    record.command = "vesk";
    record.version = version;
    record.member = (*receipt)->member;
    record.receipt_digest = *sw::build_software_receipt(**receipt);
    record.predecessor.root_identity = (*receipt)->root_identity;
    ASSERT_TRUE(sw::store_switch_record(root->get(), record));
}

const std::string PU = "vesk-setup-system: provider_unavailable: ";
const std::string RR = "vesk-setup-system: recovery_required: ";
const std::string INCONSISTENT =
    RR + "software record, content or directory identity is inconsistent; recorded objects were preserved\n";
const std::string NOT_BUILT = PU +
                              "rollback is not available in this build: it needs the bin snapshot of the prefix, the "
                              "installed version verification and the exposure switch\n";

TEST(Rollback, RefusesWithWhatIsWrongAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& p)> arrange;
        std::vector<std::string> to;  // the --to option, or nothing
        std::string err;              // "{p}" stands for the prefix
    } cases[] = {
        {"no --to, two versions",
         [](const std::string& p) {
             install(p, "1.0.52");
             install(p, "1.0.51");
         },
         {},
         PU + "rollback requires --to <version>; {p} holds 1.0.51, 1.0.52\n"},
        {"no --to, missing prefix", [](const std::string&) {}, {}, PU + "rollback requires --to <version>, and {p} holds none\n"},
        {"empty prefix", [](const std::string& p) { make_dirs(p); }, {"--to", "1.0.52"},
         PU + "{p} holds no installed version of vesk\n"},
        {"unknown version", [](const std::string& p) { install(p, "1.0.51"); install(p, "1.0.52"); },
         {"--to", "9.9.9"}, PU + "9.9.9 is not installed under {p}; it holds 1.0.51, 1.0.52\n"},
        {"stray metadata name",
         [](const std::string& p) {
             install(p, "1.0.51");
             write_file(p + "/.quarn-software/notes.txt", "mine");
         },
         {"--to", "1.0.51"}, INCONSISTENT},
        {"a version tree without receipt", [](const std::string& p) { make_dirs(p); install(p, "1.0.51", false); },
         {"--to", "1.0.51"}, INCONSISTENT},
        {"an operation pending",
         [](const std::string& p) {
             install(p, "1.0.51");
             put_record(p, sw::SoftwareRecordKind::removal, "{}");
         },
         {"--to", "1.0.51"},
         RR + "a software operation is pending; a new plan cannot recover or replace its recorded operation\n"},
        {"an unfinished rollback to another version",
         [](const std::string& p) {
             install(p, "1.0.51");
             install(p, "1.0.52");
             interrupted_rollback_to(p, "1.0.52");
         },
         {"--to", "1.0.51"},
         RR + "an interrupted rollback to 1.0.52 is recorded under {p}; complete it with rollback --to 1.0.52 "
              "--prefix {p}\n"},
        {"an unfinished rollback whose receipt changed",
         [](const std::string& p) {
             install(p, "1.0.52");
             interrupted_rollback_to(p, "1.0.52");
             write_file(p + "/1.0.52/extra", "x");
             install(p, "1.0.52");  // a new receipt of the changed tree
         },
         {"--to", "1.0.52"}, INCONSISTENT},
        {"an installed version with its receipt", [](const std::string& p) { install(p, "1.0.51"); },
         {"--to", "1.0.51"}, NOT_BUILT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string prefix = dir.join("prefix");
        c.arrange(prefix);
        std::vector<std::string> args = {"rollback", "--prefix", prefix};
        args.insert(args.end(), c.to.begin(), c.to.end());
        std::string err = c.err;
        for (std::size_t at; (at = err.find("{p}")) != std::string::npos;) err.replace(at, 3, prefix);
        const auto before = exists(prefix) ? snapshot_tree(prefix) : std::map<std::string, std::string>{};
        for (int run = 0; run < 2; ++run) {  // the lock of the first run was released
            RunResult r = run_program(args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(r.status, 1);
        }
        // Only the metadata directory (and its lock file) may have been created.
        auto after = exists(prefix) ? snapshot_tree(prefix) : std::map<std::string, std::string>{};
        for (const auto& [name, content] : after) {
            if (!before.contains(name) && !name.starts_with(".quarn-software")) ADD_FAILURE() << "created " << name;
        }
        for (const auto& [name, content] : before) {
            if (name.starts_with(".quarn-software/records.sqlite3")) continue;
            EXPECT_EQ(after[name], content) << name;
        }
    }
}

}  // namespace
}  // namespace vss::testing
