#pragma once
// Directories opened once, through whose descriptors every path-taking call of this layer
// reaches the names below them, so that a directory swapped for a symbolic link while a
// command runs can neither redirect a write nor a removal outside.
//
// While a ConfinedDirectory is held, a call given an absolute path that lies below its
// path text (AT_FDCWD with such a path, or the plain path forms) is carried out as:
//   1. the innermost held directory that contains the path is taken;
//   2. from its descriptor, each component but the last is opened in turn as a directory
//      without following a link; a component that is a link fails with ELOOP, one that
//      is not a directory with ENOTDIR, a missing one with ENOENT, before anything is
//      changed;
//   3. the call runs relative to the directory reached, on the last name: an open never
//      follows a link there (O_NOFOLLOW is added), a mode change acts on the entry itself,
//      a status read keeps the caller's choice (it only reads).
// The held directory's own path opens and reads the held descriptor ("."); calls that
// change the name of a held directory itself go to the next one out. Errors keep the
// path text the caller named. Paths outside every held directory behave as before.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/sys.hpp"

namespace vss::core::sys {

class ConfinedDirectory {
public:
    ConfinedDirectory(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    ConfinedDirectory(const ConfinedDirectory&) = delete;
    ConfinedDirectory& operator=(const ConfinedDirectory&) = delete;
    ~ConfinedDirectory();

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    std::string path_;
    UniqueFd fd_;
};

using ConfinedHold = std::shared_ptr<const ConfinedDirectory>;

// Holds the directory open at `fd` under the path text `path` (absolute, no trailing
// separator). When a hold of the same path text and the same directory (device and
// inode) is alive already, that hold is returned and `fd` is closed: one directory keeps
// the descriptor it was first opened with however often it is named. Of two holds of one
// path text, the later one is used.
ConfinedHold confine_directory(std::string path, UniqueFd fd);

// Opens the directory at the absolute `path` as the system resolves it (never through an
// earlier hold), the last component not followed when it is a link, and holds it.
SysResult<ConfinedHold> hold_directory(const std::string& path);

// The latest live hold of exactly this path text, if any.
ConfinedHold find_confined_directory(std::string_view path);

// Where a call on `path` runs: relative to `dirfd` on `name`; `owned` keeps a directory
// opened on the way. `name` is "." for a held directory's own path.
struct Reached {
    ConfinedHold held;
    UniqueFd owned;
    int dirfd = AT_FDCWD;
    std::string name;
};

// How the call treats a held directory's own path: through its descriptor, or as a name
// in the directory around it.
enum class OwnPath { through_descriptor, as_name };

// For the walk of step 2, whose opens of the directories on the way to a name are calls
// of this layer too: whether a test's fault hook (set_fault_hook) is installed, and the
// errno it gives `op` on `path` (0: none).
bool fault_hook_installed();
int injected_fault(std::string_view op, std::string_view path);
// Whether the hook installed wants the steps that would run side by side kept on one
// thread (set_fault_hook).
bool fault_hook_wants_one_thread();

// None when no held directory contains `path`; an errno when step 2 fails.
std::optional<std::expected<Reached, int>> reach_confined(std::string_view path, OwnPath own);

}  // namespace vss::core::sys
