// Times `status --json` and `plan-operation --operation backup` of a target that holds an
// installed catalog setup of 8192 small files, next to `find <dir> -type f -print0 | xargs
// -0 sha256sum` over the same files, taken in turn in each round so that the ratios are
// read off pairs measured under the same load. Prints the median of each and of the ratios.
//
//   build/bench/bench_status_and_planning [rounds] [program]
//       (default: 9 rounds, the vesk-setup-system beside bench/)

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

struct Command {
    std::vector<std::string> args;
    std::string input_from;  // runs after another command whose output this one reads
};

void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void make_file(const std::string& path, std::string content) {
    content.resize(FILE_BYTES, '-');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) fail(path);
    ::close(fd);
}

// <catalog>/bench/setup.json and the home tree the install lays onto the target.
void make_catalog(const std::string& catalog) {
    const std::string setup = catalog + "/bench";
    std::filesystem::create_directories(setup);
    int fd = ::open((setup + "/setup.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string manifest = R"({"schema_version":1,"id":"bench","description":"8192 small files to measure"})";
    if (fd < 0 || ::write(fd, manifest.data(), manifest.size()) != static_cast<ssize_t>(manifest.size())) {
        fail("setup.json");
    }
    ::close(fd);
    for (int d = 0; d < DIRECTORIES; ++d) {
        const std::string dir = setup + "/home/skills/s" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
            make_file(dir + "/part" + std::to_string(f) + ".md", "part " + std::to_string(f) + " of " + dir + "\n");
        }
    }
}

pid_t start(std::vector<std::string>& args, int in, int out, const std::string& catalog) {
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

void reap(pid_t child, const std::string& name) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", name.c_str(), status);
        std::exit(1);
    }
}

// The wall time of `first`, or of `first | second` when a second is given; output discarded.
double seconds_of(std::vector<std::string> first, std::vector<std::string> second, const std::string& catalog) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto begin = std::chrono::steady_clock::now();
    if (second.empty()) {
        reap(start(first, -1, null, catalog), first[0]);
    } else {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
        pid_t a = start(first, -1, pipe_fds[1], catalog);
        pid_t b = start(second, pipe_fds[0], null, catalog);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        reap(a, first[0]);
        reap(b, second[0]);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(null);
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string program =
        argc > 2 ? argv[2]
                 : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "vesk-setup-system")
                       .string();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vss-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
    const std::string root = tmpl;
    const std::string catalog = root + "/catalog";
    const std::string target = root + "/target";
    make_catalog(catalog);
    std::filesystem::create_directories(target);
    seconds_of({program, "install", "bench", "--target", target}, {}, catalog);

    const std::vector<std::string> status = {program, "status", "--target", target, "--json"};
    const std::vector<std::string> plan = {program,       "plan-operation", "--target",
                                           target,        "--json",         "--operation",
                                           "backup",      "--provider-release-digest",
                                           "bench",       "--operation-id", "bench-plan",
                                           "--expires-at", "2099-01-01T00:00:00.000Z"};
    const std::vector<std::string> find = {"find", target + "/skills", "-type", "f", "-print0"};
    const std::vector<std::string> sum = {"xargs", "-0", "sha256sum"};

    // One round not counted, so that every tree is in the page cache.
    seconds_of(status, {}, catalog);
    seconds_of(plan, {}, catalog);
    seconds_of(find, sum, catalog);
    std::vector<double> s, p, f, s_ratio, p_ratio;
    for (int i = 0; i < rounds; ++i) {
        s.push_back(seconds_of(status, {}, catalog));
        p.push_back(seconds_of(plan, {}, catalog));
        f.push_back(seconds_of(find, sum, catalog));
        s_ratio.push_back(s.back() / f.back());
        p_ratio.push_back(p.back() / f.back());
    }
    std::filesystem::remove_all(root);

    std::printf("files: %d, bytes per file: %zu, rounds: %d (medians)\n", DIRECTORIES * FILES_PER_DIRECTORY,
                FILE_BYTES, rounds);
    std::printf("status --json:               %8.1f ms\n", median(s) * 1e3);
    std::printf("plan-operation (backup):     %8.1f ms\n", median(p) * 1e3);
    std::printf("find | xargs sha256sum:      %8.1f ms\n", median(f) * 1e3);
    std::printf("ratio status / find|sha256sum: %.2f, plan-operation / find|sha256sum: %.2f\n", median(s_ratio),
                median(p_ratio));
    return 0;
}
