/*
 * Describes what a prefix's `bin` holds for a command as stamps that can be compared, and checks a
 * recorded snapshot against them. observe_exposure does the base work: it walks down from a
 * duplicated descriptor, hashes one file between status reads and hands back its open descriptors
 * with the digest. observe_bin_entry puts a further pair of status reads by name around that hash,
 * or around the reading of a link. check_predecessor_snapshot judges the form of a snapshot and
 * the two directories, and has to pass before verify_exposure_unchanged reads the snapshot's
 * entries by slot and observes each name again.
 */
#include "core/software/exposure_observation.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/software/content_memo.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

constexpr std::int64_t READ_BUDGET_NANOS = 20'000'000'000;
constexpr std::size_t CHUNK = 16384;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the regular file test gets its
// chance to refuse it. O_NOFOLLOW makes the open fail when the last name is a link.
constexpr int FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

std::unexpected<std::string> unstable() { return std::unexpected(std::string(EXPOSURE_INSTABILITY_TEXT)); }

bool same_time(const struct stat& a, const struct stat& b) {
    return sys::same_time(a.st_mtim, b.st_mtim);
}

// Refuses the root and the dot components, which would take the walk out of the directory it
// started from.
bool is_normal(std::string_view component) { return component != "/" && component != "." && component != ".."; }

// The prefix and its `bin`, `bin` required.
struct OpenedBin {
    sys::UniqueFd prefix;
    sys::UniqueFd bin;
};

Result<OpenedBin> open_prefix_bin(const std::string& prefix_path) {
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix.get(), "bin"));
    if (!bin) return software_inconsistency_into();
    return OpenedBin{std::move(prefix), std::move(*bin)};
}

}  // namespace

std::array<std::string, EXPOSURE_SLOTS> exposure_file_names(std::string_view command) {
    return {std::string(command), exposure_version_file_name(command), exposure_manifest_file_name(command)};
}

ObservationResult observe_exposure(int dirfd, const std::string& relative) {
    // The walk replaces its descriptor at each step, so it needs one of its own: the caller's
    // `dirfd` stays open and unmoved.
    auto duplicate = sys::dup(dirfd, 3);
    if (!duplicate) return std::unexpected(duplicate.error().text());
    sys::UniqueFd walk = std::move(*duplicate);

    std::vector<std::string_view> components = path_components(relative);
    if (components.empty()) return unstable();
    // All components are judged before the first one is opened, so a bad name late in the path
    // costs no walk.
    for (std::string_view component : components) {
        if (!is_normal(component)) return unstable();
    }
    const std::string last(components.back());
    // The last component names the file and the rest are directories: "1.2/bin/tool" opens "1.2",
    // then "bin", and keeps "tool" for the file. With a single name the loop does not run and the
    // walk stays at the duplicate.
    components.pop_back();
    for (std::string_view component : components) {
        auto next = open_subdirectory(walk.get(), std::string(component));
        if (!next) return std::unexpected(next.error().text());
        walk = std::move(*next);
        auto st = sys::fstat(walk.get(), relative);
        if (!st) return std::unexpected(st.error().text());
        if (!S_ISDIR(st->st_mode)) return unstable();
    }

    // Taken before the first status read, because remember_content_digest gets it together with
    // both statuses of the read.
    const SettleReference since = SettleReference::now();
    auto file = sys::openat(walk.get(), last, FILE_FLAGS, 0, relative);
    if (!file) return std::unexpected(file.error().text());
    auto m0 = sys::fstat(file->get(), relative);
    if (!m0) return std::unexpected(m0.error().text());
    if (!S_ISREG(m0->st_mode) || static_cast<std::uint64_t>(m0->st_size) > EXPOSURE_PAYLOAD_LIMIT) return unstable();

    // The executable a check of this run has read whole and that has not changed since
    // is not read again.
    const std::optional<Sha256Bytes> recalled = recall_content_digest(*m0);
    std::uint64_t total = 0;
    Sha256Bytes digest{};
    if (recalled) {
        // The recalled digest stands for a read of the whole file, so the total is set to match
        // the size test below. The other tests still run against fresh status reads.
        total = static_cast<std::uint64_t>(m0->st_size);
        digest = *recalled;
    } else {
        const std::int64_t start = sys::monotonic_nanos();
        Sha256 hash;
        std::string buffer(CHUNK, '\0');
        while (true) {
            // Tested between chunks on the monotonic clock, so a change of the wall clock neither
            // shortens nor extends the budget.
            if (sys::monotonic_nanos() - start > READ_BUDGET_NANOS) return unstable();
            auto n = sys::read(file->get(), buffer.data(), buffer.size(), relative);
            if (!n) return std::unexpected(n.error().text());
            if (*n == 0) break;
            total += *n;
            // A file that grows is given up at once instead of being followed to an end that may
            // never come. With a size of 20000, full reads return 16384, 3616 and then 0; one
            // appended byte would make the total 20001.
            if (total > static_cast<std::uint64_t>(m0->st_size)) return unstable();
            hash.update(buffer.data(), *n);
        }
        digest = hash.finish();
    }

    // Two questions are asked after the read: m1, through the descriptor, shows whether the file
    // that was read changed; m2, through a new open of the name, shows whether the name still
    // leads to that file.
    auto m1 = sys::fstat(file->get(), relative);
    if (!m1) return std::unexpected(m1.error().text());
    auto again = sys::openat(walk.get(), last, FILE_FLAGS, 0, relative);
    if (!again) return std::unexpected(again.error().text());
    auto m2 = sys::fstat(again->get(), relative);
    if (!m2) return std::unexpected(m2.error().text());
    again->reset();

    // The total falls short of the size when the file was cut during the read. Device and inode
    // are compared for m2 alone, since m1 comes from the same descriptor as m0.
    const bool stable = total == static_cast<std::uint64_t>(m0->st_size) && same_time(*m1, *m0) &&
                        m1->st_size == m0->st_size && m2->st_dev == m0->st_dev && m2->st_ino == m0->st_ino &&
                        m2->st_size == m0->st_size && same_time(*m2, *m0);
    if (!stable) return unstable();
    // Kept after the stability test, so a digest of changing content is not remembered; a recalled
    // one is already known.
    if (!recalled) remember_content_digest(file->get(), since, *m0, *m1, digest);
    return ObservedFile{std::move(walk), std::move(*file), digest_text(digest)};
}

Result<ObservedFile> observation_io_error(ObservationResult observed) {
    if (!observed) return std::unexpected(software_record_inconsistent_error(std::move(observed).error()));
    return std::move(*observed);
}

Result<struct stat> staging_io_error(int dirfd, const std::string& name, sys::SysResult<struct stat> status) {
    if (!status) return step_failed(step_on("cannot inspect", dirfd, name), status.error());
    return *status;
}

// Absence at the first status read is an answer, none. A name that vanishes after it is a failure,
// because the later calls report the error. Whatever is not a link goes to observe_exposure, which
// refuses directories and devices by its regular file test.
Result<std::optional<Stamp>> observe_bin_entry(int bin_fd, const std::string& name, std::uint64_t bound) {
    auto s0 = sys::fstatat(bin_fd, name, AT_SYMLINK_NOFOLLOW);
    if (!s0) {
        if (s0.error().not_found()) return std::optional<Stamp>();
        return step_failed(step_on("cannot inspect", bin_fd, name), s0.error());
    }
    // For a link st_size is the length of its target, so the bound covers both kinds before
    // anything is read.
    if (static_cast<std::uint64_t>(s0->st_size) > bound) return software_inconsistency_into();
    const bool link = S_ISLNK(s0->st_mode);
    std::string content;
    if (link) {
        auto target = sys::readlinkat(bin_fd, name);
        if (!target) return step_failed(step_on("cannot read the link", bin_fd, name), target.error());
        // The target becomes the stamp's content, which is written out as JSON text.
        if (!json::is_valid_utf8(*target)) return software_inconsistency_into();
        content = std::move(*target);
    } else {
        VSS_TRY(ObservedFile observed, observation_io_error(observe_exposure(bin_fd, name)));
        content = std::move(observed.digest);
    }
    VSS_TRY(struct stat s1, staging_io_error(bin_fd, name, sys::fstatat(bin_fd, name, AT_SYMLINK_NOFOLLOW)));
    // The full mode is compared here, which observe_exposure does not do: it shows a change of
    // permissions as well as a change of kind.
    if (s1.st_size != s0->st_size || s1.st_dev != s0->st_dev || s1.st_ino != s0->st_ino || !same_time(s1, *s0) ||
        s1.st_mode != s0->st_mode) {
        return software_inconsistency_into();
    }
    return std::optional<Stamp>(Stamp{static_cast<std::uint64_t>(s0->st_dev), static_cast<std::uint64_t>(s0->st_ino),
                                      static_cast<std::uint64_t>(s0->st_size),
                                      static_cast<std::uint32_t>(s0->st_mode & 07777), link, std::move(content)});
}

// Answers from the status and the link target without hashing. A version file of 1025 bytes in
// slot 1 gives true, while a system failure other than absence stays an error and is not taken for
// a shape.
Result<bool> unstampable_bin_entry(int bin_fd, const std::string& name, std::size_t slot) {
    auto st = sys::fstatat(bin_fd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
        if (st.error().not_found()) return false;
        return step_failed(step_on("cannot inspect", bin_fd, name), st.error());
    }
    if (static_cast<std::uint64_t>(st->st_size) > EXPOSURE_SLOT_BOUNDS[slot]) return true;
    if (S_ISREG(st->st_mode)) return false;
    // Only the command itself is ever written as a link; a record of the exposure holds no
    // link at the version file or the manifest.
    if (!S_ISLNK(st->st_mode) || slot != 0) return true;
    auto target = sys::readlinkat(bin_fd, name);
    if (!target) return step_failed(step_on("cannot read the link", bin_fd, name), target.error());
    return !json::is_valid_utf8(*target);
}

Result<std::vector<std::optional<Stamp>>> observe_bin_entries(int bin_fd,
                                                              const std::array<std::string, EXPOSURE_SLOTS>& names) {
    std::vector<std::optional<Stamp>> stamps;
    for (const std::string& name : names) {
        VSS_TRY(std::optional<Stamp> stamp, observe_bin_entry(bin_fd, name, EXPOSURE_PAYLOAD_LIMIT));
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

bool check_snapshot_stamp(std::uint64_t bound, std::size_t slot, const Stamp& stamp) {
    // The mode test refuses a value that still carries file type bits: 0600 passes, 0100600 does
    // not.
    if (stamp.mode > 07777 || stamp.length > bound) return true;
    if (stamp.link) return slot != 0;
    return !is_digest_text(stamp.content);
}

Result<void> check_predecessor_snapshot(const Snapshot& snapshot, const std::string& prefix_path,
                                        std::string_view command) {
    VSS_TRY(OpenedBin opened, open_prefix_bin(prefix_path));
    // Identities are read from the opened descriptors, so they belong to the directories in hand
    // and not to whatever the path names a moment later.
    VSS_TRY(Identity root, read_fd_identity(opened.prefix.get()));
    VSS_TRY(Identity bin, read_fd_identity(opened.bin.get()));
    if (root != snapshot.root_identity || bin != snapshot.bin_identity) return software_inconsistency_into();
    // Has to come before the loop, which indexes the entries by slot.
    if (snapshot.entries.size() != EXPOSURE_SLOTS) return software_inconsistency_into();
    const auto names = exposure_file_names(command);
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        const SnapshotEntry& entry = snapshot.entries[slot];
        if (entry.name != names[slot]) return software_inconsistency_into();
        if (entry.stamp && check_snapshot_stamp(EXPOSURE_SLOT_BOUNDS[slot], slot, *entry.stamp)) {
            return software_inconsistency_into();
        }
    }
    return {};
}

Result<void> verify_exposure_unchanged(const Snapshot& snapshot, const std::string& prefix_path,
                                       std::string_view command) {
    // Proves that there are three entries with the expected names; the loop below relies on both.
    VSS_TRY_VOID(check_predecessor_snapshot(snapshot, prefix_path, command));
    VSS_TRY(OpenedBin opened, open_prefix_bin(prefix_path));
    opened.prefix.reset();
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        const SnapshotEntry& entry = snapshot.entries[slot];
        VSS_TRY(std::optional<Stamp> observed,
                observe_bin_entry(opened.bin.get(), entry.name, EXPOSURE_SLOT_BOUNDS[slot]));
        // None equals none, so a name recorded as absent must still be absent. Device and inode
        // count too: a file replaced by a copy with the same bytes is refused.
        if (observed != entry.stamp) return software_inconsistency_into();
    }
    return {};
}

}  // namespace vss::core::software
