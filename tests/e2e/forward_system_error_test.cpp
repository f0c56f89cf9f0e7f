// A forward operation stopped by the file system, not by a change: an immutable or
// append-only config.toml, an immutable agents/ or one of mode 0555 for the account that
// runs the request, the target on a read-only mount, a config.toml with a second hard link,
// an immutable forward store directory (the request made over a setup installed before).
// The refusal names the path and the system's reason (or, for the hard link, says why),
// keeps its code, and changes nothing the user owns; once the cause is gone the same
// request goes through and leaves what an undisturbed install leaves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/files.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_system_error_test {
namespace {

const std::string AGENT = "agents/reviewer.md";

// What stands in the way for a while; undone when it goes (also when the test fails).
class Cause {
public:
    explicit Cause(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~Cause() {
        if (undo_) undo_();
    }
    Cause(const Cause&) = delete;
    Cause& operator=(const Cause&) = delete;

    // Why it could not be put in place; empty when it is.
    std::string refused;

private:
    std::function<void()> undo_;
};

int inode_flags(const std::string& path, int flag, bool on, std::string& refused) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refused = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    int flags = 0;
    int done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (done == 0) {
        flags = on ? (flags | flag) : (flags & ~flag);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (done != 0) refused = "this file system does not take inode flags: " + std::string(std::strerror(errno));
    ::close(fd);
    return done;
}

// chattr +i or +a, cleared again when the cause goes.
std::unique_ptr<Cause> flagged(const std::string& path, int flag) {
    std::string refused;
    const bool set = inode_flags(path, flag, true, refused) == 0;
    auto cause = std::make_unique<Cause>([path, flag, set] {
        std::string ignored;
        if (set) inode_flags(path, flag, false, ignored);
    });
    cause->refused = refused;
    return cause;
}

// The directory bound on itself read-only, unmounted when the cause goes.
std::unique_ptr<Cause> read_only_mount(const std::string& path) {
    std::string refused;
    bool bound = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound) {
        refused = "cannot bind " + path + ": " + std::strerror(errno);
    } else if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        refused = "cannot remount " + path + " read-only: " + std::strerror(errno);
    }
    auto cause = std::make_unique<Cause>([path, bound] {
        if (bound) ::umount2(path.c_str(), MNT_DETACH);
    });
    cause->refused = refused;
    return cause;
}

class Blocked : public ForwardTarget {
public:
    std::string path(const std::string& relative) const { return t + "/" + relative; }

    BundleRecipe recipe(bool agent) const {
        BundleRecipe with = install_recipe();
        if (agent) with.files.push_back({AGENT, "review\n", "agent.reviewer", "agent"});
        return with;
    }

    // Everything the request reads and writes handed to an ordinary account.
    void give_to(const std::pair<unsigned, unsigned>& account) const {
        for (const std::string& root : {t, files.path()}) {
            ASSERT_EQ(::chown(root.c_str(), account.first, account.second), 0);
            for (const auto& [relative, entry] : snapshot_tree(root)) {
                ASSERT_EQ(::lchown((root + "/" + relative).c_str(), account.first, account.second), 0) << relative;
            }
        }
    }
};

struct Row {
    std::string name;
    bool agent = false;        // the bundle writes agents/reviewer.md besides
    bool as_nobody = false;    // the request runs as a scratch account, which owns the target
    std::function<std::unique_ptr<Cause>(Blocked&)> block;
    std::function<std::string(Blocked&)> refusal;  // its detail
    bool installed = false;  // the same setup was installed forward before the request
};

std::string reason(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

const Row ROWS[] = {
    {"immutable_config", false, false, [](Blocked& f) { return flagged(f.path("config.toml"), FS_IMMUTABLE_FL); },
     [](Blocked& f) { return "cannot write " + f.path("config.toml") + ": " + reason(EPERM); }},
    {"append_only_config", false, false, [](Blocked& f) { return flagged(f.path("config.toml"), FS_APPEND_FL); },
     [](Blocked& f) { return "cannot write " + f.path("config.toml") + ": " + reason(EPERM); }},
    {"immutable_agents", true, false, [](Blocked& f) { return flagged(f.path("agents"), FS_IMMUTABLE_FL); },
     [](Blocked& f) { return "cannot write " + f.path(AGENT) + ": " + reason(EPERM); }},
    {"agents_of_mode_0555", true, true,
     [](Blocked& f) {
         const std::string agents = f.path("agents");
         EXPECT_EQ(::chmod(agents.c_str(), 0555), 0);
         return std::make_unique<Cause>([agents] { ::chmod(agents.c_str(), 0755); });
     },
     [](Blocked& f) { return "cannot write " + f.path(AGENT) + ": " + reason(EACCES); }},
    {"read_only_mount", false, false, [](Blocked& f) { return read_only_mount(f.t); },
     [](Blocked& f) { return "cannot create " + f.path(STATE_DIR) + ": " + reason(EROFS); }},
    {"immutable_forward_store", false, false,
     [](Blocked& f) { return flagged(f.path(STATE_DIR + "/forward"), FS_IMMUTABLE_FL); },
     [](Blocked& f) {
         return "cannot open " + f.path(STATE_DIR + "/forward/records.sqlite3-journal") + ": " + reason(EPERM);
     },
     true},
    {"second_hard_link_of_config", false, false,
     [](Blocked& f) {
         const std::string other = f.files.join("config-link.toml");
         EXPECT_EQ(::link(f.path("config.toml").c_str(), other.c_str()), 0);
         return std::make_unique<Cause>([other] { ::unlink(other.c_str()); });
     },
     [](Blocked& f) {
         return f.path("config.toml") +
                " has 2 hard links, and forward configuration replaces only a file with one, since its other names "
                "would keep the old bytes; remove the other links, or put a copy of the file in its place, then run "
                "the same request again";
     }},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ForwardSystemError : public ::testing::TestWithParam<Row> {};

TEST_P(ForwardSystemError, NamesThePathAndTheReasonAndTheSameRequestGoesThroughOnceItIsGone) {
    const Row& row = GetParam();
    Blocked f;
    f.write_user_files();
    if (row.agent) make_dirs(f.path("agents"));
    if (row.installed) {
        RunResult installed = f.apply(f.plan_forward("install", f.recipe(row.agent)));
        ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out << installed.err;
    }
    const ApprovedPlan plan = f.plan_forward("install", f.recipe(row.agent));
    RunOptions options;
    if (row.as_nobody) {
        const auto account = other_account();
        if (!account) GTEST_SKIP() << other_account_refusal();
        f.give_to(*account);
        options.as_user = account;
    }
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> same = apply_words(f.t, plan, f.bundle_flags());
    std::unique_ptr<Cause> cause = row.block(f);
    if (!cause->refused.empty()) {
        GTEST_SKIP() << cause->refused;
    }
    const auto users_files = target_files(f.t);
    const std::string refused = refusal_line("recovery_required", row.refusal(f));
    RunResult first = run_program(same, options);
    EXPECT_EQ(first.out, refused) << first.err;
    // Asked again, the same; every entry of the user's is as it was (directories the setup
    // writes into may have been made).
    EXPECT_EQ(run_program(same, options).out, refused);
    const auto now = target_files(f.t);
    for (const auto& [relative, entry] : users_files) {
        EXPECT_EQ(now.contains(relative) ? now.at(relative) : "(gone)", entry) << relative;
    }

    cause.reset();
    RunResult done = run_program(same, options);
    ASSERT_EQ(text_member(answer_of(done), "state"), "verified") << done.out << done.err;
    EXPECT_EQ(read_file(f.path("config.toml")), installed_toml("run"));
    EXPECT_EQ(read_file(f.path("hooks/hooks.json")), installed_json("run"));
    EXPECT_EQ(read_file(f.path("skills/review/SKILL.md")), "Review run.\n");
    if (row.agent) {
        EXPECT_EQ(read_file(f.path(AGENT)), "review\n");
    }
    EXPECT_FALSE(exists(f.path(STATE_DIR + "/transaction")));
    EXPECT_FALSE(exists(f.path(STATE_DIR + "/journal.json")));
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardSystemError, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& row_info) { return row_info.param.name; });

}  // namespace
}  // namespace vss::testing::forward_system_error_test
