#pragma once
// Finding an interrupted installation of a command before its operation starts or
// resumes: the installation record, proved to be well formed, consistent in itself and
// still describing this prefix (its identity, its bin directory). Nothing is written; a
// refused record stays exactly as it is for inspection.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"

namespace vss::core::software {

// None when the prefix, its store or the record is absent.
Result<std::optional<InstallationState>> load_pending_installation(const std::string& prefix_path,
                                                                   std::string_view command);

}  // namespace vss::core::software
