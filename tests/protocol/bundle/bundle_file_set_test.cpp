/*
 * Checks the way from an archive's member list to the set of files a setup may write.
 * check_bundle_members settles the fixed members and yields the manifest's bytes,
 * check_manifest_identity ties those bytes to a digest, and check_bundle_files holds the declared
 * rows against the carried members. The file set points into the members' bytes without copying
 * them, so the member list's storage has to outlive it. The refusal tables damage a valid bundle
 * and compare the exact code and text.
 */
#include "protocol/bundle/bundle_file_set.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "protocol/bundle/bundle_members.hpp"
#include "support/bundle_builder.hpp"

namespace vss::protocol::bundle_file_set_test {
namespace {

using core::ProviderErrorCode;
using core::WireRefusal;

// A member list whose bytes live as long as the list.
struct Members {
    // A deque keeps its elements in place when it grows. In a vector the strings would move, and
    // the views in list would point at freed memory. A copy of Members would still view the
    // storage of the original, so it is handed on by reference.
    std::deque<std::string> storage;
    BundleArchive list;

    void add(std::string name, std::string bytes) {
        // Stored first, so that the view taken next refers to the string that stays and not to the
        // parameter.
        storage.push_back(std::move(bytes));
        list.push_back(BundleMember{std::move(name), storage.back(), std::nullopt});
    }
};

// Gives the valid start of an archive, with the fixed names in the order that check_bundle_members
// asks for.
Members with_fixed_members() {
    Members m;
    for (std::string_view name : BUNDLE_MEMBER_FILES) m.add(std::string(name), "{}");
    return m;
}

// Digest and length are computed from the content, so a row agrees with a member of the same
// content until a test changes one of them.
BundleFile row(std::string path, const std::string& content, std::uint32_t mode = 0644) {
    BundleFile file;
    file.path = std::move(path);
    file.digest = core::sha256_digest_text(content);
    file.byte_length = content.size();
    file.mode = mode;
    return file;
}

TEST(BundleMembers, TheFixedMembersComeFirstAndNamesOnce) {
    struct Case {
        std::vector<std::string> names;
        ProviderErrorCode code;
        std::string detail;
    };
    // The index in the text counts from 0, so "member 1" is the second one. The repeated "files/a"
    // has "notes" in between, which a comparison of neighbours alone would miss.
    const std::vector<Case> cases = {
        {{}, ProviderErrorCode::unsupported_bundle_format, R"(the bundle has no "bundle.json")"},
        {{"bundle.json", "conversion-report.json", "composition-report.json", "setup-passport.json"},
         ProviderErrorCode::unsupported_bundle_format,
         R"(member 1 is "conversion-report.json", not "setup-passport.json")"},
        {{"bundle.json", "setup-passport.json", "composition-report.json"},
         ProviderErrorCode::unsupported_bundle_format, R"(the bundle has no "conversion-report.json")"},
        {{"bundle.json", "setup-passport.json", "composition-report.json", "conversion-report.json", "files/a",
          "notes", "files/a"},
         ProviderErrorCode::path_duplicate, R"(member "files/a" appears twice)"},
    };
    for (const Case& c : cases) {
        Members m;
        // Empty bytes are enough here, since the cases differ only in their names.
        for (const std::string& name : c.names) m.add(name, "");
        auto result = check_bundle_members(m.list);
        ASSERT_FALSE(result.has_value()) << c.detail;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, c.detail));
    }
    Members ok = with_fixed_members();
    ok.storage.front() = "manifest";
    // The view has to be taken again after the assignment, because the old one still has the
    // two-byte length of "{}".
    ok.list.front().bytes = ok.storage.front();
    // A bare directory entry behind the fixed members is accepted. The value returned is the
    // content of bundle.json, the first member.
    ok.add("files/", "");
    EXPECT_EQ(check_bundle_members(ok.list).value(), "manifest");
}

// The third argument of edit is the artifact's length, which is passed to the check as a number of
// its own and need not fit the members.
struct FileTableCase {
    std::string label;
    std::function<void(BundleManifest&, Members&, std::uint64_t&)> edit;
    ProviderErrorCode code;
    std::string detail;
};

// Each case starts from one declared file "a" (content "x"), carried as "files/a".
TEST(BundleFiles, EachFileTableRuleRefusesInOrder) {
    // The order counts here too: renaming the row to "../a" leaves the member "files/a"
    // undeclared, but the path rule answers first. A declared limit can only tighten the built-in
    // ceiling: 5000 allowed files still end at 2000, while a declared 100 bytes does refuse 101.
    // Ceilings are tested one past the edge, such as 67108865 against 67108864 bytes.
    const std::vector<FileTableCase> cases = {
        {"file count over the declared limit",
         [](BundleManifest& m, Members&, std::uint64_t&) { m.limits.max_files = 0; },
         ProviderErrorCode::limit_exceeded, "1 files declared against a limit of 0"},
        {"file count over the ceiling",
         [](BundleManifest& m, Members&, std::uint64_t&) {
             m.limits.max_files = 5000;
             // The copies also repeat the path "a", but the count is refused before duplicates are
             // looked for.
             m.files.resize(2001, m.files[0]);
         },
         ProviderErrorCode::limit_exceeded, "2001 files declared against a limit of 2000"},
        {"artifact over the ceiling", [](BundleManifest&, Members&, std::uint64_t& n) { n = 67108865; },
         ProviderErrorCode::limit_exceeded, "the artifact is 67108865 bytes against a limit of 67108864"},
        {"artifact over the declared limit",
         [](BundleManifest& m, Members&, std::uint64_t& n) {
             m.limits.max_bundle_bytes = 100;
             n = 101;
         },
         ProviderErrorCode::limit_exceeded, "the artifact is 101 bytes against a limit of 100"},
        // Seventeen rows whose members share one stored 4 MiB run: a 4 MiB archive that
        // would write 68 MiB.
        {"rows sharing bytes over the bundle ceiling",
         [](BundleManifest& m, Members& a, std::uint64_t&) {
             // Each row is exactly at the file ceiling and so passes by itself. The sum does not:
             // 17 times 4194304 is 71303168, and the one byte of "a" makes 71303169.
             a.storage.emplace_back(4194304, 'z');
             const std::string_view shared = a.storage.back();
             for (int i = 0; i < 17; ++i) {
                 const std::string path = "z" + std::to_string(i);
                 m.files.push_back(row(path, std::string(shared)));
                 a.list.push_back(BundleMember{"files/" + path, shared, std::nullopt});
             }
         },
         ProviderErrorCode::limit_exceeded, "the file table declares 71303169 bytes against a limit of 67108864"},
        {"byte lengths past 64 bits",
         [](BundleManifest& m, Members&, std::uint64_t&) {
             // Adding the one byte of "b" to this length would wrap to 0 and slip under the limit.
             // The expected text shows the sum held at its maximum instead. It also shows that the
             // total is tested before the size of a single file.
             m.files[0].byte_length = std::numeric_limits<std::uint64_t>::max();
             m.files.push_back(row("b", "y"));
         },
         ProviderErrorCode::limit_exceeded,
         "the file table declares 18446744073709551615 bytes against a limit of 67108864"},
        {"path rule", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].path = "../a"; },
         ProviderErrorCode::path_escapes_target, R"("../a" climbs out of the target)"},
        {"runtime file of the harness",
         [](BundleManifest& m, Members& a, std::uint64_t&) {
             m.files = {row("plugins/known_marketplaces.json", "x")};
             a.add("files/plugins/known_marketplaces.json", "x");
         },
         ProviderErrorCode::unsupported_native_surface,
         R"("plugins/known_marketplaces.json" is a runtime file of the harness, which no setup writes)"},
        {"below a runtime directory of the harness",
         [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].path = "sessions/today.json"; },
         ProviderErrorCode::unsupported_native_surface,
         R"("sessions/today.json" is a runtime file of the harness, which no setup writes)"},
        {"symlink", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].kind = BundleFileKind::symlink; },
         ProviderErrorCode::link_not_allowed, R"("a" is declared as a link, which is never materialized)"},
        {"hardlink", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].kind = BundleFileKind::hardlink; },
         ProviderErrorCode::link_not_allowed, R"("a" is declared as a link, which is never materialized)"},
        {"other kind", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].kind = BundleFileKind::other; },
         ProviderErrorCode::special_file_not_allowed, R"("a" is declared as neither a file nor a link)"},
        {"mode", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].mode = 0600; },
         ProviderErrorCode::unsupported_native_surface, R"("a" declares mode 600, which is not allowed)"},
        {"file over the ceiling", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].byte_length = 4194305; },
         ProviderErrorCode::limit_exceeded, R"("a" is larger than the declared file limit)"},
        {"file over the declared limit",
         [](BundleManifest& m, Members&, std::uint64_t&) { m.limits.max_file_bytes = 0; },
         ProviderErrorCode::limit_exceeded, R"("a" is larger than the declared file limit)"},
        {"letter case",
         [](BundleManifest& m, Members& a, std::uint64_t&) {
             // Both spellings are declared and carried, so nothing but the clash is wrong. The
             // text names the later row first and the earlier one second.
             m.files = {row("A.txt", "x"), row("a.txt", "x")};
             a.add("files/A.txt", "x");
             a.add("files/a.txt", "x");
         },
         ProviderErrorCode::path_duplicate, R"("a.txt" and "A.txt" differ only in case)"},
        {"capital sigma",
         [](BundleManifest& m, Members& a, std::uint64_t&) {
             // The lower-case row has no member, yet the clash is expected, so it has to be found
             // before the row is looked up in the archive.
             m.files = {row("\u03a3x", "x"), row("\u03c3x", "x")};
             a.add("files/\u03a3x", "x");
         },
         ProviderErrorCode::path_duplicate, "\"\u03c3x\" and \"\u03a3x\" differ only in case"},
        {"final sigma",
         [](BundleManifest& m, Members& a, std::uint64_t&) {
             // Lower-casing follows the rule for a sigma at the end of a word: the capital
             // spelling becomes the third row, with the final sigma, and not the second. The first
             // two rows therefore do not clash and need members, and the third is refused against
             // the first.
             m.files = {row("\u039f\u0394\u039f\u03a3", "x"), row("\u03bf\u03b4\u03bf\u03c3", "x"),
                        row("\u03bf\u03b4\u03bf\u03c2", "x")};
             a.add("files/\u039f\u0394\u039f\u03a3", "x");
             a.add("files/\u03bf\u03b4\u03bf\u03c3", "x");
         },
         ProviderErrorCode::path_duplicate,
         "\"\u03bf\u03b4\u03bf\u03c2\" and \"\u039f\u0394\u039f\u03a3\" differ only in case"},
        {"not carried", [](BundleManifest& m, Members&, std::uint64_t&) { m.files.push_back(row("b", "y")); },
         ProviderErrorCode::digest_mismatch, R"(the manifest declares "b", which the archive does not carry)"},
        {"length", [](BundleManifest& m, Members&, std::uint64_t&) { m.files[0].byte_length = 2; },
         ProviderErrorCode::digest_mismatch, R"("a" is 1 bytes, not 2)"},
        {"upper-case digest",
         [](BundleManifest& m, Members&, std::uint64_t&) {
             std::string& d = m.files[0].digest;
             // Starting at 7 skips "sha256:" and changes only the hex digits. The value stays the
             // same, but digests are compared as text, so the spelling has to match as well.
             for (std::size_t i = 7; i < d.size(); ++i) d[i] = static_cast<char>(std::toupper(d[i]));
         },
         ProviderErrorCode::digest_mismatch, R"("a" does not hash to the digest that declares it)"},
        {"declared twice", [](BundleManifest& m, Members&, std::uint64_t&) { m.files.push_back(m.files[0]); },
         ProviderErrorCode::path_duplicate, R"("a" is declared twice)"},
        {"undeclared payload", [](BundleManifest&, Members& a, std::uint64_t&) { a.add("files/b/c", "y"); },
         ProviderErrorCode::unsupported_native_surface,
         R"(the archive carries "b/c", which the manifest does not declare)"},
    };
    for (const FileTableCase& c : cases) {
        // The baseline is rebuilt for each case, and a length of 1000 lies well inside the limits,
        // so a refusal comes from the edit.
        BundleManifest manifest;
        manifest.files = {row("a", "x")};
        Members members = with_fixed_members();
        members.add("files/a", "x");
        std::uint64_t length = 1000;
        c.edit(manifest, members, length);
        auto result = check_bundle_files(manifest, members.list, length);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, c.detail)) << c.label << ": " << result.error().detail();
    }
}

TEST(BundleFiles, TheFileSetHoldsDeclaredFilesInPathOrder) {
    BundleManifest manifest;
    // Exactly the file ceiling, which is still allowed. The file count of 4 and the artifact
    // length used below sit on their limits as well.
    const std::string big(4194304, 'b');
    // The two street names do not clash: lower-casing leaves the sharp s alone and does not turn
    // it into "ss".
    manifest.files = {row("z/run.sh", "#!/bin/sh\n", 0755), row("STRASSE.txt", "1"), row("stra\u00dfe.txt", "2"),
                      row("big", big)};
    manifest.limits.max_files = 4;
    Members members = with_fixed_members();
    // Directory entries and members outside "files/" need no row in the manifest. They are passed
    // over and do not appear in the file set.
    members.add("files/", "");
    members.add("files/dir/", "");
    members.add("notes.txt", "ignored");
    members.add("files/z/run.sh", "#!/bin/sh\n");
    members.add("files/stra\u00dfe.txt", "2");
    members.add("files/STRASSE.txt", "1");
    members.add("files/big", big);
    members.list.back().mode = 0600;  // the archive's mode is not the one that counts

    auto files = check_bundle_files(manifest, members.list, 67108864);
    ASSERT_TRUE(files.has_value()) << files.error().detail();
    std::vector<std::string> paths;
    for (const auto& [path, entry] : *files) paths.push_back(path);
    // Paths are ordered by byte, so the capital 'S' comes before 'b', whatever order the rows and
    // the members had.
    EXPECT_EQ(paths, (std::vector<std::string>{"STRASSE.txt", "big", "stra\u00dfe.txt", "z/run.sh"}));
    EXPECT_EQ(files->at("z/run.sh").mode, 0755u);
    EXPECT_EQ(files->at("big").mode, 0644u);
    // Equal addresses prove that the bytes were not copied, so the set is valid only as long as
    // the archive's bytes are.
    EXPECT_EQ(files->at("big").bytes.data(), members.list.back().bytes.data());
}

TEST(ManifestIdentity, TheManifestHashesToItsOwnDigest) {
    core::json::Value manifest = testing::bundle_manifest_of({});
    // Only the manifest's own bundle_digest can be left out of its hash. One of the same name
    // further down has to count, and the change below proves it. It is added before sealing so
    // that the digest covers it.
    manifest.insert("nested", core::json::make_object({{"bundle_digest", "kept"}}));
    testing::seal_manifest(manifest);
    const std::string digest = *manifest.find("bundle_digest")->as_string();
    // The compact and the indented text give the same digest, so it is the canonical form that is
    // hashed and not the bytes as they arrive.
    EXPECT_TRUE(check_manifest_identity(core::json::to_compact(manifest), digest).has_value());
    EXPECT_TRUE(check_manifest_identity(core::json::to_pretty(manifest), digest).has_value());

    core::json::Value changed = manifest;
    changed.find("nested")->set("bundle_digest", "changed");
    const auto mismatch = WireRefusal::refusal(ProviderErrorCode::digest_mismatch,
                                               "the manifest does not hash to the identity it declares");
    EXPECT_EQ(check_manifest_identity(core::json::to_compact(changed), digest).error(), mismatch);

    // The canonical form has no spelling for 0.5, so no digest can be computed. This is refused
    // with the code of a mismatch but with its own text.
    core::json::Value floating = manifest;
    floating.insert("ratio", core::json::Value::floating(0.5));
    EXPECT_EQ(check_manifest_identity(core::json::to_compact(floating), digest).error(),
              WireRefusal::refusal(ProviderErrorCode::digest_mismatch,
                                   "canonical JSON in this kernel is integer-only; a floating-point value has no "
                                   "defined spelling here"));
    // An array is valid JSON but no manifest, and the next input does not parse at all. Both count
    // as an unsupported format and not as a wrong digest.
    EXPECT_EQ(check_manifest_identity("[1]", digest).error(),
              WireRefusal::refusal(ProviderErrorCode::unsupported_bundle_format, "bundle.json is not an object"));
    EXPECT_EQ(check_manifest_identity("{", digest).error().code(), ProviderErrorCode::unsupported_bundle_format);
    EXPECT_EQ(manifest_identity_mismatch(),
              WireRefusal::refusal(ProviderErrorCode::digest_mismatch,
                                   "the manifest's identity is not the one the caller named"));
}

}  // namespace
}  // namespace vss::protocol::bundle_file_set_test
