/*
 * Builds, alters and inspects file trees for tests, mostly throwing std::runtime_error or a
 * std::filesystem error when a step fails. The two overwriting functions share write_over_start,
 * which keeps the same inode and differs only in whether the old times are put back. copy_tree and
 * snapshot_tree recurse through directories and treat symbolic links as entries of their own,
 * without following them.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vss::testing {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner scope closes the stream, so the content is written out before chmod, which
        // sets the exact mode whatever the umask or an existing file's mode was.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

namespace {

// Writes `bytes` over the start of the file, then gives it `times` (access, modification)
// when there are any.
void write_over_start(const std::string& path, const std::string& bytes, const struct timespec* times) {
    // Without O_CREAT or O_TRUNC the file must exist and keeps its tail: "ab" over "wxyz" leaves
    // "abyz".
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // A short write counts as failure. The times are set after the write, which would itself move
    // the modification time.
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                         (times == nullptr || ::futimens(fd, times) == 0);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot overwrite " + path);
}

}  // namespace

void write_in_place(const std::string& path, const std::string& bytes) { write_over_start(path, bytes, nullptr); }

struct timespec change_time_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_ctim;
}

void overwrite_keeping_times(const std::string& path, const std::string& bytes) {
    struct stat before{};
    if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path);
    // Only these two can be restored; the change time still moves, and change_time_of can show it.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    write_over_start(path, bytes, times);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A dangling link counts as existing, because lstat looks at the link itself; any lstat failure
// gives false.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

void make_symlink(const std::string& target, const std::string& link_path) {
    fs::create_directories(fs::path(link_path).parent_path());
    if (::symlink(target.c_str(), link_path.c_str()) != 0) throw std::runtime_error("cannot link " + link_path);
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st.st_mode & 07777;
}

// The parent of `to` must exist already. An existing directory at `to` is merged into, while an
// existing file or link there makes the copy throw.
void copy_tree(const std::string& from, const std::string& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + from);
    if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(from, to);
    } else if (S_ISDIR(st.st_mode)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from)) {
            copy_tree(entry.path().string(), to + "/" + entry.path().filename().string());
        }
    } else {
        fs::copy_file(from, to);
    }
    // Set last, so that a read-only directory can be filled first.
    if (!S_ISLNK(st.st_mode) && ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
        throw std::runtime_error("cannot chmod " + to);
    }
}

namespace {

// Keys are relative to root: with rel "a", an entry "b" is recorded as "a/b".
void walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    for (const auto& entry : fs::directory_iterator(full)) {
        std::string name = entry.path().filename().string();
        std::string child = rel.empty() ? name : rel + "/" + name;
        std::string path = entry.path().string();
        struct stat st{};
        ::lstat(path.c_str(), &st);
        char mode[8];
        // Four octal digits, so permissions rw-r--r-- give "0644" and a set-user-ID bit shows in
        // the first digit.
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            out[child] = "link -> " + fs::read_symlink(path).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[child] = std::string("dir ") + mode;
            walk(root, child, out);
        } else {
            out[child] = std::string("file ") + mode + " " + read_file(path);
        }
    }
}

}  // namespace

// The root itself gets no entry. Equal maps mean equal names, kinds, modes, contents and link
// targets; times and owners are not compared.
std::map<std::string, std::string> snapshot_tree(const std::string& root) {
    std::map<std::string, std::string> out;
    walk(root, "", out);
    return out;
}

}  // namespace vss::testing
