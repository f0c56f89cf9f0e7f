/*
 * Checks which combinations of plan parts can become a plan and which refusal each bad combination
 * gets. Each case starts from the fixture's valid parts for one operation, applies one change and
 * hands the result to the validator. The rules work in both directions: an operation must carry
 * the members it needs and must not carry those that belong to another. A last test proves that
 * the unchanged parts pass for every operation, on which the refusal cases depend.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plan_fixture.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::protocol::plan_invariants_test {
namespace {

using test::digest_of;
using test::valid_parts;

// An empty list and a list with one empty string among good entries are refused alike.
const std::string NO_EFFECT = "a plan must enumerate at least one non-empty effect";
const std::string BAD_END_STATE =
    "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length";
// One text covers a missing, empty or malformed value, so only the case name tells which of the
// three was wrong.
const std::string SOFTWARE_BINDING =
    "a software plan must bind --prefix, its content digest and the exact software version";

// Where a case breaks two rules, the expected text also fixes the order in which the rules are
// checked.
TEST(PlanInvariants, FirstFailingRuleDecidesTheRefusal) {
    struct Case {
        std::string name;
        OperationKind operation;
        // Works on parts made afresh for the case, so a change cannot leak into the next one.
        std::function<void(PlanParts&)> change;
        std::string refusal;  // empty: the plan is built
    };
    const std::vector<Case> cases = {
        {"no effects", OperationKind::install, [](PlanParts& p) { p.effects.clear(); }, NO_EFFECT},
        {"only an empty effect", OperationKind::install, [](PlanParts& p) { p.effects = {""}; }, NO_EFFECT},
        {"one empty effect among others", OperationKind::backup, [](PlanParts& p) { p.effects.push_back(""); },
         NO_EFFECT},
        {"restored digest on install", OperationKind::install,
         [](PlanParts& p) { p.restore_target_digest = digest_of('e'); },
         "a install plan must not name a restored target digest"},
        {"restore without its digest, end states wrong too", OperationKind::restore,
         [](PlanParts& p) {
             // Both changes break a rule: the digest is gone, and end states belong to remove
             // alone. The expected refusal speaks of the digest, so that rule has to be checked
             // before the one on end states.
             p.restore_target_digest.reset();
             p.end_state = {removed_effect("AGENTS.md")};
         },
         "a restore plan must name the exact target it will produce"},
        {"end states on backup", OperationKind::backup,
         [](PlanParts& p) { p.end_state = {removed_effect("AGENTS.md")}; },
         "a backup plan must not carry per-path end states; only remove does"},
        {"removed entry carrying only a digest", OperationKind::remove,
         [](PlanParts& p) { p.end_state[0].sha256 = digest_of('8'); }, ""},
        {"removed entry carrying all three", OperationKind::remove,
         [](PlanParts& p) {
             // The fixture's own entry at index 0 stays valid, so the refusal must come from the
             // entry at index 1: checking only the first would let this plan through. A removed
             // entry may carry a digest alone, as the case above shows, but not member, digest and
             // length together.
             p.end_state.push_back(removed_effect("skills"));
             p.end_state[1].member = "home/skills";
             p.end_state[1].sha256 = digest_of('8');
             p.end_state[1].byte_length = 3;
         },
         BAD_END_STATE},
        {"final bytes without a length", OperationKind::remove,
         [](PlanParts& p) {
             // Replaces the fixture's removed entry, so the list holds one entry that lacks only
             // its length once the next line has run.
             p.end_state = {final_bytes_effect("AGENTS.md", "home/AGENTS.md", digest_of('9'), 4)};
             p.end_state[0].byte_length.reset();
         },
         BAD_END_STATE},
        {"final bytes complete", OperationKind::remove,
         [](PlanParts& p) { p.end_state = {final_bytes_effect("AGENTS.md", "home/AGENTS.md", digest_of('9'), 4)}; },
         ""},
        {"another end state word", OperationKind::remove, [](PlanParts& p) { p.end_state[0].end_state = "kept"; },
         BAD_END_STATE},
        {"end state without a path", OperationKind::remove, [](PlanParts& p) { p.end_state[0].path.clear(); },
         BAD_END_STATE},
        {"region patch lacking the observed flag", OperationKind::patch_instruction_region,
         [](PlanParts& p) { p.instruction_observed_present.reset(); },
         "a patch_instruction_region plan must carry the instruction path, text and both observed members"},
        {"region detach complete", OperationKind::detach_instruction_region, [](PlanParts&) {}, ""},
        {"instruction text on install", OperationKind::install, [](PlanParts& p) { p.instruction_text = "x"; },
         "a install plan must not carry the instruction path, text and both observed members"},
        {"software digest in capitals", OperationKind::software_install,
         [](PlanParts& p) { p.expected_software_digest = "sha256:" + std::string(64, 'A'); }, SOFTWARE_BINDING},
        {"software digest of 70 characters", OperationKind::software_update,
         [](PlanParts& p) { p.expected_software_digest->pop_back(); }, SOFTWARE_BINDING},
        {"software without a digest", OperationKind::software_remove,
         [](PlanParts& p) { p.expected_software_digest.reset(); }, SOFTWARE_BINDING},
        {"software with an empty prefix", OperationKind::software_remove,
         [](PlanParts& p) { p.software_prefix = ""; }, SOFTWARE_BINDING},
        {"software without a version", OperationKind::software_install,
         [](PlanParts& p) { p.software_version.reset(); }, SOFTWARE_BINDING},
        {"empty software prefix on install", OperationKind::install, [](PlanParts& p) { p.software_prefix = ""; },
         ""},
        {"software version on install", OperationKind::install, [](PlanParts& p) { p.software_version = "1.0.52"; },
         "a install plan must not bind a software prefix or version"},
        {"software digest on reset", OperationKind::reset,
         [](PlanParts& p) { p.expected_software_digest = digest_of('7'); },
         "a reset plan must not bind a software prefix or version"},
    };
    for (const Case& c : cases) {
        // Several cases share one refusal text, so a failure needs the case name to be found.
        SCOPED_TRACE(c.name);
        // The fixture fills the optional members that some changes reach into without a check,
        // such as the software digest shortened from 71 to 70 characters.
        PlanParts parts = valid_parts(c.operation);
        c.change(parts);
        auto plan = validate_plan_invariants(std::move(parts));
        if (c.refusal.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a valid plan.
            EXPECT_TRUE(plan.has_value()) << plan.error().display();
        } else {
            ASSERT_FALSE(plan.has_value());
            // Compares the whole refusal, so a right text under another error code fails too.
            EXPECT_EQ(plan.error(), core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable,
                                                               c.refusal));
        }
    }
}

TEST(PlanInvariants, EveryOperationHasValidParts) {
    // The cast needs the kinds to be numbered from 0 without gaps. A kind added to the enumeration
    // is then tried here by itself, and fails if its rule wants a member that the fixture does not
    // set.
    for (std::size_t i = 0; i < OPERATION_KIND_COUNT; ++i) {
        const auto kind = static_cast<OperationKind>(i);
        auto plan = validate_plan_invariants(valid_parts(kind));
        // Must be fatal, because the lines below read the plan through the result.
        ASSERT_TRUE(plan.has_value()) << operation_kind_name(kind) << ": " << plan.error().display();
        EXPECT_EQ(plan->operation, kind);
        // The fixture sets neither a format nor a recovery mode: the plan has the format all the
        // same, while the recovery mode stays absent.
        EXPECT_EQ(plan->format, "olvo-provider-plan/3");
        EXPECT_FALSE(plan->recovery_mode.has_value());
    }
}

}  // namespace
}  // namespace vss::protocol::plan_invariants_test
