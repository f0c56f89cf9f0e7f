#pragma once
// The public conformance cases are read in place; when their folder is absent the tests
// that need them skip with a message saying so.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vss::testing {

inline std::string testdata_dir() { return VSS_TESTDATA_DIR; }

#define VSS_REQUIRE_TESTDATA(sub)                                                                 \
    do {                                                                                          \
        if (!std::filesystem::is_directory(::vss::testing::testdata_dir() + "/" + (sub))) {      \
            GTEST_SKIP() << "conformance cases not found at " << ::vss::testing::testdata_dir()   \
                         << "/" << (sub) << "; skipping";                                          \
        }                                                                                         \
    } while (false)

}  // namespace vss::testing
