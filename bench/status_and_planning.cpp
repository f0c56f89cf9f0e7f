// Times `status --json` and `plan-operation --operation backup` of a target that holds an
// installed catalog setup of 8192 small files, next to `find <dir> -type f -print0 | xargs
// -0 sha256sum` over the same files, serial and four-way parallel (`xargs -0 -P4`), taken in
// turn in each round so that the ratios are read off pairs measured under the same load.
// Prints the median of each and of the ratios.
//
//   build/bench/bench_status_and_planning [rounds] [program]
//       (default: 9 rounds, the vesk-setup-system beside bench/)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"

using namespace vss::bench;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string program = argc > 2 ? argv[2] : program_beside_bench();
    const std::string root = make_bench_root();
    const std::string catalog = root + "/catalog";
    const std::string target = root + "/target";
    build_catalog(catalog);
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
    const std::vector<std::string> sum4 = {"xargs", "-0", "-P4", "sha256sum"};

    // One round not counted, so that every tree is in the page cache.
    seconds_of(status, {}, catalog);
    seconds_of(plan, {}, catalog);
    seconds_of(find, sum, catalog);
    seconds_of(find, sum4, catalog);
    std::vector<double> s, p, f, f4, s_ratio, p_ratio, s4_ratio, p4_ratio;
    for (int i = 0; i < rounds; ++i) {
        s.push_back(seconds_of(status, {}, catalog));
        p.push_back(seconds_of(plan, {}, catalog));
        f.push_back(seconds_of(find, sum, catalog));
        f4.push_back(seconds_of(find, sum4, catalog));
        s_ratio.push_back(s.back() / f.back());
        p_ratio.push_back(p.back() / f.back());
        s4_ratio.push_back(s.back() / f4.back());
        p4_ratio.push_back(p.back() / f4.back());
    }
    std::filesystem::remove_all(root);

    std::printf("files: %d, bytes per file: %zu, rounds: %d (medians)\n", DIRECTORIES * FILES_PER_DIRECTORY,
                FILE_BYTES, rounds);
    std::printf("status --json:               %8.1f ms\n", median(s) * 1e3);
    std::printf("plan-operation (backup):     %8.1f ms\n", median(p) * 1e3);
    std::printf("find | xargs sha256sum:      %8.1f ms\n", median(f) * 1e3);
    std::printf("find | xargs -P4 sha256sum:  %8.1f ms\n", median(f4) * 1e3);
    std::printf("ratio status / find|sha256sum: %.2f, plan-operation / find|sha256sum: %.2f\n", median(s_ratio),
                median(p_ratio));
    std::printf("ratio status / find|xargs -P4: %.2f, plan-operation / find|xargs -P4: %.2f\n", median(s4_ratio),
                median(p4_ratio));
    return 0;
}
