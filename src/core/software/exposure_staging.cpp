/*
 * Builds the new command link, version file and manifest under temporary names in `bin`, in a way
 * that an interrupted attempt can resume. prepare_exposure creates or reloads the record that
 * fixes the names and the expected contents, and has to run first. stage_exposure_file and
 * stage_command_link then each ask staged_entry_done whether the work is finished, do what is left
 * and end in seal_staged_entry. A seal stays in memory until store_staged_seals, or the record
 * store of a later file, writes it out.
 */
#include "core/software/exposure_staging.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/sys/hand_over.hpp"

namespace vss::core::software {

namespace {

// Shared by the comparison of old bytes and the writing of new ones within one stage_exposure_file
// call.
constexpr std::int64_t WRITE_BUDGET_NANOS = 20'000'000'000;
constexpr std::size_t CHUNK = 16384;

// Command "tool", token "ab" and slot 2 give ".tool.incoming-ab-2".
std::string temporary_name(std::string_view command, std::string_view token, std::size_t slot) {
    return "." + std::string(command) + ".incoming-" + std::string(token) + "-" + std::to_string(slot);
}

// The names of a reloaded record are about to be opened and created beneath `bin`, so they are
// tested again: plain, begun with this command's prefix, different from each other and from the
// exposure names. Two slots sharing a name would write into one file.
bool temporaries_valid(const SoftwarePreparationRecord& record, std::string_view command) {
    const std::string start = "." + std::string(command) + ".incoming-";
    for (std::size_t slot = 0; slot < 3; ++slot) {
        const std::string& temporary = record.entries[slot].temporary;
        if (!is_plain_name(temporary) || !temporary.starts_with(start)) return false;
        for (std::size_t earlier = 0; earlier < slot; ++earlier) {
            if (record.entries[earlier].temporary == temporary) return false;
        }
        for (const std::string& name : record.binding.names) {
            if (name == temporary) return false;
        }
    }
    return true;
}

// Tests that the parts of a reloaded record agree. A link never carries an identity; an unsealed
// entry may or may not have one yet; a sealed file must have one, with the device and inode of its
// seal.
bool entries_valid(const SoftwarePreparationRecord& record) {
    for (std::size_t slot = 0; slot < 3; ++slot) {
        const PreparationEntry& entry = record.entries[slot];
        const Expected& expected = record.binding.expected[slot];
        if (expected.link && entry.identity) return false;
        if (!entry.sealed) continue;
        if (!stamp_meets(*entry.sealed, expected)) return false;
        if (!expected.link) {
            if (!entry.identity || entry.identity->device != entry.sealed->device ||
                entry.identity->inode != entry.sealed->inode) {
                return false;
            }
        }
    }
    return true;
}

// The temporary's identity through its descriptor and through its name.
Result<FileIdentity> identity_through_both(int fd, int bin_fd, const std::string& name) {
    VSS_TRY(struct stat by_fd, staging_io_error(bin_fd, name, sys::fstat(fd, name)));
    VSS_TRY(struct stat by_name, staging_io_error(bin_fd, name, sys::fstatat(bin_fd, name, AT_SYMLINK_NOFOLLOW)));
    VSS_TRY(FileIdentity through_fd, staged_file_identity(by_fd));
    VSS_TRY(FileIdentity through_name, staged_file_identity(by_name));
    // A difference means that the name no longer leads to the open file, or that its mode changed
    // between the two reads.
    if (through_fd != through_name) return software_inconsistency_into();
    return through_fd;
}

Result<void> within_budget(std::int64_t start) {
    if (sys::monotonic_nanos() - start > WRITE_BUDGET_NANOS) return software_inconsistency_into();
    return {};
}

// Opens the slot's temporary for writing: created exclusively, owner-only, while no
// identity is recorded (a file left by a crash before its identity was stored is opened
// again).
Result<sys::UniqueFd> open_temporary(const PreparedExposure& prepared, const PreparationEntry& entry) {
    constexpr int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
    // With an identity recorded nothing is created: a temporary that has vanished makes the open
    // below fail instead of being replaced by an empty file.
    if (!entry.identity) {
        auto created = sys::openat(prepared.bin_fd, entry.temporary, flags | O_CREAT | O_EXCL, 0600);
        if (created) return std::move(*created);
        // EEXIST falls through to the plain open; the caller then decides by size whether the file
        // found may be adopted.
        if (created.error().err != EEXIST) {
            return step_failed(step_on("cannot create", prepared.bin_fd, entry.temporary), created.error());
        }
    }
    auto opened = sys::openat(prepared.bin_fd, entry.temporary, flags);
    if (!opened) return open_failed(step_on("cannot open", prepared.bin_fd, entry.temporary), opened.error());
    // One this run made as root is the prefix owner's; one of root's it did not make is refused.
    if (auto handed = sys::hand_over_found(opened->get(), entry.temporary); !handed) {
        return step_failed(step_on("cannot open", prepared.bin_fd, entry.temporary), handed.error());
    }
    return std::move(*opened);
}

// The whole record, with every seal kept so far.
Result<void> store_prepared(PreparedExposure& prepared) {
    VSS_TRY_VOID(store_preparation_record(prepared.record, prepared.key, prepared.prefix_path, prepared.prefix_fd,
                                          prepared.bin_fd));
    // Cleared after the store has succeeded, so a failed store leaves the seals marked as still to
    // be written.
    prepared.seals_unstored = false;
    return {};
}

}  // namespace

// Device and inode are left out, since they are not known before the entry exists. The mode counts
// when one is expected, which is not so for the command link.
bool stamp_meets(const Stamp& stamp, const Expected& expected) {
    return stamp.length == expected.length && stamp.content == expected.content && stamp.link == expected.link &&
           (!expected.mode || stamp.mode == *expected.mode);
}

Result<FileIdentity> staged_file_identity(const struct stat& status) {
    // A second hard link would let the bytes be changed through another name, so one link is
    // required.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return software_inconsistency_into();
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint32_t>(status.st_mode & 07777)};
}

Result<void> recheck_bin_binding(const PreparedExposure& prepared) {
    return check_bin_binding(prepared.prefix_path, prepared.prefix_fd, prepared.bin_fd, prepared.record.binding);
}

// Without a stored record a new one is made from the binding; with one, the stored record is
// resumed if it describes this same operation. A record of another operation is refused and left
// in place, not overwritten.
Result<PreparedExposure> prepare_exposure(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                          std::string_view command, const PreparationBinding& binding) {
    // The command becomes part of the temporary file names, so it must be a plain name.
    if (!is_plain_name(command)) return software_inconsistency_into();
    for (const Expected& expected : binding.expected) {
        if (expected.length > EXPOSURE_PAYLOAD_LIMIT) return software_inconsistency_into();
    }
    PreparedExposure prepared{{}, preparation_key(command), prefix_path, prefix_fd, bin_fd};
    VSS_TRY(std::optional<SoftwarePreparationRecord> loaded, load_record_payload(prefix_fd, prepared.key));
    if (!loaded) {
        // Drawn once per record. The names built from it are stored, so a later attempt finds the
        // same temporaries instead of leaving them behind and starting others.
        VSS_TRY(std::string token, unique_temporary_token());
        prepared.record.schema_version = PREPARATION_SCHEMA_VERSION;
        prepared.record.binding = binding;
        for (std::size_t slot = 0; slot < 3; ++slot) {
            prepared.record.entries[slot] = PreparationEntry{temporary_name(command, token, slot), {}, {}};
        }
    } else {
        const PreparationBinding& recorded = loaded->binding;
        const bool matches = loaded->schema_version == PREPARATION_SCHEMA_VERSION &&
                             recorded.root_identity == binding.root_identity &&
                             recorded.bin_identity == binding.bin_identity &&
                             recorded.predecessor_digest == binding.predecessor_digest &&
                             recorded.version == binding.version && recorded.member == binding.member &&
                             same_exposure_names(recorded.names, binding.names) &&
                             same_expected_entries(recorded.expected, binding.expected);
        if (!matches || !temporaries_valid(*loaded, command) || !entries_valid(*loaded)) {
            return software_inconsistency_into();
        }
        prepared.record = std::move(*loaded);
    }
    VSS_TRY_VOID(recheck_bin_binding(prepared));
    // Stored before a temporary exists, so that a crash cannot leave a file in `bin` whose name no
    // record holds. A reloaded record is already stored.
    if (!loaded) {
        VSS_TRY_VOID(store_preparation_record(prepared.record, prepared.key, prefix_path, prefix_fd, bin_fd));
    }
    return prepared;
}

// False means that the entry was not sealed and staging has to go on. Once sealed, the entry must
// be found exactly as sealed, at its temporary name or at its final one; anything else is an error
// and not a reason to stage again.
Result<bool> staged_entry_done(const PreparedExposure& prepared, std::size_t slot) {
    VSS_TRY_VOID(recheck_bin_binding(prepared));
    const PreparationEntry& entry = prepared.record.entries[slot];
    if (!entry.sealed) return false;
    VSS_TRY(std::optional<Stamp> temporary, observe_bin_entry(prepared.bin_fd, entry.temporary, EXPOSURE_PAYLOAD_LIMIT));
    if (temporary) {
        if (*temporary != *entry.sealed) return software_inconsistency_into();
        return true;
    }
    // A rename keeps device, inode, size, mode and modification time, so an entry already moved to
    // its exposure name still equals its seal.
    VSS_TRY(std::optional<Stamp> moved,
            observe_bin_entry(prepared.bin_fd, prepared.record.binding.names[slot], EXPOSURE_PAYLOAD_LIMIT));
    if (!moved || *moved != *entry.sealed) return software_inconsistency_into();
    return true;
}

// Observes the finished temporary afresh by name, so the seal rests on what `bin` holds and not on
// what the caller meant to write. For a file this reads the content back and compares its digest
// with the expected one.
Result<void> seal_staged_entry(PreparedExposure& prepared, std::size_t slot) {
    PreparationEntry& entry = prepared.record.entries[slot];
    VSS_TRY(std::optional<Stamp> stamp, observe_bin_entry(prepared.bin_fd, entry.temporary, EXPOSURE_PAYLOAD_LIMIT));
    if (!stamp || !stamp_meets(*stamp, prepared.record.binding.expected[slot])) return software_inconsistency_into();
    if (entry.identity && (entry.identity->device != stamp->device || entry.identity->inode != stamp->inode)) {
        return software_inconsistency_into();
    }
    // The name must be durable before a stored record can call the entry sealed: after a power
    // cut, a seal without its file would fail staged_entry_done.
    VSS_TRY_VOID(fsync_directory(prepared.bin_fd));
    entry.sealed = std::move(*stamp);
    prepared.seals_unstored = true;
    return {};
}

Result<void> store_staged_seals(PreparedExposure& prepared) {
    // Lets several entries be sealed and then stored with one write of the record; with nothing
    // new there is no write.
    if (!prepared.seals_unstored) return {};
    return store_prepared(prepared);
}

// Resumable at each point: the identity is recorded while the file is empty, bytes found under
// that identity are compared, and the missing rest is appended. The file is sealed after its
// flush.
Result<void> stage_exposure_file(PreparedExposure& prepared, std::size_t slot, std::string_view bytes) {
    // Slot 0 is the command, which stage_command_link makes.
    if (slot != 1 && slot != 2) return software_inconsistency_into();
    const Expected& expected = prepared.record.binding.expected[slot];
    // The bytes are held against the binding before `bin` is touched. An expected entry without a
    // mode is refused as well, since none differs from EXPOSURE_FILE_MODE.
    if (expected.length != bytes.size() || expected.link || sha256_digest_text(bytes) != expected.content ||
        expected.mode != EXPOSURE_FILE_MODE) {
        return software_inconsistency_into();
    }
    VSS_TRY(bool done, staged_entry_done(prepared, slot));
    if (done) return {};

    PreparationEntry& entry = prepared.record.entries[slot];
    const std::string& name = entry.temporary;
    VSS_TRY(sys::UniqueFd file, open_temporary(prepared, entry));
    const int bin = prepared.bin_fd;
    VSS_TRY(struct stat opened, staging_io_error(bin, name, sys::fstat(file.get(), name)));
    VSS_TRY(struct stat named, staging_io_error(bin, name, sys::fstatat(bin, name, AT_SYMLINK_NOFOLLOW)));
    // The descriptor and the name must show the same regular file, with one link and equal
    // permissions, before its mode or content is changed.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || !S_ISREG(named.st_mode) || named.st_nlink != 1 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
        (named.st_mode & 07777) != (opened.st_mode & 07777)) {
        return software_inconsistency_into();
    }

    if (!entry.identity) {
        // Only an empty file is adopted: bytes without a recorded identity are not ours.
        if (opened.st_size != 0) return software_inconsistency_into();
        // The mode given at creation is reduced by the umask; this sets it exactly. It comes
        // before the identity is read, because the identity includes the mode.
        VSS_TRY_VOID(step_result(step_on("cannot change the mode of", bin, name),
                                 sys::fchmod(file.get(), EXPOSURE_FILE_MODE, name)));
        VSS_TRY(FileIdentity identity, identity_through_both(file.get(), prepared.bin_fd, name));
        entry.identity = identity;
        // The record stores the mode: it must survive a power cut before the record does,
        // or the file comes back with its creation mode and never matches again.
        VSS_TRY_VOID(step_result(step_on("cannot flush", bin, name), sys::fsync(file.get(), name)));
        VSS_TRY_VOID(fsync_directory(prepared.bin_fd));
        // Written out before the first byte of content. A later attempt can thus tell its own
        // partial file, which has an identity on record, from a file with bytes and no identity.
        VSS_TRY_VOID(store_prepared(prepared));
    } else {
        VSS_TRY(FileIdentity identity, identity_through_both(file.get(), prepared.bin_fd, name));
        // A file longer than the wanted bytes cannot be the start of them.
        if (identity != *entry.identity || static_cast<std::uint64_t>(opened.st_size) > bytes.size()) {
            return software_inconsistency_into();
        }
    }

    // What an earlier attempt wrote must be the start of the bytes; the rest is appended.
    VSS_TRY(struct stat now, staging_io_error(bin, name, sys::fstat(file.get(), name)));
    const std::size_t written = static_cast<std::size_t>(now.st_size);
    if (written > bytes.size()) return software_inconsistency_into();
    const std::int64_t start = sys::monotonic_nanos();
    std::string buffer(CHUNK, '\0');
    // With 20000 bytes wanted and 17000 found, this compares 16384 and then 616 bytes, and the
    // loop below appends the last 3000. An empty file skips the comparison; a complete one skips
    // the writing.
    for (std::size_t offset = 0; offset < written;) {
        VSS_TRY_VOID(within_budget(start));
        const std::size_t want = std::min(CHUNK, written - offset);
        auto n = sys::pread_full(file.get(), buffer.data(), want, static_cast<off_t>(offset), name);
        if (!n) return step_failed(step_on("cannot read", bin, name), n.error());
        // A short read is refused too: the file has become smaller than the size just taken.
        if (*n != want || std::string_view(buffer.data(), want) != bytes.substr(offset, want)) {
            return software_inconsistency_into();
        }
        offset += want;
    }

    // The comparison may have taken time, so the directories, the identity and the size are tested
    // again right before the first write. The size matters because appending starts at `written`:
    // had it changed, the compared part and the new part would no longer join.
    VSS_TRY_VOID(recheck_bin_binding(prepared));
    VSS_TRY(FileIdentity before_write, identity_through_both(file.get(), prepared.bin_fd, name));
    VSS_TRY(struct stat unchanged, staging_io_error(bin, name, sys::fstat(file.get(), name)));
    if (before_write != *entry.identity || static_cast<std::size_t>(unchanged.st_size) != written) {
        return software_inconsistency_into();
    }
    for (std::size_t offset = written; offset < bytes.size();) {
        VSS_TRY_VOID(within_budget(start));
        const std::size_t size = std::min(CHUNK, bytes.size() - offset);
        // Written at an explicit offset, in order, so an attempt that stops here leaves a start of
        // the bytes that the next one can compare and continue.
        VSS_TRY_VOID(step_result(
            step_on("cannot write", bin, name),
            sys::pwrite_all(file.get(), bytes.substr(offset, size), static_cast<off_t>(offset), name)));
        offset += size;
    }
    // The content must be durable before the entry is sealed, since a stored seal stops later
    // attempts from writing the file again.
    VSS_TRY_VOID(step_result(step_on("cannot flush", bin, name), sys::fsync(file.get(), name)));
    VSS_TRY(FileIdentity after_write, identity_through_both(file.get(), prepared.bin_fd, name));
    if (after_write != *entry.identity) return software_inconsistency_into();
    file.reset();
    return seal_staged_entry(prepared, slot);
}

// A link appears with its whole target or not at all, so it needs neither a recorded identity nor
// a resumed write, and no record is stored here: the seal waits in memory.
Result<void> stage_command_link(PreparedExposure& prepared, const std::string& executable_path) {
    if (!json::is_valid_utf8(executable_path)) return software_inconsistency_into();
    // The length is the target's byte count, as a status read reports it for a link: "1.2/tool"
    // gives 8. No mode is expected. The result must equal slot 0 of the binding, so a path other
    // than the recorded one is refused.
    const Expected wanted{executable_path.size(), executable_path, true, std::nullopt};
    if (wanted != prepared.record.binding.expected[0]) return software_inconsistency_into();
    VSS_TRY(bool done, staged_entry_done(prepared, 0));
    if (done) return {};

    const std::string& name = prepared.record.entries[0].temporary;
    auto made = sys::symlinkat(executable_path, prepared.bin_fd, name);
    if (!made) {
        // symlinkat does not replace an existing name, so an earlier link is met here and
        // inspected rather than overwritten.
        if (made.error().err != EEXIST) {
            return step_failed(step_on("cannot create", prepared.bin_fd, name), made.error());
        }
        // Left by an attempt that ended before sealing: it must already name the executable.
        VSS_TRY(struct stat status,
                staging_io_error(prepared.bin_fd, name, sys::fstatat(prepared.bin_fd, name, AT_SYMLINK_NOFOLLOW)));
        if (!S_ISLNK(status.st_mode)) return software_inconsistency_into();
        auto target = sys::readlinkat(prepared.bin_fd, name);
        if (!target) return step_failed(step_on("cannot read the link", prepared.bin_fd, name), target.error());
        // Compares the targets component by component; seal_staged_entry afterwards asks for the
        // exact text.
        if (path_components(*target) != path_components(executable_path)) return software_inconsistency_into();
    }
    return seal_staged_entry(prepared, 0);
}

}  // namespace vss::core::software
