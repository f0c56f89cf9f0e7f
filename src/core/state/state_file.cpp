#include "core/state/state_file.hpp"

#include "core/fs/regular_file.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::unexpected<StateFileError> failure(StateFileError::Reason reason, std::string text) {
    return std::unexpected(StateFileError{reason, std::move(text)});
}

std::unexpected<StateFileError> failure(const sys::SysError& err) {
    if (err.err == EFBIG) return failure(StateFileError::Reason::too_large, "larger than " + std::string(STATE_FILE_MAX_TEXT));
    return failure(err.not_found() ? StateFileError::Reason::absent : StateFileError::Reason::unreadable, err.text());
}

}  // namespace

std::expected<std::string, StateFileError> read_state_file(const std::string& path) {
    auto fd = sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return failure(fd.error());
    auto st = sys::fstat(fd->get(), path);
    if (!st) return failure(st.error());
    if (!S_ISREG(st->st_mode)) {
        std::string_view type = S_ISDIR(st->st_mode) ? "directory" : special_file_type(st->st_mode);
        return failure(StateFileError::Reason::not_regular, std::string(type) + " is not a regular file");
    }
    if (static_cast<std::uint64_t>(st->st_size) > STATE_FILE_MAX_BYTES) return failure(sys::SysError{"read", path, EFBIG});
    // In place, into one text of the size the status gave: a state file of thousands of
    // recorded paths is otherwise copied through a buffer into a text grown by doubling,
    // memory touched anew three times over.
    auto content = read_sized_descriptor(fd->get(), static_cast<std::size_t>(st->st_size), path, STATE_FILE_MAX_BYTES);
    if (!content) return failure(content.error());
    return std::move(*content);
}

}  // namespace vss::core
