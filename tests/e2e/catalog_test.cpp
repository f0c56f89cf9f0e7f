// `list` as a person runs it: the built-in catalog written out and removed again, the
// search order of catalog directories, and a stale directory at the temporary name.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/account_tree.hpp"
#include "e2e/file_access.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::catalog_test {
namespace {

const std::string VARIABLE = "VESK_SETUP_SYSTEM_SETUP_CATALOG";

// A setup directory `<catalog>/<id>` with a manifest and one file in its home tree.
void make_setup(const std::string& catalog, const std::string& id) {
    write_file(catalog + "/" + id + "/setup.json",
               R"({"schema_version": 1, "id": ")" + id + R"(", "description": "The )" + id + R"( setup."})");
    write_file(catalog + "/" + id + "/home/AGENTS.md", "# " + id + "\n");
}

std::string listed_setup(const std::string& id) {
    return "  " + id + "\n      The " + id + " setup.\n      1 files, definition ";
}

// Runs `list` with nothing inherited that could point at a catalog.
RunResult run_list(const TempDir& dir, RunOptions options = {}) {
    if (!options.env.contains(VARIABLE)) options.unset_env.push_back(VARIABLE);
    if (!options.env.contains("TMPDIR")) options.env["TMPDIR"] = dir.join("tmp");
    if (!options.cwd) options.cwd = dir.path();
    make_dirs(dir.join("tmp"));
    return run_program({"list"}, options);
}

TEST(List, WritesOutTheBuiltInCatalogAndRemovesItAfterwards) {
    TempDir dir;
    RunResult r = run_list(dir);
    EXPECT_EQ(r.out, golden("list.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty());
}

TEST(List, EmptyCatalog) {
    TempDir dir;
    make_dirs(dir.join("empty"));
    RunOptions named;
    named.env[VARIABLE] = dir.join("empty");
    RunResult empty = run_list(dir, named);
    EXPECT_EQ(empty.out, "vesk-setup-system: no setups in the catalog.\n");
    EXPECT_EQ(empty.status, 0);
}

// A temporary base the built-in catalog cannot be written into is named, with the
// system's reason: one that is no directory, and (for an ordinary account) one it may not
// write.
TEST(List, UnwritableTemporaryBaseIsNamedWithItsReason) {
    const std::string advice =
        "; set TMPDIR to a directory you may write, point VESK_SETUP_SYSTEM_SETUP_CATALOG at a catalog, or run "
        "from a tree that ships setups/\n";
    const std::string head =
        "vesk-setup-system: provider_unavailable: no setup catalog was found, and the built-in one cannot be "
        "written out: cannot ";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    write_file(dir.join("not-a-directory"), "x");
    RunOptions unwritable;
    unwritable.env["TMPDIR"] = dir.join("not-a-directory");
    RunResult refused = run_list(dir, unwritable);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, head + "open " + dir.join("not-a-directory") + ": Not a directory (os error 20)" + advice);
    EXPECT_EQ(refused.status, 1);

    // A directory the run may not write into: one of another account's, run as that account.
    VSS_SKIP_WITHOUT_ACCOUNTS();
    make_dirs(dir.join("roots"));
    ::chmod(dir.join("roots").c_str(), 0755);
    RunOptions hers;
    hers.env["TMPDIR"] = dir.join("roots");
    hers.as_user = ALICE_ACCOUNT;
    int pid = 0;
    hers.before_exec = [&](int child) { pid = child; };
    RunResult denied = run_list(dir, hers);
    EXPECT_EQ(denied.err, head + "create " + dir.join("roots/vesk-setup-system-") + std::to_string(pid) +
                              "-0.lock: Permission denied (os error 13)" + advice);
    EXPECT_EQ(denied.status, 1);
    EXPECT_TRUE(snapshot_tree(dir.join("roots")).empty());
}

// A copy outlives no run: what a killed run left is removed by the next one, and a copy a
// run still uses (here: stopped before it removes it) is left to that run.
TEST(List, NoCopyOfTheCatalogOutlivesItsRun) {
    TempDir dir;
    make_dirs(dir.join("tmp"));
    RunOptions options;
    options.unset_env.push_back(VARIABLE);
    options.env["TMPDIR"] = dir.join("tmp");
    options.cwd = dir.path();
    std::vector<std::string> calls;
    ASSERT_EQ(run_program_logging_calls({"list"}, calls, options).status, 0);
    // The first removal below the copy: it is written whole and in use until then.
    const std::size_t k = first_call(calls, [](const std::string& line) {
        return line.starts_with("unlinkat ") && line.find("/vesk-setup-system-") != std::string::npos;
    });
    ASSERT_GT(k, 0u);

    ASSERT_TRUE(crashed(run_program_crashing_at({"list"}, k, options)));
    EXPECT_FALSE(snapshot_tree(dir.join("tmp")).empty());  // the killed run's copy and its lock
    RunResult after = run_program({"list"}, options);
    EXPECT_EQ(after.out, golden("list.txt"));
    EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty());

    PausedRun live({"list"}, k, options);
    ASSERT_TRUE(live.paused());
    const auto in_use = snapshot_tree(dir.join("tmp"));
    ASSERT_FALSE(in_use.empty());
    RunResult beside = run_program({"list"}, options);
    EXPECT_EQ(beside.out, golden("list.txt"));
    EXPECT_EQ(snapshot_tree(dir.join("tmp")), in_use);
    RunResult resumed = live.resume();
    EXPECT_EQ(resumed.out, golden("list.txt"));
    EXPECT_EQ(resumed.status, 0);
    EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty());
}

// Whatever a previous process with the same id left at the temporary name is replaced,
// not merged, and a link there is removed, never followed.
TEST(List, StaleDirectoryAtTheTemporaryNameIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string& at, const std::string& outside)> plant;
    } cases[] = {
        {"directory",
         [](const std::string& at, const std::string& outside) {
             write_file(at + "/baseline/home/left-over.md", "stale");
             write_file(at + "/stale-setup/setup.json", R"({"schema_version": 1, "id": "stale-setup", "description": ""})");
             make_dirs(at + "/stale-setup/home");
             make_symlink(outside, at + "/minimal");
         }},
        {"link", [](const std::string& at, const std::string& outside) { make_symlink(outside, at); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.join("outside/keep.txt"), "mine");
        const auto outside_before = snapshot_tree(dir.join("outside"));
        RunOptions options;
        options.before_exec = [&](int pid) {
            c.plant(dir.join("tmp/vesk-setup-system-" + std::to_string(pid) + "-0"), dir.join("outside"));
        };
        make_dirs(dir.join("tmp"));
        RunResult r = run_list(dir, options);
        EXPECT_EQ(r.out, golden("list.txt")) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty()) << c.name;
        EXPECT_EQ(snapshot_tree(dir.join("outside")), outside_before) << c.name;
    }
}

// A copy of the program in a tree of its own, so that the directories beside it and
// above it can be chosen: <layout>/a/b/c/bin/vesk-setup-system.
class CatalogSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        copy_ = new TempDir;
        std::filesystem::copy_file(program_path(), copy_->join("vesk-setup-system"));
    }
    static void TearDownTestSuite() {
        delete copy_;
        copy_ = nullptr;
    }

    std::string install_program(const TempDir& layout) {
        make_dirs(layout.join("a/b/c/bin"));
        std::string program = layout.join("a/b/c/bin/vesk-setup-system");
        std::error_code linked;
        std::filesystem::create_hard_link(copy_->join("vesk-setup-system"), program, linked);
        if (linked) std::filesystem::copy_file(copy_->join("vesk-setup-system"), program);
        return program;
    }

    static TempDir* copy_;
};

TempDir* CatalogSearch::copy_ = nullptr;

TEST_F(CatalogSearch, TakesTheFirstCandidateInOrder) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        std::optional<std::string> variable;  // relative to the layout
        std::string cwd;                      // relative to the layout
        std::string expected;                 // the id listed, or "" for the built-in catalog
    } cases[] = {
        {"the variable first",
         [](const TempDir& t) {
             make_setup(t.join("named"), "from-variable");
             make_setup(t.join("a/b/c/bin/setups"), "beside-program");
         },
         "named", "work", "from-variable"},
        {"a variable naming a file is passed over",
         [](const TempDir& t) {
             write_file(t.join("named"), "not a directory");
             make_setup(t.join("a/b/c/bin/setups"), "beside-program");
         },
         "named", "work", "beside-program"},
        {"setups/vesk-build before setups",
         [](const TempDir& t) {
             make_setup(t.join("a/b/c/bin/setups/vesk-build"), "harness-catalog");
             make_setup(t.join("a/b/c/bin/setups"), "plain-catalog");
         },
         std::nullopt, "work", "harness-catalog"},
        {"a subdirectory without setup.json does not count",
         [](const TempDir& t) {
             make_dirs(t.join("a/b/c/bin/setups/no-manifest/home"));
             make_setup(t.join("a/b/c/setups"), "in-parent");
         },
         std::nullopt, "work", "in-parent"},
        {"a setup.json linked to a regular file counts",
         [](const TempDir& t) {
             make_setup(t.join("elsewhere"), "linked");
             make_dirs(t.join("a/b/c/bin/setups/linked"));
             make_symlink(t.join("elsewhere/linked/setup.json"), t.join("a/b/c/bin/setups/linked/setup.json"));
             make_symlink(t.join("elsewhere/linked/home"), t.join("a/b/c/bin/setups/linked/home"));
             make_setup(t.join("a/b/setups"), "in-grandparent");
         },
         std::nullopt, "work", "linked"},
        {"the great-grandparent is searched",
         [](const TempDir& t) { make_setup(t.join("a/setups"), "in-great-grandparent"); },
         std::nullopt, "work", "in-great-grandparent"},
        {"no further ancestor: the working directory next",
         [](const TempDir& t) {
             make_setup(t.join("setups"), "too-far-up");
             make_setup(t.join("work/setups"), "in-working-directory");
         },
         std::nullopt, "work", "in-working-directory"},
        {"the program's directory before the working directory",
         [](const TempDir& t) {
             make_setup(t.join("a/b/c/bin/setups"), "beside-program");
             make_setup(t.join("work/setups"), "in-working-directory");
         },
         std::nullopt, "work", "beside-program"},
        {"nothing found: the built-in catalog", [](const TempDir&) {}, std::nullopt, "work", ""},
    };
    for (const Case& c : cases) {
        TempDir layout;
        RunOptions options;
        options.program = install_program(layout);
        make_dirs(layout.join(c.cwd));
        options.cwd = layout.join(c.cwd);
        c.arrange(layout);
        if (c.variable) options.env[VARIABLE] = layout.join(*c.variable);
        RunResult r = run_list(layout, options);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (c.expected.empty()) {
            EXPECT_EQ(r.out, golden("list.txt")) << c.name;
        } else {
            EXPECT_TRUE(r.out.starts_with("Setups for Vesk Build (Mirel):\n\n" + listed_setup(c.expected))) << c.name << ":\n" << r.out;
        }
    }
}

}  // namespace
}  // namespace vss::testing::catalog_test
