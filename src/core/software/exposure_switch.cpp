/*
 * Reduces a switch to one binding: the identities of the prefix and `bin`, a digest of the
 * predecessor, the three names and what each must hold. The preparation record carries that
 * binding, and staging and promotion both read their names and expected contents from it. Slot
 * numbers tie everything together, so index 0, 1 or 2 means the same entry in the predecessor, the
 * names, the expected contents and the record's entries. Whether a record already exists decides
 * the path: a new switch first compares `bin` with the target and the predecessor, while a
 * continued one first reconciles `bin` with the record. Both then stage what is missing and
 * promote it.
 */
#include "core/software/exposure_switch.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/kept_paths.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

namespace {

// The member: the executable's components below the prefix, then below the version.
std::optional<std::string> member_below(const std::string& prefix, std::string_view version,
                                        const std::string& executable) {
    auto below = components_below(prefix, executable);
    // With prefix /opt/p and version 1.2, /opt/p/1.2/bin/tool splits into 1.2, bin and tool, and
    // the member is bin/tool. Fewer than two components would be the version directory itself or
    // something beside it, which leaves no member to name.
    if (!below || below->size() < 2 || (*below)[0] != version) return std::nullopt;
    std::string member;
    for (std::size_t i = 1; i < below->size(); ++i) {
        if (i > 1) member += '/';
        member += (*below)[i];
    }
    return member;
}

std::array<Expected, 3> expected_entries(const std::string& executable_path, std::string_view version,
                                         const std::string& manifest) {
    // The order fixes the slots: link, version file, manifest. A link is compared by its target
    // text and has no prescribed mode; the files are compared by digest and mode. Version "1.2.0"
    // therefore expects a length of 5.
    return {
        Expected{executable_path.size(), executable_path, true, std::nullopt},
        Expected{version.size(), sha256_digest_text(version), false, EXPOSURE_FILE_MODE},
        Expected{manifest.size(), sha256_digest_text(manifest), false, EXPOSURE_FILE_MODE},
    };
}

std::string manifest_of(std::string_view version, const std::string& member, const std::string& executable_digest) {
    // The executable's digest is part of the manifest, so a changed executable at the same path
    // gives different manifest bytes, and exposure_differs reports a difference although the link
    // and version file still match.
    return encode_exposure_manifest(
        ExposureManifest{1, std::string(version), exposure_executable_path(version, member), executable_digest});
}

PreparationBinding build_binding(const Identity& root, const Identity& bin, const Snapshot& predecessor,
                                 std::string_view version, const std::string& member, std::string_view command,
                                 const std::string& executable_path, const std::string& manifest) {
    std::string snapshot_text;
    encode_snapshot(predecessor, snapshot_text);
    PreparationBinding binding;
    binding.root_identity = root;
    binding.bin_identity = bin;
    // The digest covers the predecessor's encoded text, so the binding can tell one predecessor
    // from another without carrying its entries.
    binding.predecessor_digest = sha256_digest_text(snapshot_text);
    binding.version = std::string(version);
    binding.member = member;
    binding.names = exposure_file_names(command);
    binding.expected = expected_entries(executable_path, version, manifest);
    return binding;
}

// A switch resumed after an interruption takes `bin` as it finds it, since the user may
// have changed it meanwhile. At each name, what is neither the predecessor's content nor
// what the switch puts there is the user's: moved whole to a kept name of its own, a link
// as a link. A slot already moved whose name no longer holds its sealed entry (deleted,
// kept just now, or given back the predecessor's bytes) is staged anew, its seal dropped
// from the record before anything is made; a copy of the sealed entry (its bytes and mode
// under another inode) is sealed as it stands. Both directories are flushed after a move,
// before the record that relies on it is stored.
Result<void> take_bin_as_found(PreparedExposure& prepared, const std::vector<SnapshotEntry>& predecessor,
                               std::string_view command) {
    // The loop indexes the predecessor by slot, so any other length is refused before an entry is
    // read.
    if (predecessor.size() != EXPOSURE_SLOTS) return software_inconsistency_into();
    const int bin = prepared.bin_fd;
    bool moved = false;
    bool record_changed = false;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        const std::string& name = prepared.record.binding.names[slot];
        const Expected& expected = prepared.record.binding.expected[slot];
        PreparationEntry& entry = prepared.record.entries[slot];
        VSS_TRY(std::optional<Stamp> temporary, observe_bin_entry(bin, entry.temporary, EXPOSURE_PAYLOAD_LIMIT));
        VSS_TRY(ChildKind here, child_kind(bin, name));
        std::optional<Stamp> now;
        if (here != ChildKind::absent) {
            // An entry that cannot be stamped leaves `now` empty. It then matches neither the
            // predecessor nor the target and is moved away like any other entry of the user's.
            VSS_TRY(bool odd, unstampable_bin_entry(bin, name, slot));
            if (!odd) {
                VSS_TRY(now, observe_bin_entry(bin, name, EXPOSURE_SLOT_BOUNDS[slot]));
            }
            const std::optional<Stamp>& before = predecessor[slot].stamp;
            const bool predecessors = now && before && same_stamp_content(*now, *before);
            // In a switch from 1.0 to 1.1, a version file reading 1.0 or 1.1 stays where it is,
            // while one the user changed to 2.0 is moved to a kept name.
            if (!predecessors && !(now && stamp_meets(*now, expected))) {
                VSS_TRY(std::string token, unique_temporary_token());
                VSS_TRY_VOID(move_to_kept_name(bin, name, prepared.prefix_fd, kept_bin_name(command, token, name),
                                               join_path(prepared.prefix_path, "bin/" + name)));
                moved = true;
                // The name is vacant after the move, so a slot that was already promoted must fall
                // through to the branch that drops its seal.
                now.reset();
            }
        }
        // Without a seal, or with the temporary still present, the slot has not been promoted.
        // Staging and promotion deal with it from the record as it stands.
        if (!entry.sealed || temporary) continue;
        // Full equality, inode included, means the renamed entry is still in place and the record
        // needs no change.
        if (now && *now == *entry.sealed) continue;
        if (now && same_stamp_content(*now, *entry.sealed)) {
            // The seal takes the copy's stamp because promotion later demands exact equality with
            // it. The file identity follows, so that both describe the same inode; a link gets
            // none here.
            entry.sealed = *now;
            if (!expected.link) entry.identity = FileIdentity{now->device, now->inode, now->mode};
        } else {
            // With both seal and identity gone, the slot reads as never staged, and the staging
            // calls that follow build it again.
            entry.sealed.reset();
            entry.identity.reset();
        }
        record_changed = true;
    }
    if (moved) {
        VSS_TRY_VOID(fsync_directory(bin));
        VSS_TRY_VOID(fsync_directory(prepared.prefix_fd));
    }
    if (!record_changed) return {};
    // store_staged_seals writes only when this flag is set. A dropped seal changes the record as
    // much as a new one, so both cases set it.
    prepared.seals_unstored = true;
    return store_staged_seals(prepared);
}

}  // namespace

bool exposure_differs(const std::vector<std::optional<Stamp>>& observed, const std::array<Expected, 3>& expected) {
    // A missing name or a different number of names counts as a difference, so only a complete
    // match lets activate_software return without writing.
    if (observed.size() != expected.size()) return true;
    for (std::size_t slot = 0; slot < expected.size(); ++slot) {
        if (!observed[slot] || !stamp_meets(*observed[slot], expected[slot])) return true;
    }
    return false;
}

Result<void> check_final_slot(const std::vector<SnapshotEntry>& predecessor, int bin_fd, std::size_t slot,
                              const Stamp& sealed) {
    if (slot >= predecessor.size() || slot >= EXPOSURE_SLOTS) return software_inconsistency_into();
    const SnapshotEntry& entry = predecessor[slot];
    VSS_TRY(std::optional<Stamp> observed, observe_bin_entry(bin_fd, entry.name, EXPOSURE_SLOT_BOUNDS[slot]));
    // The predecessor's bytes under a new inode (a copy the user made) are replaced as the
    // predecessor is, and a name the user deleted is simply made.
    if (!observed) return {};
    // The sealed content is accepted as well because a slot promoted by an earlier call already
    // shows it at its final name.
    if ((entry.stamp && same_stamp_content(*observed, *entry.stamp)) || same_stamp_content(*observed, sealed)) {
        return {};
    }
    return software_inconsistency_into();
}

Result<void> promote_exposure(PreparedExposure prepared, const std::vector<SnapshotEntry>& predecessor) {
    const auto& entries = prepared.record.entries;
    const auto& names = prepared.record.binding.names;
    // A rename relies on its slot's seal being recorded.
    VSS_TRY_VOID(store_staged_seals(prepared));
    // All slots are checked before the first rename, so a problem at slot 2 is found before this
    // call has replaced slot 0. The next loop repeats the checks just before each rename, since
    // `bin` may change in between.
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        VSS_TRY(bool done, staged_entry_done(prepared, slot));
        if (!done || !entries[slot].sealed) return software_inconsistency_into();
        VSS_TRY_VOID(check_final_slot(predecessor, prepared.bin_fd, slot, *entries[slot].sealed));
    }
    VSS_TRY_VOID(recheck_bin_binding(prepared));

    // A slot an earlier run moved may not have been flushed before that run ended.
    bool moved_unflushed = false;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        VSS_TRY(bool done, staged_entry_done(prepared, slot));
        if (!done) return software_inconsistency_into();
        VSS_TRY_VOID(check_final_slot(predecessor, prepared.bin_fd, slot, *entries[slot].sealed));
        VSS_TRY(std::optional<Stamp> temporary,
                observe_bin_entry(prepared.bin_fd, entries[slot].temporary, EXPOSURE_PAYLOAD_LIMIT));
        if (temporary) {
            // A rename within one directory replaces the old entry in a single step, so the
            // command name never goes missing between the old link and the new one.
            VSS_TRY_VOID(step_result(rename_step(prepared.bin_fd, entries[slot].temporary, names[slot]),
                                     sys::renameat(prepared.bin_fd, entries[slot].temporary, prepared.bin_fd,
                                                   names[slot])));
            VSS_TRY_VOID(fsync_directory(prepared.bin_fd));
            // Flushing `bin` also covers slots found already moved earlier in the loop. If only
            // slot 0 was moved before, the flag goes true, false, false and no further flush is
            // needed; if all three were, it stays true and the flush after the loop runs.
            moved_unflushed = false;
        } else {
            moved_unflushed = true;
        }
        VSS_TRY_VOID(recheck_bin_binding(prepared));
    }
    if (moved_unflushed) VSS_TRY_VOID(fsync_directory(prepared.bin_fd));

    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        VSS_TRY(std::optional<Stamp> temporary,
                observe_bin_entry(prepared.bin_fd, entries[slot].temporary, EXPOSURE_PAYLOAD_LIMIT));
        VSS_TRY(std::optional<Stamp> placed, observe_bin_entry(prepared.bin_fd, names[slot], EXPOSURE_PAYLOAD_LIMIT));
        // Each temporary must be gone and each name must equal its seal exactly, not just in
        // content, before the record may go.
        if (temporary || !placed || *placed != *entries[slot].sealed) return software_inconsistency_into();
    }
    // The record goes last: a crash before this point leaves it in place, and the next call
    // recognises the moved slots and finishes.
    VSS_TRY_VOID(delete_software_record(prepared.prefix_fd, prepared.key));
    return fsync_directory(prepared.prefix_fd);
}

Result<std::array<Expected, 3>> exposure_outcome(int prefix_fd, const std::string& executable_path,
                                                std::string_view version, const std::string& member) {
    // Hashes the executable and uses the same helpers as activate_software, so the result can be
    // compared through exposure_differs with what a switch would produce.
    VSS_TRY(ObservedFile executable,
            observation_io_error(observe_exposure(prefix_fd, std::string(version) + "/" + member)));
    return expected_entries(executable_path, version, manifest_of(version, member, executable.digest));
}

Result<void> activate_software(const std::string& executable_path, const std::string& command_path,
                               std::string_view version, std::string_view command, const Snapshot& predecessor) {
    // /opt/p/bin/tool gives /opt/p/bin and then the prefix /opt/p.
    std::optional<std::string> bin_path = parent_path(command_path);
    std::optional<std::string> prefix_path = bin_path ? parent_path(*bin_path) : std::nullopt;
    if (!prefix_path) return software_inconsistency_into();
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(*prefix_path));

    std::optional<std::string> member = member_below(*prefix_path, version, executable_path);
    if (!member || !json::is_valid_utf8(*member)) return software_inconsistency_into();
    VSS_TRY_VOID(check_predecessor_snapshot(predecessor, *prefix_path, command));

    // Held open until the call ends, so the hashed executable stays the one exposed.
    VSS_TRY(ObservedFile executable,
            observation_io_error(observe_exposure(prefix.get(), std::string(version) + "/" + *member)));
    const std::string manifest = manifest_of(version, *member, executable.digest);

    auto opened_bin = open_subdirectory(prefix.get(), "bin");
    if (!opened_bin) return open_failed(step_on("cannot open", prefix.get(), "bin"), opened_bin.error());
    sys::UniqueFd bin = std::move(*opened_bin);

    std::optional<std::string> slot_name = file_name(command_path);
    if (!slot_name || !json::is_valid_utf8(*slot_name) || !json::is_valid_utf8(executable_path)) {
        return software_inconsistency_into();
    }
    // Both identities come from the open descriptors, not from paths, so the binding names the
    // directories this call really works in.
    VSS_TRY(Identity root, read_fd_identity(prefix.get()));
    VSS_TRY(Identity bin_identity, read_fd_identity(bin.get()));
    const PreparationBinding binding =
        build_binding(root, bin_identity, predecessor, version, *member, command, executable_path, manifest);

    // Looked up before prepare_exposure, which stores a record itself; afterwards a new switch and
    // a continued one would look alike.
    VSS_TRY(bool interrupted, lookup_software_record(prefix.get(), preparation_key(command)));
    if (!interrupted) {
        VSS_TRY(auto observed, observe_bin_entries(bin.get(), binding.names));
        // Tested before the predecessor check, which would refuse a `bin` that already holds the
        // target.
        if (!exposure_differs(observed, binding.expected)) return {};
        VSS_TRY_VOID(verify_exposure_unchanged(predecessor, *prefix_path, command));
    }

    VSS_TRY(PreparedExposure prepared, prepare_exposure(*prefix_path, prefix.get(), bin.get(), command, binding));
    // Has to run before staging, which skips slots that are still sealed.
    if (interrupted) VSS_TRY_VOID(take_bin_as_found(prepared, predecessor.entries, command));
    // The seal of slot 1 is stored along with the identity of slot 2; seals still unstored after
    // the link are written at the start of promote_exposure.
    VSS_TRY_VOID(stage_exposure_file(prepared, 1, version));
    VSS_TRY_VOID(stage_exposure_file(prepared, 2, manifest));
    VSS_TRY_VOID(stage_command_link(prepared, executable_path));
    return promote_exposure(std::move(prepared), predecessor.entries);
}

}  // namespace vss::core::software
