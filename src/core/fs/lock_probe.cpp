/*
 * Finds the holder of a lock file by trying for a lock on it and reading the refusal. The registry
 * has to be asked first: flock locks belong to an open file, so this process's own hold would
 * refuse the probe's new descriptor just as a foreign one does.
 */
#include "core/fs/lock_probe.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/lock_registry.hpp"
#include "core/fs/path.hpp"
#include "core/fs/target_lock.hpp"

namespace vss::core {

Result<LockHeldBy> lock_held_by(const std::string& control_dir) {
    const std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    if (is_lock_path_registered(lock_path)) return LockHeldBy::this_process;
    auto failed = [&](const sys::SysError& err) -> Result<LockHeldBy> {
        if (err.not_found()) return LockHeldBy::nobody;
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot inspect lock file " + lock_path, err));
    };
    const std::optional<std::string> parent = parent_path(control_dir);
    const std::optional<std::string> name = file_name(control_dir);
    if (!parent || !name) return LockHeldBy::nobody;
    auto parent_fd = sys::open(parent->empty() ? "." : *parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return failed(parent_fd.error());
    auto dir = sys::openat(parent_fd->get(), *name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, control_dir);
    if (!dir) return failed(dir.error());
    // O_NONBLOCK keeps the open from hanging on a FIFO, which would otherwise wait for a writer;
    // the regular-file test then turns such an entry away.
    auto fd = sys::openat(dir->get(), std::string(TARGET_LOCK_FILE_NAME), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          0, lock_path);
    if (!fd) return failed(fd.error());
    auto st = sys::fstat(fd->get(), lock_path);
    if (!st) return failed(st.error());
    if (!S_ISREG(st->st_mode)) return LockHeldBy::nobody;
    // A shared request conflicts only with an exclusive hold, so two probes at once do not report
    // each other.
    if (auto shared = sys::flock(fd->get(), LOCK_SH | LOCK_NB, lock_path); !shared) {
        if (shared.error().err == EWOULDBLOCK) return LockHeldBy::another_process;
        return failed(shared.error());
    }
    (void)sys::flock(fd->get(), LOCK_UN, lock_path);
    return LockHeldBy::nobody;
}

}  // namespace vss::core
