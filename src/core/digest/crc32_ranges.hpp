#pragma once
// CRC-32 (as ZIP defines it) of many ranges of one buffer, reading each byte once however
// much the ranges overlap: the CRC of every range boundary's prefix is taken in one pass,
// and a range's CRC is derived from the prefixes at its two ends. An archive whose entries
// all name the same large stored bytes thus costs one pass, not one per entry.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vss::core {

struct ByteRange {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// One CRC per range, in the order given; every range must lie inside `buffer`.
std::vector<std::uint32_t> crc32_of_ranges(std::string_view buffer, const std::vector<ByteRange>& ranges);

}  // namespace vss::core
