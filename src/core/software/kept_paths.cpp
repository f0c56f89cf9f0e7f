#include "core/software/kept_paths.hpp"

#include "core/software/installation_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

std::string kept_start(std::string_view command) {
    return std::string(KEPT_NAME_PREFIX) + std::string(command) + "-";
}

}  // namespace

bool is_kept_name(std::string_view name) { return name.starts_with(KEPT_NAME_PREFIX); }

bool is_kept_name_of(std::string_view name, std::string_view command) {
    const std::string start = kept_start(command);
    return name.size() > start.size() && name.starts_with(start);
}

std::string kept_tree_name(std::string_view command, std::string_view token, std::string_view version) {
    return kept_start(command) + std::string(token) + "-" + std::string(version);
}

std::string kept_bin_name(std::string_view command, std::string_view token, std::string_view exposure_name) {
    return kept_start(command) + std::string(token) + "-bin-" + std::string(exposure_name);
}

Result<std::string> installation_token(std::string_view stage, std::string_view command) {
    const std::string start = std::string(STAGE_PREFIX) + std::string(command) + "-";
    if (!stage.starts_with(start) || stage.size() == start.size()) return software_inconsistency_into();
    std::string token(stage.substr(start.size()));
    if (!is_plain_name(token)) return software_inconsistency_into();
    return token;
}

}  // namespace vss::core::software
