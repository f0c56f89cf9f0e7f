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
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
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
        // One plan for the whole sweep: each kill point starts from the same prefix with its
        // records taken away.
        World world;
        const Value plan = world.plan("software_remove");
        const std::vector<std::string> words = world.words(plan, {"--cancel"});
        run_kill_sweep({.calls = log,
                        .offset = admitted ? 5u : 0u,
                        .end = SweepEnd::every_call_kills,
                        .run_at =
                                [&](std::size_t k) {
                                    remove_tree(world.prefix + "/.quarn-software");
                                    if (admitted) admit(world.prefix, plan);
                                    return run_program_crashing_at(words, k, fixture_options());
                                }},
                       [&](std::size_t, const RunResult&) {
                           const std::vector<std::string> rows = sw::operation_rows_of(world.prefix);
                           const std::vector<std::string> before = admitted ? ACTIVE : std::vector<std::string>{};
                           EXPECT_TRUE(rows == before || rows == CANCELLED) << (rows.empty() ? "no row" : rows.front());
                           RunResult again = run_program(words, fixture_options());
                           EXPECT_EQ(again.out, cancelled_line(plan)) << again.err;
                           EXPECT_EQ(sw::operation_rows_of(world.prefix), CANCELLED);
                       });
    }
}

// A prefix holding the exposed 1.0.49, installed by the program, and the plan of its update
// to 1.0.52.
struct UpdateWorld : SoftwareWorld {
    Value update;

    UpdateWorld() {
        install("1.0.49");
        update = fresh_plan("software_update");
    }
    std::vector<std::string> update_words() { return apply_words_of(update, with_artifact()); }
    std::vector<std::string> cancel_words() { return apply_words_of(update, {"--cancel"}); }
    RunResult run_cancel() { return run_program(cancel_words(), options); }
    std::string listing() const { return run_program({"software", "--prefix", prefix}, options).out; }
};

// The kill point of the update's run just before (`after` false) or just after the first
// call `matches` accepts; zero, with a failure, where none does.
std::size_t point_at(const std::vector<std::string>& calls, const std::function<bool(const std::string&)>& matches,
                     bool after) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (matches(calls[i])) return after ? i + 2 : i + 1;
    }
    ADD_FAILURE() << "no call matches";
    return 0;
}

// An update stopped while it has changed nothing but its stage is ended by --cancel, its
// stage taken away, and the prefix takes a new plan; once it has changed the prefix (its
// tree in place, its command being pointed at it), --cancel is refused naming that change,
// the listing offers only the plan applied again, and that finishes it.
TEST(SoftwareCancel, AnUpdateIsCancelledWhileOnlyItsStageChangedAndFinishedOnceItChangedThePrefix) {
    std::vector<std::string> calls;
    {
        UpdateWorld reference;
        RunResult whole = run_program_logging_calls(reference.update_words(), calls, reference.options);
        ASSERT_EQ(text_member(answer_of(whole), "state"), "verified") << whole.out;
    }
    const auto calls_on = [](const std::string& function, const std::string& name) {
        return [=](const std::string& call) { return call.starts_with(function + " ") && call.contains(name); };
    };
    struct Stop {
        const char* name;
        std::size_t point;
        std::string change;  // "{p}" stands for the prefix; empty: it can be cancelled
    };
    const Stop stops[] = {
        {"its stage made", point_at(calls, calls_on("mkdirat", "/.incoming-vesk-"), true), ""},
        {"its stage being filled", point_at(calls, calls_on("write", "/.incoming-vesk-"), false), ""},
        {"its tree about to take the version's name", point_at(calls, calls_on("renameat", "/1.0.52"), false), ""},
        {"its tree in place", point_at(calls, calls_on("renameat", "/1.0.52"), true), "it has put {p}/1.0.52 in place"},
        {"its command being pointed", point_at(calls, calls_on("openat", "/bin/.vesk.incoming-"), true),
         "it has begun to switch {p}/bin/vesk to {p}/1.0.52, though it still runs 1.0.49"},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        UpdateWorld w;
        const std::string one_version =
            "vesk under " + w.prefix + ":\n\n  * 1.0.49\n\n  " + w.prefix + "/bin/vesk runs 1.0.49\n";
        ASSERT_TRUE(crashed(run_program_crashing_at(w.update_words(), stop.point, w.options)));
        const std::string pending = "  Pending: software_update of vesk 1.0.52 (operation_id operation_2); ";
        if (stop.change.empty()) {
            EXPECT_TRUE(w.listing().contains(pending + "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_2), or apply it with --cancel"))
                << w.listing();
            RunResult cancelled = w.run_cancel();
            EXPECT_EQ(text_member(answer_of(cancelled), "state"), "cancelled") << cancelled.out;
            EXPECT_EQ(names_below(w.prefix), (std::vector<std::string>{".quarn-software", "1.0.49", "bin"}));
            EXPECT_TRUE(store_settled(w.prefix));
            EXPECT_EQ(w.listing(), one_version);
            RunResult next = w.apply(w.fresh_plan("software_update"), w.with_artifact());
            EXPECT_EQ(text_member(answer_of(next), "state"), "verified") << next.out;
        } else {
            std::string change = stop.change;
            for (std::size_t at; (at = change.find("{p}")) != std::string::npos;) change.replace(at, 3, w.prefix);
            EXPECT_TRUE(w.listing().contains(pending + "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_2)\n")) << w.listing();
            RunResult refused = w.run_cancel();
            EXPECT_EQ(refused.out, refusal_line("recovery_required", "this operation has already changed " + w.prefix +
                                                                         " (" + change +
                                                                         "); it can no longer be cancelled: apply "
                                                                         "its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_2)"));
            RunResult finished = run_program(w.update_words(), w.options);
            EXPECT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out;
        }
        EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), "vesk 1.0.52");
    }
}

// The cancellation of an update stopped while its stage was being filled, killed at the
// first and the last call of each of its phases: run again, it ends the update as cancelled,
// the stage gone.
TEST(SoftwareCancel, ACancellationThatTakesAStageAwayKilledInEachPhaseEndsWhenRunAgain) {
    const auto filling = [](const std::vector<std::string>& calls) {
        return point_at(calls, [](const std::string& c) { return c.starts_with("write ") && c.contains("/.incoming-vesk-"); },
                        false);
    };
    std::vector<std::string> update_calls;
    std::vector<std::string> cancel_calls;
    {
        UpdateWorld reference;
        run_program_logging_calls(reference.update_words(), update_calls, reference.options);
    }
    {
        UpdateWorld reference;
        ASSERT_TRUE(crashed(run_program_crashing_at(reference.update_words(), filling(update_calls), reference.options)));
        RunResult whole = run_program_logging_calls(reference.cancel_words(), cancel_calls, reference.options);
        ASSERT_EQ(text_member(answer_of(whole), "state"), "cancelled") << whole.out;
    }
    const std::vector<std::size_t> points = bounds_of(phases_of(cancel_calls));
    ASSERT_GE(points.size(), 6u);
    for (const std::size_t k : points) {
        SCOPED_TRACE("killed at call " + std::to_string(k) + ": " + cancel_calls[k - 1]);
        UpdateWorld w;
        ASSERT_TRUE(crashed(run_program_crashing_at(w.update_words(), filling(update_calls), w.options)));
        ASSERT_TRUE(crashed(run_program_crashing_at(w.cancel_words(), k, w.options)));
        RunResult again = w.run_cancel();
        EXPECT_EQ(text_member(answer_of(again), "state"), "cancelled") << again.out;
        EXPECT_EQ(names_below(w.prefix), (std::vector<std::string>{".quarn-software", "1.0.49", "bin"}));
        EXPECT_TRUE(store_settled(w.prefix));
    }
}

// A records store every other request refuses (here an operation row edited by hand)
// refuses the cancellation too, in the same words, and nothing is written into it.
TEST(SoftwareCancel, AStoreOtherRequestsCannotReadIsRefusedInTheirWords) {
    World world;
    const Value plan = world.plan("software_update");
    {
        auto fd = sw::open_prefix_directory(world.prefix);
        ASSERT_TRUE(fd);
        auto store = sw::open_software_records(fd->get(), true);
        ASSERT_TRUE(store && *store);
        ASSERT_TRUE(core::records::exec_batch(
            (*store)->db(), "INSERT INTO operations VALUES ('edited','sha256:aa',1,CAST('{}' AS BLOB),NULL)"));
    }
    const std::vector<std::string> rows = sw::operation_rows_of(world.prefix);
    RunResult rollback = run_program({"rollback", "--to", "1.0.52", "--prefix", world.prefix}, world.options);
    const std::string prefix = "vesk-setup-system: recovery_required: ";
    ASSERT_TRUE(rollback.err.starts_with(prefix)) << rollback.err;
    const std::string words = rollback.err.substr(prefix.size(), rollback.err.size() - prefix.size() - 1);
    RunResult cancelled = world.cancel(plan);
    EXPECT_EQ(cancelled.out, refusal_line("recovery_required", words));
    EXPECT_EQ(sw::operation_rows_of(world.prefix), rows);
}

}  // namespace
}  // namespace vss::testing::software_cancel_test
