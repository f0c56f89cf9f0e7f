// The protocol road end to end, as a consumer program drives it: plan-operation, the plan
// approved and handed back to apply-operation, and the target as the change leaves it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::protocol_road_test {
namespace {

using Tree = std::map<std::string, std::string>;

class ProtocolRoad : public ::testing::Test {
protected:
    ProtocolRoad() {
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
        write_file(t + "/notes.md", "mine\n");
        write_file(t + "/skills/mine/SKILL.md", "my own skill\n");
        write_file(t + "/sessions/today.json", "{}");
    }

    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }

    ApprovedPlan plan(const std::string& operation, const std::vector<std::string>& extra = {}) {
        return plan_to_file(plan_words(t, operation, extra), plans.join(operation + std::to_string(++count) + ".json"));
    }

    // The apply answer of an approved plan, checked member by member against the plan.
    core::json::Value apply(const ApprovedPlan& approved, const std::string& operation) const {
        RunResult r = run(apply_words(t, approved));
        core::json::Value answer = answer_of(r);
        EXPECT_EQ(r.status, 0);
        const auto plan = core::json::parse(read_file(approved.file));
        std::vector<std::string> keys;
        for (const auto& member : *answer.as_object()) keys.push_back(member.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"state", "operation", "plan_digest", "expected_target_digest",
                                                  "target_identity_digest", "backup_ref", "setup_id"}))
            << r.out;
        EXPECT_EQ(text_member(answer, "state"), "verified") << r.out;
        EXPECT_EQ(text_member(answer, "operation"), operation);
        EXPECT_EQ(text_member(answer, "plan_digest"), approved.digest);
        EXPECT_EQ(text_member(answer, "expected_target_digest"), text_member(*plan, "expected_target_digest"));
        return answer;
    }

    core::ProviderState state() const { return recorded_state(t); }

    Tree files() const { return user_visible_tree(t); }

    TempDir dir;
    TempDir plans;
    const std::string t = dir.path();
    RunOptions options;
    int count = 0;
};

TEST_F(ProtocolRoad, BackupRemoveResetAndRestoreArePlannedAndApplied) {
    const Tree user_files = files();

    // A backup changes no file and records the target.
    core::json::Value backup = apply(plan("backup"), "backup");
    EXPECT_EQ(text_member(backup, "backup_ref"), "slot-000000000001");
    EXPECT_TRUE(backup.find("setup_id")->is_null());
    EXPECT_EQ(files(), user_files);
    EXPECT_EQ(state().target_identity_digest, text_member(backup, "target_identity_digest"));
    EXPECT_TRUE(exists(t + "/.vesk-setup-system/backups/slot-000000000001/payload/skills/mine/SKILL.md"));

    // A remove takes only what this provider wrote.
    RunResult installed = run({"install", "minimal", "--target", t});
    ASSERT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(exists(t + "/AGENTS.md"));
    core::json::Value removed = apply(plan("remove"), "remove");
    EXPECT_EQ(text_member(removed, "backup_ref"), "slot-000000000003");
    EXPECT_EQ(files(), user_files);
    EXPECT_TRUE(state().written_paths.empty());

    // A reset empties the managed entries whole, the user's own skill with them; the
    // runtime entry and the file outside them stay.
    ASSERT_EQ(run({"install", "minimal", "--target", t}).status, 0);
    const Tree installed_files = files();
    core::json::Value reset = apply(plan("reset"), "reset");
    EXPECT_EQ(files(), (Tree{{"notes.md", "file 0644 mine\n"},
                             {"sessions", "dir 0755"},
                             {"sessions/today.json", "file 0644 {}"}}));

    // The reset's slot lays everything back.
    const std::string slot = text_member(reset, "backup_ref");
    apply(plan("restore", {"--backup-ref", slot}), "restore");
    EXPECT_EQ(files(), installed_files);
    EXPECT_EQ(state().written_paths, (std::vector<std::string>{"AGENTS.md", "config.toml"}));
}

// The digest is over the plan's content: a plan file written with its members in another
// order and another layout is still the plan approved.
TEST_F(ProtocolRoad, APlanFileInAnotherLayoutIsTheSamePlan) {
    ApprovedPlan approved = plan("backup");
    auto value = core::json::parse(read_file(approved.file));
    ASSERT_TRUE(value);
    core::json::Object reversed(value->as_object()->rbegin(), value->as_object()->rend());
    write_file(approved.file, core::json::to_compact(core::json::Value(std::move(reversed))));
    apply(approved, "backup");
}

TEST_F(ProtocolRoad, ATargetChangedAfterPlanningIsNotTouched) {
    ASSERT_EQ(run({"install", "minimal", "--target", t}).status, 0);
    ApprovedPlan approved = plan("remove");
    write_file(t + "/AGENTS.md", "# edited after the plan\n");
    const Tree edited = files();
    EXPECT_EQ(run(apply_words(t, approved)).out,
              refusal_line("stale", "the target changed after the lock was taken; no effect was made"));
    EXPECT_EQ(files(), edited);
    EXPECT_FALSE(exists(t + "/.vesk-setup-system/journal.json"));
    EXPECT_FALSE(exists(t + "/.vesk-setup-system/backups/slot-000000000002"));
}

// Planning does not compare the expiry with the clock; the apply does, before the target
// is even opened.
TEST_F(ProtocolRoad, AnExpiredPlanIsRefusedBeforeTheTargetIsOpened) {
    ApprovedPlan approved = plan_to_file(
        with_options(plan_words(t, "backup"), {"--expires-at", "2020-01-01T00:00:00.000Z"}), plans.join("expired.json"));
    EXPECT_EQ(run(apply_words(t, approved)).out,
              refusal_line("stale", "this plan expired before it was applied; no effect was made"));
    EXPECT_FALSE(exists(t + "/.vesk-setup-system"));
}

}  // namespace
}  // namespace vss::testing::protocol_road_test
