#include "core/forward/transaction_directory.hpp"

#include "core/forward/forward_error.hpp"
#include "core/forward/operation_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/json/utf8.hpp"
#include "core/state/recovery_gate.hpp"

namespace vss::core::forward {

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

std::string last_component(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const std::optional<ObservedFile>& a, const std::optional<ObservedFile>& b) {
    if (!a || !b) return !a && !b;
    return same_stamp(a->stamp, b->stamp);
}

// A change not made yet: the file is as recorded when the operation began (its bytes and
// mode; see unchanged_since_recorded).
bool same_recorded_file(const std::optional<ObservedFile>& observed, const std::optional<Stamp>& recorded) {
    if (!observed || !recorded) return !observed && !recorded;
    return same_recorded_content(observed->stamp, *recorded);
}

std::optional<Stamp> stamp_of(const std::optional<ObservedFile>& file) {
    return file ? std::optional<Stamp>(file->stamp) : std::nullopt;
}

sys::SysResult<sys::UniqueFd> open_transaction(int state_fd) {
    return sys::openat(state_fd, std::string(TRANSACTION_DIR_NAME), DIRECTORY_FLAGS, 0, TRANSACTION_DIR_NAME);
}

// The transaction journal's bytes land through the directory like any change.
Result<void> publish_transaction_journal(ForwardSession& session, int transaction_fd, const Journal& journal) {
    auto encoded = encode_journal(journal);
    if (!encoded) return std::unexpected(map_journal_encoding_error(std::move(encoded.error())));
    auto bytes = encode_canonical_json_bytes(*encoded);
    if (!bytes) return std::unexpected(map_journal_encoding_error(std::move(bytes.error())));
    const std::string name(JOURNAL_FILE_NAME);
    VSS_TRY(TargetObservation observed, verify_recorded_file(session.state_fd.get(), name));
    if (observed.file) return forward_refusal();
    VSS_TRY(ChangeContent content, make_change_content(std::move(*bytes), 0600));
    ForwardChange change{name, observed.observation(), std::move(content)};
    VSS_TRY_VOID(apply_change(session.state_fd.get(), transaction_fd, std::string(JOURNAL_STAGE_NAME), change));
    return check_forward_session(session);
}

// The decimal text of a sequence below `count`, as the staging files are named.
bool names_sequence_below(const std::string& name, std::int64_t count) {
    if (name.empty() || name.size() > 4 || (name.size() > 1 && name[0] == '0')) return false;
    std::int64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value < count;
}

// The directory holds nothing but what this operation may have staged there: the
// journal's staging file until the journal is published, and, once the operation applies,
// the staging files of its changes. A directory not yet its stage must be empty. Anything
// else is named, and stays: it is not the program's to delete.
Result<void> check_stage_entries(ForwardSession& session, int transaction_fd, const ForwardOperation& row,
                                 bool staged, bool journal_published) {
    VSS_TRY(std::vector<std::string> names, forward_sys(sys::list_directory(transaction_fd, TRANSACTION_DIR_NAME)));
    if (names.empty()) return {};
    std::int64_t changes = 0;
    if (staged && row.phase != "prepared") {
        VSS_TRY(changes, count_changes(session.db(), row.admission.operation_id));
    }
    for (const std::string& name : names) {
        const bool ours = staged && ((name == JOURNAL_STAGE_NAME && !journal_published) ||
                                     names_sequence_below(name, changes));
        if (!ours) return std::unexpected(stray_stage_entry_error(session, name, row.admission.operation_id));
    }
    return {};
}

// A closing change as the rerun of a finishing operation finds its file: gone (the user
// removed it), it is written anew from nothing; as recorded before or already as written,
// it goes as recorded; anything else is named.
Result<ForwardChange> closing_change_as_found(ForwardSession& session, const ForwardChange& change,
                                              const std::string& operation_id) {
    VSS_TRY_VOID(check_forward_session(session));
    VSS_TRY(TargetObservation seen, verify_recorded_file(session.target_fd.get(), change.path));
    if (!seen.file) {
        ForwardChange anew = change;
        anew.before.file.reset();
        return anew;
    }
    const bool as_recorded = same_recorded_file(seen.file, change.before.file);
    if (!as_recorded && !file_matches_content(stamp_of(seen.file), change.after)) {
        return std::unexpected(changed_record_error(session, change.path, operation_id));
    }
    return change;
}

}  // namespace

ProviderError stray_stage_entry_error(const ForwardSession& session, const std::string& name,
                                      const std::string& operation_id) {
    const std::string path = session.target.state_dir() + "/" + std::string(TRANSACTION_DIR_NAME) + "/" + name;
    return make_error(ProviderErrorKind::recovery_required,
                      json::lossy_utf8(path) + " was not staged by forward configuration operation " + operation_id +
                          "; remove it, then run the same request again");
}

ProviderError changed_record_error(const ForwardSession& session, const std::string& relative,
                                   const std::string& operation_id) {
    return make_error(ProviderErrorKind::stale,
                      json::lossy_utf8(session.target.path + "/" + relative) +
                          " was changed while forward configuration operation " + operation_id +
                          " was open; put it back as it was, or remove it so that the operation writes it anew, then "
                          "run the same request again");
}

Journal transaction_journal(const Admission& admission) {
    return Journal{JOURNAL_SCHEMA_VERSION,
                   JournalPhase::prepared,
                   admission.operation_id,
                   admission.operation,
                   admission.plan_digest,
                   admission.target_precondition_digest,
                   std::nullopt,
                   admission.target_scope};
}

bool journal_equals(const Journal& a, const Journal& b) { return a == b; }

Result<void> require_empty_directory(const ForwardSession& session, int dirfd, const std::string& operation_id) {
    VSS_TRY(std::vector<std::string> names, forward_sys(sys::list_directory(dirfd, TRANSACTION_DIR_NAME)));
    if (!names.empty()) return std::unexpected(stray_stage_entry_error(session, names.front(), operation_id));
    return {};
}

Result<sys::UniqueFd> run_transaction_directory(ForwardSession& session, const ForwardOperation& row,
                                                TargetCheck check) {
    VSS_TRY_VOID(check_forward_session(session));
    const Journal journal = transaction_journal(row.admission);
    VSS_TRY(std::optional<Journal> published, read_transaction_journal(session));
    if (published) {
        if (!journal_equals(*published, journal)) return forward_refusal();
    } else if (check == TargetCheck::verify && row.phase == "prepared") {
        // A prepared operation has written nothing yet, its journal included. One the store
        // records as applying or finishing may have carried changes into the target before
        // its journal was removed: the journal is published again from the store's record,
        // and each change is then found as recorded before or as written (apply_change).
        VSS_TRY_VOID(verify_operation_changes(session, row.admission.operation_id));
    }

    // Made when it is not there: before the operation has a stage, and again when the
    // directory of its recorded stage is gone. It only ever held staging copies, which
    // are written again from the store, and the journal, kept beside it.
    auto opened = open_transaction(session.state_fd.get());
    if (!opened && opened.error().not_found()) {
        VSS_TRY_VOID(forward_sys(sys::mkdirat(session.state_fd.get(), std::string(TRANSACTION_DIR_NAME), 0777,
                                              TRANSACTION_DIR_NAME)));
        VSS_TRY_VOID(sync_directory_at(session.state_fd.get()));
        opened = open_transaction(session.state_fd.get());
    }
    VSS_TRY(sys::UniqueFd transaction, forward_sys(std::move(opened)));
    VSS_TRY_VOID(forward_sys(hand_over_own_directory(transaction.get(), std::string(TRANSACTION_DIR_NAME))));
    VSS_TRY(IdentityPair identity, directory_identity(transaction.get()));
    const bool staged = row.stage && *row.stage == identity;
    VSS_TRY_VOID(check_stage_entries(session, transaction.get(), row, staged, published.has_value()));
    if (!staged) {
        // An empty directory is adopted as the stage: one this operation made and was
        // stopped before recording, whether it had a stage before or not.
        const std::string& id = row.admission.operation_id;
        if (row.stage) {
            VSS_TRY_VOID(replace_operation_stage(session.connection, id, *row.stage, identity));
        } else {
            VSS_TRY_VOID(set_operation_stage(session.connection, id, identity));
        }
    }
    if (!published) VSS_TRY_VOID(publish_transaction_journal(session, transaction.get(), journal));
    return transaction;
}

Result<void> write_staged_file(int transaction_fd, const std::string& stage_name, const ChangeContent& content,
                               int destination_dir, const std::string& destination_name) {
    // What the file it is to replace keeps, read before anything is written.
    std::optional<KeptAttributes> kept;
    if (destination_dir >= 0) {
        auto st = sys::fstatat(destination_dir, destination_name, AT_SYMLINK_NOFOLLOW, destination_name);
        if (!st && !st.error().not_found()) return forward_refusal(st.error());
        if (st && S_ISREG(st->st_mode)) {
            VSS_TRY(kept, forward_sys(read_kept_attributes(destination_dir, destination_name, *st, destination_name)));
        }
    }
    VSS_TRY(std::optional<ObservedFile> left, read_stable_file(transaction_fd, stage_name));
    const std::string& bytes = content.content();
    if (left && (left->bytes.size() > bytes.size() || bytes.compare(0, left->bytes.size(), left->bytes) != 0)) {
        return forward_refusal();
    }
    int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | (left ? 0 : O_CREAT | O_EXCL);
    VSS_TRY(sys::UniqueFd fd, forward_sys(sys::openat(transaction_fd, stage_name, flags, 0600, stage_name)));
    VSS_TRY(struct stat st, forward_sys(sys::fstat(fd.get(), stage_name)));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return forward_refusal();
    if (left && identity_pair_of(st) != left->stamp.identity) return forward_refusal();
    // A copy an interrupted run left has the permissions it was to end with; it is made
    // owner-only again before it is written, as a new one is created.
    if (left && (st.st_mode & 07777) != 0600) VSS_TRY_VOID(forward_sys(sys::fchmod(fd.get(), 0600, stage_name)));
    if (kept) VSS_TRY_VOID(forward_sys(give_kept_owner(fd.get(), *kept, stage_name)));
    VSS_TRY_VOID(forward_sys(sys::ftruncate(fd.get(), 0, stage_name)));
    VSS_TRY_VOID(forward_sys(sys::write_all(fd.get(), bytes, stage_name)));
    if (kept) VSS_TRY_VOID(forward_sys(give_kept_attributes(fd.get(), *kept, content.mode() & 07777, stage_name)));
    VSS_TRY_VOID(forward_sys(sys::fchmod(fd.get(), content.mode() & 07777, stage_name)));
    VSS_TRY_VOID(forward_sys(sys::fsync(fd.get(), stage_name)));
    return sync_directory_at(transaction_fd);
}

Result<void> apply_change(int base_fd, int transaction_fd, const std::string& stage_name, const ForwardChange& change) {
    VSS_TRY(TargetObservation first, verify_recorded_file(base_fd, change.path));
    VSS_TRY_VOID(check_recorded_parents(change.before.parents, first.parents));
    if (file_matches_content(stamp_of(first.file), change.after)) return {};
    if (!same_recorded_file(first.file, change.before.file)) return forward_refusal();

    VSS_TRY(ParentChain chain, open_parent_chain(base_fd, change.path, change.after.has_value()));
    if (!chain.directory) return forward_refusal();
    // The recorded parents are compared by name only; the directories this run looked at
    // must be the very ones it writes in.
    VSS_TRY_VOID(check_same_parents(first.parents, chain.parents));
    const std::string name = last_component(change.path);
    if (name.empty()) return forward_refusal();
    if (change.after) {
        VSS_TRY_VOID(write_staged_file(transaction_fd, stage_name, *change.after, chain.directory->get(), name));
    }

    VSS_TRY(TargetObservation second, verify_recorded_file(base_fd, change.path));
    if (!same_file(second.file, first.file) || second.parents != chain.parents) return forward_refusal();

    int dir_fd = chain.directory->get();
    if (change.after) {
        VSS_TRY_VOID(forward_sys(sys::renameat(transaction_fd, stage_name, dir_fd, name, change.path)));
    } else {
        VSS_TRY_VOID(forward_sys(sys::unlinkat(dir_fd, name, 0, change.path)));
    }
    VSS_TRY_VOID(sync_directory_at(dir_fd));
    VSS_TRY_VOID(sync_directory_at(transaction_fd));

    VSS_TRY(TargetObservation third, verify_recorded_file(base_fd, change.path));
    if (third.parents != chain.parents || !file_matches_content(stamp_of(third.file), change.after)) {
        return forward_refusal();
    }
    return {};
}

Result<void> read_transaction_directory(ForwardSession& session, const Admission& admission) {
    VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
    if (!row || (row->phase != "applying" && row->phase != "finishing")) return forward_refusal();
    VSS_TRY(sys::UniqueFd transaction, run_transaction_directory(session, *row));
    VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, admission.operation_id));
    VSS_TRY(IdentityPair stage, directory_identity(transaction.get()));
    const std::size_t closing = row->phase == "finishing" && changes.size() >= CLOSING_CHANGE_COUNT
                                    ? changes.size() - CLOSING_CHANGE_COUNT
                                    : changes.size();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY(sys::UniqueFd again, forward_sys(open_transaction(session.state_fd.get())));
        VSS_TRY(IdentityPair identity, directory_identity(again.get()));
        if (identity != stage) return forward_refusal();
        if (i >= closing) {
            VSS_TRY(ForwardChange found, closing_change_as_found(session, changes[i], admission.operation_id));
            VSS_TRY_VOID(apply_change(session.target_fd.get(), transaction.get(), std::to_string(i), found));
        } else {
            VSS_TRY_VOID(apply_change(session.target_fd.get(), transaction.get(), std::to_string(i), changes[i]));
        }
    }
    return check_changes_applied(session, changes);
}

Result<void> check_changes_applied(ForwardSession& session, std::span<const ForwardChange> changes) {
    for (const ForwardChange& change : changes) {
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY(TargetObservation observed, verify_recorded_file(session.target_fd.get(), change.path));
        VSS_TRY_VOID(check_recorded_parents(change.before.parents, observed.parents));
        if (!file_matches_content(stamp_of(observed.file), change.after)) return forward_refusal();
    }
    return {};
}

}  // namespace vss::core::forward
