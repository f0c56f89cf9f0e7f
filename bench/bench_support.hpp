#pragma once
// What the whole-program benches share: the catalog of 8192 small files they time the
// program on, running a command (or a pipe of two) with its wall time, and medians.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vss::bench {

inline constexpr int DIRECTORIES = 64;
inline constexpr int FILES_PER_DIRECTORY = 128;  // 8192 files
inline constexpr std::size_t FILE_BYTES = 256;

[[noreturn]] inline void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

inline void write_whole(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) fail(path);
    ::close(fd);
}

// <catalog>/bench/setup.json and its home tree of small skill files.
inline void build_catalog(const std::string& catalog) {
    const std::string setup = catalog + "/bench";
    std::filesystem::create_directories(setup + "/home");
    write_whole(setup + "/setup.json",
                R"({"schema_version":1,"id":"bench","description":"8192 small files for timing"})");
    for (int d = 0; d < DIRECTORIES; ++d) {
        const std::string dir = setup + "/home/skills/d" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
            std::string content = "skill " + std::to_string(d) + "/" + std::to_string(f) + "\n";
            content.resize(FILE_BYTES, 'x');
            write_whole(dir + "/f" + std::to_string(f) + ".md", content);
        }
    }
}

// A new directory below the system's temporary directory.
inline std::string make_bench_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vss-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    return tmpl;
}

// The program built beside bench/.
inline std::string program_beside_bench() {
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "vesk-setup-system").string();
}

inline pid_t start_command(std::vector<std::string>& args, int in, int out, const std::string& catalog) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out, 1);
        for (int fd = 3; fd < 64; ++fd) ::close(fd);
        ::setenv("VESK_SETUP_SYSTEM_SETUP_CATALOG", catalog.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

inline void reap(pid_t child, const std::string& name) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", name.c_str(), status);
        std::exit(1);
    }
}

// The wall time of `first`, or of `first | second` when a second is given, with
// VESK_SETUP_SYSTEM_SETUP_CATALOG naming `catalog`; output discarded, a failure ends the bench.
inline double seconds_of(std::vector<std::string> first, std::vector<std::string> second,
                         const std::string& catalog) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto begin = std::chrono::steady_clock::now();
    if (second.empty()) {
        reap(start_command(first, -1, null, catalog), first[0]);
    } else {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
        pid_t a = start_command(first, -1, pipe_fds[1], catalog);
        pid_t b = start_command(second, pipe_fds[0], null, catalog);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        reap(a, first[0]);
        reap(b, second[0]);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(null);
    return elapsed;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace vss::bench
