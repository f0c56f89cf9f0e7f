/*
 * Pins down which paths check_bundle_path refuses, with which error code and exact message, and
 * which it lets through. The refusal table rebuilds each expected message from a quoted path and a
 * tail, so a change of wording, code or rule order shows up as a failed comparison. A second test
 * holds near misses and limits that must pass, and the last covers the two prefixed hex identifier
 * forms.
 */
#include "protocol/bundle/bundle_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vss::protocol::bundle_path_test {
namespace {

using core::ProviderErrorCode;

struct PathCase {
    std::string path;
    ProviderErrorCode code;
    std::string rest;  // the message after the quoted path
};

// Inserts the segment as it stands, without escaping, so it suits only segments that need none.
// The device is given in lower case and without what follows the first period: "Con.tar.gz" is
// reported as con.
std::string device_rest(std::string_view segment, std::string_view device) {
    return " has the segment \"" + std::string(segment) + "\", which names the reserved device " +
           std::string(device) + " on Windows -- with or without an extension, and in any case";
}

const std::string TRAILING =
    ", which ends in a space or a period; Windows does not give a file or directory such a name";
const std::string COLON =
    ", which carries a colon; on Windows that opens an alternate data stream rather than naming a file, wherever in "
    "the segment it appears";

TEST(BundlePath, EachRuleRefusesInOrder) {
    const auto R = ProviderErrorCode::path_not_relative;
    // Several rows break more than one rule and so fix the order: 1025 letters also exceed the
    // 255-byte segment limit yet get the 1024-byte message, "../CON" reports the climb before the
    // device, and "a/./b" reports the dot segment rather than a trailing period.
    const std::vector<PathCase> cases = {
        {std::string(1025, 'a'), ProviderErrorCode::limit_exceeded, " is longer than 1024 bytes"},
        {"/x", R, " is not relative"},
        {"~x", R, " is not relative"},
        {"\\x", R, " is not relative"},
        {"x:/y", R, " carries a drive letter"},
        {"1:x", R, " carries a drive letter"},
        {"../x", ProviderErrorCode::path_escapes_target, " climbs out of the target"},
        {"a/../b", ProviderErrorCode::path_escapes_target, " climbs out of the target"},
        {"../CON", ProviderErrorCode::path_escapes_target, " climbs out of the target"},
        {"a/./b", R, " has an empty or bare-dot segment"},
        {"a//b", R, " has an empty or bare-dot segment"},
        {"a/", R, " has an empty or bare-dot segment"},
        {"a/" + std::string(256, 's'), ProviderErrorCode::limit_exceeded, " has a segment longer than 255 bytes"},
        {"CON", R, device_rest("CON", "con")},
        {"skills/con.txt", R, device_rest("con.txt", "con")},
        {"Con.tar.gz", R, device_rest("Con.tar.gz", "con")},
        {"LPT\u00b9.md", R, device_rest("LPT\u00b9.md", "lpt\u00b9")},
        {"a/b?c", R, " has the segment \"b?c\", which carries '?', one of the characters Windows reserves inside a name"},
        {"a|b\"c", R,
         " has the segment \"a|b\\\"c\", which carries '|', one of the characters Windows reserves inside a name"},
        {"q\"", R, " has the segment \"q\\\"\", which carries '\"', one of the characters Windows reserves inside a name"},
        {"ab:c", R, " has the segment \"ab:c\"" + COLON},
        {"name.", R, " has the segment \"name.\"" + TRAILING},
        {"dir /x", R, " has the segment \"dir \"" + TRAILING},
        {"a\tb", R, " contains a control character"},
        {"a\u0085b", R, " contains a control character"},
        {"a\\b", R, " uses a backslash separator"},
        {".env", ProviderErrorCode::special_file_not_allowed, " is named like a credential and is refused by name"},
        {"x/.env.local", ProviderErrorCode::special_file_not_allowed,
         " is named like a credential and is refused by name"},
        {"dir/.npmrc", ProviderErrorCode::special_file_not_allowed, " is named like a credential and is refused by name"},
        {"cert.pem", ProviderErrorCode::special_file_not_allowed, " is named like a credential and is refused by name"},
        {"id_ed25519", ProviderErrorCode::special_file_not_allowed, " is named like a credential and is refused by name"},
    };
    for (const PathCase& c : cases) {
        auto result = check_bundle_path(c.path);
        ASSERT_FALSE(result.has_value()) << c.path;
        std::string quoted_path = c.path;
        // Messages show the path in escaped form, so a table path holding a quote, backslash or
        // control character needs its escaped spelling here; a new row of that kind fails until it
        // has one.
        if (c.path == "a\tb") quoted_path = "a\\tb";
        if (c.path == "a\\b") quoted_path = "a\\\\b";
        if (c.path == "\\x") quoted_path = "\\\\x";
        if (c.path == "a|b\"c") quoted_path = "a|b\\\"c";
        if (c.path == "q\"") quoted_path = "q\\\"";
        if (c.path == "a\u0085b") quoted_path = "a\\u{85}b";
        EXPECT_EQ(result.error(), core::WireRefusal::refusal(c.code, "\"" + quoted_path + "\"" + c.rest))
            << result.error().detail();
    }
    // The message for an empty path has no quoted path in front, so this case does not fit the
    // table.
    EXPECT_EQ(check_bundle_path("").error(),
              core::WireRefusal::refusal(ProviderErrorCode::path_not_relative, "a bundle path is not empty"));
}

TEST(BundlePath, PortablePathsPass) {
    // These sit just outside a rule: com10 and aux_file.txt merely begin like devices, cert.PEM
    // differs in case from the refused cert.pem, and .npmrc passes as a directory though it is
    // refused as the last segment.
    for (std::string path : {"AGENTS.md", "aux_file.txt", "skills/console/SKILL.md", "cert.PEM", ".npmrc/x",
                             "com10", "a.b.c", "STRASSE.txt", "stra\u00dfe/\u00e9t\u00e9.md", ".hidden"}) {
        EXPECT_TRUE(check_bundle_path(path).has_value()) << path << ": " << check_bundle_path(path).error().detail();
    }
    // Segments of 200 stay clear of the 255-byte limit. The text grows through 200, 401, 602, 803,
    // 1004 and 1205, and the cut to 1024 leaves a last segment of 19 letters, not a trailing
    // slash.
    std::string longest;
    while (longest.size() < 1024) longest += longest.empty() ? std::string(200, 'a') : "/" + std::string(200, 'a');
    longest.resize(1024);
    EXPECT_TRUE(check_bundle_path(longest).has_value());
    EXPECT_TRUE(check_bundle_path(std::string(255, 's')).has_value());
}

TEST(BundlePath, DigestAndAdaptationIdForms) {
    const std::string hex(64, 'a');
    EXPECT_TRUE(is_sha256_digest("sha256:" + hex));
    // Only lower-case hex counts, and exactly 64 digits: the checks below try 65 and 63, then a
    // digest prefix where the adaptation prefix belongs.
    EXPECT_FALSE(is_sha256_digest("sha256:" + std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_digest("sha256:" + hex + "0"));
    EXPECT_TRUE(is_adaptation_id("adaptation_" + hex));
    EXPECT_FALSE(is_adaptation_id("adaptation_" + hex.substr(1)));
    EXPECT_FALSE(is_adaptation_id("sha256:" + hex));
}

}  // namespace
}  // namespace vss::protocol::bundle_path_test
