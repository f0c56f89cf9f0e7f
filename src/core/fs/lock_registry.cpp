/*
 * Keeps the held lock paths in one set behind a mutex. Each function normalizes its path before it
 * takes the mutex, so different spellings meet at the same key.
 */
#include "core/fs/lock_registry.hpp"

#include <mutex>
#include <set>
#include <string>

#include "core/fs/path.hpp"

namespace vss::core {

namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::string> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

bool register_lock_path(std::string_view lock_path) {
    std::string key = normalized_path(lock_path);
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // Test and entry are one step under the mutex, so of two threads registering the same path
    // only one gets true.
    return r.held.insert(std::move(key)).second;
}

void release_lock(std::string_view lock_path) {
    std::string key = normalized_path(lock_path);
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    r.held.erase(key);
}

bool is_lock_path_registered(std::string_view lock_path) {
    std::string key = normalized_path(lock_path);
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    return r.held.contains(key);
}

}  // namespace vss::core
