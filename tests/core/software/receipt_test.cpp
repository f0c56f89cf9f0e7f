/*
 * Checks the receipt kept for an installed version: its JSON form, its digest, the conditions it
 * must meet, its storage, and its link to a directory on disk. A sample receipt is built whose
 * parts agree, and tests then change one thing at a time and expect a refusal or another digest. A
 * receipt is bound in three ways: to the prefix by root identity, to its entries by the tree
 * digest, and to the installed directory by tree identity. Checking the receipt covers the first
 * two, and verify_stage_identity compares it with an open tree.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/software/entry_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/receipt.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software::receipt_test {
namespace {

const std::string DIGEST_A = "sha256:" + std::string(64, 'a');
// A file entry's payload is bare hex, unlike the artifact and tree digests, which carry the
// "sha256:" prefix.
const std::string FILE_HEX = std::string(64, 'c');

// Turns a result into text so that a failed comparison prints the error rather than just reporting
// that no value was there.
std::string text_or_error(const Result<std::string>& result) { return result ? *result : result.error().display(); }

// A receipt whose entries, digest and prefix identity agree; the tree identity is made up.
Receipt sample_receipt(int prefix_fd) {
    Receipt receipt;
    receipt.command = "vesk";
    receipt.version = "1.0.52";
    receipt.member = "bin/vesk";
    receipt.artifact_sha256 = DIGEST_A;
    receipt.entries = {{"", EntryKind::directory, 0755, ""},
                       {"bin", EntryKind::directory, 0755, ""},
                       {"bin/vesk", EntryKind::file, 0755, FILE_HEX},
                       {"vesk", EntryKind::link, 0777, "bin/vesk"}};
    // Computed after the entries are complete, since check_receipt refuses a receipt whose entries
    // and digest disagree. A test that replaces the entries must replace this too.
    receipt.tree_digest = *stage_tree_digest(receipt.entries);
    auto root = read_fd_identity(prefix_fd);
    receipt.root_identity = root ? *root : Identity{};
    receipt.tree_identity = {77, 78};
    return receipt;
}

TEST(ReceiptFormat, WrittenInOrderAndReadStrictly) {
    PrefixFixture prefix;
    const Receipt receipt = sample_receipt(prefix.get());
    // The text is pinned from both ends, which fixes the member order. Modes are decimal in JSON,
    // so 0755 appears as 493.
    const std::string text = encode_receipt(receipt);
    EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"command":"vesk","version":"1.0.52","member":"bin/vesk",)"
                                 R"("artifact_sha256":")" + DIGEST_A + R"(","tree_digest":")" + receipt.tree_digest +
                                 R"(","entries":[{"path":"","kind":"directory","mode":493,"payload":""},)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("tree_identity":{"device":77,"inode":78}})")) << text;
    auto decoded = decode_receipt_payload(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, receipt);

    // Returns a bool so that callers can attach their own message, and also checks that the
    // refusal is of the inconsistency kind.
    auto refused = [](const std::string& bytes) {
        auto read = decode_receipt_payload(bytes);
        if (read) return false;
        expect_inconsistency(read.error(), false);
        return true;
    };
    std::string extra = text;
    // Inserting just before the last character puts the unknown member inside the outer object, so
    // the text remains valid JSON.
    extra.insert(extra.size() - 1, R"(,"note":"x")");
    EXPECT_TRUE(refused(extra));
    // Dropping the opening brace and putting a new start in front makes schema_version appear
    // twice. Both have the value 1, so the repetition itself is what is refused.
    EXPECT_TRUE(refused(R"({"schema_version":1,)" + text.substr(1)));
    for (const char* kind : {"symlink", "Directory", ""}) {
        std::string other = text;
        std::string link = R"("kind":"link")";
        other.replace(other.find(link), link.size(), std::string(R"("kind":")") + kind + "\"");
        EXPECT_TRUE(refused(other)) << kind;
    }
    std::string wide_mode = text;
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. Cut down to 32 bits it
    // would become 0, so it has to be refused, not shortened.
    wide_mode.replace(wide_mode.find("493"), 3, "4294967296");
    EXPECT_TRUE(refused(wide_mode));
}

TEST(ReceiptDigest, MembersAndValuesNotTheirOrder) {
    PrefixFixture prefix;
    const Receipt receipt = sample_receipt(prefix.get());
    auto digest = build_software_receipt(receipt);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(is_digest_text(*digest));
    // The same members in another written order decode to the same receipt and digest.
    json::Value value = receipt_value(receipt);
    // Reverses the outer members; nested objects keep their order.
    std::reverse(value.as_object()->begin(), value.as_object()->end());
    auto reordered = decode_receipt_payload(json::to_compact(value));
    ASSERT_TRUE(reordered);
    EXPECT_EQ(text_or_error(build_software_receipt(*reordered)), *digest);
    // The receipt's digest is the canonical digest of its JSON value under the receipt tag, so its
    // members' written order has no effect.
    EXPECT_EQ(text_or_error(tagged_canonical_digest(RECEIPT_DIGEST_TAG, receipt_value(receipt))), *digest);

    // Every entry changes a single value, and the loop applies it to a new copy. An error's text
    // also differs from the digest, so the loop accepts a refusal as well as another digest.
    std::vector<std::function<void(Receipt&)>> changes = {
        [](Receipt& r) { r.command = "vesl"; },          [](Receipt& r) { r.version = "1.0.53"; },
        [](Receipt& r) { r.member = "bin/vesl"; },       [](Receipt& r) { r.artifact_sha256.back() = 'b'; },
        [](Receipt& r) { r.entries[2].payload[0] = 'd'; }, [](Receipt& r) { r.entries[2].mode = 0700; },
        [](Receipt& r) { r.root_identity.inode += 1; },  [](Receipt& r) { r.tree_identity.device += 1; },
        [](Receipt& r) { r.schema_version = 2; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Receipt changed = receipt;
        changes[i](changed);
        EXPECT_NE(text_or_error(build_software_receipt(changed)), *digest) << i;
    }
}

TEST(ReceiptChecks, EveryConditionRefusedWithoutSource) {
    // Both prefixes exist at the same time, so their directories cannot share an identity.
    PrefixFixture prefix, other_prefix;
    struct Case {
        const char* what;
        std::function<void(Receipt&)> change;
        bool other_prefix = false;
    } cases[] = {
        {"schema version 2", [](Receipt& r) { r.schema_version = 2; }},
        {"another command", [](Receipt& r) { r.command = "other"; }},
        {"another version", [](Receipt& r) { r.version = "1.0.49"; }},
        {"read under another prefix", [](Receipt&) {}, true},
        {"artifact digest upper-case", [](Receipt& r) { r.artifact_sha256 = "sha256:" + std::string(64, 'A'); }},
        {"tree digest without prefix", [](Receipt& r) { r.tree_digest = r.tree_digest.substr(7); }},
        {"member with ..", [](Receipt& r) { r.member = "../vesk"; }},
        {"member with a backslash", [](Receipt& r) { r.member = "bin\\vesk"; }},
        {"mode of one entry changed", [](Receipt& r) { r.entries[2].mode = 0700; }},
        {"file payload with the digest prefix", [](Receipt& r) {
             r.entries[2].payload = "sha256:" + FILE_HEX;
         }},
        {"directory with a payload", [](Receipt& r) { r.entries[1].payload = "x"; }},
        {"no start directory", [](Receipt& r) { r.entries.erase(r.entries.begin()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Receipt receipt = sample_receipt(prefix.get());
        // The unaltered receipt must pass first; otherwise a refusal below could have some other
        // cause than the change.
        ASSERT_TRUE(check_receipt(receipt, prefix.get(), "vesk", "1.0.52"));
        c.change(receipt);
        // In the "another prefix" case the receipt stays as it was and just the descriptor
        // differs, so the root identity is what fails.
        auto checked = check_receipt(receipt, c.other_prefix ? other_prefix.get() : prefix.get(), "vesk", "1.0.52");
        ASSERT_FALSE(checked);
        expect_inconsistency(checked.error(), false);
    }
}

TEST(ReceiptRecords, WrittenReadAndCheckedThroughTheStore) {
    PrefixFixture prefix;
    const Receipt receipt = sample_receipt(prefix.get());
    // An absent record is a successful read with an empty optional, which keeps "not installed"
    // apart from a record that cannot be accepted.
    auto absent = read_software_record(prefix.get(), "vesk", "1.0.52");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto key = validated_record_name("vesk", "1.0.52");
    ASSERT_TRUE(key);
    ASSERT_TRUE(write_receipt_record(prefix.get(), *key, receipt));
    auto read = read_software_record(prefix.get(), "vesk", "1.0.52");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, receipt);

    // A receipt stored under another version's key is refused on reading.
    auto other_key = validated_record_name("vesk", "1.0.49");
    ASSERT_TRUE(other_key);
    // Writing does not compare the receipt with its key, so this succeeds; reading compares the
    // receipt's version with the one asked for.
    ASSERT_TRUE(write_receipt_record(prefix.get(), *other_key, receipt));
    expect_refused(read_software_record(prefix.get(), "vesk", "1.0.49"), false);
    // A version containing a slash cannot form a record name and is refused, not reported as
    // absent.
    expect_refused(read_software_record(prefix.get(), "vesk", "a/b"), false);
    // Stored bytes that are not a receipt.
    ASSERT_TRUE(put_software_record(prefix.get(), *other_key, "{\"schema_version\":1}"));
    expect_refused(read_software_record(prefix.get(), "vesk", "1.0.49"), false);
}

TEST(StageIdentity, TheOpenTreeMustBeTheReceiptsOwn) {
    PrefixFixture prefix;
    const std::string tree = prefix.path + "/1.0.52";
    testing::make_dirs(tree + "/bin");
    testing::write_file(tree + "/bin/vesk", "#!/bin/sh\n", 0755);
    auto open_tree = [&] { return std::move(*sys::open(tree, O_RDONLY | O_DIRECTORY)); };
    sys::UniqueFd tree_fd = open_tree();
    auto observed = observe_stage_digest(tree_fd.get());
    ASSERT_TRUE(observed);
    Receipt receipt = sample_receipt(prefix.get());
    // Entries, digest and identity are taken from the real tree together, so the receipt is
    // consistent in itself and also describes this directory.
    receipt.entries = observed->entries;
    receipt.tree_digest = observed->digest;
    receipt.tree_identity = *read_fd_identity(tree_fd.get());
    ASSERT_TRUE(check_receipt(receipt, prefix.get(), "vesk", "1.0.52"));
    ASSERT_TRUE(verify_stage_identity(receipt, tree_fd.get()));

    // Another directory with the same content has another identity.
    const std::string copy = prefix.path + "/copy";
    testing::copy_tree(tree, copy);
    auto copy_fd = sys::open(copy, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(copy_fd);
    // The copy has the same paths, modes and content, so the stage digest alone would accept it;
    // the device and inode numbers tell the two apart.
    expect_refused(verify_stage_identity(receipt, copy_fd->get()), false);

    // The same directory with changed content has another stage digest.
    testing::write_file(tree + "/bin/vesk", "#!/bin/sh\nexit 1\n", 0755);
    // Here the identity still matches, since the open descriptor refers to the same directory. The
    // tree is read again, and its new digest no longer equals the receipt's.
    expect_refused(verify_stage_identity(receipt, tree_fd.get()), false);
}

}  // namespace
}  // namespace vss::core::software::receipt_test
