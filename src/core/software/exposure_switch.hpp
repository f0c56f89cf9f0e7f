#pragma once
// Switching what a prefix's `bin` exposes for a command to an installed version, in a way
// that survives a crash at any point.
//
// activate_software(executable, command path, version, command, predecessor):
//   the executable is the prefix joined with the version and the member, the command path
//   the prefix joined with "bin" and the command; the predecessor is the Snapshot of the
//   three names taken before the switch (open_or_create_bin), and must be the same on
//   every call that continues one switch, since the preparation record is bound to it.
// A new switch requires `bin` to hold exactly the predecessor (or already the target:
// then nothing is written). It stores the preparation record, stages and seals the three
// temporaries, renames them onto the command, the version file and the manifest in that
// order (each rename flushed), checks the result and deletes the record. A call that
// finds the record continues that switch from where it stopped: moved slots are
// recognised and skipped. It takes `bin` as it finds it, since the user may have changed
// it meanwhile: what stands at a name that is neither the predecessor's content nor the
// target's is moved whole to a kept name (kept_paths.hpp), a link as a link; a name deleted
// or given the predecessor's bytes after its slot was moved is staged again, and a copy of
// a moved slot's entry is sealed as it stands. Until the switch completes the three names
// may describe two versions; the command name itself is always a whole link, old or new.
//
// Every failure is the software inconsistency error; nothing is cleaned up on failure,
// and a later call with the same inputs continues. The caller holds the prefix's writer
// lock; `bin` must exist (open_or_create_bin makes it).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/exposure_staging.hpp"

namespace vss::core::software {

Result<void> activate_software(const std::string& executable_path, const std::string& command_path,
                               std::string_view version, std::string_view command, const Snapshot& predecessor);

// What a switch to the executable (the absolute path of `member` in the version's tree)
// puts at the command's three names: a link to it, the version, and the manifest made for
// the executable as it is now.
Result<std::array<Expected, 3>> exposure_outcome(int prefix_fd, const std::string& executable_path,
                                                std::string_view version, const std::string& member);

// True when the observed names differ from what the switch must produce (length,
// content, link, and the mode where prescribed; device and inode are not compared).
bool exposure_differs(const std::vector<std::optional<Stamp>>& observed, const std::array<Expected, 3>& expected);

// Before slot i is renamed: its name is absent, or holds the predecessor's content or the
// sealed stamp's (whatever its inode: a copy is replaced as what it copies is).
Result<void> check_final_slot(const std::vector<SnapshotEntry>& predecessor, int bin_fd, std::size_t slot,
                              const Stamp& sealed);

// Renames the sealed temporaries onto their names, checks the result, deletes the record.
Result<void> promote_exposure(PreparedExposure prepared, const std::vector<SnapshotEntry>& predecessor);

}  // namespace vss::core::software
