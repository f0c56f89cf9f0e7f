// The modes of what the program writes: a staged or temporary file is its owner's alone
// from its creation until it has the final file's owner and permissions, so that no
// account the final file keeps out can open it while its bytes are written; the state
// directory is private to its owner whenever a writing command opens it; and nothing made
// anew is wider than the umask allows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/account_tree.hpp"
#include "e2e/file_access.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "e2e/target_files.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::permissions_test {
namespace {

using Tree = std::map<std::string, std::string>;

// ---- a staged file is owner-only from its creation to its first write

struct StageCase {
    std::string name;
    // Prepares the world (run as the account it runs as, the tree given to it).
    std::function<void(AccountTree&)> prepare;
    // The run observed.
    std::function<std::vector<std::string>(AccountTree&)> words;
    std::function<bool(const AccountTree&, const std::string& path)> is_stage;
};

RunOptions options_for(const AccountTree& w) { return w.software ? w.software->options : w.options(); }

void PrintTo(const StageCase& c, std::ostream* out) { *out << c.name; }

// Who runs the program, under which umask, and whether the directory it writes in has a
// default ACL letting bob into whatever is made there (which the umask does not narrow).
struct Runner {
    std::string name;
    std::string id;  // in the test's name
    bool as_alice;
    mode_t mask;
    bool default_acl;
};

void PrintTo(const Runner& r, std::ostream* out) { *out << r.name; }

const std::vector<Runner>& runners() {
    static const std::vector<Runner> all = {
        {"as root, umask 022", "root", false, 022, false},
        {"as alice, umask 022", "alice", true, 022, false},
        {"as root, umask 022, a default ACL lets bob in", "root_default_acl", false, 022, true},
        {"as alice, umask 077, a default ACL lets bob in", "alice_umask_077_default_acl", true, 077, true},
    };
    return all;
}

class StagedFiles : public ::testing::TestWithParam<std::tuple<StageCase, Runner>> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

// The point of the call right after the run creates a file the predicate picks by its path
// (an open that may create it and did not fail); 0 when it creates none.
std::size_t point_after_creation(const std::vector<std::string>& calls,
                                 const std::function<bool(const std::string& path)>& is_stage) {
    const std::size_t created = first_call(calls, [&](const std::string& line) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || !line.substr(0, space).starts_with("open")) return false;
        return line.find(" failed ") == std::string::npos && is_stage(line.substr(space + 1));
    });
    return created == 0 ? 0 : created + 1;
}

// The directory the run writes below: the target, or the software world's directory of
// prefixes.
std::string written_below(const AccountTree& w) { return w.software ? w.software->dir.join("opt") : w.t; }

// Prepares a world for the runner; skips the test where no file system here keeps a
// default ACL.
void prepare_for(AccountTree& w, const StageCase& c, const Runner& runner) {
    if (runner.as_alice) w.as = ALICE_ACCOUNT;
    c.prepare(w);
    if (::testing::Test::HasFatalFailure()) return;
    w.own();
    if (!runner.default_acl) return;
    if (int err = set_attribute(written_below(w), DEFAULT_ACL, default_acl_letting_in_bob()); err != 0) {
        GTEST_SKIP() << "no default ACL on any file system here: " << std::strerror(err);
    }
}

// Under the usual umask, a file created with its final mode, or 0666 less the mask, is
// open to others from its creation, and one made owner-only and then given its final mode
// before its bytes is open to them while they are written; whoever opens a file keeps
// what that open allowed. A default ACL of its directory would open it to the accounts it
// names whatever the umask. So the check is at two moments: right after its creation, and
// when its first byte is about to be written; an ACL's mask shows in the group bits.
TEST_P(StagedFiles, AreTheirOwnersAloneFromTheirCreationToTheirFirstWrite) {
    const auto& [c, runner] = GetParam();
    const UmaskFor umask(runner.mask);
    // Worlds made alike: one to find the points of the run's creation of the staged file
    // and of its first write to it, one for each point to stop the run there.
    AccountTree logged;
    prepare_for(logged, c, runner);
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::string> calls;
    const std::vector<std::string> logged_words = c.words(logged);
    RunResult log_run = run_program_logging_calls(logged_words, calls, options_for(logged));
    ASSERT_EQ(log_run.status, 0) << log_run.out << log_run.err;
    ASSERT_EQ(log_run.out.find("\"refused\""), std::string::npos) << log_run.out;
    auto is_stage = [&](const std::string& path) { return c.is_stage(logged, path); };
    const std::size_t after_creation = point_after_creation(calls, is_stage);
    const std::size_t first_write = first_call(calls, write_to(is_stage));
    ASSERT_NE(after_creation, 0u) << "the run creates no such file";
    ASSERT_NE(first_write, 0u) << "the run writes no such file";

    for (const auto& [moment, point] : {std::pair{"right after its creation", after_creation},
                                        std::pair{"at its first write", first_write}}) {
        SCOPED_TRACE(moment);
        AccountTree w;
        prepare_for(w, c, runner);
        if (IsSkipped() || HasFatalFailure()) return;
        const std::vector<std::string> words = c.words(w);
        PausedRun paused(words, point, options_for(w));
        ASSERT_TRUE(paused.paused());
        // Every such file there at that moment (the names of some hold a token of the run).
        std::size_t found = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(written_below(w))) {
            if (!entry.is_regular_file() || !c.is_stage(w, entry.path().string())) continue;
            ++found;
            EXPECT_EQ(mode_of(entry.path().string()) & 077, 0u) << entry.path() << " is open to others";
        }
        EXPECT_GT(found, 0u);
        RunResult done = paused.resume();
        EXPECT_EQ(done.status, 0) << done.out << done.err;
    }
}

void software_world(AccountTree& w) { w.make_software_world(); }

std::vector<std::string> software_install(AccountTree& w) {
    return w.software->apply_words_of(w.software->plan(), w.software->with_artifact());
}

const std::vector<StageCase>& stage_cases() {
    static const std::vector<StageCase> cases = {
        StageCase{"restore_lays_back_a_secret", [](AccountTree& w) { w.saved_secret(); },
                  [](AccountTree& w) { return w.restore_words(); },
                  [](const AccountTree& w, const std::string& path) { return path == w.t + "/.config.toml.staging"; }},
        StageCase{"recovery_lays_back_a_secret",
                  [](AccountTree& w) {
                      w.saved_secret();
                      if (::testing::Test::HasFatalFailure()) return;
                      // The restore killed right after it put the settings file back: recovery lays
                      // the slot it captured (the edited file) back.
                      std::vector<std::string> calls;
                      const std::string saved = w.dir.path() + ".saved";
                      copy_tree(w.t, saved);
                      run_program_logging_calls(w.restore_words(), calls, w.options());
                      remove_tree(w.t);
                      copy_tree(saved, w.t);
                      remove_tree(saved);
                      w.own();
                      const std::size_t point = point_after_rename(calls, w.t + "/config.toml");
                      ASSERT_NE(point, 0u);
                      ASSERT_TRUE(crashed(run_program_crashing_at(w.restore_words(), point, w.options())));
                      ASSERT_TRUE(exists(w.t + "/" + STATE_DIR + "/journal.json"));
                  },
                  [](AccountTree& w) { return recover_words(w.t); },
                  [](const AccountTree& w, const std::string& path) { return path == w.t + "/.config.toml.staging"; }},
        StageCase{"forward_change",
                  [](AccountTree& w) {
                      w.write_user_files();
                      ::chmod((w.t + "/config.toml").c_str(), 0600);
                  },
                  [](AccountTree& w) { return w.forward_install(); },
                  [](const AccountTree& w, const std::string& path) {
                      return path.starts_with(w.t + "/" + STATE_DIR + "/transaction/") && !path.ends_with("/guard");
                  }},
        StageCase{"provider_state_file", [](AccountTree&) {},
                  [](AccountTree& w) { return std::vector<std::string>{"install", "minimal", "--target", w.t}; },
                  [](const AccountTree& w, const std::string& path) {
                      return path == w.t + "/.QUARN-VESK-PROVIDER.json.staging";
                  }},
        StageCase{"backup_slot_copy", [](AccountTree& w) { write_file(w.t + "/config.toml", SECRET_SETTINGS, 0600); },
                  [](AccountTree& w) { return std::vector<std::string>{"install", "minimal", "--target", w.t}; },
                  [](const AccountTree& w, const std::string& path) {
                      return path.starts_with(w.t + "/" + STATE_DIR + "/backups/slot-") &&
                             path.find("/payload/") != std::string::npos;
                  }},
        StageCase{"extracted_program", software_world, software_install,
                  [](const AccountTree&, const std::string& path) {
                      return path.find("/.incoming-vesk-") != std::string::npos;
                  }},
        StageCase{"exposure_file_in_bin", software_world, software_install,
                  [](const AccountTree&, const std::string& path) {
                      return path.find("/bin/.vesk.incoming-") != std::string::npos;
                  }},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, StagedFiles,
                         ::testing::Combine(::testing::ValuesIn(stage_cases()), ::testing::ValuesIn(runners())),
                         [](const ::testing::TestParamInfo<std::tuple<StageCase, Runner>>& param_info) {
                             return std::get<0>(param_info.param).name + "_" + std::get<1>(param_info.param).id;
                         });

// ---- the state directory is private whenever a writing command opens it

struct OpenCase {
    std::string name;
    std::function<std::vector<std::string>(AccountTree&)> words;
    bool answers_json;  // a protocol command, whose refusal is an answer
    bool opens_pool;    // a change of the setup, which opens the backup pool
};

const std::vector<OpenCase>& open_cases() {
    static const std::vector<OpenCase> cases = {
        {"install", [](AccountTree& w) { return std::vector<std::string>{"install", "minimal", "--target", w.t}; }, false,
         true},
        {"apply_operation", [](AccountTree& w) { return w.protocol_change("backup"); }, true, true},
        {"forward_apply", [](AccountTree& w) { return w.forward_install(); }, true, false},
        {"recover_operation", [](AccountTree& w) { return recover_words(w.t); }, true, true},
    };
    return cases;
}

// A state directory found open to every account (and its pool) is its owner's alone
// after any writing command, run as root or as the owner; so no other account can enter
// it and hold its lock.
TEST(StateDirectory, FoundOpenToOthersIsMadeTheOwnersAlone) {
    VSS_SKIP_WITHOUT_ACCOUNTS();
    for (const bool as_alice : {false, true}) {
        for (const OpenCase& c : open_cases()) {
            SCOPED_TRACE(c.name + (as_alice ? " as alice" : " as root"));
            AccountTree w;
            w.write_user_files();
            make_dirs(w.t + "/" + STATE_DIR + "/backups", 0777);
            ::chmod((w.t + "/" + STATE_DIR).c_str(), 0777);
            ::chmod((w.t + "/" + STATE_DIR + "/backups").c_str(), 0777);
            const std::vector<std::string> words = c.words(w);
            if (as_alice) {
                give_tree(w.t, ALICE, ALICES_GROUP);
                w.as = ALICE_ACCOUNT;
            }
            RunResult r = w.run(words);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out.find("\"refused\""), std::string::npos) << r.out;
            EXPECT_EQ(mode_of(w.t + "/" + STATE_DIR), 0700u);
            if (c.opens_pool) {
                EXPECT_EQ(mode_of(w.t + "/" + STATE_DIR + "/backups"), 0700u);
            }
        }
    }
}

// Another account's target, its state directory private to its owner: the reports of an
// account that may not search it name that, never a journal or a pending change.
TEST(StateDirectory, OfAnotherAccountIsNamedAsUnreadableByTheReports) {
    VSS_SKIP_WITHOUT_ACCOUNTS();
    AccountTree w;
    give_tree(w.t, ALICE, ALICES_GROUP);
    w.as = ALICE_ACCOUNT;
    ASSERT_EQ(w.run({"install", "baseline", "--target", w.t}).status, 0);
    ASSERT_EQ(mode_of(w.t + "/" + STATE_DIR), 0700u);
    w.as = std::pair<unsigned, unsigned>{BOB, BOBS_GROUP};
    const std::string state_dir = w.t + "/" + STATE_DIR;
    const RunResult status = w.run({"status", "--target", w.t});
    EXPECT_NE(status.out.find("\nPending  unknown: this account may not search " + state_dir +
                              " (Permission denied (os error 13))\n         run this as its owner, or with sudo, to "
                              "see what waits there\n"),
              std::string::npos)
        << status.out << status.err;
    const RunResult json = w.run({"status", "--target", w.t, "--json"});
    EXPECT_NE(json.out.find("cannot tell whether a journal exists at " + state_dir + "/journal.json: this account "
                            "may not search " + state_dir + " (Permission denied (os error 13)); ask as its owner, "
                            "or with sudo"),
              std::string::npos)
        << json.out << json.err;
    EXPECT_EQ(json.out.find("recovery_required"), std::string::npos) << json.out;
}

// One its owner cannot make private (another account's, open to all) is refused by name,
// before anything is changed, and stays as it is.
TEST(StateDirectory, ThatCannotBeMadePrivateIsRefusedByName) {
    VSS_SKIP_WITHOUT_ACCOUNTS();
    for (const OpenCase& c : open_cases()) {
        SCOPED_TRACE(c.name);
        AccountTree w;
        w.write_user_files();
        const std::vector<std::string> words = c.words(w);
        give_tree(w.t, ALICE, ALICES_GROUP);
        make_dirs(w.t + "/" + STATE_DIR, 0777);
        ::chmod((w.t + "/" + STATE_DIR).c_str(), 0777);
        const Tree before = snapshot_tree(w.t);
        w.as = ALICE_ACCOUNT;
        RunResult r = w.run(words);
        const std::string detail =
            "cannot restrict " + w.t + "/" + STATE_DIR + ": Operation not permitted (os error 1)";
        if (c.answers_json) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, refusal_line("provider_unavailable", detail));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: " + detail + "\n");
        }
        EXPECT_EQ(snapshot_tree(w.t), before);
    }
}

// ---- no other account can hold a lock

struct LockCase {
    std::string name;
    // Prepares the world and gives the words of a writing run, then of another.
    std::function<std::vector<std::string>(AccountTree&)> first;
    std::function<std::vector<std::string>(AccountTree&)> second;
    std::function<std::string(const AccountTree&)> lock;
    // The directory holding the lock, which a writing run of the target opens to the owner alone.
    bool private_directory;
};

// Whoever opens a lock file can hold its lock, and so refuse every writer. The lock of a
// target and of a software prefix is its owner's alone from its creation, and one found
// open to others (in a state directory found open to them too) is made so by the next
// writing run, as root or as the owner; bob can then open neither.
TEST(Locks, NoOtherAccountCanOpenThem) {
    VSS_SKIP_WITHOUT_ACCOUNTS();
    const std::vector<LockCase> cases = {
        {"target",
         [](AccountTree& w) {
             w.write_user_files();
             w.own();
             return std::vector<std::string>{"install", "minimal", "--target", w.t};
         },
         [](AccountTree& w) { return std::vector<std::string>{"reinstall", "--target", w.t}; },
         [](const AccountTree& w) { return w.t + "/" + STATE_DIR + "/target.lock"; }, true},
        {"prefix",
         [](AccountTree& w) {
             SoftwareWorld& s = w.make_software_world();
             return s.apply_words_of(s.plan(), s.with_artifact());
         },
         [](AccountTree& w) {
             return std::vector<std::string>{"rollback", "--prefix", w.software->prefix, "--to", "1.0.52"};
         },
         [](const AccountTree& w) { return w.software->prefix + "/.quarn-software/target.lock"; }, false},
    };
    for (const bool as_alice : {false, true}) {
        for (const LockCase& c : cases) {
            SCOPED_TRACE(c.name + (as_alice ? " as alice" : " as root"));
            AccountTree w;
            if (as_alice) w.as = ALICE_ACCOUNT;
            const std::vector<std::string> first = c.first(w);
            const std::string lock = c.lock(w);
            for (const auto& words : {first, c.second(w)}) {
                SCOPED_TRACE(words[0]);
                RunResult r = run_program(words, options_for(w));
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << r.out;
                EXPECT_EQ(mode_of(lock) & 077, 0u);
                EXPECT_FALSE(opens_as(BOB, BOBS_GROUP, lock));
                // Open to every account before the next run.
                ::chmod(lock.c_str(), 0666);
                if (c.private_directory) ::chmod(std::filesystem::path(lock).parent_path().c_str(), 0777);
            }
        }
    }
}

// ---- nothing made anew is wider than the umask

struct NewFileCase {
    std::string name;
    std::function<void(AccountTree&)> prepare;
    std::function<std::vector<std::string>(AccountTree&)> words;
};

// Every entry the run made in the target is within the umask (the state directory's own
// aside, which is private anyway), run as root or as the tree's own account; what was
// there keeps its mode.
void PrintTo(const NewFileCase& c, std::ostream* out) { *out << c.name; }

class NewFiles : public ::testing::TestWithParam<NewFileCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

TEST_P(NewFiles, AreNeverWiderThanTheUmaskAllows) {
    const NewFileCase& c = GetParam();
    const std::pair<bool, mode_t> runs[] = {{false, 077}, {false, 027}, {true, 077}, {true, 027}};
    for (const auto& [as_alice, mask] : runs) {
        SCOPED_TRACE(c.name + ", umask 0" + std::to_string(mask >> 3) + std::to_string(mask & 7) +
                     (as_alice ? " as alice" : " as root"));
        AccountTree w;
        if (as_alice) w.as = ALICE_ACCOUNT;
        c.prepare(w);
        w.own();
        const std::vector<std::string> words = c.words(w);
        std::map<std::string, mode_t> before;
        for (const auto& [path, entry] : target_files(w.t)) before[path] = mode_of(w.t + "/" + path);
        RunResult r;
        {
            const UmaskFor umask(mask);
            r = w.run(words);
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << r.out;
        std::size_t made = 0;
        for (const auto& [path, entry] : target_files(w.t)) {
            const mode_t mode = mode_of(w.t + "/" + path);
            if (auto found = before.find(path); found != before.end()) {
                EXPECT_EQ(mode, found->second) << path << " keeps its mode";
                continue;
            }
            ++made;
            EXPECT_EQ(mode & mask, 0u) << path << " is made " << std::oct << mode;
        }
        EXPECT_GT(made, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NewFiles,
    ::testing::Values(
        NewFileCase{"forward_install", [](AccountTree& w) { w.write_user_files(); },
                    [](AccountTree& w) { return w.forward_install(); }},
        NewFileCase{"bundle_install", [](AccountTree& w) { w.write_user_files(); },
                    [](AccountTree& w) {
                        BundleRecipe recipe;
                        recipe.files.push_back({"hooks/check.sh", "#!/bin/sh\nexit 0\n", "hook.check", "hook", 0755});
                        w.claim = write_bundle(build_bundle(recipe), w.files.join("bundle.zip"));
                        ApprovedPlan plan =
                            plan_to_file(plan_words(w.t, "install", w.bundle_flags()), w.files.join("plan.json"));
                        return apply_words(w.t, plan, w.bundle_flags());
                    }},
        NewFileCase{"catalog_install", [](AccountTree& w) { w.write_user_files(); },
                    [](AccountTree& w) { return std::vector<std::string>{"install", "quarn-builder", "--target", w.t}; }}),
    [](const ::testing::TestParamInfo<NewFileCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace vss::testing::permissions_test
