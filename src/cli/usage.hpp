#pragma once

#include <string>

#include "core/descriptor/harness_descriptor.hpp"

namespace vss::cli {

// "vesk-setup-system 0.0.94\n"
std::string version_line(const core::HarnessDescriptor& d);
// The usage text; five of its lines are filled from the descriptor.
std::string usage_text(const core::HarnessDescriptor& d);

}  // namespace vss::cli
