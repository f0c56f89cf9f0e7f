/*
 * Runs the program's validate-bundle command on bundles built on the spot and on fixture archives,
 * and compares its output text for text. A test starts from a BundleClaim, whose fields become the
 * command's options and also go into the expected line, so the echo is checked together with the
 * verdict. Accepted and rejected answers share the opening that summary() builds and differ only
 * in their tail. A rejected bundle still exits with 0 and leaves stderr empty, so the verdict has
 * to be read from the output.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "protocol/bundle/bundle_manifest.hpp"
#include "protocol/bundle/bundle_zip.hpp"
#include "support/bundle_builder.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::validate_bundle_test {
namespace {

// The target is one that no test here creates, so an accepted answer cannot depend on what a
// target holds.
RunResult validate_bundle(const protocol::BundleClaim& claim) {
    return run_program({"validate-bundle", "--target", "/nonexistent-vss-target", "--json", "--bundle", claim.bundle,
                        "--bundle-format", claim.bundle_format, "--bundle-digest", claim.bundle_digest,
                        "--artifact-digest", claim.artifact_digest, "--bundle-size",
                        std::to_string(claim.bundle_size)});
}

// The object is left open on purpose: accepted() and rejected() add their own members and the
// closing brace. Values go in without JSON escaping, so a claim's path and digests must hold no
// quote, backslash or control character. Because the comparison is textual, the order of the
// members counts too.
std::string summary(const protocol::BundleClaim& claim) {
    return R"({"bundle_format":")" + claim.bundle_format + R"(","bundle_digest":")" + claim.bundle_digest +
           R"(","artifact_digest":")" + claim.artifact_digest + R"(","bundle_size":)" +
           std::to_string(claim.bundle_size);
}

std::string accepted(const protocol::BundleClaim& claim) { return summary(claim) + R"(,"valid":true})" "\n"; }

std::string rejected(const protocol::BundleClaim& claim, const std::string& reason, const std::string& detail) {
    return summary(claim) + R"(,"rejected":true,"reason":")" + reason + R"(","detail":")" + detail + "\"}\n";
}

// The claim that names a fixture exactly, its bundle digest taken from its own manifest.
protocol::BundleClaim fixture_claim(const std::string& name) {
    const std::string path = std::string(VSS_SOURCE_DIR) + "/tests/protocol/bundle/fixtures/" + name;
    const std::string bytes = read_file(path);
    // Size and artifact digest are taken from the file itself, so a fixture can only be rejected
    // for what is inside it. If the archive or its manifest cannot be read here, the bundle digest
    // stays "sha256:unread"; the expected line is built from the same claim, so the answer can
    // still be compared whole.
    protocol::BundleClaim claim{path, "olvo-bundle/2", "sha256:unread", core::sha256_digest_text(bytes),
                                bytes.size()};
    if (auto members = protocol::read_bundle_zip(bytes)) {
        // The manifest is taken from the first member, so a fixture must carry it there, and a
        // successful read must yield at least one member.
        if (auto manifest = protocol::parse_bundle_manifest(members->front().bytes)) {
            claim.bundle_digest = manifest->bundle_digest;
        }
    }
    return claim;
}

TEST(ValidateBundleCommand, AcceptsABundleBuiltForThisProvider) {
    TempDir dir;
    const protocol::BundleClaim claim = write_bundle(build_bundle(), dir.join("setup.zip"));
    RunResult result = validate_bundle(claim);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, accepted(claim));

    // Bound to user_root and writing outside it: validate-bundle checks for no scope.
    BundleRecipe user_root;
    user_root.scope = core::TargetScope::user_root;
    user_root.files = {{"skills/a/SKILL.md", "a", "skill.a", "skill"}, {"agents/b.md", "b", "skill.b", "skill"}};
    const protocol::BundleClaim scoped = write_bundle(build_bundle(user_root), dir.join("scoped.zip"));
    EXPECT_EQ(validate_bundle(scoped).out, accepted(scoped));
}

TEST(ValidateBundleCommand, AcceptsTheBundleWrittenByPythonsZipfile) {
    // The bundle digest comes out of the fixture's own manifest, so this turns on the archive and
    // manifest being readable, not on a digest written down in the test.
    const protocol::BundleClaim claim = fixture_claim("python-stored-1980.zip");
    RunResult result = validate_bundle(claim);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, accepted(claim));
}

// A rejection is part of the answer: the summary echoes the claim, the exit is a success.
TEST(ValidateBundleCommand, RejectionsAreAnswers) {
    TempDir dir;
    const BuiltBundle built = build_bundle();
    const protocol::BundleClaim good = write_bundle(built, dir.join("setup.zip"));
    // Opening a fifo to read normally waits for a writer, and none ever comes here: the command
    // has to learn the file's type without waiting on it.
    ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0600), 0);

    struct Case {
        protocol::BundleClaim claim;
        std::string reason;
        std::string detail;
    };
    // Each altered claim changes one field of the good one, so the expected detail can be traced
    // to that field alone.
    protocol::BundleClaim wrong_digest = good;
    wrong_digest.artifact_digest = core::sha256_digest_text("other bytes");
    protocol::BundleClaim longer = good;
    // The file and its digest stay right and only the size is off by one: a bundle of 1000 bytes
    // is claimed as 1001 and answered "is 1000 bytes, not 1001".
    longer.bundle_size += 1;
    protocol::BundleClaim pipe = good;
    pipe.bundle = dir.join("pipe");
    protocol::BundleClaim zero = good;
    // Reading this device never reaches an end, so the refusal has to come from its type and not
    // from a count of its bytes.
    zero.bundle = "/dev/zero";
    protocol::BundleClaim other_manifest = good;
    // The artifact's size and hash still agree, which leaves the comparison with the manifest's
    // own digest as the one that fails.
    other_manifest.bundle_digest = core::sha256_digest_text("another manifest");

    const std::vector<Case> cases = {
        {wrong_digest, "digest_mismatch", "the artifact bytes do not hash to the digest that named them"},
        {longer, "digest_mismatch",
         "the artifact is " + std::to_string(good.bundle_size) + " bytes, not " + std::to_string(longer.bundle_size)},
        {pipe, "digest_mismatch", "cannot read the bundle at " + pipe.bundle + ": it is a fifo, not a regular file"},
        {zero, "digest_mismatch", "cannot read the bundle at /dev/zero: it is a character-device, not a regular file"},
        {other_manifest, "digest_mismatch", "the manifest's identity is not the one the caller named"},
        {fixture_claim("info-zip-defaults.zip"), "unsupported_bundle_format",
         "a bundle member is stored, never compressed"},
        {fixture_claim("python-archive-comment.zip"), "unsupported_bundle_format",
         "the artifact does not end with a comment-free end-of-central-directory record"},
    };
    for (const Case& c : cases) {
        RunResult result = validate_bundle(c.claim);
        EXPECT_EQ(result.status, 0) << c.detail;
        EXPECT_EQ(result.err, "") << c.detail;
        EXPECT_EQ(result.out, rejected(c.claim, c.reason, c.detail));
    }
}

}  // namespace
}  // namespace vss::testing::validate_bundle_test
