// Times the tree digest of a target of 8192 files and 64 MiB next to `sha256sum` over
// the same files, in the same run, so that the ratio can be read off.
//
//   build/bench/bench_tree_digest [rounds]

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/fs/tree_observation.hpp"

namespace {

constexpr int DIRECTORIES = 64;
constexpr int FILES_PER_DIRECTORY = 128;  // 8192 files
constexpr std::size_t FILE_BYTES = 8192;  // 64 MiB in all

// The steady clock is not moved by changes to the system time.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gives the paths relative to `root`, as time_sha256sum changes into that directory before it uses
// them.
std::vector<std::string> build_tree(const std::string& root) {
    // The fixed seed makes the same tree, and so the same contents, on every run.
    std::mt19937_64 random(42);
    std::string content(FILE_BYTES, '\0');
    std::vector<std::string> files;
    for (int d = 0; d < DIRECTORIES; ++d) {
        std::string dir = "skills/d" + std::to_string(d);
        std::filesystem::create_directories(root + "/" + dir);
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
            // FILE_BYTES must be a multiple of 8: each draw overwrites 8 bytes in place, 1024
            // draws per file, and the length never changes.
            for (std::size_t i = 0; i < content.size(); i += 8) {
                std::uint64_t r = random();
                content.replace(i, 8, reinterpret_cast<const char*>(&r), 8);
            }
            std::string rel = dir + "/f" + std::to_string(f) + ".md";
            int fd = ::open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                std::perror("write");
                std::exit(1);
            }
            ::close(fd);
            files.push_back(rel);
        }
    }
    return files;
}

// Runs sha256sum over the files from inside `root`, output discarded; its wall time.
double time_sha256sum(const std::string& root, const std::vector<std::string>& files) {
    std::vector<char*> argv;
    std::string program = "sha256sum";
    argv.push_back(program.data());
    // The pointers borrow from `files` and `program`, which outlive the fork. All names go into
    // one command line; being relative, they take at most 19 bytes each with the NUL, about 152
    // KiB together.
    for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    // Started before the fork, so starting the process is part of the time.
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        // _exit leaves the child without running the parent's exit handlers or flushing its copied
        // output buffers.
        if (::chdir(root.c_str()) != 0) ::_exit(126);
        ::execvp("sha256sum", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    double elapsed = seconds_since(start);
    // A child ended by a signal has no exit status, so that is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sha256sum failed (status %d)\n", status);
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vss-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so afterwards `tmpl` holds the real path.
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    std::vector<std::string> files = build_tree(root);

    // Starting values in seconds, far above any real round, so the first round replaces them.
    double best_digest = 1e9, best_sum = 1e9;
    std::string digest;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = vss::core::digest_directory_tree(root);
        // The clock is read before the result is checked, which keeps the check out of the time.
        // The smallest time is kept because other load can only make a round slower.
        best_digest = std::min(best_digest, seconds_since(start));
        if (!r) {
            std::fprintf(stderr, "tree digest failed: %s\n", r.error().message.c_str());
            return 1;
        }
        // The tree does not change between rounds, so the last digest stands for all of them.
        digest = *r;
        best_sum = std::min(best_sum, time_sha256sum(root, files));
    }
    std::filesystem::remove_all(root);

    std::printf("files: %zu, bytes: %zu, rounds: %d (best of each)\n", files.size(), files.size() * FILE_BYTES, rounds);
    std::printf("tree digest: %8.1f ms  (%s)\n", best_digest * 1e3, digest.c_str());
    std::printf("sha256sum:   %8.1f ms\n", best_sum * 1e3);
    // Below 1 means that the tree digest was faster than sha256sum.
    std::printf("ratio tree digest / sha256sum: %.2f\n", best_digest / best_sum);
    return 0;
}
