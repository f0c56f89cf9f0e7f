#include "core/software/exposure_switch.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

namespace {

// The member: the executable's components below the prefix, then below the version.
std::optional<std::string> member_below(const std::string& prefix, std::string_view version,
                                        const std::string& executable) {
    auto below = components_below(prefix, executable);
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
    return {
        Expected{executable_path.size(), executable_path, true, std::nullopt},
        Expected{version.size(), sha256_digest_text(version), false, EXPOSURE_FILE_MODE},
        Expected{manifest.size(), sha256_digest_text(manifest), false, EXPOSURE_FILE_MODE},
    };
}

std::string manifest_of(std::string_view version, const std::string& member, const std::string& executable_digest) {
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
    binding.predecessor_digest = sha256_digest_text(snapshot_text);
    binding.version = std::string(version);
    binding.member = member;
    binding.names = exposure_file_names(command);
    binding.expected = expected_entries(executable_path, version, manifest);
    return binding;
}

}  // namespace

bool exposure_differs(const std::vector<std::optional<Stamp>>& observed, const std::array<Expected, 3>& expected) {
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
    if (observed) {
        if ((entry.stamp && *observed == *entry.stamp) || same_stamp_content(*observed, sealed)) return {};
        return software_inconsistency_into();
    }
    if (!entry.stamp) return {};
    return software_inconsistency_into();
}

Result<void> promote_exposure(PreparedExposure prepared, const std::vector<SnapshotEntry>& predecessor) {
    const auto& entries = prepared.record.entries;
    const auto& names = prepared.record.binding.names;
    // A rename relies on its slot's seal being recorded.
    VSS_TRY_VOID(store_staged_seals(prepared));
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
            VSS_TRY_VOID(os_error_to_inconsistency(
                sys::renameat(prepared.bin_fd, entries[slot].temporary, prepared.bin_fd, names[slot])));
            VSS_TRY_VOID(fsync_directory(prepared.bin_fd));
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
        if (temporary || !placed || *placed != *entries[slot].sealed) return software_inconsistency_into();
    }
    VSS_TRY_VOID(delete_software_record(prepared.prefix_fd, prepared.key));
    return fsync_directory(prepared.prefix_fd);
}

Result<std::array<Expected, 3>> exposure_outcome(int prefix_fd, const std::string& executable_path,
                                                std::string_view version, const std::string& member) {
    VSS_TRY(ObservedFile executable,
            observation_io_error(observe_exposure(prefix_fd, std::string(version) + "/" + member)));
    return expected_entries(executable_path, version, manifest_of(version, member, executable.digest));
}

Result<void> activate_software(const std::string& executable_path, const std::string& command_path,
                               std::string_view version, std::string_view command, const Snapshot& predecessor) {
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
    if (!opened_bin) return std::unexpected(software_record_inconsistent_error(opened_bin.error().text()));
    sys::UniqueFd bin = std::move(*opened_bin);

    std::optional<std::string> slot_name = file_name(command_path);
    if (!slot_name || !json::is_valid_utf8(*slot_name) || !json::is_valid_utf8(executable_path)) {
        return software_inconsistency_into();
    }
    VSS_TRY(Identity root, read_fd_identity(prefix.get()));
    VSS_TRY(Identity bin_identity, read_fd_identity(bin.get()));
    const PreparationBinding binding =
        build_binding(root, bin_identity, predecessor, version, *member, command, executable_path, manifest);

    VSS_TRY(bool interrupted, lookup_software_record(prefix.get(), preparation_key(command)));
    if (!interrupted) {
        VSS_TRY(auto observed, observe_bin_entries(bin.get(), binding.names));
        if (!exposure_differs(observed, binding.expected)) return {};
        VSS_TRY_VOID(verify_exposure_unchanged(predecessor, *prefix_path, command));
    }

    VSS_TRY(PreparedExposure prepared, prepare_exposure(*prefix_path, prefix.get(), bin.get(), command, binding));
    VSS_TRY_VOID(stage_exposure_file(prepared, 1, version));
    VSS_TRY_VOID(stage_exposure_file(prepared, 2, manifest));
    VSS_TRY_VOID(stage_command_link(prepared, executable_path));
    return promote_exposure(std::move(prepared), predecessor.entries);
}

}  // namespace vss::core::software
