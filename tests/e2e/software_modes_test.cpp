// The modes installed software has: bin and every version tree are made as a
// user's mkdir makes a directory, 0777 less the umask, so that another account the prefix
// lets in can run the installed command; and a version tree without a receipt that holds
// exactly what the download becomes, with those modes, is adopted.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"

namespace vss::testing::software_modes_test {
namespace {

using core::json::Value;
namespace sw = core::software;

// An account other than this process's that it can switch to: only root can.
std::optional<std::pair<unsigned, unsigned>> other_account() {
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* account = ::getpwnam("nobody");
    if (!account || account->pw_uid == 0) return std::nullopt;
    return std::make_pair(static_cast<unsigned>(account->pw_uid), static_cast<unsigned>(account->pw_gid));
}

// A world whose prefix exists (0755) below directories any account may pass through, so
// that only what the installation makes decides who gets in.
struct OpenWorld : SoftwareWorld {
    OpenWorld() {
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(dir.join("opt").c_str(), 0755);
        make_dirs(prefix, 0755);
        ::chmod(prefix.c_str(), 0755);
    }
};

std::optional<std::uint64_t> files_of(const Value& answer) {
    const Value* files = answer.find("files");
    return files ? files->as_u64() : std::nullopt;
}

TEST(SoftwareModes, TheVersionTreeAndBinAreWhatTheUmaskGivesAMkdir) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        OpenWorld w;
        const UmaskFor umask(mask);
        const Value plan = w.plan();
        RunResult r = w.apply(plan, w.with_artifact());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
        EXPECT_EQ(mode_of(w.prefix + "/1.0.52"), 0777 & ~mask);
        EXPECT_EQ(mode_of(w.prefix + "/bin"), 0777 & ~mask);
        EXPECT_EQ(mode_of(w.prefix + "/1.0.52/vesk"), 0755u);
        RunResult launched = launch_prefix(w.prefix, fixture_options());
        EXPECT_EQ(first_line(launched), "vesk 1.0.52") << launched.out << launched.err;
    }
}

// Another account runs the installed command when the umask lets it in, and not when it
// does not. (The exposure's manifest stays 0600, so the provider's own launch
// check is the owner's; the command itself is everyone's the modes let in.)
TEST(SoftwareModes, AnotherAccountRunsTheInstalledCommandWhereTheUmaskLetsItIn) {
    const auto account = other_account();
    if (!account) GTEST_SKIP() << "this test cannot switch to another account";
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        OpenWorld w;
        const UmaskFor umask(mask);
        RunResult r = w.apply(w.plan(), w.with_artifact());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;

        RunOptions theirs;
        theirs.program = w.prefix + "/bin/vesk";
        theirs.as_user = account;
        RunResult ran = run_program({"--exit=0"}, theirs);
        if (mask == 022) {
            EXPECT_EQ(first_line(ran), "vesk 1.0.52") << ran.err;
            EXPECT_EQ(ran.status, 0);
        } else {
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ran.status, 127) << "the exec is refused";
        }
    }
}

// A hand-made 1.0.52/vesk with the pinned bytes and the modes a download gets under this
// umask is adopted: the answer counts its one file and the receipt is recorded.
TEST(SoftwareModes, AHandMadeTreeOfThePinnedBytesIsAdopted) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        SoftwareWorld w;
        const UmaskFor umask(mask);
        make_dirs(w.prefix + "/1.0.52", 0777 & ~mask);
        write_file(w.prefix + "/1.0.52/vesk", w.bytes, 0755);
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
