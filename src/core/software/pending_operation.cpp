/*
 * Finds out whether a prefix's records store holds work that bars a new operation, and words the
 * refusal. refuse_pending_software_operation opens the prefix, takes the yes or no from
 * software_operation_pending, and only then calls pending_work to describe what is there. That
 * description can be empty although something is pending, so pending_operation_error also has a
 * general message. check_active_operation looks at the active row alone and compares it with the
 * expected reference.
 */
#include "core/software/pending_operation.hpp"

#include "core/fs/another_run.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/operation_progress.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/text/shell_word.hpp"

namespace vss::core::software {

Result<std::optional<sys::UniqueFd>> open_prefix_for_check(const std::string& prefix_path) {
    auto opened = open_prefix_directory(prefix_path);
    if (opened) return std::optional<sys::UniqueFd>(std::move(*opened));
    // The open is tried first and its failure looked into afterwards: the answer is none only when
    // lstat finds nothing. A dangling link is still something at the path, so it gives the open
    // failure.
    auto st = sys::lstat(prefix_path);
    if (!st && st.error().not_found()) return std::optional<sys::UniqueFd>();
    return std::unexpected(std::move(opened).error());
}

Result<std::optional<PendingWork>> pending_work(int prefix_fd, const std::string& prefix_path,
                                                std::string_view command) {
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return std::optional<PendingWork>();
    return pending_work(*connection, prefix_path, command);
}

Result<std::optional<PendingWork>> pending_work(records::HeldConnection& connection, const std::string& prefix_path,
                                                std::string_view command) {
    using Answer = std::optional<PendingWork>;
    // The active row comes first, whichever command it names, so the work returned may belong to
    // another command than the one asked about. The switch record is read only when no row is
    // active.
    VSS_TRY(std::optional<Intent> active, read_active_intent(connection));
    if (active) {
        const SoftwareRequest& request = active->intent;
        std::string way_out = finish_way_out(request.binding.id);
        // An install is never cancelled: applied again, it is finished. Nor is an operation
        // that has changed the prefix beyond its own stage.
        if (request.kind != IntentKind::install) {
            VSS_TRY(std::optional<std::string> changed,
                    change_made_so_far(connection, connection.held().parent_fd(), prefix_path, *active));
            if (!changed) way_out += ", or apply it with --cancel to end it where it has changed nothing";
        }
        return Answer(PendingWork{"software_" + std::string(intent_kind_name(request.kind)) + " of " + request.command + " " +
                                      request.version + " (operation_id " + request.binding.id + ")",
                                  std::move(way_out), request.version, request});
    }
    VSS_TRY(std::optional<std::string> payload,
            fetch_record(connection, SoftwareRecordKey{SoftwareRecordKind::switch_record, std::string(command), ""}));
    if (!payload) return Answer();
    auto record = json::decode_record_text<SoftwareSwitchRecord>(*payload);
    // A switch record that does not decode, names another command or holds a version that is no
    // plain name gives none instead of an error, so such a version never gets into the suggested
    // rollback request.
    if (!record || record->command != command || !is_plain_name(record->version)) return Answer();
    return Answer(PendingWork{"an interrupted rollback to " + record->version,
                              "complete it with rollback --to " + record->version + " --prefix " + shell_word(prefix_path),
                              record->version, std::nullopt});
}

ProviderError pending_operation_error(const std::string& prefix_path, const std::optional<PendingWork>& work) {
    // An operation a live run is carrying out is that run's to finish, not one to recover.
    if (prefix_changing_now(prefix_path)) return another_run_changing(prefix_path, prefix_lock_holder(prefix_path));
    // What is pending may be a record that pending_work does not describe, such as an installation
    // record without an active row or a switch record of another command.
    if (!work) return make_error(ProviderErrorKind::recovery_required, std::string(OPERATION_PENDING_MESSAGE));
    return make_error(ProviderErrorKind::recovery_required,
                      "a software operation is pending under " + prefix_path + ": " + work->what + "; " +
                          work->way_out + "; a new plan cannot recover or replace its recorded operation");
}

Result<void> refuse_pending_software_operation(std::string_view command, const std::string& prefix_path,
                                               const std::optional<OperationReference>& expected) {
    if (!is_plain_name(command)) return software_inconsistency_into();
    VSS_TRY(std::optional<sys::UniqueFd> prefix, open_prefix_for_check(prefix_path));
    if (!prefix) return {};
    VSS_TRY(bool pending, software_operation_pending(prefix->get(), expected));
    if (!pending) return {};
    // This opens the store a second time, so the work may have ended since the query above; the
    // refusal stands all the same, then without a description.
    VSS_TRY(std::optional<PendingWork> work, pending_work(prefix->get(), prefix_path, command));
    return std::unexpected(pending_operation_error(prefix_path, work));
}

Result<void> check_active_operation(int prefix_fd, const std::optional<OperationReference>& expected) {
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) {
        if (expected) return software_inconsistency_into();
        return {};
    }
    VSS_TRY(std::optional<OperationReference> active, read_active_operation(&*connection));
    if (!active && !expected) return {};
    if (active && expected && same_operation_reference(*active, *expected)) return {};
    // Left here are one reference without the other, or two that differ.
    return software_inconsistency_into();
}

}  // namespace vss::core::software
