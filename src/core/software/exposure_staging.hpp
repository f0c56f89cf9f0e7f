#pragma once
// The working state of one exposure switch and the steps that build its three new
// entries in `bin` as temporaries: the version file and the manifest as regular files
// (".<command>.incoming-<token>-1" and "-2"), the command as a symbolic link ("-0").
//
// Calling sequence (inside activate_software, under the prefix's writer lock):
// prepare_exposure stores a new preparation record, or validates the one an interrupted
// switch left; stage_exposure_file for slots 1 and 2 and stage_command_link for slot 0
// each create the temporary (a file's identity recorded, once its mode and name are
// flushed, before any content is written),
// complete it and seal it (its observed stamp kept, and recorded with the next write of
// the record: the next file's identity, or at the latest before the first rename, in
// store_staged_seals). The record thus passes through the same states in the same order
// as if every seal were written at once, skipping only those a later write follows
// before anything else changes. A slot already sealed, or
// already moved onto its name, is recognised and left as it is, so a call after a crash
// continues where the earlier one stopped. The prefix and `bin` are proved to be the bound
// directories before every record write and before content is written.
//
// Every failure is the software inconsistency error; nothing is cleaned up on failure.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/preparation_record.hpp"

namespace vss::core::software {

struct PreparedExposure {
    SoftwarePreparationRecord record;
    SoftwareRecordKey key;
    std::string prefix_path;
    int prefix_fd = -1;  // held by the switch for the whole call
    int bin_fd = -1;
    bool seals_unstored = false;  // a seal is kept that the stored record lacks
};

// True when the stamp agrees with what the slot must hold: length, content and link, and
// the mode when one is prescribed.
bool stamp_meets(const Stamp& stamp, const Expected& expected);

Result<PreparedExposure> prepare_exposure(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                          std::string_view command, const PreparationBinding& binding);

Result<void> recheck_bin_binding(const PreparedExposure& prepared);

// Slot 1 or 2 holding exactly `bytes`, mode 0600.
Result<void> stage_exposure_file(PreparedExposure& prepared, std::size_t slot, std::string_view bytes);
// Slot 0: a link whose target is the executable's absolute path.
Result<void> stage_command_link(PreparedExposure& prepared, const std::string& executable_path);

// Checks the slot's temporary against what it must hold, flushes `bin` and keeps its stamp
// as sealed; store_staged_seals (or the next identity stored) records it.
Result<void> seal_staged_entry(PreparedExposure& prepared, std::size_t slot);
// Stores the record when it lacks a kept seal.
Result<void> store_staged_seals(PreparedExposure& prepared);
// Sealed, and its temporary (or, once moved, its name) still equal to the sealed stamp.
Result<bool> staged_entry_done(const PreparedExposure& prepared, std::size_t slot);

// A regular file with one link: its device, inode and permission bits.
Result<FileIdentity> staged_file_identity(const struct stat& status);

}  // namespace vss::core::software
