// `rollback --to <version> --prefix <dir>` as a person runs it: its refusals name what is
// wrong (the versions held, the version asked for, the work pending, the rollback left
// unfinished), each before anything is changed, and a refused rollback leaves its lock free.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::rollback_test {
namespace {

namespace sw = core::software;

// Drives the rollback command against prefixes built in temporary directories and compares its
// output, exit status and the file tree it leaves. The refusal table arranges a prefix, runs the
// command twice and expects the same message each time. The successful paths start from
// TwoVersions, which keeps snapshots of both version trees, and end in expect_rolled_back, which
// holds the finished prefix against them. Interruption is covered in two ways: by writing a switch
// record into the store by hand, and by killing the program at successive calls, after which the
// same rollback has to finish.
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
    // The digest is of the receipt as it stands now. If the version is later installed again over
    // a changed tree, the stored digest no longer matches the new receipt, which the last refusal
    // case relies on.
    record.receipt_digest = *sw::build_software_receipt(**receipt);
    // Of the predecessor only the root identity is filled in, which is enough for records that are
    // meant to be refused; the test that completes an interrupted rollback takes the whole
    // predecessor from open_or_create_bin.
    record.predecessor.root_identity = (*receipt)->root_identity;
    ASSERT_TRUE(sw::store_switch_record(root->get(), record));
}

// An unreadable prefix or a failed lookup counts as a record found, so that an expectation that
// none is left fails instead of passing on an error.
bool has_record(const std::string& prefix, sw::SoftwareRecordKind kind) {
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    if (!root) return true;
    auto found = sw::lookup_software_record(root->get(), {kind, "vesk", ""});
    return !found || *found;
}

const std::string PU = "vesk-setup-system: provider_unavailable: ";
const std::string RR = "vesk-setup-system: recovery_required: ";
// Constants of one source file are initialized in the order they are defined, so RR has to stand
// above this string, which is built from it.
const std::string INCONSISTENT =
    RR + "software record, content or directory identity is inconsistent; recorded objects were preserved\n";
// 1.0.49 and 1.0.52 installed, 1.0.52 exposed, and then the executable of `edited`
// changed by hand.
std::function<void(const std::string&)> edited_beside_another(const std::string& edited) {
    // The version is captured by value because the returned function runs long after the argument
    // is gone; the table below passes temporaries.
    return [edited](const std::string& p) {
        install_version(p, "1.0.49");
        install_version(p, "1.0.52");
        expose_version(p, "1.0.52");
        const std::string program = p + "/" + edited + "/vesk";
        write_file(program, read_file(program) + "# mine\n", 0755);
    };
}

TEST(Rollback, RefusesWithWhatIsWrongAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& p)> arrange;
        std::vector<std::string> to;  // the --to option, or nothing
        std::string err;              // "{p}" stands for the prefix
    } cases[] = {
        {"no --to, two versions",
         [](const std::string& p) {
             // The newer version is installed first, yet the message is expected to list 1.0.49
             // before 1.0.52: the list does not follow the order of installation.
             install_version(p, "1.0.52");
             install_version(p, "1.0.49");
         },
         {},
         PU + "rollback requires --to <version>; {p} holds 1.0.49, 1.0.52\n"},
        {"no --to, missing prefix", [](const std::string&) {}, {}, PU + "rollback requires --to <version>, and {p} holds none\n"},
        {"empty prefix", [](const std::string& p) { make_dirs(p); }, {"--to", "1.0.52"},
         PU + "{p} holds no installed version of vesk\n"},
        {"unknown version", [](const std::string& p) { install_version(p, "1.0.49"); install_version(p, "1.0.52"); },
         {"--to", "9.9.9"}, PU + "9.9.9 is not installed under {p}; it holds 1.0.49, 1.0.52\n"},
        {"stray metadata name",
         [](const std::string& p) {
             install_version(p, "1.0.49");
             write_file(p + "/.quarn-software/notes.txt", "mine");
         },
         {"--to", "1.0.49"}, INCONSISTENT},
        // A directory no record describes is the user's: named, with the ways out.
        {"a version tree without receipt", [](const std::string& p) { make_dirs(p); install_version(p, "1.0.49", false); },
         {"--to", "1.0.49"},
         RR + "{p}/1.0.49 is not a version this provider installed: no record of the prefix describes it, and "
              "rollback exposes only what this provider installed; move it away, or, where it holds exactly the "
              "download of 1.0.49, software_install of 1.0.49 takes it as installed\n"},
        {"a directory of the user's named like a version this build does not pin",
         [](const std::string& p) {
             install_version(p, "1.0.52");
             make_dirs(p + "/2.0");
         },
         {"--to", "2.0"},
         RR + "{p}/2.0 is not a version this provider installed: no record of the prefix describes it, and rollback "
              "exposes only what this provider installed; move it away\n"},
        {"an operation pending",
         [](const std::string& p) {
             install_version(p, "1.0.49");
             // The payload is an empty object, and the refusal expected is still the one for
             // pending work: the presence of the record is enough.
             put_record(p, sw::SoftwareRecordKind::removal, "{}");
         },
         {"--to", "1.0.49"},
         RR + "a software operation is pending; a new plan cannot recover or replace its recorded operation\n"},
        {"an unfinished rollback to another version",
         [](const std::string& p) {
             install_version(p, "1.0.49");
             install_version(p, "1.0.52");
             interrupted_rollback_to(p, "1.0.52");
         },
         {"--to", "1.0.49"},
         RR + "an interrupted rollback to 1.0.52 is recorded under {p}; complete it with rollback --to 1.0.52 "
              "--prefix {p}\n"},
        // A path that differs from the records is named, with the way out for this rollback.
        {"the exposed version's executable edited", edited_beside_another("1.0.52"), {"--to", "1.0.49"},
         RR + "{p}/1.0.52/vesk differs from what this provider installed as 1.0.52; software_install of 1.0.52 puts "
              "the pinned bytes back and keeps what differs, after which rollback --to 1.0.49 --prefix {p} exposes "
              "1.0.49; no software effect was made\n"},
        {"the executable rolled back to edited", edited_beside_another("1.0.49"), {"--to", "1.0.49"},
         RR + "{p}/1.0.49/vesk differs from what this provider installed as 1.0.49; software_install of 1.0.49 puts "
              "the pinned bytes back and keeps what differs, after which rollback --to 1.0.49 --prefix {p} exposes "
              "1.0.49; no software effect was made\n"},
        {"an unfinished rollback whose receipt changed",
         [](const std::string& p) {
             install_version(p, "1.0.52");
             interrupted_rollback_to(p, "1.0.52");
             // The order matters: the switch record holds the digest of the first receipt, then
             // the tree gains a file, then a second install writes a receipt that covers it. The
             // recorded digest and the receipt now disagree, so even a rollback to the recorded
             // version is refused.
             write_file(p + "/1.0.52/extra", "x");
             install_version(p, "1.0.52");  // a new receipt of the changed tree
         },
         {"--to", "1.0.52"}, INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory. The prefix path is only named here and not created,
        // since one case needs it to be absent.
        TempDir dir;
        const std::string prefix = dir.join("prefix");
        c.arrange(prefix);
        std::vector<std::string> args = {"rollback", "--prefix", prefix};
        args.insert(args.end(), c.to.begin(), c.to.end());
        std::string err = c.err;
        // Replaces each {p}, as some messages name the prefix more than once: the one for an
        // unfinished rollback holds it twice. The loop ends because the inserted path holds no {p}
        // of its own.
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
        // Goes through the old names and compares their content. operator[] inserts an empty
        // string for a name that is gone, which is why after is not const.
        for (const auto& [name, content] : before) {
            // The database may be rewritten by opening it, so its bytes are not compared. Matching
            // the start of the name also covers files SQLite puts beside it, such as
            // records.sqlite3-journal.
            if (name.starts_with(".quarn-software/records.sqlite3")) continue;
            EXPECT_EQ(after[name], content) << name;
        }
    }
}

// The prefix after a rollback to 1.0.49 from an exposed 1.0.52: both trees as they were,
// bin exposing 1.0.49 with nothing else in it, no other name beside them, no record of the
// switch left, a store that is intact and records no work, and launch starting 1.0.49.
void expect_rolled_back(const std::string& prefix,
                        const std::map<std::string, std::map<std::string, std::string>>& trees) {
    EXPECT_EQ(names_below(prefix), (std::vector<std::string>{PREFIX_METADATA_DIR, "1.0.49", "1.0.52", "bin"}));
    EXPECT_EQ(names_below(prefix + "/bin"), (std::vector<std::string>{".vesk.manifest.json", ".vesk.version", "vesk"}));
    // SQLite in its default journal mode removes the journal when a transaction ends, so one still
    // here would mean a transaction cut short.
    for (const std::string& name : names_below(prefix + "/" + PREFIX_METADATA_DIR)) {
        EXPECT_FALSE(name.ends_with("-journal")) << name << " is left";
    }
    EXPECT_TRUE(store_settled(prefix));
    EXPECT_EQ(core::sys::readlink(prefix + "/bin/vesk").value_or(""), prefix + "/1.0.49/vesk");
    EXPECT_EQ(read_file(prefix + "/bin/.vesk.version"), "1.0.49");
    EXPECT_FALSE(has_record(prefix, sw::SoftwareRecordKind::switch_record));
    EXPECT_FALSE(has_record(prefix, sw::SoftwareRecordKind::preparation));
    for (const char* version : {"1.0.49", "1.0.52"}) {
        auto now = snapshot_tree(prefix + "/" + std::string(version));
        EXPECT_EQ(now, trees.at(version)) << version;
    }
    RunResult launched = launch_prefix(prefix);
    EXPECT_EQ(first_line(launched), "vesk 1.0.49");
    EXPECT_EQ(launched.status, 0) << launched.err;
}

// A prefix holding both versions with 1.0.52 exposed, the starting point of the successful
// rollbacks. dir is declared before prefix because members are initialized in that order and
// prefix is derived from it.
struct TwoVersions {
    TempDir dir;
    std::string prefix = dir.join("prefix");
    std::map<std::string, std::map<std::string, std::string>> trees;
    TwoVersions() {
        install_version(prefix, "1.0.49");
        install_version(prefix, "1.0.52");
        expose_version(prefix, "1.0.52");
        // Taken once everything is installed and exposed, so later differences come from the
        // rollback alone.
        for (const char* version : {"1.0.49", "1.0.52"}) trees[version] = snapshot_tree(prefix + "/" + std::string(version));
    }
    std::vector<std::string> to(const std::string& version) const {
        return {"rollback", "--to", version, "--prefix", prefix};
    }
};

TEST(Rollback, PointsTheCommandBackAtAnOlderVersion) {
    TwoVersions p;
    RunResult r = run_program(p.to("1.0.49"));
    // The second line names the version exposed before and is expected only where the rollback
    // changed it; the repeated run below prints the first line alone.
    EXPECT_EQ(r.out, p.prefix + "/bin/vesk now runs 1.0.49.\n  it ran 1.0.52 before this, and that tree is still here\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_rolled_back(p.prefix, p.trees);
    // Rolling back to the version already exposed changes nothing and says only that.
    const auto bin = snapshot_tree(p.prefix + "/bin");
    RunResult again = run_program(p.to("1.0.49"));
    EXPECT_EQ(again.out, p.prefix + "/bin/vesk now runs 1.0.49.\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(snapshot_tree(p.prefix + "/bin"), bin);
}

TEST(Rollback, AnInterruptedRollbackIsCompletedByTheSameRollback) {
    TwoVersions p;
    // The switch record as a rollback to 1.0.49 stores it before it changes bin.
    {
        auto root = core::sys::open(p.prefix, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(root);
        auto receipt = sw::read_software_record(root->get(), "vesk", "1.0.49");
        ASSERT_TRUE(receipt && *receipt);
        // Takes what bin exposes now as the predecessor. The record has to be true of the prefix
        // here, because this rollback is to be completed and not refused.
        auto predecessor = sw::open_or_create_bin(p.prefix, "vesk", "vesk");
        ASSERT_TRUE(predecessor);
        const sw::SoftwareSwitchRecord record{1, "vesk", "1.0.49", "vesk", *sw::build_software_receipt(**receipt),
                                              *predecessor};
        ASSERT_TRUE(sw::store_switch_record(root->get(), record));
    }
    RunResult other = run_program(p.to("1.0.52"));
    EXPECT_EQ(other.err, RR + "an interrupted rollback to 1.0.49 is recorded under " + p.prefix +
                             "; complete it with rollback --to 1.0.49 --prefix " + p.prefix + "\n");
    // The refused request must leave the record in place, as the run below finishes the rollback
    // from it.
    EXPECT_TRUE(has_record(p.prefix, sw::SoftwareRecordKind::switch_record));
    RunResult r = run_program(p.to("1.0.49"));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_rolled_back(p.prefix, p.trees);
}

// Killed at each file-changing call in turn, the same rollback run again completes it. The
// points are shared out among a few tests (k = share + 1, + SHARES, ...) that run side by
// side, each well within a test's time limit.
constexpr std::size_t SHARES = 4;

// The parameter is the share. With 4 shares, share 0 takes the points 1, 5, 9 and so on, and share
// 3 takes 4, 8, 12.
class RollbackKilled : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RollbackKilled, AtEveryPointTheSameRollbackCompletesIt) {
    // The rollback's calls, for the sample a sanitizer build checks.
    std::vector<std::string> log;
    {
        TwoVersions p;
        RunResult logged = run_program_logging_calls(p.to("1.0.49"), log);
        ASSERT_EQ(logged.status, 0) << logged.err;
    }
    std::optional<TwoVersions> p;
    run_kill_sweep({.calls = log,
                    .share = GetParam(),
                    .shares = SHARES,
                    .run_at =
                            [&](std::size_t k) {
                                // Each point starts from a newly built prefix: emplace destroys
                                // the last one and constructs the next in place. The other two
                                // functions reach the same object through their reference to p, so
                                // they look at the prefix this run worked on.
                                p.emplace();
                                return run_program_crashing_at(p->to("1.0.49"), k);
                            },
                    .finished =
                            [&](const RunResult& run) {
                                EXPECT_EQ(run.status, 0) << run.err;
                                expect_rolled_back(p->prefix, p->trees);
                            }},
                   [&](std::size_t, const RunResult&) {
                       RunResult again = run_program(p->to("1.0.49"));
                       ASSERT_EQ(again.status, 0) << again.err;
                       // Only the first line is fixed. Whether the line about the earlier version
                       // follows depends on whether the killed run had already exposed 1.0.49.
                       EXPECT_TRUE(again.out.starts_with(p->prefix + "/bin/vesk now runs 1.0.49.\n")) << again.out;
                       expect_rolled_back(p->prefix, p->trees);
                   });
}

// Range excludes its end, so the parameters are 0 to 3, one for each share.
INSTANTIATE_TEST_SUITE_P(Shares, RollbackKilled, ::testing::Range<std::size_t>(0, SHARES));

}  // namespace
}  // namespace vss::testing::rollback_test
