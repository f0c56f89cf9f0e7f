#pragma once
// The native coverage of a target: which of its top-level entries belong to the harness's
// native surface for a target scope, and which names below them are never touched. A
// native capture snapshots exactly that, and a native restore lays exactly that back.
//
//   no scope   the managed names and the harness home's extra roots (17); the state
//              directory, then the home's 14 owned names excluded
//   project    the managed names; the state directory, then every runtime name excluded
//   user_root  the scoped profile's roots and its extra roots; the state directory excluded
//
// With no scope the harness home is captured as the harness keeps it: its plugin
// registry (`installed-plugins`, `plugins/known_marketplaces.json`) is saved and laid back
// with the plugins it describes, while its sessions, credentials and managed policy stay
// out. A target's identity digest leaves every runtime name out whatever the scope.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/native_snapshot.hpp"

namespace vss::engine {

struct NativeCoverageLists {
    std::vector<std::string> roots;     // sorted by bytes, unique
    std::vector<std::string> excluded;  // the state directory first
};

NativeCoverageLists native_coverage_lists(std::optional<core::TargetScope> scope);

struct CapturedCoverage {
    std::string target;  // the target path the snapshot was taken under
    core::NativeSnapshot snapshot;
};

// A native snapshot of the coverage below `target`; the snapshot's failures as refusals.
core::WireResult<CapturedCoverage> capture_native_coverage(const std::string& target,
                                                           std::optional<core::TargetScope> scope);

// The relative path of every entry that is not a directory below the scope's surface
// roots (the scoped profile's roots for user_root, else the managed names), sorted by
// bytes. Names become text with U+FFFD for invalid bytes; staging files of durable
// replacement are left out; links are listed, never followed. Failures
// (state_unavailable): "cannot read {}", "cannot read an entry of {}".
core::Result<std::vector<std::string>> walk_native_surface(const std::string& target,
                                                           std::optional<core::TargetScope> scope);

// The scope's root names of the provider's own surface: the scoped profile's roots, or the
// managed names when the scope has no scoped profile (or there is no scope).
std::vector<std::string> scope_surface_roots(std::optional<core::TargetScope> scope);

}  // namespace vss::engine
