/*
 * Checks that computing CRCs for many ranges of one buffer in a single call gives, in the order
 * the ranges were passed, the CRC-32 of each slice taken alone.
 */
#include "core/digest/crc32_ranges.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/sha256.hpp"

namespace vss::core::crc32_ranges_test {
namespace {

// Overlapping, nested, repeated, empty and whole ranges give what each range's own CRC is.
TEST(Crc32Ranges, EveryRangeGetsItsOwnCrc) {
    std::string buffer;
    // As 251 is prime, the bytes repeat only every 251 positions, so a range read slightly out of
    // place sees different bytes.
    for (int i = 0; i < 5000; ++i) buffer += static_cast<char>((i * 131 + 7) % 251);
    const std::vector<ByteRange> ranges = {
        {0, 5000}, {0, 0}, {17, 100}, {17, 100}, {50, 2000}, {4999, 1}, {5000, 0}, {100, 17}, {1, 4998},
    };
    const std::vector<std::uint32_t> crcs = crc32_of_ranges(buffer, ranges);
    ASSERT_EQ(crcs.size(), ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The {5000, 0} range relies on substr accepting an offset equal to the size; one past it
        // would throw.
        EXPECT_EQ(crcs[i], crc32_ieee(std::string_view(buffer).substr(ranges[i].offset, ranges[i].size))) << i;
    }
    EXPECT_TRUE(crc32_of_ranges(buffer, {}).empty());
}

}  // namespace
}  // namespace vss::core::crc32_ranges_test
