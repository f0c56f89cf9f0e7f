// A status that cannot be read (EIO, EACCES) is never taken for an absent entry: the step
// that asked fails, naming the path, and what the command made before is left as a failed
// command of its kind leaves it, for recovery to settle. Only "no such entry" and "a file
// where a parent directory would be" count as absent.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "apply_fixture.hpp"
#include "engine/recovery/recover_operation.hpp"
#include "support/fault.hpp"

namespace vss::engine::status_read_faults_test {
namespace {

using core::ProviderErrorCode;
using protocol::OperationKind;
using testing::exists;
using testing::write_file;

// Counts the status reads of `path` made once `armed` says so, and fails the
// `occurrence`-th of them with `err` (none when `err` is 0). Reads of a tree run on a few
// threads, hence the atomics.
class StatusReads {
public:
    StatusReads(std::string path, int err, int occurrence = 1, std::function<bool()> armed = [] { return true; })
        : path_(std::move(path)), hook_([this, err, occurrence, armed](std::string_view op, std::string_view shown) {
              if (op != "stat" || shown != path_ || !armed()) return 0;
              if (++count_ != occurrence || err == 0) return 0;
              fired_ = true;
              return err;
          }) {}
    int count() const { return count_; }
    bool fired() const { return fired_; }

private:
    std::string path_;
    std::atomic<int> count_{0};
    std::atomic<bool> fired_{false};
    testing::ScopedFaultHook hook_;
};

class StatusReadFaults : public ApplyFixture {
protected:
    void base_setup() {
        setup_file("AGENTS.md", "# base\n");
        setup_file("config.toml", "model = \"m\"\n");
        setup_file("skills/x/SKILL.md", "x");
    }
    static void expect_refusal(const core::WireResult<core::json::Value>& result, ProviderErrorCode code,
                               const std::string& detail) {
        ASSERT_FALSE(result) << "the command succeeded";
        EXPECT_EQ(result.error().code(), code);
        EXPECT_EQ(result.error().detail(), detail);
    }
};

// The capture's status of a payload directory it is about to make: one that cannot be
// read fails the backup before its journal, the target untouched, and the slot the capture
// began is taken away again, so that nothing holds the same request back.
TEST_F(StatusReadFaults, APayloadDirectoryWhoseStatusCannotBeReadFailsTheCapture) {
    base_setup();
    applied_ok(install());
    const Tree before = target_tree();
    const std::string payload_dir = slot(slot_name(2)) + "/payload/skills";
    const auto backup = [&] { return run_maintenance_operation(resolved(), OperationKind::backup, backup_action(), {}); };
    {
        StatusReads failing(payload_dir, EIO);
        auto result = backup();
        ASSERT_TRUE(failing.fired());
        expect_refusal(result, ProviderErrorCode::provider_unavailable,
                       "cannot stat " + payload_dir + ": Input/output error (os error 5)");
    }
    EXPECT_EQ(target_tree(), before);
    EXPECT_FALSE(journal_published());
    EXPECT_FALSE(exists(slot(slot_name(2))));
    applied_ok(backup());
    EXPECT_TRUE(exists(slot(slot_name(2)) + "/slot.json"));
    EXPECT_EQ(target_tree(), before);
}

// A restore asks whether a recorded file it lays again holds a directory, to know
// whether the file must be withdrawn first. A status that cannot be read fails the
// restore after its journal, and the restore puts the target back itself, leaving nothing
// for recovery; an absence (injected here too) lays the slot as an unfaulted restore does.
TEST_F(StatusReadFaults, ARecordedPathWhoseStatusCannotBeReadFailsTheRestore) {
    base_setup();
    write_file(at("skills/x/SKILL.md"), "the user's");
    applied_ok(install());  // slot 1 holds the user's file, which the setup's replaced
    const Tree before = target_tree();
    keep();
    const auto restore = [&] {
        return run_maintenance_operation(resolved(), OperationKind::restore, restore_action(slot_name(1)), {});
    };
    applied_ok(restore());
    const Tree restored = target_tree();
    ASSERT_EQ(restored.at("skills/x/SKILL.md"), "file 0644 the user's");

    const std::string journal = state_dir() + "/journal.json";
    const auto journaled = [&] { return ::access(journal.c_str(), F_OK) == 0; };
    struct Case {
        int err;
        bool fails;
    };
    for (const Case& c : {Case{EIO, true}, Case{EACCES, true}, Case{ENOENT, false}, Case{ENOTDIR, false}}) {
        SCOPED_TRACE("errno " + std::to_string(c.err));
        put_back();
        core::WireResult<core::json::Value> result;
        {
            StatusReads failing(at("skills/x/SKILL.md"), c.err, 1, journaled);
            result = restore();
            ASSERT_TRUE(failing.fired());
        }
        if (!c.fails) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(target_tree(), restored);
            EXPECT_FALSE(journal_published());
            continue;
        }
        expect_refusal(result, ProviderErrorCode::provider_unavailable,
                       "cannot read " + at("skills/x/SKILL.md") + ": " + std::string(std::strerror(c.err)) +
                           " (os error " + std::to_string(c.err) + ")");
        EXPECT_EQ(target_tree(), before);
        EXPECT_FALSE(journal_published());
        auto recovered = recover_operation(target());
        ASSERT_TRUE(recovered) << recovered.error().display();
        const core::json::Value* detail = recovered->find("detail");
        ASSERT_TRUE(detail != nullptr && detail->is_string());
        EXPECT_EQ(*detail->as_string(), "no journal is published; there is nothing to resolve");
    }
}

// Before its capture, an apply refuses a recorded file that is a directory now rather than
// remove the directory whole. Each status read of that path is made to fail in turn: the
// apply fails every time, and the user's directory is still there, recovered where the
// failure came after the journal.
TEST_F(StatusReadFaults, ARecordedFileThatIsADirectoryNowIsNeverRemovedWhole) {
    base_setup();
    applied_ok(install());
    const std::string path = at("skills/x/SKILL.md");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    write_file(path + "/notes.md", "the user's");
    const Tree before = target_tree();
    keep();
    const auto replace = [&] { return install(OperationKind::replace); };
    int reads = 0;
    {
        StatusReads counting(path, 0);
        expect_refusal(replace(), ProviderErrorCode::provider_unavailable,
                       path + " is recorded as a file this provider wrote, and is a directory now; refused rather "
                              "than removing it whole");
        reads = counting.count();
    }
    ASSERT_GT(reads, 0);
    for (int k = 1; k <= reads; ++k) {
        const int err = k % 2 == 1 ? EIO : EACCES;
        SCOPED_TRACE("status read " + std::to_string(k) + " fails with errno " + std::to_string(err));
        put_back();
        core::WireResult<core::json::Value> result;
        {
            StatusReads failing(path, err, k);
            result = replace();
            ASSERT_TRUE(failing.fired());
        }
        ASSERT_FALSE(result) << "the apply succeeded";
        if (journal_published()) {
            auto recovered = recover_operation(target());
            ASSERT_TRUE(recovered) << recovered.error().display();
        }
        EXPECT_EQ(target_tree(), before) << result.error().display();
    }
}

}  // namespace
}  // namespace vss::engine::status_read_faults_test
