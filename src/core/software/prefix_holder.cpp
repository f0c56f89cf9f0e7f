/*
 * Decides whether an error or refusal met on a prefix is really down to another process at work
 * there. Everything here probes the lock in the prefix's metadata directory, and the error
 * rewriting builds on the same probes. An answer describes the moment of the probe, so it can
 * differ from the state in which the error arose.
 */
#include "core/software/prefix_holder.hpp"

#include "core/fs/another_run.hpp"
#include "core/fs/lock_registry.hpp"
#include "core/fs/path.hpp"
#include "core/fs/target_lock.hpp"
#include "core/records/held_directory.hpp"
#include "core/records/software_store.hpp"

namespace vss::core::software {

namespace {

std::string control_dir_of(const std::string& prefix_path) {
    return join_path(prefix_path, std::string(records::SOFTWARE_METADATA_DIR_NAME));
}

}  // namespace

std::optional<int> prefix_lock_holder(const std::string& prefix_path) {
    return lock_holder(control_dir_of(prefix_path));
}

bool prefix_changing_now(const std::string& prefix_path) {
    Result<bool> held = lock_held_by_another_process(control_dir_of(prefix_path));
    return held && *held;
}

ProviderError unless_another_run(ProviderError error, const std::string& locked_prefix,
                                 const std::string& named_prefix) {
    switch (error.kind) {
        case ProviderErrorKind::lock_unavailable: {
            // What this process holds itself is no other run's.
            const std::string lock_path = join_path(control_dir_of(locked_prefix), TARGET_LOCK_FILE_NAME);
            if (error.message == records::METADATA_ALREADY_OPEN_MESSAGE || is_lock_path_registered(lock_path)) {
                return error;
            }
            // The holder is optional: the error is replaced even when no process id can be given.
            return another_run_changing(named_prefix, lock_holder(control_dir_of(locked_prefix)));
        }
        // Unlike a refused lock, these kinds prove no other run, so the probe decides. If that run
        // ended since the error, the original is returned.
        case ProviderErrorKind::recovery_required:
        case ProviderErrorKind::state_unavailable:
            return prefix_changing_now(locked_prefix)
                       ? another_run_changing(named_prefix, lock_holder(control_dir_of(locked_prefix)))
                       : error;
        default: return error;
    }
}

}  // namespace vss::core::software
