#pragma once
// The whole text a compact JSON stream hands to its output: what the program prints for an
// answer it writes in pieces.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/writer.hpp"

namespace vss::testing {

// `write(out)` describes one value on the stream `out`.
template <class Write>
std::string streamed_text(Write write) {
    std::string text;
    core::json::CompactStream out([&text](std::string_view piece) {
        text += piece;
        return true;
    });
    write(out);
    EXPECT_TRUE(out.finish());
    return text;
}

}  // namespace vss::testing
