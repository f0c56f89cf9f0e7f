#include "core/fs/another_run.hpp"

#include "core/descriptor/harness_descriptor.hpp"

namespace vss::core {

std::string another_run_changing_text(std::string_view place) {
    return "another " + std::string(PROGRAM_NAME) + " run is changing " + std::string(place) +
           " right now; run this again when it ends";
}

ProviderError another_run_changing(std::string_view place) {
    return make_error(ProviderErrorKind::lock_unavailable, another_run_changing_text(place));
}

}  // namespace vss::core
