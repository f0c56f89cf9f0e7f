#pragma once
// Reading one of the provider's small record files whole. The open follows a symbolic
// link as an ordinary open does, but never blocks (a named pipe cannot stall it), and
// nothing but a regular file of at most STATE_FILE_MAX_BYTES is read, so a link to a
// device or a pipe is refused at once instead of hanging or filling memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vss::core {

inline constexpr std::size_t STATE_FILE_MAX_BYTES = 64u * 1024u * 1024u;
// STATE_FILE_MAX_BYTES as people read it, for messages.
inline constexpr std::string_view STATE_FILE_MAX_TEXT = "64 MiB";

struct StateFileError {
    enum class Reason : std::uint8_t {
        absent,       // nothing exists at the path (a dangling link included)
        not_regular,  // a directory, pipe, socket or device
        too_large,    // more than STATE_FILE_MAX_BYTES
        unreadable,   // any other failure of the open, the status or the read
    };
    Reason reason;
    // What went wrong, for the source of the caller's error: the system error's text,
    // or "fifo is not a regular file", "larger than 64 MiB".
    std::string text;
};

std::expected<std::string, StateFileError> read_state_file(const std::string& path);

}  // namespace vss::core
