// Times the software operations beside what the same work costs by hand, in one run:
// install of a 100 MiB bare executable against `cp` + `sync`, of a gzip tar and a zip of
// 2,000 files (100 MiB in all) against `tar xzf` / `unzip` + `sync`, an update of the
// bare executable (1.0.49 to 1.0.52) against `cp` + `sync`, a removal against `rm -rf`
// of a copy of the version tree + `sync`, and launch of the 100 MiB command against
// `sha256sum` of it. Each figure is the median of RUNS runs; the programs timed are the
// ones built beside this bench with release tables pinning the stand-in downloads it
// writes (software/artifacts.hpp). Pin the bench to cores (taskset) for steady ratios.
//
// usage: bench_software_road [runs]

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "software/artifacts.hpp"

namespace vss::bench {
namespace {

namespace fs = std::filesystem;

// The link is resolved first, so the programs are looked for in the directory of the real
// executable, whatever the working directory is.
std::string beside_bench(const std::string& name) {
    return (fs::canonical("/proc/self/exe").parent_path() / name).string();
}

void write_artifact(const std::string& path, Kind kind) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail(path);
    artifact(kind, [&](std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail(path);
    });
    // Buffered bytes may reach the disk no earlier than the close, so its result is checked as
    // well as that of each write.
    if (std::fclose(f) != 0) fail(path);
    ::chmod(path.c_str(), 0755);
}

// Runs a command and gives its standard output; a failure ends the bench.
std::string output_of(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    pid_t child = start_command(args, -1, pipe_fds[1], "");
    ::close(pipe_fds[1]);
    // The pipe is read to its end before the child is reaped: a child with more output than the
    // pipe holds would otherwise block while the bench waits for it. The end comes because the
    // parent has closed its own copy of the write end.
    std::string out;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    reap(child, args[0]);
    return out;
}

// The command's standard output is discarded, and an exit status other than 0 ends the bench.
double timed(const std::vector<std::string>& args) { return seconds_of(args, {}, ""); }

// The script is one string for the shell, so callers put paths in single quotes. The time includes
// starting the shell and, where the script ends in `&& sync`, the flush to disk.
double shell(const std::string& script) { return timed({"/bin/sh", "-c", script}); }

// The directory tree of one bench run, removed with the object. `root` must stay the first member,
// because members are initialised in the order of declaration and the other paths are built from
// it.
struct World {
    std::string root = make_bench_root();
    std::string target = root + "/target";
    std::string prefix = root + "/opt/vesk";
    std::string downloads = root + "/downloads";
    // Numbers the plans, so that each has its own operation id and plan file: bench_1, bench_2 and
    // so on.
    int operations = 0;

    World() {
        fs::create_directories(target);
        // Makes the parent of `prefix` and leaves `prefix` itself absent.
        fs::create_directories(root + "/opt");
        fs::create_directories(downloads);
    }
    ~World() { fs::remove_all(root); }

    std::string artifact_path(const std::string& name) const { return downloads + "/" + name; }

    // The words of applying a fresh plan of the operation, approved as planned.
    std::vector<std::string> apply_words(const std::string& program, const std::string& operation,
                                         const std::string& version, const std::string& artifact) {
        const std::string id = "bench_" + std::to_string(++operations);
        const std::string answer = output_of({program, "plan-operation", "--target", target, "--json", "--operation",
                                              operation, "--provider-release-digest", "sha256:release",
                                              "--operation-id", id, "--expires-at", "2999-01-01T00:00:00.000Z",
                                              "--prefix", prefix, "--software-version", version});
        auto parsed = core::json::parse(answer);
        // Null both when the answer is not JSON and when it has no "plan", so one check covers the
        // two cases.
        const core::json::Value* plan = parsed ? parsed->find("plan") : nullptr;
        if (!plan) {
            std::fprintf(stderr, "plan-operation gave no plan: %s\n", answer.c_str());
            std::exit(1);
        }
        const std::string file = root + "/plan-" + id + ".json";
        write_whole(file, core::json::to_pretty(*plan));
        // Taken over the parsed plan and not over the text of the file, which was laid out anew by
        // to_pretty.
        auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", *plan);
        if (!digest) fail("plan digest");
        std::vector<std::string> words = {program, "apply-operation", "--target", target, "--json", "--plan", file,
                                          "--plan-digest", *digest, "--provider-release-digest", "sha256:release",
                                          "--prefix", prefix};
        // A removal passes an empty path and gets no artifact option.
        if (!artifact.empty()) {
            words.push_back("--software-artifact");
            words.push_back(artifact);
        }
        return words;
    }

    // The plan is made while the argument is evaluated, before the clock in seconds_of starts, so
    // the time covers apply-operation alone.
    double apply(const std::string& program, const std::string& operation, const std::string& version,
                 const std::string& artifact) {
        return timed(apply_words(program, operation, version, artifact));
    }

    // Puts the prefix and the target back to their state before any install; the downloads and the
    // by-hand directory are kept.
    void clear_prefix() const {
        fs::remove_all(root + "/opt");
        fs::create_directories(root + "/opt");
        fs::remove_all(target);
        fs::create_directories(target);
    }
};

struct Row {
    std::string name;
    std::string by_hand_name;
    std::vector<double> program;
    std::vector<double> by_hand;
};

// The ratio is that of the two medians, not the median of ratios per run. Both lists need at least
// one time, since median reads the middle of them.
void print(const Row& row) {
    const double p = median(row.program);
    const double h = median(row.by_hand);
    std::printf("%-34s %8.3f s   %-30s %8.3f s   %6.2fx\n", row.name.c_str(), p, row.by_hand_name.c_str(), h, p / h);
}

}  // namespace
}  // namespace vss::bench

int main(int argc, char** argv) {
    using namespace vss::bench;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    World w;
    const std::string bare = w.artifact_path("vesk-1.0.52-linux-x86_64");
    const std::string old_bare = w.artifact_path("vesk-1.0.49-linux-x86_64");
    const std::string tar = w.artifact_path("vesk-1.0.52-linux-x86_64.tar.gz");
    const std::string zip = w.artifact_path("vesk-1.0.52-linux-x86_64.zip");
    // The artifacts are written once, ahead of the loop, so making them is in no measured time.
    write_artifact(bare, Kind::bare_current);
    write_artifact(old_bare, Kind::bare_previous);
    write_artifact(tar, Kind::tar);
    write_artifact(zip, Kind::zip);
    const std::string bare_program = beside_bench("bench-vesk-bare");
    const std::string tar_program = beside_bench("bench-vesk-tar");
    const std::string zip_program = beside_bench("bench-vesk-zip");
    // Lies under the same root as the prefix, so it goes away with the World.
    const std::string scratch = w.root + "/by-hand";
    const std::string version_tree = w.prefix + "/1.0.52";

    Row install_bare{"install, bare executable", "cp + sync", {}, {}};
    Row install_tar{"install, gzip tar", "tar xzf + sync", {}, {}};
    Row install_zip{"install, zip", "unzip + sync", {}, {}};
    Row update{"update 1.0.49 -> 1.0.52, bare", "cp + sync", {}, {}};
    Row plan_update{"plan-operation software_update", "cp + sync", {}, {}};
    Row removal{"remove a version, bare", "rm -rf + sync", {}, {}};
    Row launch{"launch of the 100 MiB command", "sha256sum", {}, {}};
    // Emptying the directory happens outside the shell command, so the time returned is that of
    // the copy and the sync.
    auto by_hand_copy = [&] {
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        return shell("cp '" + bare + "' '" + scratch + "/vesk' && sync");
    };
    for (int run = 0; run < runs; ++run) {
        ::sync();
        w.clear_prefix();
        install_bare.program.push_back(w.apply(bare_program, "software_install", "1.0.52", bare));
        install_bare.by_hand.push_back(by_hand_copy());

        // Needs the version installed just above, so it has to run before the removal below.
        launch.program.push_back(timed({bare_program, "launch", "--target", "/h", "--prefix", w.prefix, "--json", "--"}));
        launch.by_hand.push_back(timed({"sha256sum", w.prefix + "/bin/vesk"}));

        fs::remove_all(scratch);
        fs::create_directories(scratch);
        // The copy is made while the version is still installed, and is synced so that the timed
        // `rm -rf` does not pay for writing it out. Its own time is dropped.
        shell("cp -a '" + version_tree + "' '" + scratch + "/tree' && sync");
        removal.program.push_back(w.apply(bare_program, "software_remove", "1.0.52", ""));
        removal.by_hand.push_back(shell("rm -rf '" + scratch + "/tree' && sync"));

        w.clear_prefix();
        // Puts the older version in place for the update; this time is not kept.
        w.apply(bare_program, "software_install", "1.0.49", old_bare);
        // This plan is applied further down. It is made apart so that the update can be timed
        // without planning.
        const std::vector<std::string> update_words =
            w.apply_words(bare_program, "software_update", "1.0.52", bare);
        {
            const auto begin = std::chrono::steady_clock::now();
            // A second plan of the same update, made for its time; its words are not used. The
            // time also covers parsing the answer, writing the plan file and computing the digest.
            // It has to come before the update is applied, while 1.0.49 is still installed.
            w.apply_words(bare_program, "software_update", "1.0.52", bare);
            plan_update.program.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        update.program.push_back(timed(update_words));
        update.by_hand.push_back(by_hand_copy());
        // Planning has no by-hand counterpart of its own, so it is set against the same copy as
        // the update.
        plan_update.by_hand.push_back(update.by_hand.back());

        // Each archive starts from an empty prefix, so its install does not meet the version left
        // by the step before.
        w.clear_prefix();
        install_tar.program.push_back(w.apply(tar_program, "software_install", "1.0.52", tar));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        install_tar.by_hand.push_back(shell("tar xzf '" + tar + "' -C '" + scratch + "' && sync"));

        w.clear_prefix();
        install_zip.program.push_back(w.apply(zip_program, "software_install", "1.0.52", zip));
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        install_zip.by_hand.push_back(shell("unzip -q '" + zip + "' -d '" + scratch + "' && sync"));
    }
    std::printf("medians of %d runs\n", runs);
    for (const Row* row : {&install_bare, &install_tar, &install_zip, &update, &plan_update, &removal, &launch}) {
        print(*row);
    }
    return 0;
}
