// An installed version changed or deleted by hand is put right by installing it again, and
// nothing that differs is deleted. For each kind of damage, after an install of 1.0.52
// through the program (of a bare download and of an archive): a removal is refused before
// its operation is recorded, naming the first path that differs and the way out, where it
// would lose or leave something of the user's (a deletion alone is no such thing); the
// install then leaves the prefix exactly as the first install did, but for what differed,
// which is kept byte for byte under a hidden name that `software` names; launch runs the
// pinned program; a removal then takes the version off and leaves the kept paths, and a
// later install is not refused because of them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/software/operations_table.hpp"
#include "core/sys/sys.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"

namespace vss::testing::software_repair_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string VERSION = "1.0.52";

// A kind of pinned download: the program that pins it, its file, and the version tree it
// makes: the program at `member`, and `other`, another file of the tree, if any.
struct Release {
    std::string name;
    RunOptions options;
    std::function<std::string(const std::string& version)> artifact;
    std::string member;
    std::string other;
};

Release bare_release() {
    return {"a bare download", fixture_options(), [](const std::string& v) { return software_fixture_path(v); },
            "vesk", ""};
}

Release archive_release() {
    RunOptions options = fixture_options();
    options.program = tar_fixture_program_path();
    return {"a gzip-compressed tar", options, [](const std::string& v) { return tar_fixture_path(v); },
            "libexec/vesk", "README"};
}

struct Damage {
    std::string name;
    std::function<void(const std::string& prefix, const Release&)> make;
    // The path below the prefix a removal names as the first that differs.
    std::function<std::string(const Release&)> differs;
    // The paths below the prefix (a version tree, a name of bin) whose damaged state the
    // repair keeps.
    std::vector<std::string> kept;
    // Only something deleted: a removal has nothing of the user's to lose or leave, and goes
    // ahead without the repair.
    bool gone = false;
};

std::string tree_path(const std::string& file) { return VERSION + "/" + file; }

// A directory beside the prefix's parent, outside the prefix, where a damage may move what
// it replaces by a link.
std::string elsewhere(const std::string& prefix) {
    const std::string dir = std::filesystem::path(prefix).parent_path().parent_path().string() + "/elsewhere";
    make_dirs(dir);
    return dir;
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"a file changed",
         [](const std::string& p, const Release& r) {
             write_file(p + "/" + tree_path(r.member), read_file(p + "/" + tree_path(r.member)) + "# mine\n",
                        0755);
         },
         [](const Release& r) { return tree_path(r.member); },
         {VERSION}},
        {"a file added", [](const std::string& p, const Release&) { write_file(p + "/" + tree_path("added"), "mine\n"); },
         [](const Release&) { return tree_path("added"); }, {VERSION}},
        // The program's tree has no other file; the archive's loses its other one.
        {"a file removed",
         [](const std::string& p, const Release& r) {
             std::filesystem::remove(p + "/" + tree_path(r.other.empty() ? r.member : r.other));
         },
         [](const Release& r) { return tree_path(r.other.empty() ? r.member : r.other); },
         {},
         true},
        {"the tree removed", [](const std::string& p, const Release&) { remove_tree(p + "/" + VERSION); },
         [](const Release&) { return VERSION; }, {}, true},
        {"bin/vesk removed", [](const std::string& p, const Release&) { std::filesystem::remove(p + "/bin/vesk"); },
         [](const Release&) { return std::string("bin/vesk"); }, {}, true},
        {"bin/vesk replaced by a user's own file",
         [](const std::string& p, const Release&) {
             std::filesystem::remove(p + "/bin/vesk");
             write_file(p + "/bin/vesk", "#!/bin/sh\necho my own vesk\n", 0755);
         },
         [](const Release&) { return std::string("bin/vesk"); }, {"bin/vesk"}},
        // Not the program's own link from a path the prefix had: the user's, kept.
        {"bin/vesk replaced by a user's link to a program elsewhere",
         [](const std::string& p, const Release&) {
             make_dirs(elsewhere(p) + "/mine");
             write_file(elsewhere(p) + "/mine/vesk", "#!/bin/sh\necho my own vesk\n", 0755);
             std::filesystem::remove(p + "/bin/vesk");
             make_symlink(elsewhere(p) + "/mine/vesk", p + "/bin/vesk");
         },
         [](const Release&) { return std::string("bin/vesk"); }, {"bin/vesk"}},
        {"the manifest removed",
         [](const std::string& p, const Release&) { std::filesystem::remove(p + "/bin/.vesk.manifest.json"); },
         [](const Release&) { return std::string("bin/.vesk.manifest.json"); }, {}, true},
        // Shapes no record of an exposure or a tree describes, kept whole all the same.
        {"bin/vesk replaced by a directory of the user's",
         [](const std::string& p, const Release&) {
             std::filesystem::remove(p + "/bin/vesk");
             make_dirs(p + "/bin/vesk");
             write_file(p + "/bin/vesk/notes", "mine\n");
         },
         [](const Release&) { return std::string("bin/vesk"); }, {"bin/vesk"}},
        {"the tree replaced by a regular file",
         [](const std::string& p, const Release&) {
             remove_tree(p + "/" + VERSION);
             write_file(p + "/" + VERSION, "mine\n");
         },
         [](const Release&) { return VERSION; }, {VERSION}},
        // Nothing outside the prefix is read or changed through the link (`elsewhere`).
        {"the tree moved elsewhere and replaced by a link to it",
         [](const std::string& p, const Release&) {
             std::filesystem::rename(p + "/" + VERSION, elsewhere(p) + "/tree");
             make_symlink(elsewhere(p) + "/tree", p + "/" + VERSION);
         },
         [](const Release&) { return VERSION; }, {VERSION}},
        {"bin/.vesk.version grown past its bound",
         [](const std::string& p, const Release&) {
             write_file(p + "/bin/.vesk.version", read_file(p + "/bin/.vesk.version") + std::string(1024, ' '), 0600);
         },
         [](const Release&) { return std::string("bin/.vesk.version"); }, {"bin/.vesk.version"}},
        // Only the command is ever a link; a link of the user's at the version file is kept
        // as a link, and what it names outside the prefix is neither read nor changed.
        {"bin/.vesk.version replaced by a link",
         [](const std::string& p, const Release&) {
             write_file(elsewhere(p) + "/version", "1.0.49", 0644);
             std::filesystem::remove(p + "/bin/.vesk.version");
             make_symlink(elsewhere(p) + "/version", p + "/bin/.vesk.version");
         },
         [](const Release&) { return std::string("bin/.vesk.version"); }, {"bin/.vesk.version"}},
        {"the manifest grown past its bound",
         [](const std::string& p, const Release&) {
             const std::string manifest = p + "/bin/.vesk.manifest.json";
             write_file(manifest, read_file(manifest) + std::string(16384, ' '), 0600);
         },
         [](const Release&) { return std::string("bin/.vesk.manifest.json"); }, {"bin/.vesk.manifest.json"}},
        {"bin replaced by a regular file",
         [](const std::string& p, const Release&) {
             remove_tree(p + "/bin");
             write_file(p + "/bin", "mine\n");
         },
         [](const Release&) { return std::string("bin"); }, {"bin"}},
        {"bin moved elsewhere and replaced by a link to it",
         [](const std::string& p, const Release&) {
             std::filesystem::rename(p + "/bin", elsewhere(p) + "/bin");
             make_symlink(elsewhere(p) + "/bin", p + "/bin");
         },
         [](const Release&) { return std::string("bin"); }, {"bin"}},
    };
    return table;
}

// The prefix's entries without what the version's install made: its tree and the
// command's three names.
Tree without_installation(Tree files) {
    std::erase_if(files, [](const auto& e) {
        return e.first == VERSION || e.first.starts_with(VERSION + "/") || e.first.starts_with("bin/");
    });
    return files;
}

Tree joined(Tree a, const Tree& b) {
    a.insert(b.begin(), b.end());
    return a;
}

struct Repair {
    SoftwareWorld w;
    Release release;

    explicit Repair(Release r) : release(std::move(r)) { w.options = release.options; }

    RunResult install() {
        return w.apply(w.fresh_plan("software_install", {"--software-version", VERSION}),
                       {"--software-artifact", release.artifact(VERSION)});
    }
    RunResult remove() { return w.apply(w.fresh_plan("software_remove", {"--software-version", VERSION}), {}); }
    Tree files() const { return without_kept_tokens(prefix_files(w.prefix)); }

    bool pending() const {
        auto fd = core::sys::open(w.prefix, O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(fd);
        if (!fd) return true;
        auto pending = core::software::software_operation_pending(fd->get(), std::nullopt);
        EXPECT_TRUE(pending) << pending.error().display();
        return !pending || *pending;
    }

    // `software --prefix`, with the prefix written as {p} and kept tokens as "*".
    std::string listing() const {
        RunResult r = run_program({"software", "--prefix", w.prefix});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out;
        std::size_t line_start = 0;
        for (std::size_t end; (end = r.out.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
            std::string line = r.out.substr(line_start, end - line_start);
            for (std::size_t at; (at = line.find(w.prefix)) != std::string::npos;) line.replace(at, w.prefix.size(), "{p}");
            if (const std::size_t kept = line.find("{p}/.kept-"); kept != std::string::npos) {
                line = line.substr(0, kept + 4) + without_kept_token(line.substr(kept + 4));
            }
            out += line + "\n";
        }
        return out;
    }
};

// The lines `software` adds for what the repair kept, by its top-level names.
std::string kept_lines(const Tree& kept) {
    std::string out;
    for (const auto& [path, entry] : kept) {
        if (path.find('/') == std::string::npos) out += "  Kept, as it differed from what was installed: {p}/" + path + "\n";
    }
    return out.empty() ? out : "\n" + out;
}

// Each damage with each kind of download is a test of its own, so that they run side by
// side and none comes near the time a test may take on a slow or instrumented build.
class SoftwareRepairOf : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(SoftwareRepairOf, AnInstallPutsADamagedVersionRightAndKeepsWhatDiffered) {
    const Release release = std::get<0>(GetParam()) ? archive_release() : bare_release();
    const Damage& damage = damages()[std::get<1>(GetParam())];
    SCOPED_TRACE(release.name + ", " + damage.name);
    Repair r(release);
    RunResult first = r.install();
    ASSERT_EQ(text_member(answer_of(first), "state"), "verified") << first.out << first.err;
    const Tree installed = r.files();
    damage.make(r.w.prefix, release);
    const Tree damaged = r.files();
    const Tree outside = snapshot_tree(elsewhere(r.w.prefix));

    // A removal before the repair, where it would lose or leave something of the user's:
    // refused, nothing recorded.
    if (!damage.gone) {
        RunResult refused = r.remove();
        EXPECT_EQ(refused.out,
                  refusal_line("recovery_required",
                               r.w.prefix + "/" + damage.differs(release) + " differs from what this provider "
                               "installed as 1.0.52; software_install of 1.0.52 puts the pinned bytes back and "
                               "keeps what differs, after which software_remove takes it off; no software effect "
                               "was made"));
        EXPECT_EQ(r.files(), damaged);
        EXPECT_FALSE(r.pending()) << "the refused removal left its operation pending";
    }

    // The repair: the prefix as the first install left it, and what differed kept.
    RunResult repaired = r.install();
    ASSERT_EQ(text_member(answer_of(repaired), "state"), "verified") << repaired.out << repaired.err;
    const Tree kept = kept_entries(damaged, damage.kept);
    EXPECT_EQ(r.files(), joined(installed, kept));
    EXPECT_TRUE(store_settled(r.w.prefix));
    RunResult launched = launch_prefix(r.w.prefix, release.options);
    EXPECT_EQ(first_line(launched), "vesk 1.0.52") << launched.out << launched.err;
    EXPECT_EQ(launched.status, 0);
    EXPECT_EQ(r.listing(), "vesk under {p}:\n\n  * 1.0.52\n\n  {p}/bin/vesk runs 1.0.52\n" + kept_lines(kept));
    EXPECT_EQ(snapshot_tree(elsewhere(r.w.prefix)), outside);

    // A removal after it takes the version off and leaves what was kept; so does one after
    // the same deletion once more, which takes off what is left.
    if (damage.gone) damage.make(r.w.prefix, release);
    RunResult removed = r.remove();
    EXPECT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out;
    EXPECT_EQ(r.files(), joined(without_installation(installed), kept));
    EXPECT_EQ(r.listing(), "No version of vesk is installed under {p}.\n" + kept_lines(kept));

    // And a later install is not refused because of it.
    RunResult again = r.install();
    EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out;
    EXPECT_EQ(r.files(), joined(installed, kept));
}

std::string repair_case_name(const ::testing::TestParamInfo<std::tuple<bool, std::size_t>>& repair_case) {
    std::string name = std::string(std::get<0>(repair_case.param) ? "archive" : "bare") + "_" +
                       damages()[std::get<1>(repair_case.param)].name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Downloads, SoftwareRepairOf,
                         ::testing::Combine(::testing::Bool(), ::testing::Range<std::size_t>(0, damages().size())),
                         repair_case_name);

// An update puts a damaged version right as an install does; and what a repair kept stays
// as it is through every later operation: installing and updating another version, rolling
// back, removing each.
TEST(SoftwareRepair, LaterOperationsLeaveKeptPathsAloneAndAreNotRefusedForThem) {
    Repair r(bare_release());
    ASSERT_EQ(text_member(answer_of(r.install()), "state"), "verified");
    const Tree installed = r.files();
    for (const Damage& damage : damages()) {
        if (damage.name == "a file changed" || damage.name == "bin/vesk replaced by a user's own file") {
            damage.make(r.w.prefix, r.release);
        }
    }
    const Tree damaged = r.files();
    RunResult updated = r.w.apply(r.w.fresh_plan("software_update", {"--software-version", VERSION}),
                                  {"--software-artifact", r.release.artifact(VERSION)});
    ASSERT_EQ(text_member(answer_of(updated), "state"), "verified") << updated.out;
    ASSERT_EQ(r.files(), joined(installed, kept_entries(damaged, {VERSION, "bin/vesk"})));
    auto kept_of = [&] {
        Tree kept = r.files();
        std::erase_if(kept, [](const auto& e) { return !e.first.starts_with(".kept-"); });
        return kept;
    };
    const Tree kept = kept_of();

    const std::string OLD = "1.0.49";
    auto expect_verified = [&](const RunResult& run, const std::string& what) {
        EXPECT_EQ(run.status, 0) << what << ": " << run.out << run.err;
        if (run.out.starts_with("{")) {
            EXPECT_EQ(text_member(answer_of(run), "state"), "verified") << what << ": " << run.out;
        }
        EXPECT_EQ(kept_of(), kept) << what;
    };
    expect_verified(r.w.apply(r.w.fresh_plan("software_install", {"--software-version", OLD}),
                              {"--software-artifact", r.w.artifact_of(OLD)}),
                    "install 1.0.49");
    expect_verified(run_fixture({"rollback", "--to", VERSION, "--prefix", r.w.prefix}), "rollback to 1.0.52");
    expect_verified(r.w.apply(r.w.fresh_plan("software_update", {"--software-version", OLD}),
                              {"--software-artifact", r.w.artifact_of(OLD)}),
                    "update 1.0.49");
    expect_verified(r.w.apply(r.w.fresh_plan("software_remove", {"--software-version", OLD}), {}), "remove 1.0.49");
    expect_verified(r.remove(), "remove 1.0.52");
    EXPECT_TRUE(store_settled(r.w.prefix));
}

// A path of another version than the request's that differs from the records: a removal
// and a rollback it stands in the way of name it and the way out for that request, which
// then works; and `software` calls kept only the names the program made.
TEST(SoftwareRepair, ARequestThatAnotherVersionStandsInTheWayOfNamesItsWayOut) {
    const std::string OLD = "1.0.49";
    Repair r(bare_release());
    ASSERT_EQ(text_member(answer_of(r.w.apply(r.w.fresh_plan("software_install", {"--software-version", OLD}),
                                              {"--software-artifact", r.w.artifact_of(OLD)})),
                          "state"),
              "verified");
    ASSERT_EQ(text_member(answer_of(r.install()), "state"), "verified");
    const std::string program = r.w.prefix + "/" + tree_path("vesk");
    write_file(program, read_file(program) + "# mine\n", 0755);
    const Tree damaged = r.files();
    const std::string differs = r.w.prefix + "/" + tree_path("vesk") +
                                " differs from what this provider installed as 1.0.52; software_install of 1.0.52 "
                                "puts the pinned bytes back and keeps what differs, after which ";

    RunResult removal = r.w.apply(r.w.fresh_plan("software_remove", {"--software-version", OLD}), {});
    EXPECT_EQ(removal.out, refusal_line("recovery_required",
                                        differs + "software_remove takes 1.0.49 off; no software effect was made"));
    RunResult rollback = run_fixture({"rollback", "--to", OLD, "--prefix", r.w.prefix});
    EXPECT_EQ(rollback.err, "vesk-setup-system: recovery_required: " + differs + "rollback --to 1.0.49 --prefix " +
                                r.w.prefix + " exposes 1.0.49; no software effect was made\n");
    EXPECT_EQ(rollback.status, 1);
    EXPECT_EQ(r.files(), damaged);
    EXPECT_FALSE(r.pending());

    // The way out: the install, then the rollback and the removal.
    ASSERT_EQ(text_member(answer_of(r.install()), "state"), "verified");
    // A directory of the user's that only looks like a kept name is not called one.
    make_dirs(r.w.prefix + "/.kept-vesk-notes");
    write_file(r.w.prefix + "/.kept-vesk-notes/todo", "mine\n");
    EXPECT_EQ(r.listing(), "vesk under {p}:\n\n    1.0.49\n  * 1.0.52\n\n  {p}/bin/vesk runs 1.0.52\n\n"
                           "  Change it with:  rollback --to <version> --prefix {p}\n\n"
                           "  Kept, as it differed from what was installed: {p}/.kept-vesk-*-1.0.52\n");
    rollback = run_fixture({"rollback", "--to", OLD, "--prefix", r.w.prefix});
    EXPECT_EQ(rollback.status, 0) << rollback.err;
    removal = r.w.apply(r.w.fresh_plan("software_remove", {"--software-version", OLD}), {});
    EXPECT_EQ(text_member(answer_of(removal), "state"), "verified") << removal.out;
    EXPECT_EQ(read_file(r.w.prefix + "/.kept-vesk-notes/todo"), "mine\n");
}

// launch of an exposed version whose program was changed names the one request that puts
// it right, software_install of that version (a removal would lose the change, and is
// refused); that install works, after which launch runs the pinned program. The same with
// the only version exposed and with an older one exposed beside a newer.
TEST(SoftwareRepair, ALaunchRefusedForChangedBytesNamesTheInstallThatPutsThemBack) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;  // in order; the last is exposed
    } cases[] = {
        {"the only version", {VERSION}},
        {"an older version exposed beside a newer", {VERSION, "1.0.49"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        for (const std::string& version : c.installed) {
            RunResult run = w.apply(w.fresh_plan("software_install", {"--software-version", version}),
                                    {"--software-artifact", w.artifact_of(version)});
            ASSERT_EQ(text_member(answer_of(run), "state"), "verified") << run.out;
        }
        const std::string exposed = c.installed.back();
        if (c.installed.size() > 1) {
            ASSERT_EQ(run_fixture({"rollback", "--to", exposed, "--prefix", w.prefix}).status, 0);
        }
        const std::string program = w.prefix + "/" + exposed + "/vesk";
        write_file(program, read_file(program) + "# mine\n", 0755);

        RunResult refused = launch_prefix(w.prefix, w.options);
        EXPECT_TRUE(refused.out.ends_with("Nothing has been started. software_install of " + exposed +
                                          " puts the pinned bytes back.\"}\n"))
            << refused.out;
        RunResult removal = w.apply(w.fresh_plan("software_remove", {"--software-version", exposed}), {});
        EXPECT_EQ(text_member(answer_of(removal), "reason"), "recovery_required") << removal.out;

        RunResult put_back = w.apply(w.fresh_plan("software_install", {"--software-version", exposed}),
                                     {"--software-artifact", w.artifact_of(exposed)});
        EXPECT_EQ(text_member(answer_of(put_back), "state"), "verified") << put_back.out;
        EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), "vesk " + exposed);
    }
}

}  // namespace
}  // namespace vss::testing::software_repair_test
