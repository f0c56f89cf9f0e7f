#pragma once
// Reading one of the files this provider records beneath a target (the written-fields
// ledger among them) so that what is read belongs to that target: the file is reached from
// the target down without following a link, and the target directory must be the same
// directory (device and inode) before and after the read. Nothing is written or locked.

#include <cstddef>
#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/fs/confined_path.hpp"

namespace vss::core {

// The file `relative` beneath `target`: its content and permission bits, or none when it
// does not exist. Failures (state_unavailable unless noted): "cannot read {}" (the target,
// or the file's path: anything but a regular file of at most `max_bytes`, a failed read,
// or a target directory replaced meanwhile), a link on the way as read_file_beneath
// refuses it (integrity_mismatch).
Result<std::optional<CurrentFile>> verify_recorded_target_files(const std::string& target, const std::string& relative,
                                                                std::size_t max_bytes);

}  // namespace vss::core
