// Who a user's file lets in stays as it was when the program writes it anew in its place
// (a forward edit, a restore, a recovery): its owner and group, its mode, its ACL and its
// user attributes, whether the program runs as its owner or as root, and where it runs
// without /proc. Run as root in a user's tree, what the program makes there is the user's,
// so that her own next request works, also after a run killed where it hands an entry over
// or gives a file its attributes; and it hands over nothing else, not through a hard link
// at its lock nor through one swapped in for what it made.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "e2e/account_tree.hpp"
#include "e2e/file_access.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::ownership_test {
namespace {

const std::string SETTINGS = "config.toml";
const std::string HOOKS = "hooks/hooks.json";

// What the user's two files let in before a run: alice's settings, private to her, with an
// attribute of hers; and her hooks file, of bob's group, shared with bob through an ACL
// but not with that group. Her target has a default ACL that lets bob into whatever is
// made in it, which a file written anew in place of her settings must not take. Where the
// file system keeps no ACL, why not (the test skips).
struct UserFiles {
    Access settings;
    Access hooks;
};

std::expected<UserFiles, std::string> user_files(AccountTree& w) {
    w.write_user_files();
    const std::string settings = w.t + "/" + SETTINGS;
    const std::string hooks = w.t + "/" + HOOKS;
    ::chmod(settings.c_str(), 0600);
    ::chmod(hooks.c_str(), 0660);
    auto kept_nowhere = [](const char* what, int err) {
        return std::unexpected(std::string("no ") + what + " on any file system here: " + std::strerror(err));
    };
    if (int err = set_attribute(hooks, ACCESS_ACL, acl_sharing_with_bob()); err != 0) {
        return kept_nowhere("POSIX access ACL", err);
    }
    if (int err = set_attribute(settings, "user.origin", "alice's own"); err != 0) {
        return kept_nowhere("user attributes", err);
    }
    if (int err = set_attribute(w.t, DEFAULT_ACL, default_acl_letting_in_bob()); err != 0) {
        return kept_nowhere("default ACL", err);
    }
    give_tree(w.t, ALICE, ALICES_GROUP);
    EXPECT_EQ(::lchown(hooks.c_str(), ALICE, BOBS_GROUP), 0);
    return UserFiles{access_of(settings), access_of(hooks)};
}

// The words of a restore of the slot a backup took before the user edited both files in
// place (editing keeps what a file lets in).
std::vector<std::string> edited_since_backup(AccountTree& w) {
    EXPECT_EQ(w.run(w.protocol_change("backup")).status, 0);
    write_in_place(w.t + "/" + SETTINGS, "# edited\n");
    write_in_place(w.t + "/" + HOOKS, "{\"edited\": 1}  ");
    return w.restore_words();
}

// The point right after the run prepared puts the settings file in place, found in a twin
// world made the same way; 0 when it makes none.
std::size_t point_after_settings(const std::function<std::vector<std::string>(AccountTree&)>& prepare,
                                 const std::optional<std::pair<unsigned, unsigned>>& as) {
    AccountTree twin;
    twin.as = as;
    if (!user_files(twin)) return 0;
    const std::vector<std::string> words = prepare(twin);
    std::vector<std::string> calls;
    run_program_logging_calls(words, calls, twin.options());
    return point_after_rename(calls, twin.t + "/" + SETTINGS);
}

// A forward change takes a shared file's mode and-ed with the bundle's (0644): what the
// hooks file lets in then, its ACL's mask following the mode's group bits.
Access as_forward_leaves(Access hooks) {
    hooks.mode &= 0644;
    hooks.acl = acl_sharing_with_bob(static_cast<std::uint16_t>((hooks.mode >> 3) & 07));
    return hooks;
}

Access unchanged(const Access& before) { return before; }

// A change of the setup gives the settings file the mode of the setup's own, and keeps
// the rest of what it lets in.
Access as_setup_leaves(Access settings) {
    settings.mode = mode_of(SETUP_CATALOG + "/minimal/home/" + SETTINGS);
    return settings;
}

struct RewriteCase {
    std::string name;
    // Prepares the world (its user files in place) and gives the words of the run.
    std::function<std::vector<std::string>(AccountTree&)> prepare;
    // What her files let in afterwards, from what they let in before.
    std::function<Access(const Access&)> settings_after;
    std::function<Access(const Access&)> hooks_after;
    // The hooks file is written anew too (a change of the setup leaves it alone).
    bool rewrites_hooks = true;
    // The run is killed right after it puts the settings file in place, and
    // recover-operation then lays the slot back, writing it anew once more.
    bool recovered = false;
};

// Each road that writes a user's file anew, run as root in her tree and as her: both files
// end with what they let in before, the ACL's named entry and the owning group's own entry
// included (the group never gains the mask's bits), and the settings file, which had no
// ACL, takes none from the directory's default ACL; only, run as alice, who is in no other
// group, the hooks file cannot be given to bob's group and takes hers. The same holds run
// as root in a mount namespace without /proc, as a chroot or a sandbox has.
void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.name; }

class RewrittenFiles : public ::testing::TestWithParam<RewriteCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

void rewrite_and_check(const RewriteCase& c, bool as_alice, bool without_proc) {
    const std::optional<std::pair<unsigned, unsigned>> as =
        as_alice ? std::optional<std::pair<unsigned, unsigned>>(ALICE_ACCOUNT) : std::nullopt;
    AccountTree w;
    w.as = as;
    w.without_proc = without_proc;
    const std::expected<UserFiles, std::string> before = user_files(w);
    if (!before) GTEST_SKIP() << before.error();
    const std::string settings_text = read_file(w.t + "/" + SETTINGS);
    const std::vector<std::string> words = c.prepare(w);
    const std::string edited = read_file(w.t + "/" + SETTINGS);
    if (c.recovered) {
        const std::size_t point = point_after_settings(c.prepare, as);
        ASSERT_NE(point, 0u);
        ASSERT_TRUE(crashed(run_program_crashing_at(words, point, w.options())));
        RunResult recovered = w.run(recover_words(w.t));
        ASSERT_EQ(text_member(answer_of(recovered), "state"), "verified") << recovered.out;
        EXPECT_EQ(read_file(w.t + "/" + SETTINGS), edited) << "the target as before the restore";
    } else {
        RunResult r = w.run(words);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << r.out;
        EXPECT_NE(read_file(w.t + "/" + SETTINGS), edited) << "the settings file is written anew";
        if (c.name == "restore") {
            EXPECT_EQ(read_file(w.t + "/" + SETTINGS), settings_text);
        }
    }
    EXPECT_EQ(access_of(w.t + "/" + SETTINGS), c.settings_after(before->settings));
    Access hooks = c.hooks_after(before->hooks);
    if (as_alice && c.rewrites_hooks) hooks.group = ALICES_GROUP;
    EXPECT_EQ(access_of(w.t + "/" + HOOKS), hooks);
}

TEST_P(RewrittenFiles, KeepWhoTheyLetIn) {
    for (const bool as_alice : {false, true}) {
        SCOPED_TRACE(as_alice ? "as alice" : "as root");
        rewrite_and_check(GetParam(), as_alice, false);
        if (IsSkipped() || HasFatalFailure()) return;
    }
}

// Without /proc the attributes are read and written as ever, through the file's own
// descriptor.
TEST_P(RewrittenFiles, KeepWhoTheyLetInWithoutProc) {
    if (const std::string refusal = without_proc_refusal(); !refusal.empty()) GTEST_SKIP() << refusal;
    rewrite_and_check(GetParam(), false, true);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RewrittenFiles,
    ::testing::Values(
        RewriteCase{"forward_edit", [](AccountTree& w) { return w.forward_install(); }, unchanged, as_forward_leaves},
        RewriteCase{"restore", edited_since_backup, unchanged, unchanged},
        RewriteCase{"recovery", edited_since_backup, unchanged, unchanged, true, true},
        RewriteCase{"setup_change",
                    [](AccountTree& w) { return std::vector<std::string>{"install", "minimal", "--target", w.t}; },
                    as_setup_leaves, unchanged, false}),
    [](const ::testing::TestParamInfo<RewriteCase>& case_info) { return case_info.param.name; });

// ---- run as root in a user's tree

struct RootCase {
    std::string name;
    // The runs as root; gives the directory whose every entry must then be alice's.
    std::function<std::string(AccountTree&)> as_root;
    // Her own next request, which must be carried out.
    std::function<RunResult(AccountTree&)> hers;
};

RunResult her_run(AccountTree& w, const std::vector<std::string>& words) {
    w.as = ALICE_ACCOUNT;
    return w.run(words);
}

// A software world whose prefix is to be made in a directory of alice's, or is hers
// already; its plans and downloads readable by all.
std::string alices_prefix(AccountTree& w, bool existing) {
    w.software = std::make_unique<SoftwareWorld>(attribute_keeping_base());
    SoftwareWorld& s = *w.software;
    ::chmod(s.dir.path().c_str(), 0755);
    if (existing) make_dirs(s.prefix, 0755);
    give_tree(s.dir.join("opt"), ALICE, ALICES_GROUP);
    RunResult r = run_program(s.apply_words_of(s.plan(), s.with_artifact()), s.options);
    EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
    return s.prefix;
}

RunResult her_software_removal(AccountTree& w) {
    SoftwareWorld& s = *w.software;
    RunOptions hers = s.options;
    hers.as_user = ALICE_ACCOUNT;
    return run_program(s.apply_words_of(s.fresh_plan("software_remove"), {}), hers);
}

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class RunAsRoot : public ::testing::TestWithParam<RootCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

TEST_P(RunAsRoot, WhatItMakesInAUsersTreeIsTheUsers) {
    const RootCase& c = GetParam();
    AccountTree w;
    w.write_user_files();
    give_tree(w.t, ALICE, ALICES_GROUP);
    const std::string made_in = c.as_root(w);
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(not_owned_by(made_in, ALICE, ALICES_GROUP), std::vector<std::string>{});
    RunResult hers = c.hers(w);
    EXPECT_EQ(hers.status, 0) << hers.out << hers.err;
    EXPECT_EQ(hers.out.find("\"refused\""), std::string::npos) << hers.out;
}

const std::vector<RootCase>& root_cases() {
    static const std::vector<RootCase> cases = {
        {"install_and_hold_then_her_release_and_select",
         [](AccountTree& w) {
             EXPECT_EQ(w.run({"install", "minimal", "--target", w.t}).status, 0);
             EXPECT_EQ(w.run({"hold", "--backup", "slot-000000000001", "--target", w.t}).status, 0);
             return w.t;
         },
         [](AccountTree& w) {
             EXPECT_EQ(her_run(w, {"release", "--backup", "slot-000000000001", "--target", w.t}).status, 0);
             return her_run(w, {"select", "quarn-builder", "--target", w.t});
         }},
        {"every_change_of_the_setup_then_her_restore",
         [](AccountTree& w) {
             const std::vector<std::vector<std::string>> changes = {
                 {"install", "minimal", "--target", w.t},  {"select", "quarn-builder", "--target", w.t},
                 {"reinstall", "--target", w.t},           {"restore", "--target", w.t},
                 {"remove", "--target", w.t},
             };
             for (const auto& words : changes) {
                 // Edited first, so that the reinstall has something to lay again.
                 if (words[0] == "reinstall") write_file(w.t + "/skills/quarn-builder/SKILL.md", "edited\n");
                 EXPECT_EQ(w.run(words).status, 0) << words[0];
             }
             EXPECT_EQ(text_member(answer_of(w.run(w.protocol_change("backup"))), "state"), "verified");
             return w.t;
         },
         [](AccountTree& w) { return her_run(w, {"restore", "--backup", "slot-000000000002", "--target", w.t}); }},
        {"adopt_then_her_install",
         [](AccountTree& w) {
             const std::string stamp = w.t + "/QUARN-VESK-BUILD-SETUP.json";
             write_file(w.t + "/AGENTS.md", "# kept\n");
             write_file(stamp, R"({"schema_version":1,"product_name":"old-provider","build_version":"7",)"
                               R"("setup_id":"baseline","canonical_target":"/elsewhere","managed_files":{"AGENTS.md":")" +
                                   core::sha256_digest_text("# kept\n").substr(7) + R"("}})");
             give_tree(w.t, ALICE, ALICES_GROUP);
             EXPECT_EQ(w.run({"adopt", "--target", w.t}).status, 0);
             EXPECT_TRUE(exists(w.t + "/" + STATE_DIR + "/adopted/QUARN-VESK-BUILD-SETUP.json"));
             return w.t;
         },
         [](AccountTree& w) { return her_run(w, {"install", "minimal", "--target", w.t}); }},
        {"forward_install_then_her_forward_remove",
         [](AccountTree& w) {
             RunResult r = w.run(w.forward_install());
             EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
             return w.t;
         },
         [](AccountTree& w) {
             ApprovedPlan plan = w.plan_forward("remove");
             return her_run(w, apply_words(w.t, plan));
         }},
        {"killed_install_recovered_then_her_install",
         [](AccountTree& w) {
             const std::vector<std::string> install{"install", "minimal", "--target", w.t};
             // Killed as it renames its first file into the target, after the journal.
             AccountTree twin;
             twin.write_user_files();
             give_tree(twin.t, ALICE, ALICES_GROUP);
             std::vector<std::string> calls;
             run_program_logging_calls({"install", "minimal", "--target", twin.t}, calls, twin.options());
             const std::size_t point = first_call(calls, [&](const std::string& line) {
                 return line == "renameat " + twin.t + "/" + SETTINGS;
             });
             EXPECT_NE(point, 0u);
             EXPECT_TRUE(crashed(run_program_crashing_at(install, point, w.options())));
             EXPECT_EQ(text_member(answer_of(w.run(recover_words(w.t))), "state"), "verified");
             return w.t;
         },
         [](AccountTree& w) { return her_run(w, {"install", "minimal", "--target", w.t}); }},
        {"software_into_a_new_prefix_then_her_removal", [](AccountTree& w) { return alices_prefix(w, false); },
         her_software_removal},
        {"software_into_her_prefix_then_her_removal", [](AccountTree& w) { return alices_prefix(w, true); },
         her_software_removal},
        // What she may not make there (her skills directory is not writable) is made as
        // root and handed over, so that she can go on changing it.
        {"made_in_her_unwritable_directory_then_her_reinstall",
         [](AccountTree& w) {
             make_dirs(w.t + "/skills", 0555);
             give_tree(w.t, ALICE, ALICES_GROUP);
             const RunResult r = w.run({"select", "quarn-builder", "--target", w.t});
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_TRUE(exists(w.t + "/skills/quarn-builder/SKILL.md"));
             return w.t;
         },
         [](AccountTree& w) { return her_run(w, {"reinstall", "--target", w.t}); }},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, RunAsRoot, ::testing::ValuesIn(root_cases()),
                         [](const ::testing::TestParamInfo<RootCase>& case_info) { return case_info.param.name; });

// ---- killed where it hands an entry over or gives a file its attributes

struct KillCase {
    std::string name;
    // Prepares the world and gives the words of the run killed.
    std::function<std::vector<std::string>(AccountTree&)> prepare;
    // Settles what the killed run left (as root): recovery, or the same request again.
    std::function<RunResult(AccountTree&, const std::vector<std::string>& words)> settle;
    // Her own next request, which must be carried out.
    std::function<RunResult(AccountTree&)> hers;
    // What her files let in afterwards, from what they let in before; none for a software
    // run, which does not touch them.
    std::function<Access(const Access&)> settings_after;
    std::function<Access(const Access&)> hooks_after;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// A call that makes an entry (under the hand-over's owner), hands one over, or gives a
// file its kept attributes.
bool hands_over_or_keeps(const std::string& line) {
    for (const char* function : {"mkdirat ", "mkdir ", "symlinkat ", "openat ", "fchown ", "fchownat ", "fsetxattr "}) {
        if (line.starts_with(function)) return !line.ends_with(" failed 17");
    }
    return false;
}

RunOptions run_options(const AccountTree& w) { return w.software ? w.software->options : w.options(); }

// The software install into a new prefix below a directory of alice's, not yet run.
std::vector<std::string> software_install_below_hers(AccountTree& w) {
    w.software = std::make_unique<SoftwareWorld>(attribute_keeping_base());
    SoftwareWorld& s = *w.software;
    ::chmod(s.dir.path().c_str(), 0755);
    give_tree(s.dir.join("opt"), ALICE, ALICES_GROUP);
    return s.apply_words_of(s.plan(), s.with_artifact());
}

class KilledAsRoot : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

// Run as root in alice's tree and killed at each call that makes an entry there, gives one
// its owner or gives a file its ACL or attributes: once settled, her files let in whom they
// did before and her own next request is carried out.
TEST_P(KilledAsRoot, WhereItHandsOverOrKeepsAttributesLosesNothing) {
    const KillCase& c = GetParam();
    std::vector<std::string> calls;
    {
        AccountTree twin;
        if (const auto before = user_files(twin); !before) GTEST_SKIP() << before.error();
        const std::vector<std::string> words = c.prepare(twin);
        RunResult logged = run_program_logging_calls(words, calls, run_options(twin));
        ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    }
    // The points of those calls, sampled as every sweep is in a sanitizer build.
    std::vector<std::size_t> points;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (hands_over_or_keeps(calls[k - 1])) points.push_back(k);
    }
    ASSERT_FALSE(points.empty());
    std::optional<AccountTree> w;
    std::optional<UserFiles> before;
    std::vector<std::string> words;
    run_kill_sweep({.calls = calls,
                    .points = points,
                    .offset = sweep_offset(c.name),
                    .end = SweepEnd::every_call_kills,
                    .run_at =
                            [&](std::size_t k) {
                                w.emplace();
                                const std::expected<UserFiles, std::string> found = user_files(*w);
                                EXPECT_TRUE(found) << found.error();
                                if (!found) return RunResult{};
                                before = *found;
                                words = c.prepare(*w);
                                return run_program_crashing_at(words, k, run_options(*w));
                            }},
                   [&](std::size_t, const RunResult&) {
                       RunResult settled = c.settle(*w, words);
                       ASSERT_EQ(text_member(answer_of(settled), "state"), "verified") << settled.out << settled.err;
                       EXPECT_EQ(access_of(w->t + "/" + SETTINGS), c.settings_after(before->settings));
                       EXPECT_EQ(access_of(w->t + "/" + HOOKS), c.hooks_after(before->hooks));
                       RunResult hers = c.hers(*w);
                       EXPECT_EQ(text_member(answer_of(hers), "state"), "verified") << hers.out << hers.err;
                   });
}

INSTANTIATE_TEST_SUITE_P(
    Roads, KilledAsRoot,
    ::testing::Values(
        KillCase{"restore", edited_since_backup,
                 [](AccountTree& w, const std::vector<std::string>&) { return w.run(recover_words(w.t)); },
                 [](AccountTree& w) { return her_run(w, w.protocol_change("backup")); }, unchanged, unchanged},
        KillCase{"forward_install", [](AccountTree& w) { return w.forward_install(); },
                 [](AccountTree& w, const std::vector<std::string>& words) { return w.run(words); },
                 [](AccountTree& w) { return her_run(w, apply_words(w.t, w.plan_forward("remove"))); }, unchanged,
                 as_forward_leaves},
        KillCase{"software_install", software_install_below_hers,
                 [](AccountTree& w, const std::vector<std::string>& words) {
                     return run_program(words, w.software->options);
                 },
                 her_software_removal, unchanged, unchanged}),
    [](const ::testing::TestParamInfo<KillCase>& case_info) { return case_info.param.name; });

// ---- what a run as root never hands over

// A file of root's outside her tree that alice may read and write (through bob's group,
// which she is in), so that the kernel lets her link it where she will even with
// fs.protected_hardlinks set; and a directory of root's.
struct RootsOwn {
    std::string file;
    std::string directory;
    explicit RootsOwn(const AccountTree& w) : file(w.files.join("roots-file")), directory(w.files.join("roots-dir")) {
        write_file(file, "root's own\n", 0660);
        EXPECT_EQ(::chown(file.c_str(), 0, BOBS_GROUP), 0);
        make_dirs(directory, 0755);
    }
    // Both as they were made: nothing was handed over through a link.
    void expect_untouched() const {
        EXPECT_EQ(access_of(file), (Access{0, BOBS_GROUP, 0660, std::nullopt, {}}));
        EXPECT_EQ(read_file(file), "root's own\n");
        EXPECT_EQ(access_of(directory), (Access{0, 0, 0755, std::nullopt, {}}));
    }
};

// Alice's own action, taken as her, in bob's group too.
bool as_alice(const std::function<bool()>& action) { return acts_as(ALICE, ALICES_GROUP, {BOBS_GROUP}, action); }

// Her tree, made as her, and the writing request in it that root then makes.
struct LockedTree {
    std::string tree;
    std::string lock;
    std::vector<std::string> words;
};

// Her target with a setup of hers (and its forward configuration), as the given name
// finds it; `words` the root command that reaches that name.
LockedTree her_target(AccountTree& w, const std::string& name, std::vector<std::string> words) {
    w.as = ALICE_ACCOUNT;
    w.write_user_files();
    w.own();
    const bool forward = name.starts_with("forward/");
    if (!forward) {
        EXPECT_EQ(w.run({"install", "minimal", "--target", w.t}).status, 0);
    }
    w.as.reset();
    // Configured as root (which leaves it hers), as a forward removal is planned as root.
    if (forward) {
        const RunResult r = w.run(w.forward_install());
        EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
    }
    if (words.empty()) words = apply_words(w.t, w.plan_forward("remove"));
    return LockedTree{w.t, w.t + "/" + STATE_DIR + "/" + name, std::move(words)};
}

// Her prefix with a software version of hers installed; `words` the root command.
LockedTree her_prefix(AccountTree& w, const std::string& name,
                      const std::function<std::vector<std::string>(SoftwareWorld&)>& words) {
    w.as = ALICE_ACCOUNT;
    SoftwareWorld& s = w.make_software_world();
    const RunResult r = s.apply(s.plan(), s.with_artifact());
    EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
    std::vector<std::string> root_words = words(s);
    s.options.as_user.reset();
    return LockedTree{s.prefix, s.prefix + "/.quarn-software/" + name, std::move(root_words)};
}

std::vector<std::string> software_update(SoftwareWorld& s) {
    return s.apply_words_of(s.fresh_plan("software_install", {"--software-version", "1.0.49"}),
                            {"--software-artifact", s.artifact_of("1.0.49")});
}

struct LinkedLockCase {
    std::string name;
    std::function<LockedTree(AccountTree&)> prepare;
    // Whether the answer to the request is the refusal of `message`, and whether the
    // request was carried out.
    std::function<bool(const RunResult&, const std::string& message)> refused;
    std::function<bool(const RunResult&)> carried_out;
};

void PrintTo(const LinkedLockCase& c, std::ostream* out) { *out << c.name; }

class HardLinkedLock : public ::testing::TestWithParam<LinkedLockCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

// Alice links a file of root's at her own lock. The next run as root is refused before it
// changes anything, naming the lock, why, and the way out; the file stays root's; once she
// removes the lock, the same request makes it anew and goes ahead.
TEST_P(HardLinkedLock, IsRefusedAndHandsNothingOver) {
    const LinkedLockCase& c = GetParam();
    AccountTree w;
    const LockedTree locked = c.prepare(w);
    if (::testing::Test::HasFatalFailure()) return;
    const RootsOwn roots(w);
    ASSERT_TRUE(as_alice([&] {
        return ::unlink(locked.lock.c_str()) == 0 && ::link(roots.file.c_str(), locked.lock.c_str()) == 0;
    }));
    const auto before = snapshot_tree(locked.tree);
    const std::vector<std::string> owners_before = not_owned_by(locked.tree, ALICE, ALICES_GROUP);

    const RunResult refused = run_program(locked.words, run_options(w));
    EXPECT_TRUE(c.refused(refused, "cannot open lock file " + locked.lock +
                                       ": it has 2 hard links, so another file shares it; remove it and the next "
                                       "run makes it anew"))
        << refused.out << refused.err;
    roots.expect_untouched();
    EXPECT_EQ(snapshot_tree(locked.tree), before);
    EXPECT_EQ(not_owned_by(locked.tree, ALICE, ALICES_GROUP), owners_before);

    ASSERT_TRUE(as_alice([&] { return ::unlink(locked.lock.c_str()) == 0; }));
    const RunResult again = run_program(locked.words, run_options(w));
    EXPECT_TRUE(c.carried_out(again)) << again.out << again.err;
    EXPECT_EQ(not_owned_by(locked.tree, ALICE, ALICES_GROUP), std::vector<std::string>{});
    roots.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, HardLinkedLock,
    ::testing::Values(
        LinkedLockCase{"target",
                       [](AccountTree& w) {
                           w.as = ALICE_ACCOUNT;
                           w.write_user_files();
                           w.own();
                           EXPECT_EQ(w.run({"install", "minimal", "--target", w.t}).status, 0);
                           w.as.reset();
                           return LockedTree{w.t, w.t + "/" + STATE_DIR + "/target.lock",
                                             {"select", "quarn-builder", "--target", w.t}};
                       },
                       [](const RunResult& r, const std::string& message) {
                           return r.status == 1 && r.err == "vesk-setup-system: provider_unavailable: " + message + "\n";
                       },
                       [](const RunResult& r) { return r.status == 0; }},
        LinkedLockCase{"prefix",
                       [](AccountTree& w) {
                           w.as = ALICE_ACCOUNT;
                           SoftwareWorld& s = w.make_software_world();
                           const RunResult r = s.apply(s.plan(), s.with_artifact());
                           EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
                           s.options.as_user.reset();
                           return LockedTree{s.prefix, s.prefix + "/.quarn-software/target.lock",
                                             s.apply_words_of(s.fresh_plan("software_install",
                                                                           {"--software-version", "1.0.49"}),
                                                              {"--software-artifact", s.artifact_of("1.0.49")})};
                       },
                       [](const RunResult& r, const std::string& message) {
                           return r.status == 0 && r.out.find("\"refused\"") != std::string::npos &&
                                  r.out.find(message) != std::string::npos;
                       },
                       [](const RunResult& r) { return text_member(answer_of(r), "state") == "verified"; }},
        // Once removed as told, the records lock is made anew by the next run holding the
        // prefix, though the records' readers create nothing.
        LinkedLockCase{"prefix_records_lock",
                       [](AccountTree& w) { return her_prefix(w, "records.lock", software_update); },
                       [](const RunResult& r, const std::string& message) {
                           return r.status == 0 && r.out.find("\"refused\"") != std::string::npos &&
                                  r.out.find(message) != std::string::npos;
                       },
                       [](const RunResult& r) { return text_member(answer_of(r), "state") == "verified"; }}),
    [](const ::testing::TestParamInfo<LinkedLockCase>& case_info) { return case_info.param.name; });

// ---- a file of root's renamed into one of the program's names

// A file of root's she may not read, in a directory of root's that bob's group (hers too)
// may write: she can rename it, but never read it.
inline const std::string ROOTS_SECRET = "root's secret\n";

struct RootsUnreadable {
    std::string directory;
    std::string file;
    explicit RootsUnreadable(const AccountTree& w, const std::string& bytes = ROOTS_SECRET)
        : directory(w.files.join("roots-shared")), file(w.files.join("roots-shared/s")) {
        make_dirs(directory, 0770);
        EXPECT_EQ(::chown(directory.c_str(), 0, BOBS_GROUP), 0);
        write_file(file, bytes, 0600);
    }
};

// What the account may do to her own tree and what it may not: the file stays root's and
// unread, wherever it lies, and holds what root wrote.
void expect_roots_unreadable(const std::string& at, const std::string& bytes = ROOTS_SECRET) {
    EXPECT_EQ(access_of(at), (Access{0, 0, 0600, std::nullopt, {}})) << at;
    EXPECT_EQ(read_file(at), bytes) << at;
    EXPECT_FALSE(as_alice([&] { return ::open(at.c_str(), O_RDONLY | O_CLOEXEC) != -1; })) << at;
}

// The same tree with an entry of the program's own, below it, as the one renamed into place.
LockedTree in_place(LockedTree tree, const std::string& name) {
    tree.lock = tree.tree + "/" + name;
    return tree;
}

// A rollback to the version she installed first, and the cancellation of her update.
std::vector<std::string> software_rollback(SoftwareWorld& s) {
    s.install("1.0.49");
    return {"rollback", "--to", "1.0.52", "--prefix", s.prefix};
}

std::vector<std::string> software_cancellation(SoftwareWorld& s) {
    s.install("1.0.49");
    return s.apply_words_of(s.fresh_plan("software_update", {"--software-version", "1.0.52"}), {"--cancel"});
}

struct RenamedCase {
    std::string name;
    std::function<LockedTree(AccountTree&)> prepare;
    // The refusal's words, after the entry's path; none where the records layer meets the
    // file first and refuses it as no lock or store of its own ("inconsistent"); whole
    // words where a check before the hand-over refuses it naming no path.
    std::string refusal = ": it is root's, and this program has no record of making it; remove it and the next run "
                          "makes it anew";
    // A directory of root's is renamed there instead, hers moved aside (where there is one):
    // one her group may write, as moving a directory to another parent writes to it. Once
    // she removes root's, she puts hers back.
    bool directory = false;
    // The state the request answers once it goes through, where it answers one.
    std::string done = "verified";
    // Where the run takes the entry for a leftover of no open operation, holding nothing of
    // its own, it removes it and goes on: nothing of root's is handed over or left.
    bool removed_as_leftover = false;
};

void PrintTo(const RenamedCase& c, std::ostream* out) { *out << c.name; }

class RenamedIntoItsName : public ::testing::TestWithParam<RenamedCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

bool refused_with(const RunResult& r, const std::string& message) {
    const bool refusal = r.status != 0 || r.out.find("\"refused\"") != std::string::npos;
    return refusal && (r.out + r.err).find(message) != std::string::npos;
}

bool carried_out(const RunResult& r, const std::string& state = "verified") {
    return r.status == 0 && r.out.find("\"refused\"") == std::string::npos &&
           (r.out.find("\"state\"") == std::string::npos || text_member(answer_of(r), "state") == state);
}

// She renames root's file, which she may not read, to one of the program's names in her
// own tree: it looks as one a run as root made (root's, a regular file of one link). The
// next run as root hands nothing over: it is refused before it changes anything, naming
// the entry and the way out; once she removes it, the same request makes it anew.
TEST_P(RenamedIntoItsName, IsRefusedAndHandsNothingOver) {
    const RenamedCase& c = GetParam();
    AccountTree w;
    const LockedTree renamed = c.prepare(w);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
    const RootsUnreadable roots(w);
    const std::string roots_directory = roots.directory + "/d";
    if (c.directory) {
        make_dirs(roots_directory, 0770);
        EXPECT_EQ(::chown(roots_directory.c_str(), 0, BOBS_GROUP), 0);
    }
    ASSERT_TRUE(as_alice([&] {
        if (!c.directory) return ::rename(roots.file.c_str(), renamed.lock.c_str()) == 0;
        const bool aside = ::rename(renamed.lock.c_str(), (renamed.lock + "-hers").c_str()) == 0 || errno == ENOENT;
        return aside && ::rename(roots_directory.c_str(), renamed.lock.c_str()) == 0;
    }));
    const auto before = snapshot_tree(renamed.tree);
    const std::vector<std::string> owners_before = not_owned_by(renamed.tree, ALICE, ALICES_GROUP);

    const RunResult refused = run_program(renamed.words, run_options(w));
    if (c.removed_as_leftover) {
        EXPECT_TRUE(carried_out(refused, c.done)) << refused.out << refused.err;
        struct stat st {};
        EXPECT_NE(::lstat(renamed.lock.c_str(), &st), 0) << renamed.lock;
    } else {
        const std::string refusal = c.refusal.empty()           ? std::string("inconsistent")
                                    : c.refusal.starts_with(": ") ? renamed.lock + c.refusal
                                                                  : c.refusal;
        EXPECT_TRUE(refused_with(refused, refusal)) << refused.out << refused.err;
        if (c.directory) {
            EXPECT_EQ(access_of(renamed.lock), (Access{0, BOBS_GROUP, 0770, std::nullopt, {}}));
        } else {
            expect_roots_unreadable(renamed.lock);
        }
        EXPECT_EQ(snapshot_tree(renamed.tree), before);
        EXPECT_EQ(not_owned_by(renamed.tree, ALICE, ALICES_GROUP), owners_before);

        ASSERT_TRUE(as_alice([&] {
            if (!c.directory) return ::unlink(renamed.lock.c_str()) == 0;
            const std::string hers = renamed.lock + "-hers";
            return ::rmdir(renamed.lock.c_str()) == 0 &&
                   (::rename(hers.c_str(), renamed.lock.c_str()) == 0 || errno == ENOENT);
        }));
        const RunResult again = run_program(renamed.words, run_options(w));
        EXPECT_TRUE(carried_out(again, c.done)) << again.out << again.err;
    }
    EXPECT_EQ(not_owned_by(renamed.tree, ALICE, ALICES_GROUP), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RenamedIntoItsName,
    ::testing::Values(
        RenamedCase{"target_lock_at_hold",
                    [](AccountTree& w) {
                        return her_target(w, "target.lock",
                                          {"hold", "--backup", "slot-000000000001", "--target", w.t});
                    }},
        RenamedCase{"target_lock_at_release",
                    [](AccountTree& w) {
                        return her_target(w, "target.lock",
                                          {"release", "--backup", "slot-000000000001", "--target", w.t});
                    }},
        RenamedCase{"target_lock_at_a_change_of_the_setup",
                    [](AccountTree& w) {
                        return her_target(w, "target.lock", {"select", "quarn-builder", "--target", w.t});
                    }},
        RenamedCase{"backups_directory_at_a_change_of_the_setup",
                    [](AccountTree& w) {
                        return her_target(w, "backups", {"select", "quarn-builder", "--target", w.t});
                    },
                    RenamedCase{}.refusal, true},
        RenamedCase{"target_lock_at_recovery",
                    [](AccountTree& w) { return her_target(w, "target.lock", recover_words(w.t)); }},
        RenamedCase{"forward_records_lock_at_a_forward_apply",
                    [](AccountTree& w) { return her_target(w, "forward/records.lock", {}); }, ""},
        RenamedCase{"forward_records_store_at_a_forward_apply",
                    [](AccountTree& w) { return her_target(w, "forward/records.sqlite3", {}); }},
        RenamedCase{"prefix_lock_at_a_software_apply",
                    [](AccountTree& w) { return her_prefix(w, "target.lock", software_update); }},
        RenamedCase{"records_lock_at_a_software_apply",
                    [](AccountTree& w) { return her_prefix(w, "records.lock", software_update); }, ""},
        RenamedCase{"records_store_at_a_software_install",
                    [](AccountTree& w) { return her_prefix(w, "records.sqlite3", software_update); }, ""},
        // The program's own directories.
        RenamedCase{"state_directory_at_a_change_of_the_setup",
                    [](AccountTree& w) {
                        return in_place(her_target(w, "target.lock", {"select", "quarn-builder", "--target", w.t}),
                                        STATE_DIR);
                    },
                    RenamedCase{}.refusal, true},
        RenamedCase{"forward_directory_at_a_forward_apply",
                    [](AccountTree& w) {
                        return in_place(her_target(w, "forward/records.lock", {}), STATE_DIR + "/forward");
                    },
                    RenamedCase{}.refusal, true},
        // With no operation open, the transaction directory is a leftover to remove.
        RenamedCase{"transaction_directory_at_a_forward_apply",
                    [](AccountTree& w) {
                        return in_place(her_target(w, "forward/records.lock", {}), STATE_DIR + "/transaction");
                    },
                    RenamedCase{}.refusal, true, "verified", true},
        // An empty directory without the records is met by the records' check first.
        RenamedCase{"prefix_state_directory_at_a_software_apply",
                    [](AccountTree& w) {
                        return in_place(her_prefix(w, "target.lock", software_update), ".quarn-software");
                    },
                    "", true},
        // Her plan binds the prefix as it was, so a changed bin is stale before it is opened.
        RenamedCase{"prefix_bin_at_a_software_apply",
                    [](AccountTree& w) { return in_place(her_prefix(w, "target.lock", software_update), "bin"); },
                    "the software prefix changed before operation admission; no software effect was made", true},
        // The prefix's locks crossed with a rollback and a cancellation.
        RenamedCase{"prefix_lock_at_a_rollback",
                    [](AccountTree& w) { return her_prefix(w, "target.lock", software_rollback); }},
        RenamedCase{"records_lock_at_a_rollback",
                    [](AccountTree& w) { return her_prefix(w, "records.lock", software_rollback); }, ""},
        RenamedCase{"prefix_lock_at_a_cancellation",
                    [](AccountTree& w) { return her_prefix(w, "target.lock", software_cancellation); },
                    RenamedCase{}.refusal, false, "cancelled"},
        RenamedCase{"records_lock_at_a_cancellation",
                    [](AccountTree& w) { return her_prefix(w, "records.lock", software_cancellation); }, "", false,
                    "cancelled"}),
    [](const ::testing::TestParamInfo<RenamedCase>& case_info) { return case_info.param.name; });

// What a run killed while it stages leaves for the next to go on with, in her tree.
struct LeftCase {
    std::string name;
    // Her tree, and the writing request as root.
    std::function<LockedTree(AccountTree&)> prepare;
    // A call that makes the staged file, one that renames it into place, and the names
    // of the directory where it is staged (below the tree) that are staged files.
    std::function<bool(const std::string&)> makes;
    std::function<bool(const std::string&)> places;
    std::string staged_in;
    std::function<bool(const std::string&)> is_staged;
    // Root's file's bytes: ones the next run would take as its own interrupted writing.
    std::string bytes;
};

void PrintTo(const LeftCase& c, std::ostream* out) { *out << c.name; }

class RenamedIntoWhatAKilledRunLeft : public ::testing::TestWithParam<LeftCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

// Killed after it made a staged file in her tree and before it put it in place: she
// renames root's file to that staged file. The next run as root, which goes on with what
// it recorded, hands it nothing over and writes nothing into it: it is refused naming it
// and the way out; once she removes it, the same request is carried out.
TEST_P(RenamedIntoWhatAKilledRunLeft, IsRefusedAndHandsNothingOver) {
    const LeftCase& c = GetParam();
    std::vector<std::string> calls;
    {
        AccountTree twin;
        const LockedTree tree = c.prepare(twin);
        ASSERT_FALSE(::testing::Test::HasFailure());
        run_program_logging_calls(tree.words, calls, run_options(twin));
    }
    const std::size_t made = first_call(calls, c.makes);
    std::size_t placed = 0;
    for (std::size_t k = made + 1; made != 0 && k <= calls.size() && placed == 0; ++k) {
        if (c.places(calls[k - 1])) placed = k;
    }
    ASSERT_NE(made, 0u);
    ASSERT_GT(placed, made);
    // From right after the first is made to right before the first is put in place.
    std::vector<std::size_t> points;
    for (std::size_t k = made + 1; k <= placed; k += std::max<std::size_t>(1, (placed - made) / 4)) points.push_back(k);
    if (points.back() != placed) points.push_back(placed);
    int refused = 0;
    for (const std::size_t point : points) {
        SCOPED_TRACE("killed right before call " + std::to_string(point) + ": " + calls[point - 1]);
        AccountTree w;
        const LockedTree tree = c.prepare(w);
        ASSERT_TRUE(crashed(run_program_crashing_at(tree.words, point, run_options(w))));
        const std::string dir = tree.tree + "/" + c.staged_in;
        std::vector<std::string> left;
        if (exists(dir)) {
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && c.is_staged(name)) left.push_back(name);
            }
        }
        if (left.empty()) continue;
        const std::string at = dir + "/" + left.front();
        const RootsUnreadable roots(w, c.bytes);
        ASSERT_TRUE(as_alice([&] { return ::rename(roots.file.c_str(), at.c_str()) == 0; }));
        const RunResult r = run_program(tree.words, run_options(w));
        if (refused_with(r, at + ": it is root's, and this program has no record of making it; remove it and the "
                                 "next run makes it anew")) {
            ++refused;
        }
        if (exists(at)) {
            expect_roots_unreadable(at, c.bytes);
            ASSERT_TRUE(as_alice([&] { return ::unlink(at.c_str()) == 0; }));
            const RunResult again = run_program(tree.words, run_options(w));
            EXPECT_TRUE(carried_out(again)) << again.out << again.err;
        }
        EXPECT_EQ(not_owned_by(tree.tree, ALICE, ALICES_GROUP), std::vector<std::string>{});
    }
    // What it goes on with is met at least once.
    EXPECT_GT(refused, 0);
}

bool call_on(const std::string& line, const std::string& function, const std::string& part) {
    return line.starts_with(function + " ") && line.find(part) != std::string::npos;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RenamedIntoWhatAKilledRunLeft,
    ::testing::Values(
        LeftCase{"exposure_temporary", [](AccountTree& w) { return her_prefix(w, "", software_update); },
                 [](const std::string& line) { return call_on(line, "openat", "/bin/.vesk.incoming-"); },
                 [](const std::string& line) { return call_on(line, "renameat", "/bin/"); }, "bin",
                 [](const std::string& name) { return name.starts_with(".vesk.incoming-"); }, ROOTS_SECRET},
        // Empty, as a copy whose writing had not begun.
        LeftCase{"forward_copy",
                 [](AccountTree& w) {
                     w.as = ALICE_ACCOUNT;
                     w.write_user_files();
                     w.own();
                     w.as.reset();
                     return LockedTree{w.t, "", w.forward_install()};
                 },
                 [](const std::string& line) { return call_on(line, "openat", "/" + STATE_DIR + "/transaction/"); },
                 [](const std::string& line) {
                     return line.starts_with("renameat ") && line.find("/" + STATE_DIR + "/") == std::string::npos;
                 },
                 STATE_DIR + "/transaction",
                 [](const std::string& name) { return name.find_first_not_of("0123456789") == std::string::npos; },
                 ""}),
    [](const ::testing::TestParamInfo<LeftCase>& case_info) { return case_info.param.name; });

struct SwapCase {
    std::string name;
    // Stopped right after it made the directory (before it opens it to hand it over), or
    // right before the hand-over itself.
    PauseAt at;
    bool hard_link;  // else a symbolic link to root's directory
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SwappedBeforeItsHandOver : public ::testing::TestWithParam<SwapCase> {
protected:
    void SetUp() override { VSS_SKIP_WITHOUT_ACCOUNTS(); }
};

// Her tree with a setup of hers and a skills directory she may not write: run as root, a
// selection makes skills/quarn-builder as root and hands it over.
void skills_she_may_not_write(AccountTree& w) {
    w.as = ALICE_ACCOUNT;
    w.write_user_files();
    w.own();
    EXPECT_EQ(w.run({"install", "minimal", "--target", w.t}).status, 0);
    ASSERT_TRUE(as_alice([&] { return ::mkdir((w.t + "/skills").c_str(), 0555) == 0; }));
    w.as.reset();
}

// The number of the call at which a selection, run as root in such a tree, makes
// skills/quarn-builder: the making as alice, refused, comes before it. 0 where none does.
std::size_t call_making_her_skill() {
    AccountTree twin;
    skills_she_may_not_write(twin);
    if (::testing::Test::HasFatalFailure()) return 0;
    std::vector<std::string> calls;
    run_program_logging_calls({"select", "quarn-builder", "--target", twin.t}, calls, twin.options());
    return first_call(calls, [&](const std::string& line) {
        return line == "mkdirat " + twin.t + "/skills/quarn-builder";
    });
}

// Between the making of a directory she may not make and its hand-over, alice takes her
// skills directory back, removes the new directory and puts a link of hers at its name. The
// run hands nothing over through it and is refused naming the path; once she removes her
// link, the same request goes ahead.
TEST_P(SwappedBeforeItsHandOver, IsRefusedAndHandsNothingOver) {
    const SwapCase& c = GetParam();
    const auto words = [](const AccountTree& w) {
        return std::vector<std::string>{"select", "quarn-builder", "--target", w.t};
    };
    const std::size_t made = call_making_her_skill();
    ASSERT_NE(made, 0u);
    AccountTree w;
    skills_she_may_not_write(w);
    if (::testing::Test::HasFatalFailure()) return;
    const RootsOwn roots(w);
    const std::string skill = w.t + "/skills/quarn-builder";
    {
        PausedRun paused(words(w), c.at == PauseAt::after ? made : made + 1, w.options(), c.at);
        ASSERT_TRUE(paused.paused());
        ASSERT_TRUE(as_alice([&] {
            if (::chmod((w.t + "/skills").c_str(), 0755) != 0 || ::rmdir(skill.c_str()) != 0) return false;
            return c.hard_link ? ::link(roots.file.c_str(), skill.c_str()) == 0
                               : ::symlink(roots.directory.c_str(), skill.c_str()) == 0;
        }));
        const RunResult r = paused.resume();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: cannot create " + skill +
                             ": what was made there was replaced before it was handed over\n");
    }
    roots.expect_untouched();
    ASSERT_TRUE(as_alice([&] { return ::unlink(skill.c_str()) == 0; }));
    const RunResult again = w.run(words(w));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(not_owned_by(w.t, ALICE, ALICES_GROUP), std::vector<std::string>{});
    roots.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Roads, SwappedBeforeItsHandOver,
                         ::testing::Values(SwapCase{"hard_link_once_made", PauseAt::after, true},
                                           SwapCase{"symbolic_link_once_made", PauseAt::after, false},
                                           SwapCase{"hard_link_at_the_hand_over", PauseAt::before, true},
                                           SwapCase{"symbolic_link_at_the_hand_over", PauseAt::before, false}),
                         [](const ::testing::TestParamInfo<SwapCase>& case_info) { return case_info.param.name; });

// Killed right after it made, as root, a directory she may not make, and right after it
// handed that directory over: recovery as root leaves nothing of root's in her tree, and
// her own next request is carried out.
TEST(HandOverKilled, LeavesNothingOfRootsInHerTree) {
    VSS_SKIP_WITHOUT_ACCOUNTS();
    const std::size_t made = call_making_her_skill();
    ASSERT_NE(made, 0u);
    for (const std::size_t point : {made + 1, made + 2}) {
        SCOPED_TRACE("killed right before call " + std::to_string(point));
        AccountTree w;
        skills_she_may_not_write(w);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(crashed(run_program_crashing_at({"select", "quarn-builder", "--target", w.t}, point, w.options())));
        const RunResult recovered = w.run(recover_words(w.t));
        ASSERT_EQ(text_member(answer_of(recovered), "state"), "verified") << recovered.out << recovered.err;
        EXPECT_EQ(not_owned_by(w.t, ALICE, ALICES_GROUP), std::vector<std::string>{});
        const RunResult hers = her_run(w, w.protocol_change("backup"));
        EXPECT_EQ(text_member(answer_of(hers), "state"), "verified") << hers.out << hers.err;
    }
}

}  // namespace
}  // namespace vss::testing::ownership_test
