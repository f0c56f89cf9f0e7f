#include "support/reachable_copy.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

namespace {

// Whether the account can read `path` (and enter it, or run it, where its owner can).
bool reaches(const std::string& path, unsigned uid, unsigned gid) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const int wanted = R_OK | ((st.st_mode & S_IXUSR) ? X_OK : 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::access(path.c_str(), wanted) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0) return false;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void keep_mode(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(to.c_str(), st.st_mode & 07777);
}

// The directory of this process's copies, passable by every account; removed at exit.
class Copies {
public:
    ~Copies() {
        if (!dir_.empty()) remove_tree(dir_);
    }
    // A copy of `path` in a directory of its own (so it keeps its name); empty on failure.
    std::string copy(const std::string& path) {
        namespace fs = std::filesystem;
        if (dir_.empty()) {
            const char* base = std::getenv("TMPDIR");
            std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vss-reachable-XXXXXX";
            if (!::mkdtemp(tmpl.data()) || ::chmod(tmpl.c_str(), 0755) != 0) return {};
            dir_ = tmpl;
        }
        const std::string holder = dir_ + "/" + std::to_string(++count_);
        const fs::path copied = fs::path(holder) / fs::path(path).filename();
        std::error_code ec;
        if (::mkdir(holder.c_str(), 0755) != 0 || ::chmod(holder.c_str(), 0755) != 0) return {};
        // A hard link costs nothing where both lie on one file system.
        if (fs::is_directory(path) || ::link(path.c_str(), copied.c_str()) != 0) {
            fs::copy(path, copied, fs::copy_options::recursive, ec);
            if (ec) return {};
            // The copy is made under the test's umask: it takes the modes of what it copies.
            keep_mode(path, copied);
            if (fs::is_directory(path)) {
                for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
                    keep_mode(entry.path(), copied / fs::relative(entry.path(), path));
                }
            }
        }
        return copied.string();
    }

private:
    std::string dir_;
    unsigned count_ = 0;
};

std::mutex guard;

// Whether `path` lies in the build or the source tree: what lies elsewhere is a test's
// own, whose reach is what it tests.
bool of_the_checkout(const std::string& path) {
    for (const std::string& tree : {std::string(VSS_BUILD_TREE), std::string(VSS_SOURCE_DIR)}) {
        if (path.starts_with(tree + "/")) return true;
    }
    return false;
}

}  // namespace

std::string reachable_by(const std::string& path, unsigned uid, unsigned gid) {
    static std::map<std::tuple<std::string, unsigned, unsigned>, std::string> known;
    static Copies copies;
    const std::lock_guard<std::mutex> lock(guard);
    const auto key = std::make_tuple(path, uid, gid);
    if (const auto found = known.find(key); found != known.end()) return found->second;
    std::string reachable = path;
    struct stat st {};
    // What does not exist is the test's to name as it is.
    if (of_the_checkout(path) && ::lstat(path.c_str(), &st) == 0 && !reaches(path, uid, gid)) {
        reachable = copies.copy(path);
        if (!reachable.empty() && !reaches(reachable, uid, gid)) reachable.clear();
    }
    known[key] = reachable;
    return reachable;
}

std::string reachable_refusal(unsigned uid, unsigned gid) {
    if (!reachable_by(program_path(), uid, gid).empty()) return {};
    return "account " + std::to_string(uid) + " can reach neither the built program nor a copy of it below TMPDIR";
}

}  // namespace vss::testing
