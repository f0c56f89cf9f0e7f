// Times `install` of a catalog setup of 8192 small files into an empty target and
// `reinstall` over it, through the built program with VESK_SETUP_SYSTEM_SETUP_CATALOG
// pointing at a catalog made for the run, next to `cp -a` of the same tree followed by
// `sync`, in the same run, so that the ratio can be read off: each round times the three
// back to back in a new target, and the medians over the rounds are printed.
//
//   build/bench/bench_apply_install [program [rounds]]
//       program: default the vesk-setup-system beside bench/; rounds: default 3

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"

using namespace vss::bench;

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : program_beside_bench();
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string root = make_bench_root();
    const std::string catalog = root + "/catalog";
    build_catalog(catalog);

    // Each round times the program and the copy back to back, so that a machine whose speed
    // drifts still gives comparable pairs; the medians are quoted.
    std::vector<double> installs, reinstalls, copies, install_ratios, reinstall_ratios;
    for (int round = 0; round < rounds; ++round) {
        const std::string target = root + "/target" + std::to_string(round);
        const std::string copy = root + "/copy" + std::to_string(round);
        std::filesystem::create_directories(target);
        seconds_of({"sync"}, {}, catalog);
        const double install = seconds_of({program, "install", "bench", "--target", target}, {}, catalog);
        const double reinstall = seconds_of({program, "reinstall", "--target", target}, {}, catalog);
        seconds_of({"sync"}, {}, catalog);
        const double cp = seconds_of({"cp", "-a", catalog + "/bench/home", copy}, {}, catalog);
        const double sync = seconds_of({"sync"}, {}, catalog);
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
