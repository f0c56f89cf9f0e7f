#include "core/forward/transaction_directory.hpp"

#include "core/error/system_failure.hpp"
#include "core/forward/forward_error.hpp"
#include "core/forward/operation_steps.hpp"
#include "core/forward/operation_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/json/utf8.hpp"
#include "core/state/recovery_gate.hpp"
#include "core/sys/hand_over.hpp"

namespace vss::core::forward {

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

std::string last_component(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory holding `path` as refusals show it.
std::string shown_directory_of(const BaseDir& base, const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? base.shown : base.show(path.substr(0, slash));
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

bool matches_after(const TargetObservation& observed, const ForwardChange& change) {
    return file_matches_content(stamp_of(observed.file), change.after);
}

// The path as the change recorded it before: its recorded directories there by name
// (more may be, made by an earlier run), its file the same bytes and mode.
bool as_recorded(const TargetObservation& observed, const ForwardChange& change) {
    return check_recorded_parents(change.before.parents, observed.parents).has_value() &&
           same_recorded_file(observed.file, change.before.file);
}

sys::SysResult<sys::UniqueFd> open_transaction(int state_fd, const std::string& shown) {
    return sys::openat(state_fd, std::string(TRANSACTION_DIR_NAME), DIRECTORY_FLAGS, 0, shown);
}

Result<std::string> journal_bytes_of(const Journal& journal) {
    auto encoded = encode_journal(journal);
    if (!encoded) return std::unexpected(map_journal_encoding_error(std::move(encoded.error())));
    auto bytes = encode_canonical_json_bytes(*encoded);
    if (!bytes) return std::unexpected(map_journal_encoding_error(std::move(bytes.error())));
    return std::move(*bytes);
}

// The transaction journal's bytes land through the directory like any change.
Result<void> publish_transaction_journal(ForwardSession& session, int transaction_fd, std::string bytes) {
    const std::string name(JOURNAL_FILE_NAME);
    const BaseDir state = session.state_base();
    VSS_TRY(TargetObservation observed, verify_recorded_file(state, name));
    if (observed.file) return forward_refusal();
    VSS_TRY(ChangeContent content, make_change_content(std::move(bytes), 0600));
    ForwardChange change{name, observed.observation(), std::move(content)};
    VSS_TRY_VOID(apply_change(state, transaction_fd, transaction_shown(session), std::string(JOURNAL_STAGE_NAME), change));
    return check_forward_session(session);
}

// The decimal text of a sequence below `count`, as the staging files are named.
std::optional<std::size_t> sequence_named(const std::string& name, std::size_t count) {
    if (name.empty() || name.size() > 4 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
    std::size_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value >= count) return std::nullopt;
    return value;
}

// The identity of the entry `name` of the transaction directory; none when there is none.
Result<std::optional<IdentityPair>> staged_identity(int transaction_fd, const std::string& name,
                                                    const std::string& shown) {
    auto found = sys::fstatat(transaction_fd, name, AT_SYMLINK_NOFOLLOW, shown);
    if (!found) {
        if (found.error().not_found()) return std::optional<IdentityPair>();
        return forward_refusal(found.error());
    }
    return std::optional<IdentityPair>(identity_pair_of(*found));
}

// A plain file of one link whose bytes begin `content`: what an interrupted write leaves.
Result<bool> holds_prefix_of(int transaction_fd, const std::string& name, const std::string& shown,
                             std::string_view content) {
    VSS_TRY(struct stat st, forward_sys(sys::fstatat(transaction_fd, name, AT_SYMLINK_NOFOLLOW, shown)));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > content.size()) {
        return false;
    }
    VSS_TRY(std::optional<ObservedFile> left, read_stable_file(transaction_fd, name, shown));
    return left && content.substr(0, left->bytes.size()) == left->bytes;
}

// Whether `name` is an entry this operation staged: the journal's staging file until the
// journal is published (`journal` its bytes), a prefix of them; or the staging file of a
// change: the very file a landing an earlier build recorded names, or a plain file
// holding a prefix of the change's new content.
Result<bool> staged_by_operation(int transaction_fd, const std::string& name, const std::string& shown,
                                 std::span<const ForwardChange> changes, const std::optional<std::string>& journal) {
    if (name == JOURNAL_STAGE_NAME) {
        if (!journal) return false;
        return holds_prefix_of(transaction_fd, name, shown, *journal);
    }
    std::optional<std::size_t> sequence = sequence_named(name, changes.size());
    if (!sequence) return false;
    const ForwardChange& change = changes[*sequence];
    if (!change.after) return false;  // a removal stages nothing
    if (change.landing) {
        VSS_TRY(std::optional<IdentityPair> identity, staged_identity(transaction_fd, name, shown));
        return identity == change.landing;
    }
    return holds_prefix_of(transaction_fd, name, shown, change.after->content());
}

// The directory holds nothing but what this operation may have staged there. A directory
// not yet its stage must be empty. Anything else is named, and stays: it is not the
// program's to delete.
Result<void> check_stage_entries(ForwardSession& session, int transaction_fd, const std::string& operation_id,
                                 bool staged, std::span<const ForwardChange> changes,
                                 const std::optional<std::string>& journal) {
    const std::string shown = transaction_shown(session);
    VSS_TRY(std::vector<std::string> names, forward_sys(sys::list_directory(transaction_fd, shown)));
    for (const std::string& name : names) {
        bool ours = false;
        if (staged) {
            VSS_TRY(ours, staged_by_operation(transaction_fd, name, shown + "/" + name, changes, journal));
        }
        if (!ours) return std::unexpected(stray_stage_entry_error(session, name, operation_id));
    }
    return {};
}

// A closing change as the rerun of a finishing operation finds its file: gone (the user
// removed it), it is written anew from nothing; as recorded before or already as written,
// it goes as recorded; anything else is named.
Result<ForwardChange> closing_change_as_found(ForwardSession& session, const ForwardChange& change,
                                              const TargetObservation& seen, const std::string& operation_id) {
    if (!seen.file) {
        ForwardChange anew = change;
        anew.before.file.reset();
        return anew;
    }
    const bool recorded = same_recorded_file(seen.file, change.before.file);
    if (!recorded && !file_matches_content(stamp_of(seen.file), change.after)) {
        return std::unexpected(changed_record_error(session, change.path, operation_id));
    }
    return change;
}

// What a change's path holds after the directories of the change were opened (and made)
// and its new content was staged.
struct Staged {
    ParentMap walked;
    std::optional<IdentityPair> identity;  // the staging file's, for a write
};

// The path's directories opened beneath `base` (made for a write), checked to be the ones
// first observed, and the change's content written to its staging file.
Result<Staged> stage_change(const BaseDir& base, int transaction_fd, const std::string& transaction_shown,
                            const std::string& stage_name, const ForwardChange& change,
                            const TargetObservation& first) {
    VSS_TRY(ParentChain chain, open_parent_chain(base, change.path, change.after.has_value()));
    if (!chain.directory) return forward_refusal();
    // The recorded parents are compared by name only; the directories this run looked at
    // must be the very ones it writes in.
    VSS_TRY_VOID(check_same_parents(first.parents, chain.parents));
    if (last_component(change.path).empty()) return forward_refusal();
    Staged staged{std::move(chain.parents), std::nullopt};
    if (change.after) {
        const std::optional<IdentityPair> ours = change.landing;
        VSS_TRY(staged.identity, write_staged_file(transaction_fd, transaction_shown, stage_name, *change.after,
                                                   ours, chain.directory->get(), last_component(change.path)));
    }
    return staged;
}

// The path found as first observed, in the directories walked when it was staged; the
// staging file renamed over it (or its file removed); both directories flushed; the path
// in its new state.
Result<void> land_change(const BaseDir& base, int transaction_fd, const std::string& transaction_shown,
                         const std::string& stage_name, const ForwardChange& change, const TargetObservation& first,
                         const ParentMap& walked) {
    VSS_TRY(TargetObservation second, verify_recorded_file(base, change.path));
    if (!same_file(second.file, first.file) || second.parents != walked) return forward_refusal();
    VSS_TRY(ParentChain chain, open_parent_chain(base, change.path, false));
    if (!chain.directory || chain.parents != walked) return forward_refusal();

    const int dir_fd = chain.directory->get();
    const std::string name = last_component(change.path);
    const std::string shown = json::lossy_utf8(base.show(change.path));
    if (change.after) {
        auto renamed = sys::renameat(transaction_fd, stage_name, dir_fd, name, base.show(change.path));
        if (!renamed) {
            return std::unexpected(system_failure(ProviderErrorKind::recovery_required, "cannot write " + shown,
                                                  renamed.error()));
        }
    } else {
        auto removed = sys::unlinkat(dir_fd, name, 0, base.show(change.path));
        if (!removed) {
            return std::unexpected(system_failure(ProviderErrorKind::recovery_required, "cannot remove " + shown,
                                                  removed.error()));
        }
    }
    VSS_TRY_VOID(sync_directory_at(dir_fd, shown_directory_of(base, change.path)));
    VSS_TRY_VOID(sync_directory_at(transaction_fd, transaction_shown));

    VSS_TRY(TargetObservation third, verify_recorded_file(base, change.path));
    if (third.parents != walked || !matches_after(third, change)) return forward_refusal();
    return {};
}

// What a run does with one recorded change, decided from its path as found.
enum class Step : std::uint8_t {
    done,   // the path is in the change's new state
    users,  // the change has landed, and the user's version of the path since stands
    land,   // carried into the path now
};

struct Pending {
    std::size_t sequence = 0;
    ForwardChange change;  // as it lands: made again over the user's edit, marked once seen landed
    bool target = true;    // a change of the target's, not a closing one
    Step step = Step::done;
    bool remade = false;                 // made again: recorded before it is staged
    bool seen = false;                   // found in its new state: marked landed before anything lands
    std::optional<IdentityPair> staged;  // the entry of its sequence in the transaction directory
    TargetObservation first;
    ParentMap walked;
};

// A change of the target's that is past: every one of a finishing operation (which moved
// to finishing only once each had been found landed), and one marked landed. Whatever
// stands at its path now (its bytes, or the user's: a file edited, hard-linked or removed,
// a directory or a link in its place or above it) is left as it is and not looked at, so
// that nothing of the user's there can stop the operation.
bool past_change(const ForwardChange& change, bool finishing) { return finishing || change.landed; }

// The step of a change of the target's not marked landed, from its path as found: in its
// new state it is done; as recorded it is carried on; otherwise it has not landed (nothing
// says it has), and it is made again over what the user left there, or refused. A change
// made again answers the step for its new content.
Result<Step> target_step(Pending& p, const ChangeRemaker* remake) {
    if (matches_after(p.first, p.change)) return Step::done;
    if (as_recorded(p.first, p.change)) return Step::land;
    if (remake == nullptr) return forward_refusal();
    VSS_TRY(ForwardChange again, (*remake)(p.change, p.first));
    if (again.path != p.change.path || !same_observation(again.before, p.first.observation())) return forward_refusal();
    p.change = std::move(again);
    p.remade = true;
    return matches_after(p.first, p.change) ? Step::done : Step::land;
}

Result<void> remove_stage_entry(int transaction_fd, const std::string& name, const std::string& shown) {
    return forward_sys(sys::unlinkat(transaction_fd, name, 0, shown));
}

std::vector<SequencedChange> sequenced(const std::vector<Pending>& run, bool Pending::*which) {
    std::vector<SequencedChange> chosen;
    for (const Pending& p : run) {
        if (p.*which) chosen.push_back({p.sequence, p.change});
    }
    return chosen;
}

}  // namespace

bool is_staging_name(std::string_view name) {
    return name == JOURNAL_STAGE_NAME || sequence_named(std::string(name), OPERATION_CHANGE_LIMIT).has_value();
}

std::string transaction_shown(const ForwardSession& session) {
    return session.target.state_dir() + "/" + std::string(TRANSACTION_DIR_NAME);
}

ProviderError stray_stage_entry_error(const ForwardSession& session, const std::string& name,
                                      const std::string& operation_id) {
    return make_error(ProviderErrorKind::recovery_required,
                      json::lossy_utf8(transaction_shown(session) + "/" + name) +
                          " was not staged by forward configuration operation " + operation_id +
                          "; remove it, then run the same request again");
}

ProviderError not_a_stage_directory_error(const std::string& state_dir) {
    return make_error(ProviderErrorKind::recovery_required,
                      json::lossy_utf8(state_dir + "/" + std::string(TRANSACTION_DIR_NAME)) +
                          " is not a directory forward configuration made; remove it, then run the same request again");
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
    VSS_TRY(std::vector<std::string> names, forward_sys(sys::list_directory(dirfd, transaction_shown(session))));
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
        // and each change is then found as recorded before or as written.
        VSS_TRY_VOID(verify_operation_changes(session, row.admission.operation_id));
    }

    // Made when it is not there: before the operation has a stage, and again when the
    // directory of its recorded stage is gone. It only ever held staging copies, which
    // are written again from the store, and the journal, kept beside it.
    const std::string shown = transaction_shown(session);
    auto opened = open_transaction(session.state_fd.get(), shown);
    if (!opened && opened.error().not_found()) {
        VSS_TRY_VOID(forward_sys(sys::mkdirat(session.state_fd.get(), std::string(TRANSACTION_DIR_NAME), 0777, shown)));
        VSS_TRY_VOID(sync_directory_at(session.state_fd.get(), session.target.state_dir()));
        opened = open_transaction(session.state_fd.get(), shown);
    }
    if (!opened && (opened.error().err == ENOTDIR || opened.error().err == ELOOP)) {
        return std::unexpected(not_a_stage_directory_error(session.target.state_dir()));
    }
    VSS_TRY(sys::UniqueFd transaction, forward_sys(std::move(opened)));
    VSS_TRY_VOID(forward_sys(hand_over_own_directory(transaction.get(), shown)));
    VSS_TRY(IdentityPair identity, directory_identity(transaction.get(), shown));
    const bool staged = row.stage && *row.stage == identity;
    std::vector<ForwardChange> changes;
    if (row.phase != "prepared") {
        VSS_TRY(changes, load_operation_changes(session.connection, row.admission.operation_id));
    }
    std::optional<std::string> journal_bytes;
    if (!published) {
        VSS_TRY(journal_bytes, journal_bytes_of(journal));
    }
    VSS_TRY_VOID(check_stage_entries(session, transaction.get(), row.admission.operation_id, staged, changes,
                                     journal_bytes));
    if (!staged) {
        // An empty directory is adopted as the stage: one this operation made and was
        // stopped before recording, whether it had a stage before or not. Landings an
        // earlier build recorded named staging files of the old stage, which went with it:
        // forgotten. The marks of changes landed are of the target, and stay.
        const std::string& id = row.admission.operation_id;
        if (row.stage) {
            std::vector<SequencedChange> forgotten;
            if (row.phase == "applying") {
                for (std::size_t i = 0; i < changes.size(); ++i) {
                    if (!changes[i].landing) continue;
                    forgotten.push_back({i, changes[i]});
                    forgotten.back().change.landing.reset();
                }
            }
            VSS_TRY_VOID(replace_operation_stage(session.connection, id, *row.stage, identity, forgotten));
        } else {
            VSS_TRY_VOID(set_operation_stage(session.connection, id, identity));
        }
    }
    if (journal_bytes) VSS_TRY_VOID(publish_transaction_journal(session, transaction.get(), std::move(*journal_bytes)));
    return transaction;
}

Result<IdentityPair> write_staged_file(int transaction_fd, const std::string& transaction_shown,
                                       const std::string& stage_name, const ChangeContent& content,
                                       const std::optional<IdentityPair>& ours, int destination_dir,
                                       const std::string& destination_name) {
    const std::string shown = transaction_shown + "/" + stage_name;
    // What the file it is to replace keeps, read before anything is written.
    std::optional<KeptAttributes> kept;
    if (destination_dir >= 0) {
        auto st = sys::fstatat(destination_dir, destination_name, AT_SYMLINK_NOFOLLOW, destination_name);
        if (!st && !st.error().not_found()) return forward_refusal(st.error());
        if (st && S_ISREG(st->st_mode)) {
            VSS_TRY(kept, forward_sys(read_kept_attributes(destination_dir, destination_name, *st, destination_name)));
        }
    }
    VSS_TRY(std::optional<IdentityPair> found, staged_identity(transaction_fd, stage_name, shown));
    const std::string& bytes = content.content();
    if (found && found != ours) {
        VSS_TRY(std::optional<ObservedFile> left, read_stable_file(transaction_fd, stage_name, shown));
        if (left && (left->bytes.size() > bytes.size() || bytes.compare(0, left->bytes.size(), left->bytes) != 0)) {
            return forward_refusal();
        }
    }
    int flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | (found ? 0 : O_CREAT | O_EXCL);
    VSS_TRY(sys::UniqueFd fd, forward_sys(sys::openat(transaction_fd, stage_name, flags, 0600, shown)));
    VSS_TRY(struct stat st, forward_sys(sys::fstat(fd.get(), shown)));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return forward_refusal();
    if (found && identity_pair_of(st) != *found) return forward_refusal();
    // A copy this run made as root is the target owner's; one of root's it did not make is
    // refused before anything is done to it.
    if (found && !kept) VSS_TRY_VOID(forward_sys(sys::hand_over_found(fd.get(), shown)));
    // A copy an interrupted run left has the permissions it was to end with; it is made
    // owner-only again before it is written, as a new one is created.
    if (found) VSS_TRY_VOID(forward_sys(sys::restrict_found_mode(fd.get(), st, 0600, shown)));
    if (kept) VSS_TRY_VOID(forward_sys(give_kept_owner(fd.get(), *kept, shown)));
    VSS_TRY_VOID(forward_sys(sys::ftruncate(fd.get(), 0, shown)));
    VSS_TRY_VOID(forward_sys(sys::write_all(fd.get(), bytes, shown)));
    if (kept) VSS_TRY_VOID(forward_sys(give_kept_attributes(fd.get(), *kept, content.mode() & 07777, shown)));
    VSS_TRY_VOID(forward_sys(sys::fchmod(fd.get(), content.mode() & 07777, shown)));
    VSS_TRY_VOID(forward_sys(sys::fsync(fd.get(), shown)));
    VSS_TRY_VOID(sync_directory_at(transaction_fd, transaction_shown));
    return identity_pair_of(st);
}

Result<void> apply_change(const BaseDir& base, int transaction_fd, const std::string& transaction_shown,
                          const std::string& stage_name, const ForwardChange& change) {
    VSS_TRY(TargetObservation first, verify_recorded_file(base, change.path));
    VSS_TRY_VOID(check_recorded_parents(change.before.parents, first.parents));
    if (matches_after(first, change)) return {};
    if (!same_recorded_file(first.file, change.before.file)) return forward_refusal();
    VSS_TRY(Staged staged, stage_change(base, transaction_fd, transaction_shown, stage_name, change, first));
    return land_change(base, transaction_fd, transaction_shown, stage_name, change, first, staged.walked);
}

Result<void> read_transaction_directory(ForwardSession& session, const Admission& admission,
                                        const ChangeRemaker* remake) {
    VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
    if (!row || (row->phase != "applying" && row->phase != "finishing")) return forward_refusal();
    VSS_TRY(sys::UniqueFd transaction, run_transaction_directory(session, *row));
    VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, admission.operation_id));
    const std::string shown = transaction_shown(session);
    VSS_TRY(IdentityPair stage, directory_identity(transaction.get(), shown));
    const bool finishing = row->phase == "finishing";
    const std::size_t closing = finishing && changes.size() >= CLOSING_CHANGE_COUNT ? CLOSING_CHANGE_COUNT : 0;
    const BaseDir target = session.target_base();

    // Each change as found, before anything is written.
    std::vector<Pending> run;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        VSS_TRY_VOID(check_forward_session(session));
        Pending p;
        p.sequence = i;
        p.change = std::move(changes[i]);
        p.target = i + closing < changes.size();
        VSS_TRY(p.staged, staged_identity(transaction.get(), std::to_string(i), shown + "/" + std::to_string(i)));
        if (p.target && past_change(p.change, finishing)) {
            p.step = Step::users;
            run.push_back(std::move(p));
            continue;
        }
        VSS_TRY(p.first, verify_recorded_file(target, p.change.path));
        if (p.target) {
            VSS_TRY(p.step, target_step(p, remake));
            if (p.step == Step::done) {
                p.change.landed = true;
                p.seen = !p.remade;
            }
        } else {
            VSS_TRY(p.change, closing_change_as_found(session, p.change, p.first, admission.operation_id));
            VSS_TRY_VOID(check_recorded_parents(p.change.before.parents, p.first.parents));
            p.step = matches_after(p.first, p.change) ? Step::done : Step::land;
            if (p.step == Step::land && !same_recorded_file(p.first.file, p.change.before.file)) {
                return forward_refusal();
            }
        }
        run.push_back(std::move(p));
    }

    // The changes made again are recorded first, without a staging file of an earlier
    // content that their record would no longer account for; so are the marks of the
    // changes found in their new state, which from now on are the user's to change.
    bool removed = false;
    for (Pending& p : run) {
        if (!p.remade || !p.staged) continue;
        VSS_TRY_VOID(remove_stage_entry(transaction.get(), std::to_string(p.sequence),
                                        shown + "/" + std::to_string(p.sequence)));
        p.staged.reset();
        removed = true;
    }
    if (removed) VSS_TRY_VOID(sync_directory_at(transaction.get(), shown));
    const std::vector<SequencedChange> remade = sequenced(run, &Pending::remade);
    if (!remade.empty()) {
        std::vector<ForwardChange> targets;
        for (const Pending& p : run) targets.push_back(p.change);
        VSS_TRY_VOID(check_forward_change_limits(targets));
        VSS_TRY_VOID(rewrite_operation_changes(session.connection, admission.operation_id, remade));
    }
    VSS_TRY_VOID(mark_changes_landed(session.connection, admission.operation_id, sequenced(run, &Pending::seen)));

    // Every change that lands is staged before the first of them lands.
    for (Pending& p : run) {
        if (p.step != Step::land) continue;
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY(Staged staged,
                stage_change(target, transaction.get(), shown, std::to_string(p.sequence), p.change, p.first));
        p.walked = std::move(staged.walked);
    }

    // Each lands in turn; a change of the target's is marked landed once its path has been
    // seen in its new state, before the next one lands.
    bool cleared = false;
    for (Pending& p : run) {
        const std::string name = std::to_string(p.sequence);
        if (p.step != Step::land) {
            // A staging file of a change found done is of no use any more.
            if (p.staged) {
                VSS_TRY_VOID(remove_stage_entry(transaction.get(), name, shown + "/" + name));
                cleared = true;
            }
            continue;
        }
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY(sys::UniqueFd again, forward_sys(open_transaction(session.state_fd.get(), shown)));
        VSS_TRY(IdentityPair identity, directory_identity(again.get(), shown));
        if (identity != stage) return forward_refusal();
        VSS_TRY_VOID(land_change(target, transaction.get(), shown, name, p.change, p.first, p.walked));
        if (!p.target) continue;
        p.change.landed = true;
        const SequencedChange landed[] = {{p.sequence, p.change}};
        VSS_TRY_VOID(mark_changes_landed(session.connection, admission.operation_id, landed));
    }
    if (cleared) VSS_TRY_VOID(sync_directory_at(transaction.get(), shown));

    std::vector<ForwardChange> carried;
    for (Pending& p : run) carried.push_back(std::move(p.change));
    return check_changes_applied(session, carried, closing);
}

Result<void> check_changes_applied(ForwardSession& session, std::span<const ForwardChange> changes,
                                   std::size_t closing) {
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ForwardChange& change = changes[i];
        const bool target = i + closing < changes.size();
        VSS_TRY_VOID(check_forward_session(session));
        // A change of the target's that has landed: the user's version of its path stands.
        if (target && past_change(change, closing > 0)) continue;
        VSS_TRY(TargetObservation observed, verify_recorded_file(session.target_base(), change.path));
        if (!matches_after(observed, change) || !check_recorded_parents(change.before.parents, observed.parents)) {
            return forward_refusal();
        }
    }
    return {};
}

}  // namespace vss::core::forward
