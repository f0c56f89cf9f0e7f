#pragma once
// Expected outputs kept as files beside the end-to-end tests (tests/e2e/golden/).

#include <string>

#include "support/files.hpp"

namespace vss::testing {

inline std::string golden(const std::string& name) {
    return read_file(std::string(VSS_SOURCE_DIR) + "/tests/e2e/golden/" + name);
}

}  // namespace vss::testing
