/*
 * Checks the record that describes a prepared change of a command's entries in bin: its JSON text,
 * how strictly that text is read, how expected entries are compared, and when the record may be
 * stored. One sample record feeds all the tests; it is encoded, altered as text and decoded again,
 * or bound to the identities of a real prefix and its bin directory. Storing requires that both
 * directories are still the ones named in the binding, and a refused store leaves the earlier
 * record in place.
 */
#include <gtest/gtest.h>

#include "core/software/exposure_fixture.hpp"
#include "core/software/preparation_record.hpp"
#include "core/software/prefix_access.hpp"

namespace vss::core::software::preparation_record_test {
namespace {

const std::string DIGEST = "sha256:" + std::string(64, 'b');

// Names, expected entries and temporaries are parallel lists of three, one position for each file
// of the command. The binding ties them to a certain prefix and bin through device and inode
// numbers.
SoftwarePreparationRecord sample_record() {
    SoftwarePreparationRecord record;
    record.binding.root_identity = {1, 2};
    record.binding.bin_identity = {1, 3};
    record.binding.predecessor_digest = DIGEST;
    record.binding.version = "1.0.52";
    record.binding.member = "vesk";
    record.binding.names = {"vesk", ".vesk.version", ".vesk.manifest.json"};
    // The first entry is a link, whose content is its target and whose mode is unset; the others
    // are files, whose content is a digest.
    record.binding.expected = {Expected{20, "/p/1.0.52/vesk", true, std::nullopt}, Expected{6, DIGEST, false, 0600},
                               Expected{160, DIGEST, false, 0600}};
    // The three entries cover different stages: neither identity nor seal, both of them, and an
    // identity without a seal. Null and filled forms of both optional members thus pass through
    // the encoder.
    record.entries = {PreparationEntry{".vesk.incoming-1-2-0-0", std::nullopt, std::nullopt},
                      PreparationEntry{".vesk.incoming-1-2-0-1", FileIdentity{1, 9, 0600},
                                       Stamp{1, 9, 6, 0600, false, DIGEST}},
                      PreparationEntry{".vesk.incoming-1-2-0-2", FileIdentity{1, 10, 0600}, std::nullopt}};
    return record;
}

// Replaces the first occurrence. If the text to replace is not found, the test fails, so a case
// cannot pass on unaltered text after the encoder's output has changed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(PreparationRecord, WrittenWithEveryOptionalMemberAndReadBack) {
    const SoftwarePreparationRecord record = sample_record();
    const std::string text = encode_preparation_record(record);
    // Pins the order of members and shows that an unset mode is written as null, not left out.
    EXPECT_TRUE(text.starts_with(R"({"schema_version":2,"binding":{"root_identity":{"device":1,"inode":2},)"
                                 R"("bin_identity":{"device":1,"inode":3},"predecessor_digest":")" +
                                 DIGEST + R"(","version":"1.0.52","member":"vesk",)"
                                          R"("names":["vesk",".vesk.version",".vesk.manifest.json"],)"
                                          R"("expected":[{"length":20,"content":"/p/1.0.52/vesk","link":true,"mode":null},)"))
        << text;
    EXPECT_NE(text.find(R"({"temporary":".vesk.incoming-1-2-0-0","identity":null,"sealed":null})"), std::string::npos);
    auto decoded = decode_preparation_record(text);
    ASSERT_TRUE(decoded) << decoded.error();
    // Comparing the whole record catches a member that is written but not read back, or the
    // reverse.
    EXPECT_EQ(*decoded, record);
}

TEST(PreparationRecord, ReadStrictly) {
    const std::string text = encode_preparation_record(sample_record());
    const std::string first_entry = R"({"temporary":".vesk.incoming-1-2-0-0","identity":null,"sealed":null})";
    // Has to match the encoder's text byte for byte, or `replaced` will not find it. JSON has no
    // octal numbers, so mode 0600 appears as 384.
    const std::string stamp = R"({"device":1,"inode":9,"length":6,"mode":384,"link":false,"content":")" + DIGEST + "\"}";
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Object form may omit optional members, but array form goes by position and needs all three
    // values. Lists must have exactly three elements, and unknown members, repeated members and
    // text after the record are refused. Schema 1 is still readable, so decoding alone does not
    // reject it.
    const std::vector<Case> cases = {
        {"optional members absent", replaced(text, first_entry, R"({"temporary":".vesk.incoming-1-2-0-0"})"), true},
        {"mode absent", replaced(text, R"("link":true,"mode":null})", R"("link":true})"), true},
        {"entry in array form", replaced(text, first_entry, R"([".vesk.incoming-1-2-0-0",null,null])"), true},
        {"entry array missing its optional members", replaced(text, first_entry, R"([".vesk.incoming-1-2-0-0"])"),
         false},
        {"two entries", replaced(text, first_entry + ",", ""), false},
        {"four entries", replaced(text, first_entry, first_entry + "," + first_entry), false},
        {"two names", replaced(text, R"("vesk",".vesk.version",)", R"("vesk",)"), false},
        {"stamp without link", replaced(text, stamp, replaced(stamp, R"("link":false,)", "")), false},
        {"stamp with an extra member", replaced(text, stamp, replaced(stamp, "{", R"({"extra":1,)")), false},
        {"unknown member in the binding", replaced(text, R"("member":"vesk",)", R"("member":"vesk","x":1,)"), false},
        {"identity member repeated",
         replaced(text, R"("identity":{"device":1,"inode":10,"mode":384})",
                  R"("identity":{"device":1,"inode":10,"mode":384},"identity":null)"),
         false},
        {"schema 1", replaced(text, R"("schema_version":2)", R"("schema_version":1)"), true},
        {"second value after it", text + " {}", false},
    };
    for (const Case& c : cases) {
        auto decoded = decode_preparation_record(c.text);
        // The decoder's message is added to the output, which shows why a case that should be
        // readable was refused.
        EXPECT_EQ(decoded.has_value(), c.readable) << c.name << ": " << (decoded ? "" : decoded.error());
    }
}

TEST(PreparationRecord, ExpectedEntriesCompareModesOnlyWhenBothHaveOne) {
    const std::array<Expected, 3> base = sample_record().binding.expected;
    // Applies one change to a new copy of the base and compares the two, so changes do not add up
    // from one check to the next.
    auto changed = [&](auto change) {
        std::array<Expected, 3> other = base;
        change(other);
        return same_expected_entries(base, other);
    };
    EXPECT_TRUE(changed([](auto&) {}));
    // The link has no mode in the base, so this puts a mode on one side alone, and that counts as
    // a difference. Clearing the second entry's 0600 on the next line is the same case the other
    // way round.
    EXPECT_FALSE(changed([](auto& e) { e[0].mode = 0777; }));
    EXPECT_FALSE(changed([](auto& e) { e[1].mode.reset(); }));
    EXPECT_FALSE(changed([](auto& e) { e[2].length += 1; }));
    EXPECT_FALSE(changed([](auto& e) { e[0].link = false; }));
    EXPECT_FALSE(changed([](auto& e) { e[1].content = "x"; }));
}

TEST(PreparationRecord, StoredOnlyWhileThePrefixAndBinAreTheBoundOnes) {
    ExposurePrefix prefix;
    testing::make_dirs(prefix.bin());
    auto bin = sys::open(prefix.bin(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(bin);
    SoftwarePreparationRecord record = sample_record();
    // The sample's identities are invented and would not match, so the real ones are read from the
    // open directories before the first store.
    record.binding.root_identity = *read_fd_identity(prefix.get());
    record.binding.bin_identity = *read_fd_identity(bin->get());
    const SoftwareRecordKey key = preparation_key("vesk");

    auto none = load_record_payload(prefix.get(), key);
    // No stored record is a success with an empty optional, not an error; hence the two checks
    // here and the double dereference further down.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store_preparation_record(record, key, prefix.path, prefix.get(), bin->get()));
    // The second store uses the same key and replaces the first, as loading the sealed form below
    // shows.
    record.entries[2].sealed = Stamp{1, 10, 160, 0600, false, DIGEST};
    ASSERT_TRUE(store_preparation_record(record, key, prefix.path, prefix.get(), bin->get()));
    auto loaded = load_record_payload(prefix.get(), key);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, record);

    // `bin` replaced by another directory: nothing more is written.
    ASSERT_TRUE(sys::rename(prefix.bin(), prefix.path + "/old-bin"));
    testing::make_dirs(prefix.bin());
    SoftwarePreparationRecord later = record;
    later.entries[0].sealed = Stamp{1, 11, 20, 0777, true, "/p/1.0.52/vesk"};
    expect_refused(store_preparation_record(later, key, prefix.path, prefix.get(), bin->get()), false);
    loaded = load_record_payload(prefix.get(), key);
    ASSERT_TRUE(loaded && *loaded);
    // The record from before the swap is still there, unchanged by the refused store.
    EXPECT_EQ(**loaded, record);
}

}  // namespace
}  // namespace vss::core::software::preparation_record_test
