/*
 * Holds the fixed facts about one harness as constant tables and gathers them into a single
 * HarnessDescriptor, built on the first call of harness_descriptor and shared by reference
 * afterwards. The descriptor's own queries search those tables from front to back. The free
 * functions turn enumerators into their names, and a scope name back into its enumerator. Several
 * tables repeat names from one another, so a changed name may have to be followed through more
 * than one.
 */
#include "core/descriptor/harness_descriptor.hpp"

#include <algorithm>
#include <array>

#include "core/fs/path.hpp"

namespace vss::core {

namespace {

using namespace std::string_view_literals;

constexpr std::array MANAGED_NAMES = {
    "AGENTS.md"sv, "config.toml"sv, "sandbox.toml"sv, "skills"sv,   "agents"sv,   "plugins"sv,
    "hooks"sv,     "workflows"sv,   "rules"sv,        "commands"sv, "personas"sv, "roles"sv,
};

constexpr std::string_view ALIAS_NOTE =
    "an accepted spelling of the instruction file; which of the three the product reads when several exist is "
    "not documented, so its presence is reported, not resolved";

constexpr std::array SPELLING_ALIASES = {
    SpellingAlias{"Agents.md", "AGENTS.md", ALIAS_NOTE},
    SpellingAlias{"AGENT.md", "AGENTS.md", ALIAS_NOTE},
};

// Each of these is also in MANAGED_NAMES; what remains there is AGENTS.md, config.toml, skills,
// agents, plugins and hooks.
constexpr std::array UNPROJECTED_NAMES = {
    "commands"sv, "personas"sv, "roles"sv, "rules"sv, "sandbox.toml"sv, "workflows"sv,
};

// An entry may be a path: plugins/known_marketplaces.json marks that one file, while plugins
// itself stays a managed name.
constexpr std::array RUNTIME_NAMES = {
    "auth.json"sv,
    "plugins/known_marketplaces.json"sv,
    "installed-plugins"sv,
    "sessions"sv,
    "active_sessions.json"sv,
    "active_sessions.lock"sv,
    "logs"sv,
    "memory-v2"sv,
    "auth.json.lock"sv,
    "trusted_folders.toml"sv,
    "trusted-plugins"sv,
    "managed_config.toml"sv,
    "requirements.toml"sv,
    "managed_config.sig.json"sv,
    "managed_identity.sig.json"sv,
    "managed_config_cache.json"sv,
};

// The first two are the spellings from SPELLING_ALIASES, which MANAGED_NAMES does not hold.
// installed-plugins is listed although it is also a runtime name.
constexpr std::array HOME_EXTRA_CAPTURE = {
    "Agents.md"sv, "AGENT.md"sv, "lsp.json"sv, "pager.toml"sv, "installed-plugins"sv,
};

// These are the RUNTIME_NAMES without installed-plugins, which HOME_EXTRA_CAPTURE takes in, and
// plugins/known_marketplaces.json. A name added there does not reach this list by itself.
constexpr std::array HOME_EXCLUDED = {
    "auth.json"sv,
    "auth.json.lock"sv,
    "sessions"sv,
    "active_sessions.json"sv,
    "active_sessions.lock"sv,
    "logs"sv,
    "memory-v2"sv,
    "trusted_folders.toml"sv,
    "trusted-plugins"sv,
    "managed_config.toml"sv,
    "requirements.toml"sv,
    "managed_config.sig.json"sv,
    "managed_identity.sig.json"sv,
    "managed_config_cache.json"sv,
};

constexpr std::array USER_ROOT_EXTRA_CAPTURE = {"commands"sv};

// The row without a scope carries the home lists, and the user_root row excludes nothing. With no
// row for project, capture_list gives null for that scope.
constexpr std::array<ScopeCaptureList, 2> CAPTURE_LISTS = {
    ScopeCaptureList{std::nullopt, HOME_EXTRA_CAPTURE, HOME_EXCLUDED},
    ScopeCaptureList{TargetScope::user_root, USER_ROOT_EXTRA_CAPTURE, {}},
};

constexpr std::array PERMISSION_PROFILES = {"default"sv};

constexpr std::array GLOBAL_COMPONENT_KINDS = {
    ComponentKind::instruction, ComponentKind::skill, ComponentKind::agent,
    ComponentKind::hook,        ComponentKind::plugin, ComponentKind::setting,
};

constexpr std::array GLOBAL_PROJECTION_KINDS = {
    ProjectionKind::native_files, ProjectionKind::marketplace, ProjectionKind::plugin,
};

constexpr std::array USER_ROOT_COMPONENT_KINDS = {ComponentKind::skill};
constexpr std::array USER_ROOT_PROJECTION_KINDS = {ProjectionKind::native_files};
constexpr std::array USER_ROOT_ROOTS = {"skills"sv};

constexpr std::array SCOPED_PROFILES = {
    ScopedProfileRow{"vesk/native-files/user-root/1", USER_ROOT_COMPONENT_KINDS, USER_ROOT_PROJECTION_KINDS,
                     USER_ROOT_ROOTS, TargetScope::user_root},
};

// The conformance kit this build was made against; only its aggregate digest is used.
constexpr std::string_view KIT_IDENTITY = R"({
  "aggregate_digest": "sha256:3c9a6d0f2b71e8c45a1f9e07d6b3c28f5e4a71d09c8b6f2e3a5d7c1b9e0f4a68",
  "files": [
    "conformance-cases.json",
    "manifest.json",
    "provider-info.schema.json",
    "status-response.schema.json"
  ],
  "kit_version": "0.2.17",
  "protocol_version": 3,
  "schema": "olvo-provider-kit-identity/1"
}
)";

// This table and the two below are indexed by the enumerator's numeric value, so their order has
// to follow the enum declarations. The lookup checks no bound: a new enumerator needs its name
// here before it is passed to a name function.
constexpr std::array<std::string_view, 2> SCOPE_NAMES = {"project", "user_root"};
constexpr std::array<std::string_view, 8> COMPONENT_KIND_NAMES = {
    "instruction", "skill", "mcp", "hook", "command", "agent", "plugin", "setting",
};
constexpr std::array<std::string_view, 4> PROJECTION_KIND_NAMES = {"marketplace", "plugin", "native_files", "package"};

}  // namespace

std::string_view target_scope_name(TargetScope scope) { return SCOPE_NAMES[static_cast<std::size_t>(scope)]; }

// Matching is exact: user_root is accepted, but user-root, as spelled in the scoped profile's id,
// gives none. The names must agree with SCOPE_NAMES for a scope to survive the trip both ways.
std::optional<TargetScope> target_scope_from_name(std::string_view name) {
    if (name == "project") return TargetScope::project;
    if (name == "user_root") return TargetScope::user_root;
    return std::nullopt;
}

std::string_view component_kind_name(ComponentKind kind) {
    return COMPONENT_KIND_NAMES[static_cast<std::size_t>(kind)];
}

std::string_view projection_kind_name(ProjectionKind kind) {
    return PROJECTION_KIND_NAMES[static_cast<std::size_t>(kind)];
}

// An empty scope is a key of its own, not a wildcard: two empty optionals compare equal, so it
// finds the row without a scope. The pointer leads into capture_lists, and null means no row.
const ScopeCaptureList* HarnessDescriptor::capture_list(std::optional<TargetScope> scope) const {
    for (const ScopeCaptureList& row : capture_lists) {
        if (row.scope == scope) return &row;
    }
    return nullptr;
}

bool HarnessDescriptor::is_managed_name(std::string_view name) const {
    return std::find(managed_names.begin(), managed_names.end(), name) != managed_names.end();
}

bool HarnessDescriptor::is_runtime_name(std::string_view name) const {
    return std::find(runtime_names.begin(), runtime_names.end(), name) != runtime_names.end();
}

// Unlike is_runtime_name, this also covers what is beneath an entry: for sessions/a the equality
// fails and lies_below decides.
bool HarnessDescriptor::is_runtime_path(std::string_view relative) const {
    return std::any_of(runtime_names.begin(), runtime_names.end(),
                       [&](std::string_view name) { return relative == name || lies_below(relative, name); });
}

const HarnessDescriptor& harness_descriptor() {
    // A function-local static is initialised once, on the first call, even with several threads,
    // so builtin_catalog_rows and release_table run then and not earlier. The designated
    // initialisers must keep the order in which the fields are declared.
    static const HarnessDescriptor descriptor{
        .surface_provenance_note = "measured by making the product write its own configuration into the target",
        .harness_id = "vesk-build",
        .program_name = PROGRAM_NAME,
        .program_version = "0.0.94",
        .display_name = "Vesk Build",
        .vendor = "Mirel",
        .documented_home = "~/.vesk",
        .home_variable = "VESK_HOME",
        .autoupdater_variable = "VESK_DISABLE_AUTOUPDATER",
        .autoupdater_flag = true,
        .state_dir_name = ".vesk-setup-system",
        .provider_state_file_name = "QUARN-VESK-PROVIDER.json",
        .legacy_stamp_file_name = "QUARN-VESK-BUILD-SETUP.json",
        .native_surface_id = "vesk/native-and-plugins/1",
        .managed_names = MANAGED_NAMES,
        .spelling_aliases = SPELLING_ALIASES,
        .unprojected_managed_names = UNPROJECTED_NAMES,
        .runtime_names = RUNTIME_NAMES,
        .capture_lists = CAPTURE_LISTS,
        .permission_profiles = PERMISSION_PROFILES,
        .global_component_kinds = GLOBAL_COMPONENT_KINDS,
        .global_projection_kinds = GLOBAL_PROJECTION_KINDS,
        .scoped_profiles = SCOPED_PROFILES,
        .kit_identity = KIT_IDENTITY,
        .builtin_catalog = builtin_catalog_rows(),
        .file_limit = 8192,
        .byte_limit = 67108864,
        .releases = &release_table(),
    };
    return descriptor;
}

}  // namespace vss::core
