// Times `install` of a catalog setup of 8192 small files into an empty target and
// `reinstall` over it, through the built program with VESK_SETUP_SYSTEM_SETUP_CATALOG
// pointing at a catalog made for the run, next to `cp -a` of the same tree followed by
// `sync`, in the same run, so that the ratio can be read off: each round times the three
// back to back in a new target, and the medians over the rounds are printed.
//
//   build/bench/bench_apply_install [program [rounds]]
//       program: default the vesk-setup-system beside bench/; rounds: default 3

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

namespace {

constexpr int DIRECTORIES = 64;
constexpr int FILES_PER_DIRECTORY = 128;  // 8192 files
constexpr std::size_t FILE_BYTES = 256;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_whole(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// <catalog>/bench/setup.json and its home tree of small skill files.
void build_catalog(const std::string& catalog) {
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

// Runs a program to its end with output discarded; its wall time. Exits on failure.
double timed_run(std::vector<std::string> args, const std::string& catalog) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("VESK_SETUP_SYSTEM_SETUP_CATALOG", catalog.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed (status %d)\n", args[0].c_str(), args[1].c_str(), status);
        std::exit(1);
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1]
                                   : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                      "vesk-setup-system")
                                         .string();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vss-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    const std::string catalog = root + "/catalog";
    build_catalog(catalog);

    // Each round times the program and the copy back to back, so that a machine whose speed
    // drifts still gives comparable pairs; the medians are quoted.
    std::vector<double> installs, reinstalls, copies, install_ratios, reinstall_ratios;
    for (int round = 0; round < rounds; ++round) {
        const std::string target = root + "/target" + std::to_string(round);
        const std::string copy = root + "/copy" + std::to_string(round);
        std::filesystem::create_directories(target);
        timed_run({"sync"}, catalog);
        const double install = timed_run({program, "install", "bench", "--target", target}, catalog);
        const double reinstall = timed_run({program, "reinstall", "--target", target}, catalog);
        timed_run({"sync"}, catalog);
        const double cp = timed_run({"cp", "-a", catalog + "/bench/home", copy}, catalog);
        const double sync = timed_run({"sync"}, catalog);
        std::filesystem::remove_all(target);
        std::filesystem::remove_all(copy);
        installs.push_back(install);
        reinstalls.push_back(reinstall);
        copies.push_back(cp + sync);
        install_ratios.push_back(install / (cp + sync));
        reinstall_ratios.push_back(reinstall / (cp + sync));
        std::printf("round %d: install %.1f ms, reinstall %.1f ms, cp -a + sync %.1f ms (cp %.1f, sync %.1f)\n",
                    round + 1, install * 1e3, reinstall * 1e3, (cp + sync) * 1e3, cp * 1e3, sync * 1e3);
    }
    std::filesystem::remove_all(root);

    std::printf("files: %d, bytes per file: %zu, rounds: %d (medians)\n", DIRECTORIES * FILES_PER_DIRECTORY,
                FILE_BYTES, rounds);
    std::printf("install into an empty target: %8.1f ms\n", median(installs) * 1e3);
    std::printf("reinstall over it:            %8.1f ms\n", median(reinstalls) * 1e3);
    std::printf("cp -a + sync:                 %8.1f ms\n", median(copies) * 1e3);
    std::printf("ratio install / (cp -a + sync): %.2f, reinstall / (cp -a + sync): %.2f\n", median(install_ratios),
                median(reinstall_ratios));
    return 0;
}
