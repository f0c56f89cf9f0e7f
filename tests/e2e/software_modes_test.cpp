// The modes installed software has: bin, every version tree and a prefix the install
// makes are made as a user's mkdir makes a directory, 0777 less the umask, and the program
// is 0755 less the umask, so that another account the umask lets in can run the installed
// command, while a prefix that was there keeps its own; and a version tree without a
// receipt that holds exactly what the download becomes, with those modes, is adopted.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_modes_test {
namespace {

using core::json::Value;
namespace sw = core::software;
using sw::PREFIX_STAGE_MODE;

// A world below directories any account may pass through, so that only the prefix and
// what the installation makes decide who gets in. Its prefix exists with the mode given,
// or (none) is made by the installation.
struct OpenWorld : SoftwareWorld {
    explicit OpenWorld(std::optional<mode_t> existing = 0755) {
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(dir.join("opt").c_str(), 0755);
        if (!existing) return;
        make_dirs(prefix, *existing);
        ::chmod(prefix.c_str(), *existing);
    }
};

// An account that is not this process's: of the owner's group, or one of the others.
enum class Stranger { group, others };

std::optional<std::pair<unsigned, unsigned>> stranger_account(Stranger who) {
    auto account = other_account();
    if (account && who == Stranger::group) account->second = static_cast<unsigned>(::getegid());
    return account;
}

std::optional<std::uint64_t> files_of(const Value& answer) {
    const Value* files = answer.find("files");
    return files ? files->as_u64() : std::nullopt;
}

struct ModeCase {
    const char* name;
    std::optional<mode_t> existing;  // the prefix's mode before; none: the install makes it
    mode_t mask;
};

// What the install makes is what a mkdir makes under the umask; what was there keeps its
// mode, even one a stage has.
TEST(SoftwareModes, WhatTheInstallMakesIsWhatTheUmaskGivesAMkdir) {
    const ModeCase cases[] = {
        {"an existing prefix, umask 022", 0755, 022},
        {"an existing prefix, umask 077", 0755, 077},
        {"an existing prefix private to its owner, umask 022", 0700, 022},
        {"a new prefix, umask 022", std::nullopt, 022},
        {"a new prefix, umask 027", std::nullopt, 027},
        {"a new prefix, umask 077", std::nullopt, 077},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWorld w(c.existing);
        const UmaskFor umask(c.mask);
        const Value plan = w.plan();
        RunResult r = w.apply(plan, w.with_artifact());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
        EXPECT_EQ(mode_of(w.prefix), c.existing.value_or(0777 & ~c.mask));
        EXPECT_EQ(mode_of(w.prefix + "/" + PREFIX_METADATA_DIR), 0777 & ~c.mask);
        EXPECT_EQ(mode_of(w.prefix + "/1.0.52"), 0777 & ~c.mask);
        EXPECT_EQ(mode_of(w.prefix + "/bin"), 0777 & ~c.mask);
        EXPECT_EQ(mode_of(w.prefix + "/1.0.52/vesk"), 0755u & ~c.mask);
        EXPECT_EQ(names_below(w.dir.join("opt")), std::vector<std::string>{"vesk"});
        RunResult launched = launch_prefix(w.prefix, fixture_options());
        EXPECT_EQ(first_line(launched), "vesk 1.0.52") << launched.out << launched.err;
    }
}

// What another account's run of the installed command printed and ended with.
void expect_run_by(const std::string& prefix, const std::pair<unsigned, unsigned>& account, bool lets_in) {
    RunOptions theirs;
    theirs.program = prefix + "/bin/vesk";
    theirs.as_user = account;
    RunResult ran = run_program({"--exit=0"}, theirs);
    if (lets_in) {
        EXPECT_EQ(first_line(ran), "vesk 1.0.52") << ran.err;
        EXPECT_EQ(ran.status, 0);
    } else {
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.status, 127) << "the exec is refused";
    }
}

struct AccountCase {
    const char* name;
    bool new_prefix;
    mode_t mask;
    Stranger who;
    bool lets_in;
};

// Another account runs the installed command when the umask lets it in, and not when it
// does not, in a prefix that was there and in one the install made. (The exposure's
// manifest stays 0600, so the provider's own launch check is the owner's; the command
// itself is everyone's the modes let in.)
TEST(SoftwareModes, AnotherAccountRunsTheInstalledCommandWhereTheUmaskLetsItIn) {
    if (!other_account()) GTEST_SKIP() << other_account_refusal();
    const AccountCase cases[] = {
        {"an existing prefix, umask 022, others", false, 022, Stranger::others, true},
        {"an existing prefix, umask 077, others", false, 077, Stranger::others, false},
        {"a new prefix, umask 022, others", true, 022, Stranger::others, true},
        {"a new prefix, umask 027, the group", true, 027, Stranger::group, true},
        {"a new prefix, umask 027, others", true, 027, Stranger::others, false},
        {"a new prefix, umask 077, the group", true, 077, Stranger::group, false},
    };
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWorld w(c.new_prefix ? std::nullopt : std::optional<mode_t>(0755));
        const UmaskFor umask(c.mask);
        RunResult r = w.apply(w.plan(), w.with_artifact());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
        expect_run_by(w.prefix, *stranger_account(c.who), c.lets_in);
    }
}

// An install into a new prefix killed once its stage has the prefix's name and before the
// prefix has its mode leaves a prefix only its owner may enter; the same plan applied
// again gives it the mode, and the others the umask lets in run the command.
TEST(SoftwareModes, ANewPrefixKilledBeforeItsModeIsSetGetsItFromTheSamePlan) {
    OpenWorld w(std::nullopt);
    const UmaskFor umask(022);
    const std::vector<std::string> words = w.apply_words_of(w.plan(), w.with_artifact());
    std::vector<std::string> calls;
    RunResult whole = run_program_logging_calls(words, calls, fixture_options());
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const std::string prefix = std::filesystem::weakly_canonical(w.prefix).string();
    const auto at = std::find(calls.begin(), calls.end(), "fchmod " + prefix);
    ASSERT_NE(at, calls.end()) << "no call gives the prefix its mode";
    EXPECT_TRUE(std::any_of(calls.begin(), at, [&](const std::string& c) { return c.starts_with("renameat"); }))
        << "the prefix has its mode before the stage has its name";
    EXPECT_TRUE(std::none_of(calls.begin(), at, [&](const std::string& c) {
        return c.contains(prefix + "/") && !c.contains(prefix + "/" + PREFIX_METADATA_DIR);
    })) << "something but the records is written in the prefix before it has its mode";

    remove_tree(w.prefix);
    const std::size_t k = static_cast<std::size_t>(at - calls.begin()) + 1;
    ASSERT_TRUE(crashed(run_program_crashing_at(words, k, fixture_options())));
    EXPECT_EQ(names_below(w.dir.join("opt")), std::vector<std::string>{"vesk"});
    EXPECT_EQ(mode_of(w.prefix), PREFIX_STAGE_MODE);

    RunResult again = run_fixture(words);
    EXPECT_EQ(again.out, whole.out) << again.err;
    EXPECT_EQ(mode_of(w.prefix), 0755u);
    EXPECT_TRUE(store_settled(w.prefix));
    if (other_account()) expect_run_by(w.prefix, *stranger_account(Stranger::others), true);
}

// A hand-made 1.0.52/vesk with the pinned bytes and the modes a download gets under this
// umask (0755 less it for the program) is adopted: the answer counts its one file and the receipt is recorded.
TEST(SoftwareModes, AHandMadeTreeOfThePinnedBytesIsAdopted) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        SoftwareWorld w;
        const UmaskFor umask(mask);
        make_dirs(w.prefix + "/1.0.52", 0777 & ~mask);
        write_file(w.prefix + "/1.0.52/vesk", w.bytes, 0755 & ~mask);
        ::chmod((w.prefix + "/1.0.52/vesk").c_str(), 0755 & ~mask);
        ::chmod((w.prefix + "/1.0.52").c_str(), 0777 & ~mask);
        const auto tree_before = snapshot_tree(w.prefix + "/1.0.52");

        const Value plan = w.plan();
        RunResult r = w.apply(plan, w.with_artifact());
        const Value answer = answer_of(r);
        ASSERT_EQ(text_member(answer, "state"), "verified") << r.out << r.err;
        EXPECT_EQ(files_of(answer), std::optional<std::uint64_t>(1));
        EXPECT_EQ(snapshot_tree(w.prefix + "/1.0.52"), tree_before);

        auto root = core::sys::open(w.prefix, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(root);
        auto receipt = sw::read_software_record(root->get(), "vesk", "1.0.52");
        ASSERT_TRUE(receipt && *receipt) << (receipt ? "no receipt" : receipt.error().display());
        EXPECT_EQ((*receipt)->artifact_sha256, core::sha256_digest_text(w.bytes));
        auto tree = sw::open_child_directory(root->get(), "1.0.52");
        ASSERT_TRUE(tree && *tree);
        auto observed = sw::observe_stage_digest((*tree)->get());
        ASSERT_TRUE(observed);
        EXPECT_EQ((*receipt)->tree_digest, observed->digest);
        EXPECT_TRUE(store_settled(w.prefix));
        EXPECT_EQ(first_line(launch_prefix(w.prefix, fixture_options())), "vesk 1.0.52");
    }
}

}  // namespace
}  // namespace vss::testing::software_modes_test
