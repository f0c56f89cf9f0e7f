/*
 * Checks how finish_software_operation cancels an update or removal that was planned but has not
 * taken effect. The helpers build plan fields, a request and a release that agree with one
 * another, and admit() records the operation as active in the prefix. Each test then calls the
 * cancellation and compares both its answer and the operation rows left behind. A request never
 * admitted, or admitted with nothing changed since, ends as a cancelled row; a refusal leaves the
 * rows as they were.
 */
#include "engine/software/software_cancel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/writer.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_admission.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "engine/software/software_download.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::software_cancel_test {
namespace {

namespace sw = core::software;
using core::ProviderErrorCode;
using protocol::OperationKind;

// Two different made-up digests, so that an answer holding the wrong one shows. PLANNED_DIGEST is
// not measured from a prefix: the tests expect it back in the answer, and the cases that succeed
// show that cancelling does not need it to match the prefix.
const std::string PLAN_DIGEST = "sha256:" + std::string(64, 'c');
const std::string PLANNED_DIGEST = "sha256:" + std::string(64, 'd');

// `tmp` has to be declared before `path`, because members are initialized in that order and `path`
// is built from it. The temporary directory is also the prefix's parent, which later cases
// snapshot and identify.
struct Prefix {
    testing::TempDir tmp;
    std::string path = tmp.join("prefix");
    Prefix() { testing::make_dirs(path); }
};

// The id, version and plan digest here must stay equal to those in request_of, or a cancellation
// would not meet the operation that admit() recorded.
SoftwarePlanFields fields_of(const std::string& prefix, OperationKind operation = OperationKind::software_remove) {
    SoftwarePlanFields fields;
    fields.operation = operation;
    fields.prefix = prefix;
    fields.version = "1.0.52";
    fields.operation_id = "operation_1";
    fields.expected_software_digest = PLANNED_DIGEST;
    fields.plan_digest = PLAN_DIGEST;
    return fields;
}

// Everything but an update comes out as a removal, so this may be called only for those two
// operations; an install would be turned into a removal without an error.
sw::IntentKind kind_of(OperationKind operation) {
    return operation == OperationKind::software_update ? sw::IntentKind::update : sw::IntentKind::remove;
}

sw::SoftwareRequest request_of(OperationKind operation) {
    return sw::SoftwareRequest{{"operation_1", PLAN_DIGEST}, "vesk", "1.0.52", kind_of(operation)};
}

core::SoftwareRelease release() {
    auto selected = select_software_release(*core::harness_descriptor().releases, std::string("1.0.52"));
    // This function returns a value, so a fatal assertion cannot be used here; the exception fails
    // the calling test instead.
    if (!selected) throw std::runtime_error("no release 1.0.52");
    return *selected;
}

// Admits the request as an apply of its plan would, and leaves it active.
void admit(const std::string& prefix, OperationKind operation) {
    // The digest is measured before the metadata is opened, as a plan's look comes before its
    // apply. Admission is given this real digest and not PLANNED_DIGEST.
    auto planned = sw::observe_software_prefix(prefix, sw::SOFTWARE_CONTROL_NAME);
    ASSERT_TRUE(planned) << planned.error().display();
    // Held until this function returns, so it is gone again before the test calls the
    // cancellation.
    auto held = sw::open_software_metadata(prefix);
    ASSERT_TRUE(held) << held.error().display();
    auto admitted = sw::admit_software_operation(*held, request_of(operation), release(), planned->digest, std::nullopt);
    ASSERT_TRUE(admitted) << admitted.error().display();
}


// A row reads as the id, then 1 while the operation is active or "-" once it is not, then the
// outcome or "-". The same operation still active is "operation_1 1 -".
const std::string CANCELLED_ROW = R"(operation_1 - {"kind":"cancelled"})";

// The answer is compared as compact JSON text, so the order of the keys matters as well as their
// values. Only the operation's name differs between the two kinds.
std::string answer_text(OperationKind operation) {
    return std::string(R"({"state":"cancelled","operation":")") + std::string(protocol::operation_kind_name(operation)) +
           R"(","operation_id":"operation_1","command":"vesk","version":"1.0.52","software_changed":false,)"
           R"("expected_software_digest":")" +
           PLANNED_DIGEST + R"("})";
}

void expect_cancelled(const core::WireResult<core::json::Value>& answer, OperationKind operation) {
    ASSERT_TRUE(answer) << answer.error().detail();
    EXPECT_EQ(core::json::to_compact(*answer), answer_text(operation));
}

// Several different causes share this code and message, so a case that uses it proves the refusal
// but not which check made it.
void expect_inconsistent(const core::WireResult<core::json::Value>& answer) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), ProviderErrorCode::recovery_required);
    EXPECT_EQ(answer.error().detail(), sw::SOFTWARE_INCONSISTENCY_MESSAGE);
}

TEST(SoftwareCancel, ARequestNeverAdmittedIsRecordedCancelledAndAnsweredAgain) {
    for (OperationKind operation : {OperationKind::software_update, OperationKind::software_remove}) {
        Prefix prefix;
        // Only the directory of the version is made and nothing is admitted, so the cancellation
        // itself has to write the first row.
        testing::make_dirs(prefix.path + "/1.0.52");
        expect_cancelled(finish_software_operation(fields_of(prefix.path, operation), 0), operation);
        EXPECT_EQ(sw::operation_rows_of(prefix.path), std::vector<std::string>{CANCELLED_ROW});
        // The row is final; cancelling again answers the same and records nothing more.
        testing::write_file(prefix.path + "/1.0.52/changed", "x");
        // The file just written would make an active operation refuse, as the next test shows;
        // with a final row the answer no longer depends on the state of the prefix.
        expect_cancelled(finish_software_operation(fields_of(prefix.path, operation), 0), operation);
        EXPECT_EQ(sw::operation_rows_of(prefix.path), std::vector<std::string>{CANCELLED_ROW});
    }
}

TEST(SoftwareCancel, AnAdmittedRequestIsCancelledOnlyWhileNothingChanged) {
    struct Case {
        std::string what;
        bool bin_before;                           // bin present at admission
        std::function<void(const Prefix&)> after;  // between admission and cancellation
        bool cancelled;
    };
    // Each change is made after admission and is enough by itself to stop the cancellation. A
    // `bin` that was there at admission is part of the starting state and does no harm, while an
    // empty one made afterwards counts as a change.
    const std::vector<Case> cases = {
        {"nothing changed", false, nullptr, true},
        {"nothing changed, bin present", true, nullptr, true},
        {"the version tree touched", false,
         [](const Prefix& p) { testing::write_file(p.path + "/1.0.52/vesk", "changed"); }, false},
        {"the version tree removed", false, [](const Prefix& p) { testing::remove_tree(p.path + "/1.0.52"); }, false},
        {"an empty bin made since admission", false, [](const Prefix& p) { testing::make_dirs(p.path + "/bin"); },
         false},
        {"the exposed command written", true, [](const Prefix& p) { testing::write_file(p.path + "/bin/vesk", "x"); },
         false},
        {"an in-progress record left", false,
         [](const Prefix& p) {
             // The version tree and `bin` stay as they were; the record alone makes the
             // cancellation refuse. The assertions leave only this lambda, and the test goes on.
             auto fd = sw::open_prefix_directory(p.path);
             ASSERT_TRUE(fd);
             ASSERT_TRUE(sw::put_software_record(
                 fd->get(), sw::SoftwareRecordKey{sw::SoftwareRecordKind::removal, "vesk", ""}, "{}"));
         },
         false},
    };
    for (OperationKind operation : {OperationKind::software_remove, OperationKind::software_update}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(protocol::operation_kind_name(operation)) + ": " + c.what);
            Prefix prefix;
            testing::write_file(prefix.path + "/1.0.52/vesk", "installed");
            if (c.bin_before) testing::make_dirs(prefix.path + "/bin");
            // Admission has to come after the version tree and `bin` are laid out, since it fixes
            // the state that later changes are judged against. Done earlier, the layout itself
            // would count as a change.
            admit(prefix.path, operation);
            if (c.after) c.after(prefix);
            auto answer = finish_software_operation(fields_of(prefix.path, operation), 0);
            if (c.cancelled) {
                expect_cancelled(answer, operation);
                EXPECT_EQ(sw::operation_rows_of(prefix.path), std::vector<std::string>{CANCELLED_ROW});
            } else if (operation == OperationKind::software_update && c.what == "an empty bin made since admission") {
                // What an update's installation makes before it records anything: finished, not cancelled.
                ASSERT_FALSE(answer);
                // Unlike the general message, this one names what was made and how to go on.
                EXPECT_EQ(answer.error().detail(), "this operation has already changed " + prefix.path + " (it has made " +
                                                       prefix.path + "/bin); it can no longer be cancelled: apply its "
                                                                     "plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_1)");
                // The row is still active, so the operation remains open to be finished by
                // applying its plan again.
                EXPECT_EQ(sw::operation_rows_of(prefix.path), std::vector<std::string>{"operation_1 1 -"});
            } else {
                expect_inconsistent(answer);
                EXPECT_EQ(sw::operation_rows_of(prefix.path), std::vector<std::string>{"operation_1 1 -"});
            }
        }
    }
}

TEST(SoftwareCancel, WhatCannotBeCancelledIsRefusedAndLeftAsItIs) {
    // Returns a step that admits the operation and then records it as finished with the given
    // outcome. The values are captured by copy because the step runs long after this call has
    // returned.
    auto finished_with = [](sw::Outcome outcome, OperationKind operation) {
        return [outcome, operation](const Prefix& p) {
            admit(p.path, operation);
            auto fd = sw::open_prefix_directory(p.path);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(sw::complete_software_operation(fd->get(), request_of(operation).binding, std::nullopt, outcome));
        };
    };
    const std::string inconsistent(sw::SOFTWARE_INCONSISTENCY_MESSAGE);
    // Puts off building the fields until the row's prefix path is known. `edit` is tested before
    // use because calling an empty std::function throws.
    auto with = [](OperationKind operation, std::function<void(SoftwarePlanFields&)> edit = nullptr) {
        return [operation, edit](const std::string& prefix) {
            SoftwarePlanFields fields = fields_of(prefix, operation);
            if (edit) edit(fields);
            return fields;
        };
    };
    // A null `record` means that nothing is set up. With `prefix_made` false the row is run
    // against a path that does not exist, and "{p}" in `detail` stands for the path used.
    struct Row {
        std::string what;
        std::function<void(const Prefix&)> record;
        std::function<SoftwarePlanFields(const std::string&)> fields;
        std::size_t artifacts;
        ProviderErrorCode code;
        std::string detail;
        bool prefix_made;
    };
    // The first four rows also name a prefix that does not exist, yet their messages are about the
    // plan, the artifact or the version: those checks come before the prefix is opened. The fifth
    // passes them and gets the system's error for the missing directory. In the later rows the
    // prefix exists and what is recorded there decides.
    const std::vector<Row> rows = {
        {"an install plan", nullptr, with(OperationKind::software_install), 0, ProviderErrorCode::unsupported_operation,
         "software cancellation requires an exact update or removal plan", false},
        {"not a software plan", nullptr, with(OperationKind::backup), 0, ProviderErrorCode::unsupported_operation,
         "software cancellation requires an exact update or removal plan", false},
        {"an artifact given", nullptr, with(OperationKind::software_update), 1, ProviderErrorCode::unsupported_operation,
         "software cancellation takes no downloaded artifact", false},
        {"a version not pinned", nullptr,
         with(OperationKind::software_remove, [](SoftwarePlanFields& f) { f.version = "9.9.9"; }), 0,
         ProviderErrorCode::unsupported_operation,
         "this build names vesk 1.0.52 and 1.0.49; it cannot install 9.9.9, and installing one it does name instead "
         "would be answering a question nobody asked",
         false},
        {"a prefix that does not exist", nullptr, with(OperationKind::software_remove), 0,
         ProviderErrorCode::recovery_required, "cannot open {p}: No such file or directory (os error 2)", false},
        {"a removal that took effect", finished_with(sw::OutcomeRemoved{true}, OperationKind::software_remove),
         with(OperationKind::software_remove), 0, ProviderErrorCode::recovery_required, inconsistent, true},
        {"an update that took effect", finished_with(sw::OutcomeInstalled{3}, OperationKind::software_update),
         with(OperationKind::software_update), 0, ProviderErrorCode::recovery_required, inconsistent, true},
        {"the same id under another plan digest", finished_with(sw::OutcomeRemoved{false}, OperationKind::software_remove),
         with(OperationKind::software_remove, [](SoftwarePlanFields& f) { f.plan_digest = "sha256:" + std::string(64, 'e'); }),
         0, ProviderErrorCode::recovery_required, inconsistent, true},
        {"a prefix the operation allocated",
         [](const Prefix& p) {
             auto fd = sw::open_prefix_directory(p.path);
             ASSERT_TRUE(fd);
             // The intent is bound and inserted by hand because admit() has no way to give it an
             // allocation.
             auto intent = sw::bind_software_scope(fd->get(), p.path, request_of(OperationKind::software_remove), release(),
                                                   std::nullopt);
             ASSERT_TRUE(intent) << intent.error().display();
             // O_PATH is enough, as the descriptor serves only to identify the prefix's parent
             // directory.
             auto parent = core::sys::open(p.tmp.path(), O_PATH | O_DIRECTORY);
             ASSERT_TRUE(parent);
             // Set before the insert, so that the active row is written with the allocation in it.
             intent->allocation =
                 sw::PrefixAllocation{*sw::read_fd_identity(parent->get()), "prefix", sw::prefix_stage_name("prefix")};
             ASSERT_TRUE(sw::insert_active_operation(fd->get(), *intent));
         },
         with(OperationKind::software_remove), 0, ProviderErrorCode::recovery_required, inconsistent, true},
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        const std::string path = c.prefix_made ? prefix.path : prefix.tmp.join("absent");
        if (c.record) c.record(prefix);
        // Read after `record` has run, so that the rows set up by the case are what must remain.
        const std::vector<std::string> before = c.prefix_made ? sw::operation_rows_of(path) : std::vector<std::string>{};
        // Taken over the whole temporary directory and not just the prefix, so that an "absent"
        // directory made by the cancellation would show.
        const auto tree = testing::snapshot_tree(prefix.tmp.path());
        auto answer = finish_software_operation(c.fields(path), c.artifacts);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code(), c.code);
        std::string detail = c.detail;
        if (const std::size_t at = detail.find("{p}"); at != std::string::npos) detail.replace(at, 3, path);
        EXPECT_EQ(answer.error().detail(), detail);
        if (c.prefix_made) {
            EXPECT_EQ(sw::operation_rows_of(path), before);
        } else {
            // Refused before the prefix was opened: not even its metadata directory was made.
            EXPECT_EQ(testing::snapshot_tree(prefix.tmp.path()), tree);
        }
    }
}

}  // namespace
}  // namespace vss::engine::software_cancel_test
