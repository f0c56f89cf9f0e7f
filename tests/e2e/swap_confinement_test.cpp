// A directory of the target (or of a software prefix) swapped for a symbolic link while a
// change runs reaches nothing outside it: each change is run with one chosen directory (the state
// directory, the backup pool, skills, agents, or the directory holding what the call
// changes) replaced by a link to a sentinel directory outside at its first, second, ...
// file-changing call. After every run the sentinel is exactly as it was (names, bytes,
// modes, times), the run ended by itself within its time, and a run that answered
// success left the target as an uninterrupted run leaves it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/state/provider_state.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::swap_confinement_test {
namespace {

using Tree = std::map<std::string, std::string>;


// Every entry below `root` with what a change would show: kind, mode, size, modification
// and status-change times, and the bytes or the link's target.
Tree exact_tree(const std::string& root) {
    Tree tree;
    auto describe = [](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::string("unreadable");
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode)) text += " " + read_file(path);
        if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(path).string();
        return text;
    };
    tree["."] = describe(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        tree[path.substr(root.size() + 1)] = describe(path);
    }
    return tree;
}

class SwapFixture {
public:
    SwapFixture() : target(root.join("target")), template_dir(root.join("template")) {
        make_dirs(target);
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
        options.timeout_seconds = 30;
        swap.within = target;
        swap.hold = root.join("held");
        swap.sentinel = root.join("sentinel");
    }

    void run_ok(const std::vector<std::string>& words) const {
        RunResult r = run_program(words, options);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
    }

    // The user's own files beside the harness's, and a setup installed over them.
    void user_target() const {
        write_file(target + "/notes.md", "mine\n");
        write_file(target + "/skills/mine/SKILL.md", "my own skill\n", 0600);
        write_file(target + "/agents/mine.md", "my own agent\n");
        write_file(target + "/sessions/today.json", "{}");
    }
    void installed_target() const {
        user_target();
        run_ok({"install", "quarn-builder", "--target", target});
    }

    // The target's files without the state directory and the provider state file.
    Tree files() const { return target_files(target); }

    std::vector<std::string> written_paths() const {
        auto load = core::read_provider_state(target, STATE_FILE);
        if (!load || !load->is_present()) return {};
        return load->state().written_paths;
    }

    // The sentinel holds a copy of what is swapped (the target itself when the directory
    // is chosen per call), so that a write or removal through the link finds the same
    // names there.
    void make_sentinel(const std::string& relative) const {
        const std::string copied = template_dir + (relative.empty() ? "" : "/" + relative);
        if (exists(copied)) copy_tree(copied, swap.sentinel);
        else make_dirs(swap.sentinel);
        write_file(swap.sentinel + "/journal.json", "{}");
    }

    // The swapped directory back at its name, whatever the run left there. A run that took
    // away the directory holding it (the slot of a capture it could not complete) took the
    // link with it, and the directory goes too.
    void undo_swap() const {
        std::optional<std::string> swapped = swapped_directory(swap);
        if (!swapped) return;
        remove_tree(*swapped);
        if (!exists(std::filesystem::path(*swapped).parent_path().string())) {
            remove_tree(swap.hold);
            return;
        }
        std::filesystem::rename(swap.hold, *swapped);
    }

    void reset_from_template() const {
        remove_tree(target);
        if (exists(swap.hold)) remove_tree(swap.hold);
        copy_tree(template_dir, target);
    }

    TempDir root;
    std::string target;
    std::string template_dir;
    RunOptions options;
    SwapPoint swap;
};

struct Scenario {
    std::string name;
    std::function<void(SwapFixture&)> prepare;
    std::vector<std::string> change;  // the target's path follows these words
    std::string swapped;              // relative to the target; empty: the directory of each call
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class SwapConfinement : public ::testing::TestWithParam<Scenario> {};

TEST_P(SwapConfinement, NothingOutsideChangesAtAnySwapPoint) {
    const Scenario& scenario = GetParam();
    SwapFixture f;
    scenario.prepare(f);
    if (::testing::Test::HasFatalFailure()) return;
    copy_tree(f.target, f.template_dir);
    std::vector<std::string> change = scenario.change;
    change.insert(change.end(), {"--target", f.target});
    f.swap.directory = scenario.swapped.empty() ? "" : f.target + "/" + scenario.swapped;
    f.make_sentinel(scenario.swapped);
    const Tree sentinel = exact_tree(f.swap.sentinel);

    std::vector<std::string> log;
    RunResult whole = run_program_logging_calls(change, log, f.options);
    const std::size_t calls = log.size();
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const Tree after = f.files();
    const std::vector<std::string> written = f.written_paths();
    ASSERT_GT(calls, 0u);

    int swapped = 0;
    run_kill_sweep({.calls = log,
                    .offset = sweep_offset(scenario.name),
                    .end = SweepEnd::every_call,
                    .what = "swap",
                    .run_at =
                            [&](std::size_t k) {
                                f.reset_from_template();
                                return run_program_swapping_at(change, k, f.swap, f.options);
                            }},
                   [&](std::size_t, const RunResult& run) {
                       EXPECT_EQ(run.signal, 0) << "the run did not end by itself: " << run.err;
                       EXPECT_EQ(exact_tree(f.swap.sentinel), sentinel) << "something outside the target changed";
                       if (swapped_directory(f.swap)) ++swapped;
                       f.undo_swap();
                       if (run.status == 0) {
                           EXPECT_EQ(f.files(), after) << "a run that answered success left another target\n" << run.out;
                           EXPECT_EQ(f.written_paths(), written);
                       }
                   });
    RecordProperty("swap_points_checked", swapped);
    EXPECT_GT(swapped, 0);
}

std::vector<Scenario> scenarios() {
    struct Change {
        std::string name;
        std::function<void(SwapFixture&)> prepare;
        std::vector<std::string> words;
    };
    const std::vector<Change> changes = {
        {"install", [](SwapFixture& f) { f.user_target(); }, {"install", "quarn-builder"}},
        // Edited first, so that the reinstall has something to lay again.
        {"reinstall",
         [](SwapFixture& f) {
             f.installed_target();
             write_file(f.target + "/skills/quarn-builder/SKILL.md", "edited by hand\n");
         },
         {"reinstall"}},
        {"restore", [](SwapFixture& f) { f.installed_target(); }, {"restore"}},
        {"remove", [](SwapFixture& f) { f.installed_target(); }, {"remove"}},
    };
    const std::vector<std::pair<std::string, std::string>> swaps = {
        {"state", STATE_DIR}, {"pool", STATE_DIR + "/backups"}, {"skills", "skills"}, {"agents", "agents"}, {"parent", ""}};
    std::vector<Scenario> out;
    for (const Change& c : changes) {
        for (const auto& [name, relative] : swaps) out.push_back(Scenario{c.name + "_" + name, c.prepare, c.words, relative});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Changes, SwapConfinement, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& case_info) { return case_info.param.name; });

// The same for a software prefix: the install that puts a version changed by hand right,
// which moves what differs to kept names, with a directory of the prefix swapped for a
// link at each of its file-changing calls. The prefix is laid out afresh for every run (its
// records hold the identities of its directories), and the same approved plan applied.
// The parameters: the swapped directory relative to the prefix (empty: that of each call),
// and the share of the swap points this test checks, so that the shares run side by side.
constexpr std::size_t PREFIX_SWAP_SHARES = 4;

class PrefixSwapConfinement : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

std::string repair_scenario_name(const std::string& swapped) {
    return "repair_" + (swapped.empty() ? std::string("parent") : swapped == "bin" ? swapped : std::string("version"));
}

TEST_P(PrefixSwapConfinement, NothingOutsideChangesAtAnySwapPoint) {
    const std::string& swapped_name = std::get<0>(GetParam());
    const std::size_t share = std::get<1>(GetParam());
    SoftwareWorld w;
    SwapPoint swap;
    swap.within = w.prefix;
    swap.hold = w.dir.join("held");
    swap.sentinel = w.dir.join("sentinel");
    swap.directory = swapped_name.empty() ? "" : w.prefix + "/" + swapped_name;
    auto arrange = [&] {
        for (const std::string& name : names_below(w.dir.join("opt"))) remove_tree(w.dir.join("opt/" + name));
        if (exists(swap.hold)) remove_tree(swap.hold);
        both_versions_newer_damaged(w.prefix);
    };
    arrange();
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::string> change = w.apply_words_of(
        w.plan("software_install", {"--software-version", "1.0.52", "--operation-id", "swap_sweep"}),
        {"--software-artifact", w.artifact_of("1.0.52")});
    // The sentinel holds what is swapped (the prefix when the directory is chosen per call).
    copy_tree(swapped_name.empty() ? w.prefix : w.prefix + "/" + swapped_name, swap.sentinel);
    const Tree sentinel = exact_tree(swap.sentinel);

    const Tree start = prefix_files(w.prefix);
    std::vector<std::string> log;
    RunResult whole = run_program_logging_calls(change, log, w.options);
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    ASSERT_EQ(text_member(answer_of(whole), "state"), "verified") << whole.out;
    const Tree after = without_kept_tokens(prefix_files(w.prefix));
    ASSERT_TRUE(holds_entries(after, kept_entries(start, REPAIR_KEPT)));

    int swapped = 0;
    run_kill_sweep({.calls = log,
                    .offset = sweep_offset(repair_scenario_name(swapped_name)),
                    .share = share,
                    .shares = PREFIX_SWAP_SHARES,
                    .end = SweepEnd::every_call,
                    .what = "swap",
                    .run_at =
                            [&](std::size_t k) {
                                arrange();
                                return run_program_swapping_at(change, k, swap, w.options);
                            }},
                   [&](std::size_t, const RunResult& run) {
                       EXPECT_EQ(run.signal, 0) << "the run did not end by itself: " << run.err;
                       EXPECT_EQ(exact_tree(swap.sentinel), sentinel) << "something outside the prefix changed";
                       if (std::optional<std::string> moved = swapped_directory(swap)) {
                           ++swapped;
                           remove_tree(*moved);
                           std::filesystem::rename(swap.hold, *moved);
                       }
                       if (run.status == 0 && text_member(answer_of(run), "state") == "verified") {
                           EXPECT_EQ(without_kept_tokens(prefix_files(w.prefix)), after)
                                   << "a run that answered success left another prefix\n" << run.out;
                       }
                   });
    RecordProperty("swap_points_checked", swapped);
    EXPECT_GT(swapped, 0);
}

INSTANTIATE_TEST_SUITE_P(Repair, PrefixSwapConfinement,
                         ::testing::Combine(::testing::Values("bin", "1.0.52", ""),
                                            ::testing::Range<std::size_t>(0, PREFIX_SWAP_SHARES)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, std::size_t>>& case_info) {
                             return repair_scenario_name(std::get<0>(case_info.param)) + "_shard" +
                                    std::to_string(std::get<1>(case_info.param));
                         });

}  // namespace
}  // namespace vss::testing::swap_confinement_test
