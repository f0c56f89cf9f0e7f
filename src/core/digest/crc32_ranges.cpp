#include "core/digest/crc32_ranges.hpp"

#include <zlib.h>

#include <algorithm>

namespace vss::core {

namespace {

// Continues a CRC over more bytes; zlib takes lengths as uInt, so large runs go in pieces.
uLong extend(uLong crc, const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const Bytef*>(data);
    while (size != 0) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        size -= chunk;
    }
    return crc;
}

}  // namespace

std::vector<std::uint32_t> crc32_of_ranges(std::string_view buffer, const std::vector<ByteRange>& ranges) {
    std::vector<std::size_t> boundaries;
    boundaries.reserve(ranges.size() * 2);
    for (const ByteRange& r : ranges) {
        boundaries.push_back(r.offset);
        boundaries.push_back(r.offset + r.size);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

    // prefix[i]: the CRC of buffer[0, boundaries[i]).
    std::vector<uLong> prefix;
    prefix.reserve(boundaries.size());
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    for (std::size_t b : boundaries) {
        crc = extend(crc, buffer.data() + done, b - done);
        done = b;
        prefix.push_back(crc);
    }
    const auto prefix_at = [&](std::size_t offset) {
        return prefix[static_cast<std::size_t>(std::lower_bound(boundaries.begin(), boundaries.end(), offset) -
                                               boundaries.begin())];
    };

    // The CRC is linear: crc(A || B) = shift(crc(A), |B|) ^ crc(B), and the shift of a
    // CRC past n bytes is what crc32_combine gives with an empty second part.
    std::vector<std::uint32_t> out;
    out.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        const uLong head = prefix_at(r.offset);
        const uLong whole = prefix_at(r.offset + r.size);
        const uLong shifted = ::crc32_combine(head, 0, static_cast<z_off_t>(r.size));
        out.push_back(static_cast<std::uint32_t>((whole ^ shifted) & 0xFFFFFFFFu));
    }
    return out;
}

}  // namespace vss::core
