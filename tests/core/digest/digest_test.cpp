/*
 * Pins the digest functions to fixed results: SHA-256 of buffers, of tagged JSON values, of framed
 * parts and of files, and CRC-32. Changing what bytes go into a digest fails here, because the
 * expected texts are literals and not computed by the code under test. The file tests write real
 * files into a temporary directory and compare hashing through a path or an open descriptor with
 * hashing the same bytes in memory.
 */
#include "core/digest/sha256.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::digest_test {
namespace {

// Expected values below were computed with an independent tool (Python's hashlib/zlib).
TEST(Digest, BufferVectors) {
    EXPECT_EQ(sha256_digest_text(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_digest_text("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_digest_text(sha256_digest_text("x")));
    // The same digits in upper case are refused, so a digest has one spelling and can be compared
    // as plain text.
    EXPECT_FALSE(is_digest_text("sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_FALSE(is_digest_text("sha256:e3b0"));
}

TEST(Digest, TaggedDigest) {
    auto v = json::parse(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(v);
    // One value under the v3 and v4 tags gives two different digests: the tag is part of what is
    // hashed, so digests made for different purposes do not collide.
    EXPECT_EQ(*tagged_canonical_digest("olvo:provider-plan:v3", *v),
              "sha256:16844532b9059e0921121751a120649ccb99148c7b098eee5d4f3da0956c4618");
    EXPECT_EQ(*tagged_canonical_digest("olvo:provider-plan:v4", *v),
              "sha256:e8cbf41078ee01c1112151f1de8951a757f1a5eb1fcfb4811c48733573579329");
    EXPECT_EQ(*tagged_canonical_digest("quarn.native-snapshot.v1", json::Value::object()),
              "sha256:76d66144a0c6bf3f21bc9d91f117773a5a8403d6a73e813d0e306a2ee19c3d74");
    // A number with a fraction is refused with an error and gets no digest.
    auto with_float = tagged_canonical_digest("t", *json::parse("[1.5]"));
    ASSERT_FALSE(with_float);
    EXPECT_EQ(with_float.error().kind, ProviderErrorKind::integrity_mismatch);
}

TEST(Digest, FramedDigest) {
    EXPECT_EQ(framed_digest("quarn:software-prefix:v1", {"", "abc"}),
              "sha256:aae24814899c5449d3c8ef57a4235925d2fcea7fa25fd1d5d4f793879cbae2ab");
}

TEST(Digest, Crc32) {
    EXPECT_EQ(crc32_ieee(""), 0u);
    // The standard check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
}

TEST(Digest, FileDigest) {
    testing::TempDir dir;
    testing::write_file(dir.join("empty"), "");
    // This file ends exactly on a 64 KiB boundary and the next one a single byte past it, where a
    // read loop is most likely to drop or repeat data.
    testing::write_file(dir.join("block"), std::string(65536, 'a'));
    testing::write_file(dir.join("block+1"), std::string(65537, 'a'));
    // The link text is relative, so it resolves from the directory the link lies in.
    testing::make_symlink("block", dir.join("link"));
    testing::make_symlink("nowhere", dir.join("dangling"));

    EXPECT_EQ(*hash_file_sha256(dir.join("empty")), sha256_digest_text(""));
    EXPECT_EQ(*hash_file_sha256(dir.join("block")),
              "sha256:bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a");
    EXPECT_EQ(*hash_file_sha256(dir.join("block+1")),
              "sha256:008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430");
    EXPECT_EQ(*hash_file_sha256(dir.join("link")), *hash_file_sha256(dir.join("block")));

    auto dangling = hash_file_sha256(dir.join("dangling"));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().display(), "state_unavailable: cannot open " + dir.join("dangling"));
    // The display text names only the failed step and the path; the underlying cause travels in
    // source.
    ASSERT_TRUE(dangling.error().source);

    // A directory can be opened for reading, and it is the read that fails, hence "cannot read"
    // here and "cannot open" for the dangling link.
    auto directory = hash_file_sha256(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().display(), "state_unavailable: cannot read " + dir.path());
}

// A size from an earlier status only saves the last read: a file that has grown or shrunk
// since is still read to its real end.
TEST(Digest, DescriptorDigestWithASizeReadsToTheRealEnd) {
    testing::TempDir dir;
    struct Case {
        std::size_t length;
        std::uint64_t size_said;
    };
    const Case cases[] = {{0, 0}, {10, 10}, {10, 3}, {10, 20}, {65536, 65536}, {65537, 65537}, {65537, 65536},
                          {200000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " said " + std::to_string(c.size_said));
        std::string content(c.length, 'x');
        // Every seventh byte becomes a letter that depends on its position (0 gives a, 7 gives h,
        // 28 gives c), so blocks hashed in the wrong order or twice would show.
        for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
        testing::write_file(dir.join("f"), content);
        // Each case opens the file afresh, so reading starts at offset 0.
        auto fd = sys::open(dir.join("f"), O_RDONLY);
        ASSERT_TRUE(fd);
        auto digest = hash_descriptor_sha256(fd->get(), "f", c.size_said);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, sha256_digest_text(content));
    }
}

}  // namespace
}  // namespace vss::core::digest_test
