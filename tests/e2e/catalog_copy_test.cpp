// The catalog as the program reads it when the system gets in the way: a setup the system
// will not let it read is an error, never a setup left out; another account's names at a
// copy's names are passed over; a run as root keeps its copy out of other accounts'
// directories, and the next run removes what runs that are gone left.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::catalog_copy_test {
namespace {

const std::string VARIABLE = "VESK_SETUP_SYSTEM_SETUP_CATALOG";
const std::string COPY_PREFIX = "vesk-setup-system-";

// The built-in catalog written under `tmp`, the working directory holding no catalog.
RunOptions builtin_catalog(const TempDir& dir, const std::string& tmp) {
    RunOptions options;
    options.unset_env.push_back(VARIABLE);
    options.env["TMPDIR"] = tmp;
    options.cwd = dir.path();
    return options;
}

// Runs `action` as the account in a child of this (root) process; true when it succeeded.
bool as_account(const ScratchAccount& account, const std::function<bool()>& action) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> entries_starting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
}

// With few descriptors, the catalog is read whole or the run fails naming what it could
// not read; it never answers with a setup missing. Whatever a refused run left is gone
// after the next run, and so is a copy a run left without its lock file.
TEST(CatalogRead, ShortOfDescriptorsNeverLeavesASetupOut) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own (its check of an object's type opens a "
                    "pipe), so with few left it reports sound objects as invalid";
#endif
    TempDir dir;
    make_dirs(dir.join("tmp"));
    write_file(dir.join("tmp/" + COPY_PREFIX + "999999999-0/baseline/home/AGENTS.md"), "half written");
    const RunOptions normal = builtin_catalog(dir, dir.join("tmp"));
    ASSERT_EQ(run_program({"list"}, normal).out, golden("list.txt"));
    EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty());

    const std::string target = dir.join("target");
    for (unsigned limit : {6u, 7u, 8u, 9u, 10u, 12u}) {
        RunOptions few = normal;
        few.open_files_limit = limit;
        const RunResult listed = run_program({"list"}, few);
        if (listed.status == 0) {
            EXPECT_EQ(listed.out, golden("list.txt")) << limit;
        } else {
            EXPECT_EQ(listed.status, 1) << limit;
            EXPECT_EQ(listed.out, "") << limit;
            EXPECT_TRUE(listed.err.starts_with("vesk-setup-system: provider_unavailable: ")) << limit << listed.err;
            EXPECT_NE(listed.err.find(dir.join("tmp/" + COPY_PREFIX)), std::string::npos) << limit << listed.err;
            EXPECT_NE(listed.err.find("Too many open files (os error 24)"), std::string::npos) << limit << listed.err;
        }
        const RunResult installed = run_program({"install", "quarn-builder", "--target", target}, few);
        EXPECT_EQ(installed.err.find("is not a setup"), std::string::npos) << limit << installed.err;
        std::filesystem::remove_all(target);

        EXPECT_EQ(run_program({"list"}, normal).out, golden("list.txt")) << limit;
        EXPECT_TRUE(snapshot_tree(dir.join("tmp")).empty()) << limit;
    }
}

// A catalog whose setup the account may not read refuses the listing and the install,
// naming the path and the reason; what is no well-formed setup is still left out without
// a word.
TEST(CatalogRead, ASetupThatCannotBeReadIsNamed) {
    std::optional<ScratchAccount> alice;
    if (::geteuid() == 0) {
        alice = scratch_account("alice");
        if (!alice) GTEST_SKIP() << "no scratch account could be made here";
    }
    struct Case {
        const char* name;
        const char* blocked;  // below the catalog: made unreadable (mode 0); none: nothing is
        const char* error;    // after "vesk-setup-system: provider_unavailable: ", "{}" the blocked path
    } cases[] = {
        {"nothing blocked", nullptr, nullptr},
        {"setup directory", "beta", "cannot read the setup catalog: cannot read {}/setup.json: Permission denied (os error 13)"},
        {"manifest", "beta/setup.json", "cannot read the setup catalog: cannot read {}: Permission denied (os error 13)"},
        {"home subdirectory", "beta/home/agents", "cannot list {}: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string catalog = dir.join("catalog");
        for (const std::string id : {"alpha", "beta"}) {
            write_file(catalog + "/" + id + "/setup.json",
                       R"({"schema_version": 1, "id": ")" + id + R"(", "description": "The )" + id + R"( setup."})");
            write_file(catalog + "/" + id + "/home/agents/" + id + ".md", "# " + id + "\n");
        }
        make_dirs(catalog + "/stray/home");  // no manifest: no setup
        write_file(catalog + "/later/setup.json", R"({"schema_version": 2, "id": "later", "description": ""})");
        make_dirs(catalog + "/later/home");
        make_dirs(dir.join("target"));
        if (alice) {
            ASSERT_EQ(::chown(dir.join("target").c_str(), alice->uid, alice->gid), 0);
        }
        if (c.blocked) ::chmod((catalog + "/" + c.blocked).c_str(), 0);

        RunOptions options;
        options.env[VARIABLE] = catalog;
        if (alice) options.as_user = std::pair{alice->uid, alice->gid};
        const RunResult listed = run_program({"list"}, options);
        const RunResult installed = run_program({"install", "beta", "--target", dir.join("target")}, options);
        if (!c.blocked) {
            EXPECT_EQ(listed.status, 0) << c.name;
            EXPECT_NE(listed.out.find("  alpha\n"), std::string::npos) << c.name;
            EXPECT_NE(listed.out.find("  beta\n"), std::string::npos) << c.name;
            EXPECT_EQ(listed.out.find("stray"), std::string::npos) << c.name;
            EXPECT_EQ(listed.out.find("later"), std::string::npos) << c.name;
            EXPECT_EQ(installed.status, 0) << c.name << installed.err;
        } else {
            std::string error = c.error;
            error.replace(error.find("{}"), 2, catalog + "/" + c.blocked);
            error = "vesk-setup-system: provider_unavailable: " + error + "\n";
            EXPECT_EQ(listed.err, error) << c.name;
            EXPECT_EQ(listed.out, "") << c.name;
            EXPECT_EQ(listed.status, 1) << c.name;
            EXPECT_EQ(installed.err, error) << c.name;
            EXPECT_EQ(installed.status, 1) << c.name;
        }
        ::chmod((catalog + "/" + (c.blocked ? c.blocked : "")).c_str(), 0755);
    }
}

// In a shared sticky directory, what another account left at the names a run would take
// (its lock file, whatever the mode; its directory; a link) is passed over: the run
// writes its copy under the next name, leaves the other account's entries as they were,
// and leaves nothing of its own. Every name tried held is refused naming that cause.
TEST(CatalogCopy, AnotherAccountsNamesArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the other accounts' files are made by switching to them";
    const std::optional<ScratchAccount> alice = scratch_account("alice");
    const std::optional<ScratchAccount> bob = scratch_account("bob");
    if (!alice || !bob) GTEST_SKIP() << "no scratch account could be made here";

    using Plant = std::function<bool(const std::string& name)>;  // as alice; the name without ".lock"
    const Plant private_lock = [](const std::string& name) {
        return ::close(::open((name + ".lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)) == 0;
    };
    const Plant open_lock = [](const std::string& name) {
        const int fd = ::open((name + ".lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
        return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
    };
    const Plant directory = [](const std::string& name) { return ::mkdir(name.c_str(), 0755) == 0; };
    const Plant link = [](const std::string& name) { return ::symlink("/etc", (name + ".lock").c_str()) == 0; };
    struct Case {
        const char* name;
        std::vector<Plant> at;  // at counters 0, 1, ...
        bool listed;
    } cases[] = {
        {"a lock file only its owner may open", {private_lock}, true},
        {"a lock file all may write", {open_lock}, true},
        {"a directory at the copy's name", {directory}, true},
        {"one of each, then a link", {private_lock, directory, open_lock, link}, true},
        {"every name tried", std::vector<Plant>(16, private_lock), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string shared = dir.join("shared");
        make_dirs(shared);
        ::chmod(shared.c_str(), 01777);
        RunOptions options = builtin_catalog(dir, shared);
        options.as_user = std::pair{bob->uid, bob->gid};
        int pid = 0;
        options.before_exec = [&](int child) {
            pid = child;
            for (std::size_t i = 0; i < c.at.size(); ++i) {
                const std::string name = shared + "/" + COPY_PREFIX + std::to_string(child) + "-" + std::to_string(i);
                ASSERT_TRUE(as_account(*alice, [&] { return c.at[i](name); })) << c.name << " " << i;
            }
        };
        std::map<std::string, std::string> planted;
        const RunResult r = run_program({"list"}, options);
        if (c.listed) {
            EXPECT_EQ(r.out, golden("list.txt")) << c.name;
            EXPECT_EQ(r.err, "") << c.name;
            EXPECT_EQ(r.status, 0) << c.name;
        } else {
            EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: no setup catalog was found, and the built-in "
                             "one cannot be written out: cannot lock " +
                                 shared + "/" + COPY_PREFIX + std::to_string(pid) +
                                 "-*.lock: other runs or other accounts hold every name tried; set TMPDIR to a "
                                 "directory you may write, point VESK_SETUP_SYSTEM_SETUP_CATALOG at a catalog, or "
                                 "run from a tree that ships setups/\n")
                << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
        }
        // Only alice's entries are left, as she made them.
        EXPECT_EQ(entries_starting(shared, COPY_PREFIX).size(), c.at.size()) << c.name;
        for (const std::string& name : entries_starting(shared, COPY_PREFIX)) {
            struct stat st {};
            ASSERT_EQ(::lstat((shared + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, alice->uid) << c.name << " " << name;
        }
    }
}

// A run as root whose TMPDIR is an account's directory (sudo keeping the account's
// environment) makes nothing there, whether it ends or is killed at any call of its
// copy's; the copy it made elsewhere is removed by the next run.
TEST(CatalogCopy, ARunAsRootLeavesNothingInAnAccountsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root";
    const std::optional<ScratchAccount> alice = scratch_account("alice");
    if (!alice) GTEST_SKIP() << "no scratch account could be made here";
    struct stat fallback {};
    if (::stat("/tmp", &fallback) != 0 || fallback.st_uid != 0 ||
        ((fallback.st_mode & 022) != 0 && (fallback.st_mode & S_ISVTX) == 0)) {
        GTEST_SKIP() << "/tmp is not a directory only root may rename in";
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string hers = dir.join("alice-tmp");
    make_dirs(hers, 0700);
    ASSERT_EQ(::chown(hers.c_str(), alice->uid, alice->gid), 0);
    const RunOptions options = builtin_catalog(dir, hers);

    // Not even a missing TMPDIR below hers is made.
    RunOptions missing = builtin_catalog(dir, hers + "/not-yet");
    EXPECT_EQ(run_program({"list"}, missing).out, golden("list.txt"));
    std::vector<std::string> calls;
    ASSERT_EQ(run_program_logging_calls({"list"}, calls, options).status, 0);
    EXPECT_TRUE(snapshot_tree(hers).empty());

    std::vector<std::size_t> points;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (calls[k - 1].find("/" + COPY_PREFIX) != std::string::npos) points.push_back(k);
    }
    ASSERT_FALSE(points.empty());
#ifdef __SANITIZE_ADDRESS__
    // The first, every tenth and the last.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i % 10 == 0 || i + 1 == points.size()) kept.push_back(points[i]);
    }
    points = kept;
#endif
    std::vector<int> killed_runs;
    for (std::size_t k : points) {
        RunOptions killed = options;
        killed.before_exec = [&](int child) { killed_runs.push_back(child); };
        ASSERT_TRUE(crashed(run_program_crashing_at({"list"}, k, killed))) << calls[k - 1];
        EXPECT_TRUE(snapshot_tree(hers).empty()) << calls[k - 1];
    }
    EXPECT_EQ(run_program({"list"}, options).out, golden("list.txt"));
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(entries_starting("/tmp", COPY_PREFIX + std::to_string(killed_runs[i]) + "-"),
                  std::vector<std::string>{})
            << calls[points[i] - 1];
    }
}

}  // namespace
}  // namespace vss::testing::catalog_copy_test
