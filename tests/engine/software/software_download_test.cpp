/*
 * Checks how a pinned release table is turned into a software plan, going from version choice
 * through platform row to the lines of text a user reads. The two PinnedRelease tests call the
 * version and row lookups directly. The SoftwareDownload tests go through
 * describe_software_download, which works from a table, a prefix directory, an operation and an
 * optional version. Prefixes are built on disk in a temporary directory, where version
 * directories, the bin/vesk link and recorded versions decide which lines appear. The expected
 * texts are spelled out in full, so a change of wording in the engine has to be made here too.
 */
#include "engine/software/software_download.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "e2e/software_prefix.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::software_download_test {
namespace {

using core::ArchiveKind;
using core::PlatformArtifact;
using core::ProviderErrorCode;
using core::ProviderErrorKind;
using protocol::OperationKind;
using testing::make_dirs;
using testing::make_symlink;
using testing::record_version;
using testing::TempDir;
using testing::write_file;

// The two digests differ so that a check line or an artifact shows which release's row it was
// built from.
constexpr std::string_view DIGEST_52 = "sha256:5252525252525252525252525252525252525252525252525252525252525252";
constexpr std::string_view DIGEST_49 = "sha256:4949494949494949494949494949494949494949494949494949494949494949";

// The byte lengths 11, 52 and 13 tell the rows apart in assertions. The linux/x86_64 row sits
// second on purpose of the lookup: code that took the first row would report 11 instead of 52.
const PlatformArtifact ROWS_52[] = {
    {"linux/arm64", "https://dl.example/cli/vesk-1.0.52-linux-aarch64", DIGEST_52, "", 11, ArchiveKind::executable},
    {"linux/x86_64", "https://dl.example/cli/vesk-1.0.52-linux-x86_64", DIGEST_52, "", 52, ArchiveKind::executable},
    {"windows/x86_64", "https://dl.example/cli/vesk-1.0.52-windows-x86_64.exe", DIGEST_52, "", 13,
     ArchiveKind::executable},
};
const PlatformArtifact ROWS_49[] = {
    {"linux/x86_64", "https://dl.example/cli/vesk-1.0.49-linux-x86_64", DIGEST_49, "", 49, ArchiveKind::executable},
};
// Unlike the bare executables, an archive row names the program's path inside the archive, which
// the extraction line quotes.
const PlatformArtifact ARCHIVE_ROWS[] = {
    {"linux/x86_64", "https://dl.example/cli/vesk.tar.gz", DIGEST_52, "vesk-dist/bin/vesk", 77, ArchiveKind::tar_gzip},
};
const PlatformArtifact MACOS_ROWS[] = {
    {"macos/arm64", "https://dl.example/cli/vesk-macos", DIGEST_52, "", 1, ArchiveKind::executable},
};

// Must stay below the row arrays, because namespace-scope objects in one file are initialised in
// order of definition. The previous release gives just a version and rows; its command has to come
// from the current release, which the selection test checks.
const core::ReleaseTable TABLE{{"1.0.52", "vesk", ROWS_52, std::nullopt}, core::PreviousRelease{"1.0.49", ROWS_49}};

// Lets a test compare a refusal in one expression. If the plan was accepted, EXPECT_FALSE records
// the failure and a made-up refusal is returned, because error() must not be read from a
// successful result; the comparison then fails too and shows "(accepted)".
core::WireRefusal refusal_of(const core::WireResult<SoftwareDownloadDescription>& r) {
    EXPECT_FALSE(r);
    return r ? core::WireRefusal::refusal(ProviderErrorCode::stale, "(accepted)") : r.error();
}

TEST(PinnedRelease, SelectionByExactVersion) {
    EXPECT_EQ(select_software_release(TABLE, std::nullopt)->version, "1.0.52");
    EXPECT_EQ(select_software_release(TABLE, "1.0.52")->version, "1.0.52");
    // A command of "vesk" and a length of 49 together show that the result joins the current
    // release's command with the previous release's own rows.
    auto previous = select_software_release(TABLE, "1.0.49");
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->version, "1.0.49");
    EXPECT_EQ(previous->command, "vesk");
    EXPECT_EQ(previous->artifacts.front().byte_length, 49u);

    const std::string unpinned =
        "this build names vesk 1.0.52 and 1.0.49; it cannot install {}, and installing one it does name instead would "
        "be answering a question nobody asked";
    // Near misses that an exact comparison has to turn down: 1.0.5 is a prefix of 1.0.52, and
    // others differ by a trailing space or a leading v. No trimming or normalising is expected.
    for (std::string requested : {"1.0.5", "1.0.52 ", "v1.0.52", ""}) {
        auto r = select_software_release(TABLE, requested);
        ASSERT_FALSE(r) << requested;
        std::string expected = unpinned;
        // Swaps the two characters of the placeholder for the request as typed, so 1.0.5 yields
        // "it cannot install 1.0.5, and installing one".
        expected.replace(expected.find("{}"), 2, requested);
        EXPECT_EQ(r.error(), core::WireRefusal::refusal(ProviderErrorCode::unsupported_operation, expected));
    }
    // Without a previous release, the 1.0.49 that TABLE accepts is refused, and the message lists
    // one version instead of two.
    const core::ReleaseTable alone{{"1.0.52", "vesk", ROWS_52, std::nullopt}, std::nullopt};
    EXPECT_EQ(select_software_release(alone, "1.0.49").error().detail(),
              "this build names vesk 1.0.52; it cannot install 1.0.49, and installing one it does name instead would "
              "be answering a question nobody asked");
}

TEST(PinnedRelease, PlatformRowLookup) {
    // Both parts of the key matter here: the row of 11 bytes shares the system and the row of 13
    // shares the architecture, yet 52 is the one matching both.
    EXPECT_EQ(find_platform_artifact(TABLE.current, "linux", "x86_64")->byte_length, 52u);
    // The error kind depends on what the release does publish. With no macos row, macos/x86_64 is
    // an unsupported platform; windows has an x86_64 row, so windows/arm64 is an unsupported
    // architecture. A release delivered by other means has no rows and answers with its delivery
    // instructions instead.
    struct Case {
        core::SoftwareRelease release;
        std::string os, arch;
        ProviderErrorKind kind;
        std::string message;
    } cases[] = {
        {TABLE.current, "macos", "x86_64", ProviderErrorKind::unsupported_platform,
         "vesk publishes no build for macos/x86_64; it publishes linux/arm64, linux/x86_64, windows/x86_64"},
        {TABLE.current, "windows", "arm64", ProviderErrorKind::unsupported_architecture,
         "vesk publishes no build for windows/arm64; it publishes linux/arm64, linux/x86_64, windows/x86_64"},
        {{"2.0.0", "vesk", {}, core::DeliveredBy{"the system package manager", "install it with apt"}}, "linux",
         "x86_64", ProviderErrorKind::unsupported_operation,
         "vesk is delivered by the system package manager: install it with apt"},
    };
    for (const Case& c : cases) {
        auto r = find_platform_artifact(c.release, c.os, c.arch);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, c.kind) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // Through the plan, a missing row is a refusal of the mapped code.
    const core::ReleaseTable macos_only{{"1.0.52", "vesk", MACOS_ROWS, std::nullopt}, std::nullopt};
    TempDir dir;
    // No platform is passed in, and the expected text names linux/x86_64, so the plan has to
    // settle on that platform itself. The prefix is never created, which does not stop an install
    // plan from reaching the row lookup.
    auto r = describe_software_download(macos_only, dir.join("p"), OperationKind::software_install, std::nullopt);
    EXPECT_EQ(refusal_of(r), core::WireRefusal::refusal(ProviderErrorCode::unsupported_platform,
                                                        "vesk publishes no build for linux/x86_64; it publishes "
                                                        "macos/arm64"));
}

TEST(SoftwareDownload, EffectLinesFollowWhatThePrefixHolds) {
    const std::string download_52 =
        "download https://dl.example/cli/vesk-1.0.52-linux-x86_64 (52 bytes) in the operation's own download phase";
    const std::string check_52 = "check those bytes against " + std::string(DIGEST_52);
    // One prefix layout with the plan it should produce. The arrange step receives a path that
    // does not exist yet, so doing nothing there stands for a missing prefix. An absent version
    // means the table's current release, 1.0.52.
    struct Case {
        const char* name;
        std::function<void(const std::string& p)> arrange;
        OperationKind operation;
        std::optional<std::string> version;
        std::vector<std::string> steps;  // "{p}" stands for the prefix
    } cases[] = {
        {"install into a missing prefix", [](const std::string&) {}, OperationKind::software_install, std::nullopt,
         {download_52, check_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"install into an empty prefix", [](const std::string& p) { make_dirs(p + "/.quarn-software"); },
         OperationKind::software_install, "1.0.52",
         {download_52, check_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"install beside one exposed version",
         [](const std::string& p) {
             write_file(p + "/1.0.49/vesk", "old", 0755);
             // The link text is resolved from the bin directory, so it leads to {p}/1.0.49/vesk.
             // This link is what makes 1.0.49 the exposed version and brings out the "move vesk"
             // line.
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             // The record is what makes a directory count as an installed version; without it the
             // plan treats the directory as the user's own.
             record_version(p, "1.0.49");
         },
         OperationKind::software_install, std::nullopt,
         {"move vesk from 1.0.49 to 1.0.52, keeping 1.0.49 where it is", download_52, check_52,
          "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"install beside two versions nothing exposes",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             make_dirs(p + "/0.9");
             // Recorded as 1.0.49 and then 0.9, yet the expected line reads "0.9, 1.0.49", so the
             // text must not follow the order of recording. With no link in bin, neither version
             // is exposed.
             record_version(p, "1.0.49");
             record_version(p, "0.9");
         },
         OperationKind::software_install, std::nullopt,
         {"install 1.0.52 beside 0.9, 1.0.49, which no entry point names", download_52, check_52,
          "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"update where the requested one is installed though another is exposed",
         [](const std::string& p) {
             make_dirs(p + "/1.0.52");
             write_file(p + "/1.0.49/vesk", "old", 0755);
             // Both versions are recorded and the link exposes 1.0.49, but the plan opens with the
             // replacement of 1.0.52: having the requested version installed takes precedence over
             // the move line.
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             record_version(p, "1.0.52");
             record_version(p, "1.0.49");
         },
         OperationKind::software_update, std::nullopt,
         {"replace 1.0.52, which is already installed", download_52, check_52, "place them as {p}/1.0.52/vesk",
          "point {p}/bin/vesk at it"}},
        {"update to the previous release",
         [](const std::string& p) {
             // An update needs some installed version, not the requested one: 1.0.52 is recorded
             // here while 1.0.49 is asked for, and the plan installs it alongside.
             make_dirs(p + "/1.0.52");
             record_version(p, "1.0.52");
         },
         OperationKind::software_update, "1.0.49",
         {"install 1.0.49 beside 1.0.52, which no entry point names",
          "download https://dl.example/cli/vesk-1.0.49-linux-x86_64 (49 bytes) in the operation's own download phase",
          "check those bytes against " + std::string(DIGEST_49), "place them as {p}/1.0.49/vesk",
          "point {p}/bin/vesk at it"}},
        // A removal takes off the command's names only where they expose the version removed.
        {"remove the exposed version with another version left",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             write_file(p + "/1.0.52/vesk", "new", 0755);
             // The link runs the version being removed, so the plan takes it off as well; 1.0.49
             // stays and is not exposed in its place.
             make_symlink("../1.0.52/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
         },
         OperationKind::software_remove, std::nullopt,
         {"remove {p}/1.0.52, the 1.0.52 tree this provider installed", "remove {p}/bin/vesk",
          "leave 1.0.49 in place: this removal is of 1.0.52 only"}},
        {"remove a version while another is exposed",
         [](const std::string& p) {
             write_file(p + "/1.0.49/vesk", "old", 0755);
             // Here the link runs the other version, so removing 1.0.52 has to leave bin/vesk
             // alone.
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             make_dirs(p + "/1.0.52");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
         },
         OperationKind::software_remove, std::nullopt,
         {"remove {p}/1.0.52, the 1.0.52 tree this provider installed", "leave {p}/bin/vesk in place: it runs 1.0.49",
          "leave 1.0.49 in place: this removal is of 1.0.52 only"}},
        {"remove a version nothing exposes",
         [](const std::string& p) {
             // With no link and no second version, the plan shrinks to the single line about the
             // tree.
             make_dirs(p + "/1.0.52");
             record_version(p, "1.0.52");
         },
         OperationKind::software_remove, std::nullopt, {"remove {p}/1.0.52, the 1.0.52 tree this provider installed"}},
        {"remove a version that is not installed",
         [](const std::string& p) {
             // Nothing is taken off, but the plan still tells the user what stays: the link and
             // the 1.0.49 it runs.
             write_file(p + "/1.0.49/vesk", "old", 0755);
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
         },
         OperationKind::software_remove, std::nullopt,
         {"remove nothing: 1.0.52 is not installed under {p}", "leave {p}/bin/vesk in place: it runs 1.0.49",
          "leave 1.0.49 in place: this removal is of 1.0.52 only"}},
        {"remove where the user's directory has the version's name",
         [](const std::string& p) { make_dirs(p + "/1.0.52"); }, OperationKind::software_remove, std::nullopt,
         {"refuse to take {p}/1.0.52 off: no record of the prefix describes it, and software_remove takes off only "
          "what this provider installed"}},
        // A directory no record describes is the user's, not an installed version.
        {"install where the user's directory has the version's name",
         [](const std::string& p) {
             // Made without a record, so it is not counted as installed. The warning about taking
             // it over stands where the move line would otherwise be, although 1.0.49 is exposed.
             make_dirs(p + "/1.0.52");
             write_file(p + "/1.0.49/vesk", "old", 0755);
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
         },
         OperationKind::software_install, std::nullopt,
         {"take {p}/1.0.52 as 1.0.52 only where it holds exactly what the download makes: no record of the prefix "
          "describes it",
          download_52, check_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"remove from a missing prefix", [](const std::string&) {}, OperationKind::software_remove, std::nullopt,
         {"remove nothing: 1.0.52 is not installed under {p}"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string prefix = dir.join("prefix");
        c.arrange(prefix);
        auto r = describe_software_download(TABLE, prefix, c.operation, c.version);
        // Even a removal that may not touch the directory comes back as a successful plan whose
        // step states the refusal. An error here ends the whole test, while the EXPECT checks
        // below let later cases run.
        ASSERT_TRUE(r) << c.name << ": " << r.error().detail();
        std::vector<std::string> expected = c.steps;
        for (std::string& line : expected) {
            // Searches again from the start after each replacement, which ends because the
            // temporary path is not expected to contain "{p}" itself. The 3 is the length of that
            // marker.
            for (std::size_t at; (at = line.find("{p}")) != std::string::npos;) line.replace(at, 3, prefix);
        }
        EXPECT_EQ(r->steps, expected) << c.name;
        const bool removing = c.operation == OperationKind::software_remove;
        EXPECT_EQ(r->version, c.version.value_or("1.0.52")) << c.name;
        // A removal downloads nothing and so lists no artifact; the other operations list one,
        // although the release has three rows. This has to be an ASSERT, since front() on an empty
        // vector is undefined.
        ASSERT_EQ(r->artifacts.size(), removing ? 0u : 1u) << c.name;
        if (!removing) {
            // The plan's entry point is the exposed command, not the row's empty one.
            const protocol::SoftwareArtifact& a = r->artifacts.front();
            EXPECT_EQ(a.entry_point, "bin/vesk");
            EXPECT_EQ(a.platform, "linux/x86_64");
            // Comparing an empty optional with a string gives false, so cases without a version
            // expect the digest of 1.0.52.
            EXPECT_EQ(a.sha256, c.version == "1.0.49" ? DIGEST_49 : DIGEST_52);
        }
    }
}

TEST(SoftwareDownload, UpdateNeedsAnInstalledVersionAndArchivesAreExtracted) {
    TempDir dir;
    const std::string prefix = dir.join("prefix");
    make_dirs(prefix + "/bin");
    // A directory no record describes is no installed version.
    make_dirs(prefix + "/1.0.49");
    EXPECT_EQ(refusal_of(describe_software_download(TABLE, prefix, OperationKind::software_update, std::nullopt)),
              core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                         "there is no vesk under " + prefix +
                                             " to update; software_install is the operation that puts one there"));
    // The update check comes before any platform lookup.
    const core::ReleaseTable macos_only{{"1.0.52", "vesk", MACOS_ROWS, std::nullopt}, std::nullopt};
    // The table has no linux row, so a lookup made first would answer unsupported_platform;
    // provider_unavailable shows the order.
    EXPECT_EQ(refusal_of(describe_software_download(macos_only, prefix, OperationKind::software_update, std::nullopt))
                  .code(),
              ProviderErrorCode::provider_unavailable);

    const core::ReleaseTable archived{{"1.0.52", "vesk", ARCHIVE_ROWS, std::nullopt}, std::nullopt};
    auto r = describe_software_download(archived, prefix, OperationKind::software_install, std::nullopt);
    ASSERT_TRUE(r);
    // Index 2 follows the download and check lines. It also shows that the unrecorded 1.0.49
    // directory adds no line in front, which would push the extraction to index 3.
    EXPECT_EQ(r->steps.at(2), "extract them into " + prefix + "/1.0.52, whose vesk-dist/bin/vesk is the program");
    // The path inside the archive appears in the step text, while the artifact still names the
    // exposed command.
    EXPECT_EQ(r->artifacts.front().entry_point, "bin/vesk");
}

}  // namespace
}  // namespace vss::engine::software_download_test
