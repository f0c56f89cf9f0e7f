// Times `install` of a catalog setup of 8192 small files into an empty target and
// `reinstall` over it, through the built program with VESK_SETUP_SYSTEM_SETUP_CATALOG
// pointing at a catalog made for the run, next to `cp -a` of the same tree followed by
// `sync`, in the same run, so that the ratio can be read off.
//
//   build/bench/bench_apply_install [program]    (default: the vesk-setup-system beside bench/)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1]
                                   : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                      "vesk-setup-system")
                                         .string();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vss-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    const std::string catalog = root + "/catalog";
    const std::string target = root + "/target";
    const std::string copy = root + "/copy";
    build_catalog(catalog);
    std::filesystem::create_directories(target);
    timed_run({"sync"}, catalog);

    const double install = timed_run({program, "install", "bench", "--target", target}, catalog);
    const double reinstall = timed_run({program, "reinstall", "--target", target}, catalog);
    const double cp = timed_run({"cp", "-a", catalog + "/bench/home", copy}, catalog);
    const double sync = timed_run({"sync"}, catalog);
    std::filesystem::remove_all(root);

    std::printf("files: %d, bytes per file: %zu\n", DIRECTORIES * FILES_PER_DIRECTORY, FILE_BYTES);
    std::printf("install into an empty target: %8.1f ms\n", install * 1e3);
    std::printf("reinstall over it:            %8.1f ms\n", reinstall * 1e3);
    std::printf("cp -a + sync:                 %8.1f ms  (cp %.1f ms, sync %.1f ms)\n", (cp + sync) * 1e3, cp * 1e3,
                sync * 1e3);
    std::printf("ratio install / (cp -a + sync): %.1f, reinstall / (cp -a + sync): %.1f\n", install / (cp + sync),
                reinstall / (cp + sync));
    return 0;
}
