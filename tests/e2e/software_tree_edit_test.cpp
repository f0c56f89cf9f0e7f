// What the user does at a version's name between an interrupted install, update or repair
// and the same request made again. Run through the program that pins the stand-in harness.
//
// Killed once the new tree is in place (at the first and last call of each phase after its
// promotion: before bin is switched, while it is, and while the installation is completed),
// the tree is then deleted, edited, copied anew, or replaced by a file or a link of the
// user's; for a repair, also the damaged tree it kept moved back over the new one. The same
// request then ends as the uninterrupted one did: what stood at the version's name that is
// not the installed tree is kept whole under a kept name (a link as a link), the tree is
// made anew from the download, and launch runs the pinned program.
//
// Killed before the tree is in place (at the first and last call of each phase from
// admission to promotion), the user makes a directory of their own at the version's name:
// the same request is refused naming it and saying to move it away, and records nothing a
// later run depends on; once the user takes it away, the same request finishes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "core/software/operations_table.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_tree_edit_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string NEW = "1.0.52";

struct Scenario {
    std::string name;
    // Lays out the prefix where the request starts (none: the prefix does not exist).
    std::function<void(const std::string& prefix)> arrange;
    std::string operation;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

void nothing(const std::string&) {}

void older_version_exposed(const std::string& prefix) {
    install_version(prefix, "1.0.49");
    install_version(prefix, NEW);
    expose_version(prefix, "1.0.49");
}

// 1.0.52 installed and exposed, its program since changed by hand: the install repairs it.
void exposed_and_edited(const std::string& prefix) {
    install_version(prefix, NEW);
    expose_version(prefix, NEW);
    write_file(prefix + "/" + NEW + "/vesk", read_file(prefix + "/" + NEW + "/vesk") + "# changed by hand\n", 0755);
}

// The same request each time: one plan, applied as approved.
std::vector<std::string> request_of(SoftwareWorld& w, const Scenario& scenario) {
    const core::json::Value plan = w.plan(scenario.operation, {"--operation-id", "tree_edit"});
    return w.apply_words_of(plan, {"--software-artifact", w.artifact_of(NEW)});
}

// The request run once uninterrupted on the arranged prefix: its words, its answer, the
// calls it made and the prefix it left.
struct Uninterrupted {
    std::vector<std::string> request;
    RunResult answer;
    std::vector<std::string> calls;
    Tree finished;
};

Uninterrupted run_uninterrupted(SoftwareWorld& w, const Scenario& scenario, const std::function<void()>& arrange) {
    arrange();
    Uninterrupted run{request_of(w, scenario), {}, {}, {}};
    run.answer = run_program_logging_calls(run.request, run.calls, fixture_options());
    EXPECT_EQ(run.answer.status, 0) << run.answer.out << run.answer.err;
    run.finished = prefix_files(w.prefix);
    return run;
}

// The first call at or after `from` whose line `is`; 0 when none.
std::size_t first_call(const std::vector<std::string>& calls, std::size_t from,
                       const std::function<bool(const std::string&)>& is) {
    for (std::size_t k = std::max<std::size_t>(from, 1); k <= calls.size(); ++k) {
        if (is(calls[k - 1])) return k;
    }
    return 0;
}

bool commits_store(const std::string& call) {
    return call.starts_with("unlinkat ") && call.ends_with("/records.sqlite3-journal");
}

bool promotes(const std::string& call) { return call.starts_with("renameat ") && call.ends_with("/" + NEW); }

// Kept names carry a token of their run: each kept entry, its token as "*", as a sorted list
// (two trees kept under the same version name are both there).
std::vector<std::string> kept_list(const Tree& files) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : files) {
        if (!path.starts_with(".kept-")) continue;
        const std::size_t slash = path.find('/');
        const std::string below = slash == std::string::npos ? "" : path.substr(slash);
        out.push_back(without_kept_token(path.substr(0, slash)) + below + " " + entry);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Tree without_kept(Tree files) {
    std::erase_if(files, [](const auto& e) { return e.first.starts_with(".kept-"); });
    return files;
}

// What the user does at the version's name; false where there is nothing to do it to.
struct Action {
    std::string name;
    std::function<bool(const std::string& prefix, const std::string& outside)> make;
    bool kept;  // what it leaves at the version's name is the user's, and kept
};

bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

bool tree_there(const std::string& prefix) { return is_directory(prefix + "/" + NEW); }

const std::vector<Action> TREE_ACTIONS = {
    {"deleted",
     [](const std::string& p, const std::string&) {
         if (!tree_there(p)) return false;
         remove_tree(p + "/" + NEW);
         return true;
     },
     false},
    {"edited",
     [](const std::string& p, const std::string&) {
         if (!tree_there(p)) return false;
         const std::string program = p + "/" + NEW + "/vesk";
         write_file(program, read_file(program) + "# mine\n", 0755);
         return true;
     },
     true},
    // The same entries under a new identity: the copy is made before the tree goes.
    {"copied anew",
     [](const std::string& p, const std::string&) {
         if (!tree_there(p)) return false;
         copy_tree(p + "/" + NEW, p + "/copy");
         remove_tree(p + "/" + NEW);
         std::filesystem::rename(p + "/copy", p + "/" + NEW);
         return true;
     },
     false},
    {"replaced by a file",
     [](const std::string& p, const std::string&) {
         if (exists(p + "/" + NEW)) remove_tree(p + "/" + NEW);
         write_file(p + "/" + NEW, "the user's own file\n", 0644);
         return true;
     },
     true},
    {"replaced by a link",
     [](const std::string& p, const std::string& outside) {
         if (exists(p + "/" + NEW)) remove_tree(p + "/" + NEW);
         make_symlink(outside, p + "/" + NEW);
         return true;
     },
     true},
    // What a repair kept put back in the new tree's place.
    {"kept tree moved back",
     [](const std::string& p, const std::string&) {
         for (const std::string& name : names_below(p)) {
             if (!name.starts_with(".kept-vesk-") || !name.ends_with("-" + NEW)) continue;
             if (exists(p + "/" + NEW)) remove_tree(p + "/" + NEW);
             std::filesystem::rename(p + "/" + name, p + "/" + NEW);
             return true;
         }
         return false;
     },
     true},
};

// One test a scenario and an action, each over every point, so that each stays well within
// its limit under the sanitizer build.
class TreeEditedOncePromoted : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(TreeEditedOncePromoted, TheSameRequestKeepsWhatStandsThereAndMakesTheTreeAnew) {
    const Scenario& scenario = std::get<0>(GetParam());
    const Action& action = TREE_ACTIONS[static_cast<std::size_t>(std::get<1>(GetParam()))];
    SoftwareWorld w;
    const std::string outside = w.dir.join("outside");
    make_dirs(outside);
    write_file(outside + "/notes", "not the prefix's\n", 0644);
    auto arrange = [&] {
        if (exists(w.prefix)) remove_tree(w.prefix);
        scenario.arrange(w.prefix);
    };
    const Uninterrupted u = run_uninterrupted(w, scenario, arrange);
    if (::testing::Test::HasFailure()) return;
    const std::vector<std::string> finished_kept = kept_list(u.finished);

    // The first and the last call of each phase once the tree is in place: promoted, bin
    // switched (a repair of the exposed version has nothing to switch), the installation
    // completed (its last commit).
    const std::size_t promoted = first_call(u.calls, 1, promotes) + 1;
    const std::size_t first_bin = first_call(u.calls, promoted, [](const std::string& c) { return c.contains("/bin/"); });
    std::size_t last_bin = 0;
    std::size_t last_commit = 0;
    for (std::size_t k = 1; k <= u.calls.size(); ++k) {
        if (u.calls[k - 1].contains("/bin/")) last_bin = k;
        if (commits_store(u.calls[k - 1])) last_commit = k;
    }
    ASSERT_GT(promoted, 1u);
    ASSERT_GT(last_commit, promoted);
    std::set<std::size_t> points = {promoted, last_commit};
    if (first_bin > promoted) points.insert({first_bin - 1, first_bin, last_bin, last_bin + 1});
    // Where a repair keeps the tree it found: just before and after that move.
    const std::size_t keeps = first_call(u.calls, promoted, [](const std::string& c) { return c.contains("/.kept-vesk-"); });
    if (keeps > 0) points.insert({keeps, keeps + 1});

    bool made = false;
    for (const std::size_t k : points) {
        arrange();
        const RunResult killed = run_program_crashing_at(u.request, k, sparing_flushes(fixture_options()));
        ASSERT_TRUE(crashed(killed)) << k << ": " << killed.out << killed.err;
        if (!action.make(w.prefix, outside)) continue;
        SCOPED_TRACE("killed at call " + std::to_string(k) + " (" + u.calls[k - 1] + "), then " + NEW + " " +
                     action.name);
        made = true;
        const Tree edited = prefix_files(w.prefix);
        const RunResult again = run_program_preloaded(u.request, sparing_flushes(fixture_options()));
        EXPECT_EQ(first_line(again), first_line(u.answer)) << again.err;
        const Tree now = prefix_files(w.prefix);
        EXPECT_EQ(without_kept(now), without_kept(u.finished));
        // What the user left at the name is kept whole beside what the repair itself keeps
        // (the tree it found, kept once, also when the user moved it back).
        std::vector<std::string> kept = finished_kept;
        if (action.kept && action.name != "kept tree moved back") {
            for (const std::string& entry : kept_list(kept_entries(edited, {NEW}))) kept.push_back(entry);
            std::sort(kept.begin(), kept.end());
        }
        EXPECT_EQ(kept_list(now), kept);
        EXPECT_EQ(read_file(outside + "/notes"), "not the prefix's\n");
        EXPECT_TRUE(store_settled(w.prefix));
        const RunResult launched = launch_prefix(w.prefix, fixture_options());
        EXPECT_EQ(first_line(launched), "vesk " + NEW) << launched.err;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(made);
}

std::string edit_test_name(const ::testing::TestParamInfo<std::tuple<Scenario, int>>& param) {
    std::string action = TREE_ACTIONS[static_cast<std::size_t>(std::get<1>(param.param))].name;
    std::replace(action.begin(), action.end(), ' ', '_');
    return std::get<0>(param.param).name + "_" + action;
}

const Scenario REPAIR{"repair", exposed_and_edited, "software_install"};
const int MOVED_BACK = static_cast<int>(TREE_ACTIONS.size()) - 1;

INSTANTIATE_TEST_SUITE_P(Software, TreeEditedOncePromoted,
                         ::testing::Combine(::testing::Values(Scenario{"install", one_version_exposed, "software_install"},
                                                              Scenario{"update", older_version_exposed, "software_update"},
                                                              REPAIR),
                                            ::testing::Range(0, MOVED_BACK)),
                         edit_test_name);
// Only a repair keeps a tree for the user to put back.
INSTANTIATE_TEST_SUITE_P(Repair, TreeEditedOncePromoted,
                         ::testing::Combine(::testing::Values(REPAIR), ::testing::Values(MOVED_BACK)), edit_test_name);

// The points shared out over this many tests a scenario, the i-th point to shard i mod SHARDS.
constexpr int SHARDS = 2;

class UsersTreeBeforePromotion : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(UsersTreeBeforePromotion, IsNamedAndOnceTakenAwayTheSameRequestFinishes) {
    const Scenario& scenario = std::get<0>(GetParam());
    const std::size_t shard = static_cast<std::size_t>(std::get<1>(GetParam()));
    SoftwareWorld w;
    auto arrange = [&] {
        for (const std::string& name : names_below(w.dir.join("opt"))) remove_tree(w.dir.join("opt/" + name));
        scenario.arrange(w.prefix);
    };
    const Uninterrupted u = run_uninterrupted(w, scenario, arrange);
    if (::testing::Test::HasFailure()) return;
    const std::string prefix = std::filesystem::canonical(w.prefix).string();

    // From admission to promotion, the first and the last call of each phase: admitted with
    // nothing recorded, the installation recorded before its stage, its stage filled.
    const std::size_t stage = first_call(u.calls, 1, [](const std::string& c) {
        return c.starts_with("mkdirat ") && c.contains("/.incoming-vesk-");
    });
    const std::size_t promotion = first_call(u.calls, stage, promotes);
    std::vector<std::size_t> commits;
    for (std::size_t k = 1; k < stage; ++k) {
        if (commits_store(u.calls[k - 1])) commits.push_back(k);
    }
    ASSERT_GE(commits.size(), 2u);
    // A prefix made by the request has its name only once its stage is renamed.
    const std::size_t named =
        first_call(u.calls, 1, [&](const std::string& c) { return c.starts_with("renameat2 ") && c.ends_with(prefix); });
    const std::size_t admitted = std::max(commits[commits.size() - 2], named) + 1;
    const std::set<std::size_t> points = {admitted, commits.back(), commits.back() + 1, stage, stage + 1, promotion};

    const std::string refusal =
        prefix + "/" + NEW + " is not a version this provider installed: no record of the prefix describes it, and "
                             "it does not hold what the download of " + NEW +
        " makes; move it away, then apply the same plan again";
    std::size_t index = 0;
    for (const std::size_t k : points) {
        if (index++ % SHARDS != shard) continue;
        SCOPED_TRACE("killed at call " + std::to_string(k) + " (" + u.calls[k - 1] + ")");
        arrange();
        const RunResult killed = run_program_crashing_at(u.request, k, sparing_flushes(fixture_options()));
        ASSERT_TRUE(crashed(killed)) << killed.out << killed.err;
        ASSERT_TRUE(is_directory(w.prefix));
        write_file(w.prefix + "/" + NEW + "/notes", "mine\n", 0644);
        for (int run = 0; run < 2; ++run) {
            const RunResult refused = run_program(u.request, fixture_options());
            EXPECT_EQ(refused.out, refusal_line("recovery_required", refusal)) << refused.err;
        }
        EXPECT_EQ(read_file(w.prefix + "/" + NEW + "/notes"), "mine\n");
        // Nothing recorded but the operation itself, which the listing names.
        {
            auto root = core::sys::open(w.prefix, O_RDONLY | O_DIRECTORY);
            ASSERT_TRUE(root);
            auto store = core::software::open_software_records(root->get(), false);
            ASSERT_TRUE(store && *store);
            EXPECT_FALSE(*core::software::non_receipt_records_exist(**store));
        }
        const RunResult listed = run_program({"software", "--prefix", w.prefix}, fixture_options());
        EXPECT_TRUE(listed.out.contains("  " + prefix + "/" + NEW + " is not a version this provider installed"))
            << listed.out;
        EXPECT_TRUE(listed.out.contains("  Pending: " + scenario.operation + " of vesk " + NEW +
                                        " (operation_id tree_edit); apply its plan again to finish it"))
            << listed.out;
        // Taken away with whatever an earlier run left beside it.
        remove_tree(w.prefix + "/" + NEW);
        for (const std::string& name : names_below(w.prefix)) {
            if (name.starts_with(".incoming-")) remove_tree(w.prefix + "/" + name);
        }
        const RunResult again = run_program(u.request, fixture_options());
        EXPECT_EQ(first_line(again), first_line(u.answer)) << again.err;
        EXPECT_EQ(prefix_files(w.prefix), u.finished);
        EXPECT_TRUE(store_settled(w.prefix));
        EXPECT_EQ(first_line(launch_prefix(w.prefix, fixture_options())), "vesk " + NEW);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Software, UsersTreeBeforePromotion,
                         ::testing::Combine(::testing::Values(Scenario{"install_beside", one_version_exposed, "software_install"},
                                                              Scenario{"update", one_version_exposed, "software_update"},
                                                              Scenario{"install_into_a_new_prefix", nothing, "software_install"}),
                                            ::testing::Range(0, SHARDS)),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, int>>& param) {
                             return std::get<0>(param.param).name + "_shard" + std::to_string(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace vss::testing::software_tree_edit_test
