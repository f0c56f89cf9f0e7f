/*
 * Lower-cases UTF-8 directly through ICU's case mapper, which appends to a std::string through a
 * sink.
 */
#include "core/text/lower_case.hpp"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace vss::core {

std::string unicode_lower(std::string_view utf8) {
    // ICU takes a signed 32-bit length, so a longer text would overflow the cast below.
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(utf8);
    std::string lowered;
    lowered.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&lowered);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) return std::string(utf8);
    return lowered;
}

}  // namespace vss::core
