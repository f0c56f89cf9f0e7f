// apply-operation --cancel of an approved software plan, as a consumer program runs it with
// the program that pins the stand-in harness: an update or removal that never took effect
// is finished as cancelled and answered the same way every time; the plan can then never
// be applied; what cannot be cancelled is refused with nothing recorded; and a
// cancellation killed at any file-changing call leaves the request cancelled or still
// cancellable.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_admission.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "e2e/sweep_points.hpp"
#include "e2e/target_files.hpp"
#include "engine/software/software_download.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_cancel_test {
namespace {

using core::json::Value;
namespace sw = core::software;

// A target and a prefix holding the installed 1.0.52 tree; plans are made for it and
// turned into the operation asked for.
struct World : SoftwareWorld {
    World() {
        make_dirs(prefix + "/1.0.52");
        write_file(prefix + "/1.0.52/vesk", bytes, 0755);
    }

    Value plan(const std::string& operation) {
        Value plan = SoftwareWorld::plan("software_install");
        plan.set("operation", operation);
        if (operation == "software_remove") plan.set("software_artifacts", core::json::Array{});
        return plan;
    }

    std::vector<std::string> words(const Value& plan, std::vector<std::string> extra) {
        return apply_words_of(plan, std::move(extra));
    }
    RunResult cancel(const Value& plan, std::vector<std::string> extra = {}) {
        extra.push_back("--cancel");
        return apply(plan, std::move(extra));
    }
};

std::string plan_digest_of(const Value& plan) {
    auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", plan);
    return digest ? *digest : std::string();
}

std::string cancelled_line(const Value& plan) {
    return R"({"state":"cancelled","operation":")" + text_member(plan, "operation") +
           R"(","operation_id":"operation_test","command":"vesk","version":"1.0.52","software_changed":false,)"
           R"("expected_software_digest":")" +
           text_member(plan, "expected_software_digest") + R"(","plan_digest":")" + plan_digest_of(plan) + "\"}\n";
}


const std::vector<std::string> CANCELLED = {R"(operation_test - {"kind":"cancelled"})"};
const std::vector<std::string> ACTIVE = {"operation_test 1 -"};

// The plan's request admitted in the prefix, as an apply interrupted right after
// admission leaves it.
void admit(const std::string& prefix, const Value& plan) {
    const sw::IntentKind kind =
        text_member(plan, "operation") == "software_update" ? sw::IntentKind::update : sw::IntentKind::remove;
    auto release = engine::select_software_release(*core::harness_descriptor().releases, std::string("1.0.52"));
    ASSERT_TRUE(release);
    auto planned = sw::observe_software_prefix(prefix, sw::SOFTWARE_CONTROL_NAME);
    ASSERT_TRUE(planned);
    auto held = sw::open_software_metadata(prefix);
    ASSERT_TRUE(held) << held.error().display();
    const sw::SoftwareRequest request{{"operation_test", plan_digest_of(plan)}, "vesk", "1.0.52", kind};
    auto admitted = sw::admit_software_operation(*held, request, *release, planned->digest, std::nullopt);
    ASSERT_TRUE(admitted) << admitted.error().display();
}

TEST(SoftwareCancel, APlanNeverAppliedIsCancelledForGood) {
    for (const std::string operation : {"software_update", "software_remove"}) {
        SCOPED_TRACE(operation);
        World world;
        const Value plan = world.plan(operation);
        const auto tree = snapshot_tree(world.prefix + "/1.0.52");
        RunResult first = world.cancel(plan);
        EXPECT_EQ(first.out, cancelled_line(plan)) << first.err;
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(sw::operation_rows_of(world.prefix), CANCELLED);
        EXPECT_EQ(world.cancel(plan).out, cancelled_line(plan));
        EXPECT_EQ(sw::operation_rows_of(world.prefix), CANCELLED);

        RunResult applied =
            world.apply(plan, operation == "software_update" ? std::vector<std::string>{"--software-artifact",
                                                                                        world.artifact}
                                                             : std::vector<std::string>{});
        EXPECT_EQ(applied.out, refusal_line("stale", "this exact software request was cancelled; no effect was made"));
        EXPECT_EQ(snapshot_tree(world.prefix + "/1.0.52"), tree);
        EXPECT_FALSE(exists(world.prefix + "/bin"));
    }
}

TEST(SoftwareCancel, AnAdmittedRemovalIsCancelledWhileNothingChanged) {
    struct Case {
        std::string what;
        std::function<void(const World&)> after;  // between admission and cancellation
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {"nothing changed", nullptr, true},
        {"the version tree touched", [](const World& w) { write_file(w.prefix + "/1.0.52/extra", "x"); }, false},
        {"bin made since admission", [](const World& w) { make_dirs(w.prefix + "/bin"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        const Value plan = world.plan("software_remove");
        admit(world.prefix, plan);
        if (c.after) c.after(world);
        RunResult r = world.cancel(plan);
        if (c.cancelled) {
            EXPECT_EQ(r.out, cancelled_line(plan)) << r.err;
            EXPECT_EQ(sw::operation_rows_of(world.prefix), CANCELLED);
        } else {
            EXPECT_EQ(r.out, refusal_line("recovery_required", std::string(sw::SOFTWARE_INCONSISTENCY_MESSAGE)));
            EXPECT_EQ(sw::operation_rows_of(world.prefix), ACTIVE);
        }
    }
}

// Refused from the plan and the words alone: the prefix (here not there at all) is never
// opened, so nothing is made.
TEST(SoftwareCancel, RefusedBeforeThePrefixIsOpened) {
    struct Case {
        std::string what;
        std::string operation;
        bool artifact;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"an install plan", "software_install", false, "software cancellation requires an exact update or removal plan"},
        {"an install plan given its artifact", "software_install", true,
         "software cancellation requires an exact update or removal plan"},
        {"an update given an artifact", "software_update", true, "software cancellation takes no downloaded artifact"},
        {"a removal given an artifact", "software_remove", true, "software cancellation takes no downloaded artifact"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        const Value plan = world.plan(c.operation);
        remove_tree(world.prefix);
        const auto before = snapshot_tree(world.dir.join("opt"));
        RunResult r = world.cancel(plan, c.artifact ? std::vector<std::string>{"--software-artifact", world.artifact}
                                                    : std::vector<std::string>{});
        EXPECT_EQ(r.out, refusal_line("unsupported_operation", c.detail));
        EXPECT_EQ(snapshot_tree(world.dir.join("opt")), before);
    }
}

// Killed at each file-changing call, a cancellation leaves the request as it was (not
// recorded, or admitted) or cancelled whole; cancelling again then answers as an
// uninterrupted run does.
TEST(SoftwareCancel, ACrashAtEveryWriteLeavesTheRequestCancelledOrCancellable) {
    for (const bool admitted : {false, true}) {
        SCOPED_TRACE(admitted ? "admitted" : "never applied");
        std::vector<std::string> log;
        {
            World world;
            const Value plan = world.plan("software_remove");
            if (admitted) admit(world.prefix, plan);
            RunResult counted = run_program_logging_calls(world.words(plan, {"--cancel"}), log, fixture_options());
            ASSERT_EQ(counted.out, cancelled_line(plan)) << counted.err;
        }
        const std::size_t calls = log.size();
        ASSERT_GT(calls, 0u);
        const SweepPoints points(log, admitted ? 5 : 0);
        std::cout << points.note();
        // One plan for the whole sweep: each kill point starts from the same prefix with its
        // records taken away.
        World world;
        const Value plan = world.plan("software_remove");
        const std::vector<std::string> words = world.words(plan, {"--cancel"});
        for (std::size_t k = 1; k <= calls; ++k) {
            if (!points.checks(k)) continue;
            SCOPED_TRACE("killed at call " + std::to_string(k) + " of " + std::to_string(calls));
            remove_tree(world.prefix + "/.quarn-software");
            if (admitted) admit(world.prefix, plan);
            RunResult killed = run_program_crashing_at(words, k, fixture_options());
            ASSERT_TRUE(crashed(killed)) << killed.status << " " << killed.err;
            const std::vector<std::string> rows = sw::operation_rows_of(world.prefix);
            const std::vector<std::string> before = admitted ? ACTIVE : std::vector<std::string>{};
            EXPECT_TRUE(rows == before || rows == CANCELLED) << (rows.empty() ? "no row" : rows.front());
            RunResult again = run_program(words, fixture_options());
            EXPECT_EQ(again.out, cancelled_line(plan)) << again.err;
            EXPECT_EQ(sw::operation_rows_of(world.prefix), CANCELLED);
        }
    }
}

}  // namespace
}  // namespace vss::testing::software_cancel_test
