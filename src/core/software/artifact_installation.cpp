#include "core/software/artifact_installation.hpp"

#include <algorithm>

#include "core/archive/artifact_extraction.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/settle_rule.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/exposure_staging.hpp"
#include "core/software/exposure_switch.hpp"
#include "core/software/installation_completion.hpp"
#include "core/software/kept_paths.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/preparation_record.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_records.hpp"
#include "core/software/recorded_exposure.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"

namespace vss::core::software {

// What extraction makes, the walk of the version tree must be able to measure and record.
static_assert(archive::EXTRACTED_DEPTH_LIMIT == OBSERVATION_DEPTH_LIMIT);
static_assert(archive::EXTRACTED_ENTRY_LIMIT == OBSERVATION_ENTRY_LIMIT);
static_assert(archive::EXTRACTED_ENTRY_LIMIT == MAX_EXTRACTED_FILES);
static_assert(archive::EXTRACTED_PATH_LIMIT == OBSERVATION_NAME_LIMIT);
static_assert(archive::EXTRACTED_LISTING_LIMIT == OBSERVATION_COLLECTION_LIMIT);
static_assert(archive::EXTRACTED_LISTING_OVERHEAD == COLLECTED_ENTRY_OVERHEAD);
static_assert(archive::MOST_INFLATION_ALLOWANCE == OBSERVATION_FILE_BYTES_LIMIT);

namespace {

// A version tree is made as a user's mkdir makes a directory (the umask decides), so that
// other accounts the umask lets in can run the installed command; what is sealed and
// promoted is the stage as it is.
constexpr mode_t STAGE_MODE = 0777;

// Longer than a clock tick (at most 10 ms), shorter than a flush of a large executable.
constexpr std::int64_t SETTLE_WAIT_NANOS = 20'000'000;

std::string joined(const std::string& prefix, std::string_view name) { return prefix + "/" + std::string(name); }

// The version tree as the installation found it: its digest and entries, whether it had
// no receipt, and its identity. A tree with a receipt is recorded by its receipt, whether it
// still holds that or not: what is displaced is compared with the receipt once the new tree
// is in place, and kept rather than removed where it differs. A receipt whose tree is gone
// leaves nothing to displace.
struct Predecessor {
    std::optional<Identity> identity;
    std::optional<std::string> digest;
    std::optional<std::vector<Entry>> entries;
    bool legacy = false;
};

Result<Predecessor> find_predecessor(int prefix_fd, const std::string& command, const std::string& version) {
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix_fd, version));
    if (!tree) return Predecessor{};
    VSS_TRY(std::optional<Receipt> receipt, read_software_record(prefix_fd, command, version));
    Predecessor found;
    if (receipt) {
        // Measured all the same: a tree no walk can measure could never be compared.
        VSS_TRY_VOID(stage_digest(tree->get()));
        found.digest = receipt->tree_digest;
        found.entries = receipt->entries;
    } else {
        VSS_TRY(StageObservation observed, observe_stage_digest(tree->get()));
        found.digest = std::move(observed.digest);
        found.entries = std::move(observed.entries);
        found.legacy = true;
    }
    VSS_TRY(Identity identity, read_fd_identity(tree->get()));
    found.identity = identity;
    return found;
}

// The absolute path of the executable an installation exposes.
std::string executable_path(const InstallationState& state) {
    return joined(joined(state.prefix_path, state.record.version), state.record.member);
}

Result<void> reopen(const InstallationState& state) {
    return reopen_prefix_checked(state.prefix_path, state.record.root_identity, state.prefix.get(),
                                 state.record.operation);
}

// Steps from the creation of the stage to its identity recorded, in `phase` (extracting; a
// tree made anew stays promoted).
Result<void> create_stage(InstallationState& state, InstallationPhase phase) {
    SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen(state));
    VSS_TRY_VOID(
        step_result(step_on("cannot create", prefix, record.stage), sys::mkdirat(prefix, record.stage, STAGE_MODE)));
    auto stage = sys::openat(prefix, record.stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!stage) return open_failed(step_on("cannot open", prefix, record.stage), stage.error());
    VSS_TRY(Identity identity, read_fd_identity(stage->get()));
    VSS_TRY_VOID(step_result(step_on("cannot flush", prefix, record.stage), sys::fsync(stage->get(), record.stage)));
    VSS_TRY_VOID(fsync_directory(prefix));
    record.stage_identity = identity;
    record.phase = phase;
    return write_installation_record(state);
}

// The sealed stage moved to the version's name, proved to be the same directory with the
// same content, and the prefix flushed.
Result<void> move_stage_to_version(const InstallationState& state, const Identity& stage_identity,
                                   const std::string& sealed) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(step_result(rename_step(prefix, record.stage, record.version),
                             sys::renameat(prefix, record.stage, prefix, record.version)));
    VSS_TRY(sys::UniqueFd promoted, child_directory_identity(prefix, record.version, stage_identity));
    VSS_TRY(std::string promoted_digest, stage_digest(promoted.get()));
    if (promoted_digest != sealed) return software_inconsistency_into();
    return fsync_directory(prefix);
}

// A tree no record describes stands at the version's name and is not what the download
// makes: the installation is undone (its stage removed, its record deleted), so that once
// the user has moved the tree away the same request installs afresh, and the refusal names
// it.
std::unexpected<ProviderError> refuse_unrecorded_tree(InstallationState& state, const Identity& stage_identity) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    if (auto removed = remove_stage_tree(prefix, record.stage, stage_identity); !removed) {
        return std::unexpected(std::move(removed).error());
    }
    if (auto deleted = delete_software_record(prefix, state.key); !deleted) return std::unexpected(std::move(deleted).error());
    if (auto flushed = fsync_directory(prefix); !flushed) return std::unexpected(std::move(flushed).error());
    return std::unexpected(unrecorded_version_error(state.prefix_path, record.version,
                                                    not_the_download(record.version, "apply the same plan again")));
}

// The download is the one verified for this row and unchanged since; it is read again from
// its start.
Result<void> check_reader(archive::VerifiedArtifactReader& reader, const PlatformArtifact& row) {
    if (reader.expected_sha256() != row.sha256 || reader.length() != row.byte_length) {
        return fail(ProviderErrorKind::integrity_mismatch, std::string(archive::ARTIFACT_DIFFERS));
    }
    VSS_TRY_VOID(archive::artifact_file_identity(reader));
    reader.rewind();
    return {};
}

Result<std::uint64_t> extract_into_stage(InstallationState& state, const PlatformArtifact& row,
                                         archive::VerifiedArtifactReader reader) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY_VOID(reopen(state));
    VSS_TRY(Identity stage_identity, recorded_stage_identity(record));
    VSS_TRY(sys::UniqueFd stage, child_directory_identity(state.prefix.get(), record.stage, stage_identity));
    // The stage's first measurement is taken while its flush waits for the disk; the seal
    // then re-checks it by status (content_memo.hpp) instead of reading it again. A
    // measurement that failed is left to the seal, which measures again. The executable
    // was changed a moment before: the measurement first lets the clock pass its change
    // time, which the flush outlasts, so that what it reads can be remembered.
    std::optional<Result<std::string>> measured;
    const auto measure = [&] {
        if (auto made = sys::fstatat(stage.get(), record.command, AT_SYMLINK_NOFOLLOW)) {
            wait_until_settled(made->st_ctim, SETTLE_WAIT_NANOS);
        }
        measured = stage_digest(stage.get());
    };
    VSS_TRY(std::vector<archive::ExtractedEntry> entries,
            archive::extract_verified_artifact(reader, row.archive, record.command, record.member,
                                               joined(state.prefix_path, record.stage), stage.get(), measure));
    VSS_TRY_VOID(archive::close_artifact_reader(std::move(reader)));
    if (measured && *measured) state.extracted_digest = std::move(**measured);
    return static_cast<std::uint64_t>(entries.size());
}

// The predecessor a switch under way is bound to, by the digest of it that its preparation
// record holds: the exposure the installation found, less the names it had kept aside by
// then. Which names those were, the prefix may no longer tell (a kept copy deleted since, a
// name the switch has taken already); the digest does.
std::optional<Snapshot> bound_predecessor(const Snapshot& found, const std::string& digest) {
    std::vector<std::size_t> stamped;
    for (std::size_t slot = 0; slot < found.entries.size(); ++slot) {
        if (found.entries[slot].stamp) stamped.push_back(slot);
    }
    for (std::size_t kept = 0; kept < (std::size_t{1} << stamped.size()); ++kept) {
        Snapshot candidate = found;
        for (std::size_t bit = 0; bit < stamped.size(); ++bit) {
            if (kept & (std::size_t{1} << bit)) candidate.entries[stamped[bit]].stamp.reset();
        }
        std::string text;
        encode_snapshot(candidate, text);
        if (sha256_digest_text(text) == digest) return candidate;
    }
    return std::nullopt;
}

// What keep_names_that_differ did: whether a name moved or is gone (for the flushes), and
// whether a name is a copy of what the installation found (the record must say so).
struct NamesKept {
    bool changed = false;
    bool copied = false;
};

// The names of the exposure the installation found (`predecessor`, as recorded) that the
// switch must not replace: each that holds what the records do not give it is moved to its
// kept name, and each kept by an earlier run, gone since, or changed since is absent from
// then on (what stands there is keep_what_stands_at_absent_names's); one still as recorded
// stays, as it is now, a copy of it (its bytes and mode under another inode) included.
Result<NamesKept> keep_names_that_differ(const InstallationState& state, int bin, Snapshot& predecessor) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY(std::string token, installation_token(record.stage, record.command));
    std::optional<std::optional<RecordedExposure>> recorded;  // looked up once, when first needed
    NamesKept done;
    for (std::size_t slot = 0; slot < predecessor.entries.size() && slot < EXPOSURE_SLOTS; ++slot) {
        SnapshotEntry& entry = predecessor.entries[slot];
        if (!entry.stamp) continue;
        const std::string kept = kept_bin_name(record.command, token, entry.name);
        VSS_TRY(ChildKind at_kept, child_kind(prefix, kept));
        VSS_TRY(ChildKind here, child_kind(bin, entry.name));
        if (at_kept == ChildKind::absent && here != ChildKind::absent) {
            VSS_TRY(bool odd, unstampable_bin_entry(bin, entry.name, slot));
            std::optional<Stamp> now;
            if (!odd) {
                VSS_TRY(now, observe_bin_entry(bin, entry.name, EXPOSURE_SLOT_BOUNDS[slot]));
            }
            if (now && same_stamp_content(*now, *entry.stamp)) {
                if (!recorded) {
                    VSS_TRY(recorded, recorded_exposure(state.prefix_path, prefix, bin, record.command));
                }
                const bool as_recorded = !*recorded || stamp_as_recorded(**recorded, slot, *now) ||
                                         link_from_former_path(**recorded, slot, *now);
                // The entry found, or a copy of it, as the records give it (or the program's
                // own link into the path the prefix had): the switch replaces it.
                if (as_recorded) {
                    done.copied = done.copied || *now != *entry.stamp;
                    entry.stamp = *now;
                    continue;
                }
                VSS_TRY_VOID(move_to_kept_name(bin, entry.name, prefix, kept,
                                               joined(state.prefix_path, "bin/" + entry.name)));
            }
        }
        // Kept, now or by an earlier run (which may have ended before its flushes), gone, or
        // replaced since.
        entry.stamp.reset();
        done.changed = true;
    }
    return done;
}

// The exposure the switch starts from: `bin` as the installation found it, but for each
// name that held what the records do not give it, which is first moved whole to its kept
// name below the prefix and is absent from then on. A run resumed after the move finds the
// name at its kept name; a switch under way is bound to the predecessor it was given.
// What the user did in between is taken as the user's choice: a kept copy deleted (or the
// name itself) leaves the name absent, and whatever stands at a name the predecessor has
// absent but is not what the switch puts there (the kept entry copied back, say) is kept
// too, under a kept name of its own. Both directories are flushed before the switch
// records anything.
Result<Snapshot> exposure_predecessor(InstallationState& state) {
    SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY(sys::UniqueFd bin, child_directory_identity(prefix, "bin", record.launch.bin_identity));
    Snapshot predecessor = record.launch;
    bool changed = false;
    if (std::any_of(predecessor.entries.begin(), predecessor.entries.end(),
                    [](const SnapshotEntry& entry) { return entry.stamp.has_value(); })) {
        VSS_TRY(std::optional<SoftwarePreparationRecord> switching,
                load_record_payload(prefix, preparation_key(record.command)));
        if (switching) {
            // A switch bound to no predecessor this installation could have given it is not
            // its own.
            std::optional<Snapshot> bound = bound_predecessor(record.launch, switching->binding.predecessor_digest);
            if (!bound) return software_inconsistency_into();
            predecessor = std::move(*bound);
        } else {
            VSS_TRY(NamesKept done, keep_names_that_differ(state, bin.get(), predecessor));
            changed = done.changed;
            if (done.copied) {
                // The switch is bound to the predecessor by its digest: a resumed run must find
                // the copy's identity in the record.
                for (std::size_t slot = 0; slot < predecessor.entries.size(); ++slot) {
                    if (predecessor.entries[slot].stamp) record.launch.entries[slot] = predecessor.entries[slot];
                }
                VSS_TRY_VOID(write_installation_record(state));
            }
        }
    }
    VSS_TRY(bool kept, keep_what_stands_at_absent_names(state.prefix_path, prefix, bin.get(), record.command,
                                                        predecessor, [&] {
                                                            return exposure_outcome(prefix, executable_path(state),
                                                                                    record.version, record.member);
                                                        }));
    if (changed || kept) {
        VSS_TRY_VOID(fsync_directory(bin.get()));
        VSS_TRY_VOID(fsync_directory(prefix));
    }
    return predecessor;
}

// Before the installation records anything, whatever stands where the records put this
// version's tree, `bin` or an exposure name of the command, but is of a shape no record of
// the installation describes (a file or a link in a directory's place; a directory, a
// special file or an oversized file at an exposure name), is moved whole to its kept name,
// a link as a link, never followed. What such a move leaves (a tree, `bin` or a name
// missing) is a damage the rest of the installation puts right, whichever run finds it, so
// the moves need no record of their own; but what this run or a killed earlier one took
// away is flushed before the installation records its absence. Where the records do not
// hold what stands there, it is left to the checks that follow.
Result<void> keep_unrecordable_entries(const std::string& prefix_path, int prefix, const std::string& command,
                                       const std::string& version, const std::string& token,
                                       const AdmittedPrefix& admitted) {
    if (!admitted.intent) return {};
    struct Move {
        int from;
        std::string name;
        std::string kept;
        std::string shown;
    };
    std::vector<Move> moves;
    // Something was taken away, now or by an earlier run whose move may not be flushed yet.
    bool changed = false;

    VSS_TRY(SoftwareRecordKey receipt_key, validated_record_name(command, version));
    VSS_TRY(bool receipted, lookup_software_record(prefix, receipt_key));
    VSS_TRY(ChildKind tree, child_kind(prefix, version));
    if (receipted && tree == ChildKind::other) {
        moves.push_back({prefix, version, kept_tree_name(command, token, version), joined(prefix_path, version)});
    }
    changed = receipted && tree != ChildKind::directory;

    VSS_TRY(ChildKind bin_kind, child_kind(prefix, "bin"));
    std::optional<sys::UniqueFd> bin;
    if (bin_kind == ChildKind::other && admitted.intent->bin_was_absent) {
        VSS_TRY(bool installed, lookup_records_of_command(prefix, SoftwareRecordKind::receipt, command));
        if (installed) {
            moves.push_back({prefix, "bin", kept_bin_directory_name(command, token), joined(prefix_path, "bin")});
        }
    } else if (bin_kind == ChildKind::directory) {
        VSS_TRY(bin, open_child_directory(prefix, "bin"));
        if (!bin) return software_inconsistency_into();
        const auto names = exposure_file_names(command);
        std::size_t present = 0;
        bool odd = false;
        for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
            VSS_TRY(ChildKind kind, child_kind(bin->get(), names[slot]));
            present += kind != ChildKind::absent ? 1 : 0;
            VSS_TRY(bool unstampable, unstampable_bin_entry(bin->get(), names[slot], slot));
            odd = odd || unstampable;
        }
        if (odd || (present != 0 && present != EXPOSURE_SLOTS)) {
            VSS_TRY(std::optional<RecordedExposure> recorded, recorded_exposure(prefix_path, prefix, bin->get(), command));
            for (std::size_t slot = 0; recorded && slot < EXPOSURE_SLOTS; ++slot) {
                if (!recorded->unstampable[slot]) continue;
                moves.push_back({bin->get(), names[slot], kept_bin_name(command, token, names[slot]),
                                 joined(prefix_path, "bin/" + names[slot])});
            }
            changed = changed || recorded.has_value();
        }
    }
    if (!moves.empty() && admitted.this_run) {
        VSS_TRY(std::string now, software_scope_digest(prefix, prefix_path, *admitted.intent, {}));
        if (now != admitted.intent->initial_digest) return software_inconsistency_into();
    }
    for (const Move& move : moves) {
        VSS_TRY_VOID(move_to_kept_name(move.from, move.name, prefix, move.kept, move.shown));
        changed = true;
    }
    if (bin && changed) VSS_TRY_VOID(fsync_directory(bin->get()));
    if (changed) VSS_TRY_VOID(fsync_directory(prefix));
    return {};
}

}  // namespace

Result<InstalledVersion> install_software_artifact(const SoftwareRelease& release, const PlatformArtifact& row,
                                                   archive::VerifiedArtifactReader reader,
                                                   const std::string& prefix_path,
                                                   const OperationReference& operation,
                                                   const AdmittedPrefix& admitted) {
    const std::string command(release.command);
    const std::string version(release.version);
    const std::string member = row.archive == ArchiveKind::executable ? command : std::string(row.entry_point);

    VSS_TRY_VOID(refuse_pending_software_operation(command, prefix_path, operation));
    VSS_TRY_VOID(check_reader(reader, row));
    if (!is_plain_name(command) || !is_plain_name(version) || !is_plain_relative_path(member) ||
        !is_digest_text(row.sha256)) {
        return software_inconsistency_into();
    }

    if (auto made = create_directories(prefix_path, 0777); !made) {
        return step_failed("cannot create " + made.error().path, made.error());
    }
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY_VOID(check_active_operation(prefix.get(), operation));
    const SoftwareRecordKey key = installation_record_key(command);
    VSS_TRY(bool interrupted, lookup_software_record(prefix.get(), key));
    if (interrupted) return software_inconsistency_into();
    VSS_TRY(std::string token, unique_temporary_token());
    VSS_TRY_VOID(keep_unrecordable_entries(prefix_path, prefix.get(), command, version, token, admitted));
    VSS_TRY(Predecessor predecessor, find_predecessor(prefix.get(), command, version));
    VSS_TRY(Snapshot launch, open_or_create_bin(prefix_path, command, member, true));
    VSS_TRY(Identity root, read_fd_identity(prefix.get()));

    InstallationState state;
    SoftwareInstallationRecord& record = state.record;
    record.command = command;
    record.version = version;
    record.member = member;
    record.stage = std::string(STAGE_PREFIX) + command + "-" + token;
    record.quarantine = std::string(QUARANTINE_PREFIX) + command + "-" + token;
    record.root_identity = root;
    record.previous_identity = predecessor.identity;
    record.previous_digest = std::move(predecessor.digest);
    record.previous_entries = std::move(predecessor.entries);
    record.legacy = predecessor.legacy;
    record.artifact_sha256 = std::string(row.sha256);
    record.phase = InstallationPhase::preparing;
    record.launch = std::move(launch);
    record.operation = operation;
    state.prefix_path = prefix_path;
    state.key = key;
    state.prefix = std::move(prefix);
    VSS_TRY_VOID(write_installation_record(state));

    VSS_TRY_VOID(create_stage(state, InstallationPhase::extracting));
    VSS_TRY(std::uint64_t files, extract_into_stage(state, row, std::move(reader)));
    // Recorded with the seal: until then the record and the prefix say what they said.
    VSS_TRY_VOID(note_extraction_count(state, files));
    VSS_TRY_VOID(promote_stage(state));
    VSS_TRY_VOID(expose_installed_version(state));
    VSS_TRY_VOID(finish_installation(std::move(state)));
    return InstalledVersion{version, joined(prefix_path, version), joined(prefix_path, "bin/" + command), files};
}

Result<void> promote_stage(InstallationState& state) {
    SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen(state));
    VSS_TRY_VOID(verify_exposure_unchanged(record.launch, state.prefix_path, record.command));
    VSS_TRY(Identity stage_identity, recorded_stage_identity(record));
    VSS_TRY(sys::UniqueFd stage, child_directory_identity(prefix, record.stage, stage_identity));
    VSS_TRY(std::optional<sys::UniqueFd> quarantine, open_child_directory(prefix, record.quarantine));
    if (quarantine) return software_inconsistency_into();

    VSS_TRY(std::optional<sys::UniqueFd> version, open_child_directory(prefix, record.version));
    if (version) {
        VSS_TRY(Identity identity, read_fd_identity(version->get()));
        if (!record.previous_identity || identity != *record.previous_identity) return software_inconsistency_into();
    } else if (record.previous_identity) {
        return software_inconsistency_into();
    }
    VSS_TRY(std::string sealed, stage_digest(stage.get()));
    // What this run extracted and measured must be what it seals.
    if (state.extracted_digest && sealed != *state.extracted_digest) return software_inconsistency_into();
    if (version) {
        VSS_TRY(std::string existing, stage_digest(version->get()));
        if (!record.previous_digest) return software_inconsistency_into();
        // A tree without a receipt is only ever replaced by the same bytes: reinstalling
        // the exact artifact is how it is adopted. A tree with one is put right whatever it
        // holds now; completion compares it with the receipt before anything is removed.
        if (record.legacy && (existing != *record.previous_digest || sealed != existing)) {
            stage.reset();
            version.reset();
            return refuse_unrecorded_tree(state, stage_identity);
        }
    } else if (record.previous_digest) {
        return software_inconsistency_into();
    }
    stage.reset();
    version.reset();
    record.sealed_digest = sealed;
    record.phase = InstallationPhase::promoting;
    VSS_TRY_VOID(write_installation_record(state));

    if (record.previous_identity) {
        VSS_TRY_VOID(step_result(rename_step(prefix, record.version, record.quarantine),
                                 sys::renameat(prefix, record.version, prefix, record.quarantine)));
        VSS_TRY_VOID(child_directory_identity(prefix, record.quarantine, *record.previous_identity));
        VSS_TRY_VOID(fsync_directory(prefix));
    }
    VSS_TRY_VOID(move_stage_to_version(state, stage_identity, sealed));
    record.phase = InstallationPhase::promoted;
    return write_installation_record(state);
}

Result<void> remake_version_tree(InstallationState state, const PlatformArtifact& row,
                                 archive::VerifiedArtifactReader reader) {
    SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    if (row.sha256 != record.artifact_sha256) return software_inconsistency_into();
    VSS_TRY_VOID(check_reader(reader, row));
    VSS_TRY_VOID(reopen(state));
    VSS_TRY(ChildKind at_stage, child_kind(prefix, record.stage));
    VSS_TRY(ChildKind at_version, child_kind(prefix, record.version));
    if (at_stage != ChildKind::absent || at_version != ChildKind::absent) return software_inconsistency_into();
    // Promoted throughout: from here on whatever stands at the stage's name is this tree
    // being made, which a run that ends before its seal removes and makes again.
    if (record.phase != InstallationPhase::promoted) {
        record.phase = InstallationPhase::promoted;
        VSS_TRY_VOID(write_installation_record(state));
    }
    VSS_TRY_VOID(create_stage(state, InstallationPhase::promoted));
    VSS_TRY(std::uint64_t files, extract_into_stage(state, row, std::move(reader)));
    if (files < 1 || files > MAX_EXTRACTED_FILES) return software_inconsistency_into();
    VSS_TRY_VOID(reopen(state));
    VSS_TRY(Identity stage_identity, recorded_stage_identity(record));
    std::string sealed;
    {
        VSS_TRY(sys::UniqueFd stage, child_directory_identity(prefix, record.stage, stage_identity));
        VSS_TRY(sealed, stage_digest(stage.get()));
    }
    if (state.extracted_digest && sealed != *state.extracted_digest) return software_inconsistency_into();
    record.sealed_digest = sealed;
    record.files = files;
    VSS_TRY_VOID(write_installation_record(state));
    VSS_TRY_VOID(move_stage_to_version(state, stage_identity, sealed));
    VSS_TRY_VOID(expose_installed_version(state));
    return finish_installation(std::move(state));
}

Result<void> expose_installed_version(InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY(Snapshot predecessor, exposure_predecessor(state));
    return activate_software(executable_path(state), joined(state.prefix_path, "bin/" + record.command),
                             record.version, record.command, predecessor);
}

}  // namespace vss::core::software
