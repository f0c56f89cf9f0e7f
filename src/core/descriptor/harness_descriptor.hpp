#pragma once
// The one static record of the served harness: names, version, home, the provider's own
// file names, the native surface and the names never touched, the declared profiles,
// limits, the kit identity, the built-in catalog and the release table. Every subsystem
// reads it through harness_descriptor(); no harness name, file name or limit is spelled
// out a second time in the logic.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/descriptor/builtin_catalog.hpp"
#include "core/descriptor/release_table.hpp"

namespace vss::core {

enum class TargetScope : std::uint8_t { project = 0, user_root = 1 };
std::string_view target_scope_name(TargetScope scope);
std::optional<TargetScope> target_scope_from_name(std::string_view name);

enum class ComponentKind : std::uint8_t { instruction = 0, skill, mcp, hook, command, agent, plugin, setting };
std::string_view component_kind_name(ComponentKind kind);

enum class ProjectionKind : std::uint8_t { marketplace = 0, plugin, native_files, package };
std::string_view projection_kind_name(ProjectionKind kind);

struct SpellingAlias {
    std::string_view alias;
    std::string_view canonical;
    std::string_view note;
};

// Extra roots and exclusions of a native capture; scope none is the harness home itself.
struct ScopeCaptureList {
    std::optional<TargetScope> scope;
    std::span<const std::string_view> extra_capture_names;
    std::span<const std::string_view> excluded_names;
};

struct ScopedProfileRow {
    std::string_view profile_id;
    std::span<const ComponentKind> component_kinds;
    std::span<const ProjectionKind> projection_kinds;
    std::span<const std::string_view> roots;
    TargetScope scope;
};

// This program's own name, also for the parts of core that link no release table.
inline constexpr std::string_view PROGRAM_NAME = "vesk-setup-system";

struct HarnessDescriptor {
    std::string_view surface_provenance_note;
    std::string_view harness_id;
    std::string_view program_name;
    std::string_view program_version;
    std::string_view display_name;
    std::string_view vendor;
    std::string_view documented_home;
    std::string_view home_variable;
    std::string_view autoupdater_variable;
    bool autoupdater_flag;
    std::string_view state_dir_name;
    std::string_view provider_state_file_name;
    std::string_view legacy_stamp_file_name;
    std::string_view native_surface_id;
    std::span<const std::string_view> managed_names;
    std::span<const SpellingAlias> spelling_aliases;
    std::span<const std::string_view> unprojected_managed_names;
    std::span<const std::string_view> runtime_names;
    std::span<const ScopeCaptureList> capture_lists;
    std::span<const std::string_view> permission_profiles;
    std::span<const ComponentKind> global_component_kinds;
    std::span<const ProjectionKind> global_projection_kinds;
    std::span<const ScopedProfileRow> scoped_profiles;
    std::string_view kit_identity;  // JSON text
    std::span<const CatalogRow> builtin_catalog;
    std::uint64_t file_limit;
    std::uint64_t byte_limit;
    const ReleaseTable* releases;

    // The capture row for a scope (none: the harness home), or null.
    const ScopeCaptureList* capture_list(std::optional<TargetScope> scope) const;
    bool is_managed_name(std::string_view name) const;
    bool is_runtime_name(std::string_view name) const;
    // Whether a target-relative path is a runtime name or lies below one.
    bool is_runtime_path(std::string_view relative) const;
};

const HarnessDescriptor& harness_descriptor();

}  // namespace vss::core
