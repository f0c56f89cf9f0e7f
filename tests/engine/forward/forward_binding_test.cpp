/*
 * Checks that a forward plan binds again as it was issued and that altered copies are refused with
 * an exact text. Issued plans an operation over its own temporary target and keeps the resulting
 * plan; bind then passes that plan, or a copy a test has edited, to build_forward_plan for the
 * same target. A plan should be bound through the Issued that made it, because the target path and
 * the expected target digest belong together.
 */
#include "engine/forward/forward_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "engine/planning/plan_operation.hpp"
#include "support/bundle_builder.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::forward_binding_test {
namespace {

using core::json::Value;
using protocol::OperationKind;

constexpr std::string_view RELEASE = "sha256:release";
// Passed in beside the plan and expected back unchanged as plan_digest; the tests do not compute
// it from the plan they bind.
constexpr std::string_view DIGEST = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// A forward plan as plan-operation issues it for an empty target.
struct Issued {
    testing::TempDir target;
    // Kept apart from target, so that writing bundle.zip does not add a file to the directory
    // being planned.
    testing::TempDir files;
    std::optional<protocol::BundleClaim> claim;
    Value plan;

    Issued(OperationKind op, std::optional<core::TargetScope> scope = std::nullopt) {
        protocol::PlanOperationRequest request;
        request.target = target.path();
        request.plan.operation = op;
        request.plan.provider_release_digest = std::string(RELEASE);
        request.plan.operation_id = "operation_bound";
        request.plan.expires_at = "2999-01-01T00:00:00.000Z";
        request.plan.recovery_mode = "forward";
        request.plan.target_scope = scope;
        // A remove is planned without a bundle, so its claim stays empty and a matching bind
        // passes std::nullopt.
        if (op != OperationKind::remove) {
            testing::BundleRecipe recipe;
            recipe.scope = scope;
            // A scoped bundle carries a skill file because the user_root surface takes paths under
            // skills/ but not, for instance, config.toml.
            if (scope) recipe.files = {{"skills/a/SKILL.md", "a\n", "skill.a", "skill"}};
            claim = testing::write_bundle(testing::build_bundle(recipe), files.join("bundle.zip"));
            request.plan.bundle = claim;
        }
        auto answer = plan_operation(request);
        // The fatal ASSERT macros return from the enclosing function and cannot be used in a
        // constructor. A refused request is therefore recorded as a failure, and plan stays a
        // default Value.
        EXPECT_TRUE(answer) << answer.error().display();
        if (answer) plan = *answer->find("plan");
    }

    core::WireResult<ForwardBinding> bind(const Value& bound, const std::optional<protocol::BundleClaim>& with) const {
        return build_forward_plan(core::harness_descriptor(), target.path(), bound, std::string(DIGEST),
                                  std::string(RELEASE), with);
    }
};

TEST(ForwardBinding, TheIssuedPlanBindsItsValues) {
    Issued install(OperationKind::install);
    auto binding = install.bind(install.plan, install.claim);
    ASSERT_TRUE(binding) << binding.error().display();
    EXPECT_EQ(binding->operation, "install");
    EXPECT_EQ(binding->operation_id, "operation_bound");
    EXPECT_EQ(binding->plan_digest, DIGEST);
    EXPECT_EQ(binding->expected_target_digest, *install.plan.find("expected_target_digest")->as_string());
    // Seconds since 1970 for 2999-01-01T00:00:00.000Z: 1029 years with 250 leap days are 375835
    // days, times 86400 gives 32472144000.
    EXPECT_EQ(binding->expires_at, 32472144000);
    EXPECT_FALSE(binding->target_scope);

    Issued scoped(OperationKind::install, core::TargetScope::user_root);
    auto scoped_binding = scoped.bind(scoped.plan, scoped.claim);
    ASSERT_TRUE(scoped_binding) << scoped_binding.error().display();
    EXPECT_EQ(scoped_binding->target_scope, "user_root");
    // The global profile's digest is not the scoped one: a scoped plan without its scope
    // member no longer binds.
    Value unscoped = scoped.plan;
    unscoped.erase("target_scope");
    EXPECT_FALSE(scoped.bind(unscoped, scoped.claim));

    Issued remove(OperationKind::remove);
    ASSERT_TRUE(remove.bind(remove.plan, std::nullopt));
}

TEST(ForwardBinding, EveryDifferenceGivesTheBindingRefusal) {
    Issued install(OperationKind::install);
    Issued remove(OperationKind::remove);
    // The general refusal says nothing about which member differed. An operation the protocol does
    // not know and a missing operation, expires_at or operation_id have refusals of their own,
    // which the table spells out.
    const std::string binding = "stale: forward configuration requires the original bound plan and unchanged owned state";
    struct Case {
        std::string name;
        const Issued* issued;
        std::function<void(Value&)> edit;
        bool with_claim;
        std::string refusal;
    };
    // The returned lambda holds copies of key and value, so it stays usable after the call that
    // built it has ended, while the table is being run.
    auto set = [](std::string key, Value value) {
        return [key, value](Value& plan) { plan.set(key, value); };
    };
    // Several cases differ from the issued plan in form alone: a size written as text, 3.0 for the
    // protocol version, an expiry without its milliseconds. They show that binding compares
    // exactly and does not convert. A null edit leaves the plan as issued, so there the claim is
    // what is wrong.
    const std::vector<Case> cases = {
        {"one more member", &install, set("native_capture", Value::object()), true, binding},
        {"an end_state member", &install, set("end_state", Value::array()), true, binding},
        {"bundle_size as a string",
         &install,
         [](Value& plan) { plan.find("bundle")->set("bundle_size", std::to_string(*plan.find("bundle")->find("bundle_size")->as_u64())); },
         true, binding},
        {"project scope", &install, set("target_scope", "project"), true, binding},
        {"a numeric scope", &install, set("target_scope", 1), true, binding},
        {"an install without its claim", &install, nullptr, false, binding},
        {"a remove with a claim", &remove, nullptr, true, binding},
        {"a reset", &remove, set("operation", "reset"), false, binding},
        {"an unknown operation", &remove, set("operation", "fold"), false,
         "unsupported_operation: fold is not an operation this protocol defines"},
        {"no operation", &remove, [](Value& plan) { plan.erase("operation"); }, false,
         "provider_unavailable: the plan artifact has no operation"},
        {"empty effects", &remove, set("effects", Value::array()), false, binding},
        {"no effects", &remove, [](Value& plan) { plan.erase("effects"); }, false, binding},
        {"an expiry without milliseconds", &remove, set("expires_at", "2999-01-01T00:00:00Z"), false, binding},
        {"no expiry", &remove, [](Value& plan) { plan.erase("expires_at"); }, false,
         "provider_unavailable: the plan artifact has no expires_at"},
        {"no operation id", &remove, [](Value& plan) { plan.erase("operation_id"); }, false,
         "provider_unavailable: the plan artifact has no operation_id"},
        {"another release digest", &remove, set("provider_release_digest", "sha256:releasf"), false, binding},
        {"another recovery mode", &remove, set("recovery_mode", "backward"), false, binding},
        {"protocol version 3.0", &remove, set("protocol_version", 3.0), false, binding},
        {"not an object", &remove, [](Value& plan) { plan = Value::array(); }, false, binding},
    };
    for (const Case& c : cases) {
        Value plan = c.issued->plan;
        if (c.edit) c.edit(plan);
        // The remove has no claim of its own, so its case with a claim borrows the one from
        // install.
        std::optional<protocol::BundleClaim> claim = c.with_claim ? (c.issued->claim ? c.issued->claim : install.claim)
                                                                  : std::nullopt;
        auto bound = c.issued->bind(plan, claim);
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error().display(), c.refusal) << c.name;
    }
}

// Reverses the members of the plan and of its bundle object, and expects the result to bind like
// the original. Members nested elsewhere keep their order.
TEST(ForwardBinding, MemberOrderDoesNotCount) {
    Issued install(OperationKind::install);
    Value reordered = Value::object();
    const auto& members = *install.plan.as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) reordered.insert(it->key, it->value);
    Value bundle = Value::object();
    const auto& bundle_members = *install.plan.find("bundle")->as_object();
    for (auto it = bundle_members.rbegin(); it != bundle_members.rend(); ++it) bundle.insert(it->key, it->value);
    // The first loop has already copied the bundle in its issued order; this puts the reversed one
    // in its place.
    reordered.set("bundle", bundle);
    EXPECT_TRUE(install.bind(reordered, install.claim));
}

}  // namespace
}  // namespace vss::engine::forward_binding_test
