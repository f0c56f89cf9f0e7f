/*
 * Keeps file contents by relative path, each with the status it was read under, and gives them
 * back while a fresh status matches. The order is begin, then offer, which reserves room before a
 * file is read, then remember with its bytes. Room once reserved is not given back, even when
 * remember drops the content.
 */
#include "core/fs/remembered_files.hpp"

#include <utility>

#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           sys::same_time(a.st_mtim, b.st_mtim) && sys::same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

void RememberedFiles::begin() { began_ = SettleReference::now(); }

bool RememberedFiles::offer(int fd, const struct stat& before) {
    if (!S_ISREG(before.st_mode) || before.st_size < 0) return false;
    const auto bytes = static_cast<std::size_t>(before.st_size);
    if (bytes > MOST_FILE_BYTES || !settle_.settled(fd, before, began_)) return false;
    std::size_t room = room_.load(std::memory_order_relaxed);
    while (true) {
        if (room < bytes) return false;
        // A failed exchange reloads room, so the bound is checked afresh: with 100 bytes left, of
        // two offers of 60 one leaves 40 and the other is refused.
        if (room_.compare_exchange_weak(room, room - bytes, std::memory_order_relaxed)) return true;
    }
}

void RememberedFiles::remember(std::string relative, const struct stat& before, std::string content) {
    // Bytes that are not what the status said were read while the file changed.
    if (content.size() != static_cast<std::size_t>(before.st_size)) return;
    files_.insert_or_assign(std::move(relative), File{before, std::move(content)});
}

const std::string* RememberedFiles::recall(std::string_view relative, const struct stat& now) const {
    auto found = files_.find(relative);
    if (found == files_.end() || !same_status(found->second.status, now)) return nullptr;
    return &found->second.content;
}

}  // namespace vss::core
