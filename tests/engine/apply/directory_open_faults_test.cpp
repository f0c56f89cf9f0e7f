// A directory that cannot be opened (EIO, EACCES, ENOSPC) is never taken for an absent
// one. Each directory open of a restore, and of the recovery of an interrupted install,
// is made to fail in turn: the command either answers as the uninterrupted one does, with
// the same backup and the same target, or fails; a failed restore is put back by
// recovery, and a failed recovery keeps its journal so that a later run finishes it.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apply_fixture.hpp"
#include "engine/recovery/recover_operation.hpp"
#include "support/fault.hpp"

namespace vss::engine::directory_open_faults_test {
namespace {

using protocol::OperationKind;
using testing::write_file;

// One directory open to fail: the k-th open of that path.
struct FaultPoint {
    std::string path;
    int occurrence = 0;
};

// Counts the opens of directories below `root` while installed, and fails the chosen
// one. Reads of a tree run on a few threads, hence the lock.
class DirectoryOpens {
public:
    DirectoryOpens(std::string root, std::optional<FaultPoint> fail, int err)
        : root_(std::move(root)), fail_(std::move(fail)), err_(err),
          hook_([this](std::string_view op, std::string_view path) { return seen(op, path); }) {}

    // Every directory opened, each with the number of its opens, in the order first seen.
    std::vector<FaultPoint> points() const {
        std::lock_guard guard(mutex_);
        return opened_;
    }
    bool fired() const {
        std::lock_guard guard(mutex_);
        return fired_;
    }

private:
    int seen(std::string_view op, std::string_view path) {
        if (op != "open" && op != "openat2") return 0;
        if (!path.starts_with(root_)) return 0;
        struct stat st {};
        if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
        std::lock_guard guard(mutex_);
        auto it = std::find_if(opened_.begin(), opened_.end(), [&](const FaultPoint& p) { return p.path == path; });
        if (it == opened_.end()) it = opened_.insert(opened_.end(), FaultPoint{std::string(path), 0});
        ++it->occurrence;
        if (fail_ && !fired_ && fail_->path == path && fail_->occurrence == it->occurrence) {
            fired_ = true;
            return err_;
        }
        return 0;
    }

    std::string root_;
    std::optional<FaultPoint> fail_;
    int err_;
    mutable std::mutex mutex_;
    std::vector<FaultPoint> opened_;
    bool fired_ = false;
    testing::ScopedFaultHook hook_;
};

class DirectoryOpenFaults : public ApplyFixture {
protected:
    void base_setup() {
        setup_file("AGENTS.md", "# base\n");
        setup_file("config.toml", "model = \"m\"\n");
        setup_file("skills/x/SKILL.md", "x");
        setup_file("skills/x/refs/r.md", "r");
    }
    void user_files() {
        write_file(at("skills/mine/SKILL.md"), "the user's");
        write_file(at("skills/mine/refs/deep/r.md"), "deep");
        write_file(at("plugins/p/plugin.json"), "{}");
    }

    // Which of a directory's `n` opens are made to fail: every one with VSS_EVERY_OPEN=1
    // in the environment; otherwise the first two, the middle one and the last two, which
    // keeps the sweep affordable where one directory is opened many times.
    static std::vector<int> occurrences_to_fail(int n) {
        std::vector<int> chosen;
        const char* every = std::getenv("VSS_EVERY_OPEN");
        for (int k = 1; k <= n; ++k) {
            if ((every != nullptr && std::string_view(every) == "1") || k <= 2 || k >= n - 1 || k == (n + 1) / 2) {
                chosen.push_back(k);
            }
        }
        return chosen;
    }

    // Runs `command` once without a fault to learn its directory opens, then once per
    // chosen open with that open failing, each from the kept target, handing every
    // faulted outcome to `check`.
    template <class Command, class Check>
    void sweep(const Command& command, const Check& check) {
        keep();
        std::vector<FaultPoint> points;
        {
            DirectoryOpens counting(dir.path(), std::nullopt, 0);
            ASSERT_TRUE(command()) << "the command fails without a fault";
            points = counting.points();
        }
        ASSERT_FALSE(points.empty());
        // The errors take turns: every one is "not absent" alike, and one run per open
        // keeps the sweep affordable.
        const int errors[] = {EIO, EACCES, ENOSPC};
        std::size_t turn = 0;
        for (const FaultPoint& point : points) {
            for (int k : occurrences_to_fail(point.occurrence)) {
                const int err = errors[turn++ % std::size(errors)];
                put_back();
                SCOPED_TRACE(point.path + " open " + std::to_string(k) + " fails with errno " + std::to_string(err));
                core::WireResult<core::json::Value> result;
                bool fired = false;
                {
                    DirectoryOpens failing(dir.path(), FaultPoint{point.path, k}, err);
                    result = command();
                    fired = failing.fired();
                }
                if (!fired) continue;
                check(result);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
};

TEST_F(DirectoryOpenFaults, ARestoreNeverLeavesTheUsersFilesOutOfItsBackup) {
    base_setup();
    user_files();
    applied_ok(install());  // slot 1 holds the user's skills as they were
    write_file(at("skills/mine/SKILL.md"), "changed after the install");
    write_file(at("skills/later/SKILL.md"), "added after the install");
    const Tree before = target_tree();
    const auto restore = [&] {
        return run_maintenance_operation(resolved(), OperationKind::restore, restore_action(slot_name(1)), {});
    };

    keep();
    applied_ok(restore());
    const Tree restored = target_tree();
    const Tree captured = testing::snapshot_tree(slot(slot_name(2)) + "/payload");
    ASSERT_EQ(captured.at("skills/later/SKILL.md"), "file 0644 added after the install");
    put_back();

    sweep(restore, [&](const core::WireResult<core::json::Value>& result) {
        if (result) {
            EXPECT_EQ(target_tree(), restored);
            EXPECT_EQ(testing::snapshot_tree(slot(slot_name(2)) + "/payload"), captured);
            EXPECT_FALSE(journal_published());
            return;
        }
        // Failed: what the restore changed is put back by recovery, whose own directory
        // opens no longer fail.
        auto recovered = recover_operation(target());
        ASSERT_TRUE(recovered) << recovered.error().display();
        EXPECT_EQ(target_tree(), before) << result.error().display();
        EXPECT_FALSE(journal_published());
    });
}

TEST_F(DirectoryOpenFaults, RecoveryOfAnInterruptedInstallFinishesOrKeepsItsJournal) {
    base_setup();
    user_files();
    const Tree before = target_tree();
    {
        // The install stops after its journal, with the setup's files half written and a
        // staging file left as a killed write leaves it: from the failed rename on, no call
        // succeeds, as when the process dies there, so the install cannot undo itself.
        bool stopped = false;
        testing::ScopedFaultHook stop([&](std::string_view op, std::string_view path) {
            if (stopped) return EIO;
            stopped = op == "rename" && path.ends_with("skills/x/refs/r.md");
            return stopped ? EIO : 0;
        });
        ASSERT_FALSE(install());
    }
    ASSERT_TRUE(journal_published());
    write_file(at("skills/x/refs/.r.md.staging"), "half written");
    write_file(at("skills/mine/.SKILL.md.staging"), "half written");
    const auto recover = [&] { return recover_operation(target()); };

    sweep(recover, [&](const core::WireResult<core::json::Value>& result) {
        if (!result) {
            // What could not be finished is left for a later run, which finishes it.
            EXPECT_TRUE(journal_published()) << result.error().display();
            auto again = recover();
            ASSERT_TRUE(again) << again.error().display();
        }
        EXPECT_EQ(target_tree(), before);
        EXPECT_FALSE(journal_published());
    });
}

}  // namespace
}  // namespace vss::engine::directory_open_faults_test
