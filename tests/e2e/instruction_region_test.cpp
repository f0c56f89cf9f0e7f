// The managed region of the instruction file over the protocol: patched and detached by
// plan-operation and apply-operation, and a changed file refused without leaving
// anything owed to recovery.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "e2e/protocol_fixture.hpp"
#include "engine/region/instruction_region.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::instruction_region_test {
namespace {

// Each line of the region ends in a newline, the end marker's included, because the tests compare
// the whole file byte for byte with this text placed straight after what came before it.
const std::string REGION =
    std::string(engine::REGION_BEGIN_MARKER) + "\nfollow the house rules\n" + std::string(engine::REGION_END_MARKER) + "\n";

// The plan files live in a directory of their own, so that saving a plan adds nothing to the
// target being tested. `dir` stays declared before `t` and `agents`, which are initialised from
// it.
struct RegionTarget {
    TempDir dir;
    TempDir plans;
    const std::string t = dir.path();
    const std::string agents = dir.join("AGENTS.md");
    int count = 0;

    // The counter keeps the plan files of one target apart: a patch followed by a detach gives
    // patch_instruction_region1.json and detach_instruction_region2.json.
    ApprovedPlan plan(const std::string& operation, const std::vector<std::string>& extra = {}) {
        return plan_to_file(plan_words(t, operation, extra), plans.join(operation + std::to_string(++count) + ".json"));
    }

    core::json::Value apply(const ApprovedPlan& approved) const { return answer_of(run_quiet(apply_words(t, approved))); }

    // An absent file gives nullopt and an empty one an empty string, so a comparison can tell a
    // removed file from one left behind with no text.
    std::optional<std::string> instruction_file() const {
        if (!exists(agents)) return std::nullopt;
        return read_file(agents);
    }

    std::string pool() const { return t + "/.vesk-setup-system/backups"; }
};

TEST(InstructionRegion, PatchThenDetachGivesBackTheOriginalFile) {
    struct Case {
        std::string name;
        std::optional<std::string> original;
    };
    const std::vector<Case> cases = {
        {"the user's own file", "# Mine\n\nkeep this\n"},
        {"no file at all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionTarget f;
        if (c.original) write_file(f.agents, *c.original);

        core::json::Value patched = f.apply(f.plan("patch_instruction_region", {"--instruction-section", REGION}));
        EXPECT_EQ(text_member(patched, "state"), "verified") << core::json::to_compact(patched);
        // The region follows the user's text with no separator added: "# Mine\n\nkeep this\n" and
        // then the begin marker. Where there was no file, the region alone is the whole file.
        EXPECT_EQ(f.instruction_file(), c.original.value_or("") + REGION);

        // Planned only now, after the patch was applied: a plan made earlier would describe the
        // file without its region, and a file that differs from its plan is refused as stale.
        core::json::Value detached = f.apply(f.plan("detach_instruction_region"));
        EXPECT_EQ(text_member(detached, "state"), "verified") << core::json::to_compact(detached);
        // Compared as optionals, so in the second case the file has to be gone again; an empty
        // AGENTS.md would fail here.
        EXPECT_EQ(f.instruction_file(), c.original);
    }
}

// The file edited between plan and apply: the apply refuses before it captures anything,
// so no slot and no journal are left and the next plan is accepted at once.
TEST(InstructionRegion, AFileChangedAfterThePlanIsRefusedWithNothingOwed) {
    for (const std::string operation : {"patch_instruction_region", "detach_instruction_region"}) {
        SCOPED_TRACE(operation);
        RegionTarget f;
        write_file(f.agents, "before\n" + REGION);
        const std::vector<std::string> extra =
            operation == "patch_instruction_region" ? std::vector<std::string>{"--instruction-section", REGION + "more\n"}
                                                    : std::vector<std::string>{};
        const ApprovedPlan approved = f.plan(operation, extra);
        // Only the text before the region differs from what was planned; the region keeps its
        // bytes. The refusal therefore has to come from a change outside the markers too.
        write_file(f.agents, "edited meanwhile\n" + REGION);

        EXPECT_EQ(run_quiet(apply_words(f.t, approved)).out,
                  refusal_line("stale", "the instruction surface changed after the plan; no effect was made"));
        EXPECT_EQ(read_file(f.agents), "edited meanwhile\n" + REGION);
        EXPECT_FALSE(exists(f.t + "/.vesk-setup-system/journal.json"));
        // The listing itself must succeed before its content counts, since a failed one holds no
        // list to look into. Incomplete and completed slots are listed separately, and both must
        // be empty.
        auto incomplete = core::list_incomplete_slots(f.pool());
        ASSERT_TRUE(incomplete);
        EXPECT_TRUE(incomplete->empty());
        auto completed = core::list_completed_slots(f.pool());
        ASSERT_TRUE(completed);
        EXPECT_TRUE(completed->empty());
        EXPECT_EQ(text_member(answer_of(run_quiet(plan_words(f.t, operation, extra))), "state"), "planned");
    }
}

}  // namespace
}  // namespace vss::testing::instruction_region_test
