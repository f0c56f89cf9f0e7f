/*
 * Keeps one process-wide table from device and inode to a file's status and SHA-256, in use only
 * while a ContentMemoScope owns it. A measurement can ask recall_content_digest first and, on a
 * miss, read the file and pass the result to remember_content_digest. One mutex guards the table,
 * the active flag and the settle rule, so threads can share them.
 */
#include "core/software/content_memo.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

struct Remembered {
    mode_t mode = 0;
    off_t size = 0;
    struct timespec mtime{};
    struct timespec ctime{};
    Sha256Bytes digest{};
};

struct Memo {
    std::mutex lock;
    bool active = false;
    std::map<std::pair<dev_t, ino_t>, Remembered> files;
    SettleRule settle;
};

Memo& memo() {
    static Memo m;
    return m;
}

bool same_status(const Remembered& r, const struct stat& st) {
    return r.mode == st.st_mode && r.size == st.st_size && sys::same_time(r.mtime, st.st_mtim) &&
           sys::same_time(r.ctime, st.st_ctim);
}

}  // namespace

ContentMemoScope::ContentMemoScope() {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    if (m.active) return;
    m.active = true;
    owner_ = true;
}

ContentMemoScope::~ContentMemoScope() {
    // A scope made while another was in effect owns nothing, and must not clear the table the
    // owner is still using.
    if (!owner_) return;
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    m.active = false;
    m.files.clear();
    m.settle.forget();
}

std::optional<Sha256Bytes> recall_content_digest(const struct stat& now) {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    if (!m.active || !S_ISREG(now.st_mode)) return std::nullopt;
    auto found = m.files.find({now.st_dev, now.st_ino});
    if (found == m.files.end() || !same_status(found->second, now)) return std::nullopt;
    return found->second.digest;
}

void remember_content_digest(int fd, const SettleReference& since, const struct stat& before,
                             const struct stat& after, const Sha256Bytes& digest) {
    Memo& m = memo();
    std::lock_guard guard(m.lock);
    if (!m.active || !S_ISREG(before.st_mode)) return;
    const std::pair key{before.st_dev, before.st_ino};
    const Remembered record{before.st_mode, before.st_size, before.st_mtim, before.st_ctim, digest};
    // Device and inode are compared separately because same_status covers only the recorded
    // fields, not the key.
    const bool agree = after.st_dev == before.st_dev && after.st_ino == before.st_ino && same_status(record, after);
    if (!agree || !m.settle.settled(fd, before, since)) {
        // An earlier entry goes too, so the key does not keep a digest older than this
        // inconclusive reading.
        m.files.erase(key);
        return;
    }
    m.files.insert_or_assign(key, record);
}

}  // namespace vss::core::software
