// An install, update or rollback killed while it switches bin from one version to the
// other, after which the user changes bin before the same request is made again: at each
// kill point from the promotion of the installed tree (for a rollback, from its first call
// on bin) to the switch's last call on bin, bin/vesk or bin/.vesk.version is deleted,
// copied anew (the same bytes and mode under a new inode, as `cp -p x y && mv y x` leaves
// it), or replaced by a file or a link of the user's own. The same request then ends as the
// uninterrupted one did (its answer, the prefix but for what is kept, launch): what the
// user put at the name is kept whole under a kept name, a link as a link, and nothing else
// is kept. An installation killed before its promotion is undone and made again over a name
// copied anew.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_switch_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string OLD = "1.0.49";
const std::string NEW = "1.0.52";

// What the user does to a name of bin between the kill and the next request.
enum class Edit { deleted, copied_anew, own_file, own_link };

const std::vector<Edit> EVERY_EDIT = {Edit::deleted, Edit::copied_anew, Edit::own_file, Edit::own_link};

struct Scenario {
    std::string name;
    std::function<void(const std::string& prefix)> arrange;
    // The words of the request, given the world (a plan is made against the arranged prefix).
    std::function<std::vector<std::string>(SoftwareWorld&)> request;
    std::string launched;
    // The sweep's first point, given the uninterrupted run's calls (point k is calls[k - 1]);
    // and the point it stops before (none: after the last call on a name of bin).
    using Point = std::function<std::size_t(const std::vector<std::string>& calls)>;
    Point first_point;
    std::vector<Edit> edits = EVERY_EDIT;
    Point end_point = nullptr;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

void older_version_exposed(const std::string& prefix) {
    install_version(prefix, OLD);
    install_version(prefix, NEW);
    expose_version(prefix, OLD);
}

std::vector<std::string> applied(SoftwareWorld& w, const std::string& operation) {
    const core::json::Value plan = w.plan(operation, {"--software-version", NEW, "--operation-id", "switch_sweep"});
    return w.apply_words_of(plan, {"--software-artifact", w.artifact_of(NEW)});
}

// The first call on a name of bin: the switch's first temporary, its record stored.
std::size_t first_on_bin(const std::vector<std::string>& calls) {
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (calls[k - 1].contains("/bin/")) return k;
    }
    return 0;
}

// The installation's first step in the prefix once the request is admitted: its stage made.
std::size_t stage_made(const std::vector<std::string>& calls) {
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (calls[k - 1].starts_with("mkdirat ") && calls[k - 1].contains("/.incoming-vesk-")) return k;
    }
    return 0;
}

// Right after the new tree is renamed to its version's name: the installation promoted, its
// switch not yet begun.
std::size_t after_promotion(const std::vector<std::string>& calls) {
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (calls[k - 1].starts_with("renameat ") && calls[k - 1].ends_with("/" + NEW)) return k + 1;
    }
    return 0;
}

const char* edit_name(Edit edit) {
    switch (edit) {
        case Edit::deleted: return "deleted";
        case Edit::copied_anew: return "copied anew";
        case Edit::own_file: return "own file";
        case Edit::own_link: return "own link";
    }
    return "";
}

// Makes the edit; false when there is nothing at the name to delete or copy.
bool edit_name_in_bin(const std::string& prefix, const std::string& name, Edit edit, const std::string& outside) {
    const std::string path = prefix + "/bin/" + name;
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    switch (edit) {
        case Edit::deleted:
            if (!present) return false;
            remove_tree(path);
            return true;
        case Edit::copied_anew: {
            if (!present || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return false;
            const std::string copy = prefix + "/bin/copy";
            if (S_ISLNK(st.st_mode)) {
                make_symlink(std::filesystem::read_symlink(path).string(), copy);
            } else {
                write_file(copy, read_file(path), st.st_mode & 07777);
            }
            EXPECT_EQ(::rename(copy.c_str(), path.c_str()), 0);
            return true;
        }
        case Edit::own_file:
            if (present) remove_tree(path);
            write_file(path, "#!/bin/sh\necho the user's own " + name + "\n", 0755);
            return true;
        case Edit::own_link:
            if (present) remove_tree(path);
            make_symlink(outside, path);
            return true;
    }
    return false;
}

Tree kept_part(const Tree& files) {
    Tree out;
    for (const auto& [path, entry] : files) {
        if (path.starts_with(".kept-")) out.emplace(path, entry);
    }
    return out;
}

Tree without_kept_part(Tree files) {
    std::erase_if(files, [](const auto& e) { return e.first.starts_with(".kept-"); });
    return files;
}

// The paths whose entries differ between the two, one a line, with what each holds.
std::string differing_paths(const Tree& got, const Tree& wanted) {
    std::string out;
    for (const auto& [path, entry] : got) {
        auto at = wanted.find(path);
        if (at == wanted.end()) out += "also " + path + "\n";
        else if (at->second != entry) out += "differs " + path + "\n";
    }
    for (const auto& [path, entry] : wanted) {
        if (!got.contains(path)) out += "lacks " + path + "\n";
    }
    return out;
}

constexpr int SHARDS = 4;

class SoftwareSwitchEdits : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(SoftwareSwitchEdits, TheSameRequestTakesBinAsItFindsIt) {
    const Scenario& scenario = std::get<0>(GetParam());
    const std::size_t shard = static_cast<std::size_t>(std::get<1>(GetParam()));
    SoftwareWorld w;
    const std::string outside = w.dir.join("outside");
    write_file(outside, "not the prefix's\n", 0644);
    auto arrange = [&] {
        if (exists(w.prefix)) remove_tree(w.prefix);
        scenario.arrange(w.prefix);
    };
    arrange();
    const std::vector<std::string> request = scenario.request(w);
    if (::testing::Test::HasFatalFailure()) return;

    std::vector<std::string> log;
    const RunResult uninterrupted = run_program_logging_calls(request, log, fixture_options());
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.out << uninterrupted.err;
    const Tree finished = prefix_files(w.prefix);
    ASSERT_TRUE(kept_part(finished).empty());
    const RunResult launched = launch_prefix(w.prefix, fixture_options());
    ASSERT_EQ(first_line(launched), "vesk " + scenario.launched) << launched.err;

    // From the scenario's first point to its end. Points inside a write of the records store
    // leave what a kill at its start leaves.
    const std::size_t first = scenario.first_point(log);
    std::size_t last = 0;
    for (std::size_t k = 1; k <= log.size(); ++k) {
        if (log[k - 1].contains("/bin/")) last = k;
    }
    if (scenario.end_point) last = scenario.end_point(log) - 1;
    ASSERT_GT(first, 0u);
    ASSERT_GT(last, first);
    auto inside_store_write = [&](std::size_t k) {
        return log[k - 1].starts_with("pwrite ") && log[k - 1].contains("/records.sqlite3");
    };
    // Each point is killed once for each name of bin and each edit of it.
    KillSweep sweep{.calls = log,
                    .only = [&](std::size_t k) { return k >= first && k <= last && !inside_store_write(k); },
                    .offset = sweep_offset(scenario.name),
                    .end = SweepEnd::every_call_kills};
    // A sanitizer build checks a sample of the points, which may give this share none of
    // the window's; the window itself must hold a checked point.
    const bool window_checked = kill_points_dealt(sweep) > 0;
    sweep.share = shard;
    sweep.shares = static_cast<std::size_t>(SHARDS);
    const bool share_has_points = kill_points_dealt(sweep) > 0;
    int checked = 0;
    for_each_sweep_point(sweep, [&](std::size_t k) {
        for (const std::string name : {"vesk", ".vesk.version"}) {
            for (Edit edit : scenario.edits) {
                arrange();
                const RunResult killed = run_program_crashing_at(request, k, sparing_flushes(fixture_options()));
                EXPECT_TRUE(crashed(killed)) << killed.out << killed.err;
                if (!crashed(killed)) return false;
                if (!edit_name_in_bin(w.prefix, name, edit, outside)) continue;
                SCOPED_TRACE("then bin/" + name + " " + edit_name(edit));
                const Tree edited = prefix_files(w.prefix);
                const RunResult again = run_program_preloaded(request, sparing_flushes(fixture_options()));
                ++checked;
                EXPECT_EQ(first_line(again), first_line(uninterrupted)) << again.err;
                EXPECT_EQ(again.status, 0);
                const Tree now = prefix_files(w.prefix);
                EXPECT_EQ(differing_paths(without_kept_part(now), finished), "");
                Tree kept;
                if (edit == Edit::own_file || edit == Edit::own_link) {
                    kept = kept_entries(edited, {"bin/" + name});
                }
                EXPECT_EQ(differing_paths(without_kept_tokens(kept_part(now)), kept), "");
                EXPECT_TRUE(store_settled(w.prefix));
                const RunResult launch = launch_prefix(w.prefix, fixture_options());
                EXPECT_EQ(first_line(launch), "vesk " + scenario.launched) << launch.err;
                if (::testing::Test::HasFailure()) return false;
            }
        }
        return true;
    });
    RecordProperty("edited_kill_points_checked", checked);
    EXPECT_TRUE(window_checked) << "no kill point between " << first << " and " << last << " is checked";
    if (share_has_points) {
        EXPECT_GT(checked, 0);
    }
}

std::vector<std::string> install(SoftwareWorld& w) { return applied(w, "software_install"); }
std::vector<std::string> update(SoftwareWorld& w) { return applied(w, "software_update"); }
std::vector<std::string> rollback(SoftwareWorld& w) { return {"rollback", "--to", OLD, "--prefix", w.prefix}; }

const Scenario SCENARIOS[] = {
    {"install", one_version_exposed, install, NEW, after_promotion},
    // The tree of the version is replaced too, and bin switched from the other version.
    {"update", older_version_exposed, update, NEW, after_promotion},
    {"rollback", both_versions_newer_exposed, rollback, OLD, first_on_bin},
    // Killed before its tree is promoted, the installation is undone and made again.
    {"install_unpromoted", one_version_exposed, install, NEW, stage_made, EVERY_EDIT, after_promotion},
    {"update_unpromoted", older_version_exposed, update, NEW, stage_made, EVERY_EDIT, after_promotion},
};

// The sanitizer build's scenarios, one of each kind: an update (bin switched from the
// other version, and the version's tree replaced: all an install does, and more), the
// rollback, and an update killed before its tree is promoted. Every shard of each.
INSTANTIATE_TEST_SUITE_P(Software, SoftwareSwitchEdits,
                         ::testing::Combine(::testing::ValuesIn(rows_of_this_build(
                                                std::vector<Scenario>(std::begin(SCENARIOS), std::end(SCENARIOS)),
                                                {"update", "rollback", "update_unpromoted"})),
                                            ::testing::Range(0, SHARDS)),
                         SweepShardName());

}  // namespace
}  // namespace vss::testing::software_switch_test
