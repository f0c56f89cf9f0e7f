/*
 * Gives the forward tests a real directory to work on, shorthand for valid inputs, and the exact
 * refusal texts to expect. ForwardTarget makes the directory and opens sessions on it; must
 * unwraps results so that set-up steps read as plain calls; RawDatabase changes a store behind its
 * back. Because the expected messages are spelled out here, a change of wording in the code under
 * test has to be repeated in this header.
 */
#pragma once
// A temporary target with its forward store, for the tests of the forward operation store.

#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/forward_error.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/target_observation.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::forward {

inline constexpr std::string_view STATE_DIR = ".vesk-setup-system";

template <class T>
T must(Result<T> result) {
    // Throwing ends the test at once with the error's text, so it suits steps that have to
    // succeed; a failure under test is checked on the result itself.
    if (!result) throw std::runtime_error(result.error().display());
    // A Result<void> has no value to move out, so for it this line compiles to nothing.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline void expect_forward_failure(const ProviderError& error) {
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(error.message, FORWARD_CHANGED_MESSAGE);
}

// The refusals of an observation that name the entry in the way.
inline std::string not_regular_text(const std::string& path) {
    return path + " is not a regular file, and forward configuration changes only a regular file there; move it "
                  "aside, then run the same request again";
}
inline std::string not_directory_text(const std::string& path) {
    return path + " is not a directory, and forward configuration reaches what it governs beneath it only through "
                  "one (it never follows a link); move it aside, then run the same request again";
}
inline std::string hard_links_text(const std::string& path, int links) {
    return path + " has " + std::to_string(links) +
           " hard links, and forward configuration replaces only a file with one, since its other names would keep "
           "the old bytes; remove the other links, or put a copy of the file in its place, then run the same "
           "request again";
}
// The refusal, recovery_required, with `message`, or the forward failure when it is empty.
inline void expect_refusal(const ProviderError& error, const std::string& message) {
    if (message.empty()) return expect_forward_failure(error);
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(error.message, message);
}

// Has the full form of a digest when the character is a lower-case hex digit: 'a' gives "sha256:"
// and 64 times a.
inline std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

inline Admission make_admission(std::string id = "op-1", std::optional<std::string> scope = std::nullopt) {
    return Admission{std::move(id), digest_of('a'), "install", digest_of('b'), std::move(scope)};
}

// Members are initialised in the order they are declared, so tmp has to stay before path, which is
// built from it.
struct ForwardTarget {
    testing::TempDir tmp;
    std::string path = tmp.join("target");
    CanonicalTarget target;

    ForwardTarget() {
        testing::make_dirs(path);
        // Done in the body and not in an initialiser, because the directory must exist before it
        // can be canonicalized.
        target = must(canonicalize_target(path, STATE_DIR));
    }
    std::string state(const std::string& name = "") const {
        return path + "/" + std::string(STATE_DIR) + (name.empty() ? "" : "/" + name);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // The session holds the target's lock while it lives, so let one go before opening the next.
    ForwardSession open() const { return must(open_forward_store(target, STATE_DIR)); }
    int dir_fd() const {
        // Owned by the caller's UniqueFd.
        auto fd = sys::open(path, O_RDONLY | O_DIRECTORY);
        if (!fd) throw std::runtime_error("open target");
        // Without release the descriptor would be closed on return and the caller would get a dead
        // number.
        return fd->release();
    }
    // The observation of a target file as an admission would record it.
    Observation observe(const std::string& record_path) const {
        // Shows the file as it is at the time of the call; after changing the file, observe it
        // again.
        return must(observe_target_file(path, record_path)).observation();
    }
};

inline ChangeContent content(std::string bytes, std::uint32_t mode = 0644) {
    return must(make_change_content(std::move(bytes), mode));
}

// A raw connection through SQLite's own file access, for tests that tamper with a store.
struct RawDatabase {
    sqlite3* db = nullptr;
    explicit RawDatabase(const std::string& path) {
        // Without the create flag a wrong path fails here and does not leave a new, empty database
        // to tamper with.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("raw open " + path);
        }
    }
    ~RawDatabase() { sqlite3_close(db); }
    void exec(const std::string& sql) const {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // The message belongs to SQLite's allocator, so it is copied before it is freed; the
            // exception then carries the copy.
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(sql + ": " + text);
        }
    }
};

}  // namespace vss::core::forward
