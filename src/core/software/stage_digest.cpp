/*
 * Folds directory trees into framed SHA-256 digests and compares a tree on disk with a recorded
 * entry list. The stage digest is made in two ways that must agree: observe_prefix_tree folds it
 * while walking the disk, and stage_tree_digest folds it from a list of entries alone.
 * observe_stage_digest runs both and refuses a mismatch. The comparisons validate the recorded
 * list through stage_tree_digest before they walk the disk, then match observed entries to
 * recorded ones by path.
 */
#include "core/software/stage_digest.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/records/software_store.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/software_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

constexpr std::size_t STAGE_ENTRY_LIMIT = OBSERVATION_ENTRY_LIMIT + 1;  // the start and what lies below it
constexpr std::size_t STAGE_COMPONENT_LIMIT = OBSERVATION_DEPTH_LIMIT + 1;
// Permission, set-id and sticky bits only; a recorded mode that still carried file type bits, such
// as 0100644, exceeds this and is refused.
constexpr std::uint32_t MODE_LIMIT = 07777;
constexpr int DIRECTORY_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

std::unexpected<ProviderError> refused() { return std::unexpected(observation_limit_error()); }

// The tag is folded before anything else, so the same tree under two tags gives two digests. The
// entry list is created only with `collect`, which observe_stage_digest needs because it
// dereferences the list after the walk.
PrefixWalk start_walk(std::string_view tag, bool collect) {
    PrefixWalk walk;
    walk.start = sys::monotonic_nanos();
    if (collect) walk.entries.emplace();
    digest_update_framed(walk.digest, tag);
    return walk;
}

bool is_normal_component(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Only the last component has to be a normal name, because observe_software_prefix splits it off
// and opens it by itself beneath the parent.
bool acceptable_prefix_path(const std::string& prefix) {
    if (prefix.empty() || !prefix.starts_with('/')) return false;
    if (prefix.size() > OBSERVATION_NAME_LIMIT || !json::is_valid_utf8(prefix)) return false;
    std::vector<std::string_view> components = path_components(prefix);
    return !components.empty() && is_normal_component(components.back()) && components.back() != "/";
}

// The prefix's final name opened beneath its parent, which is followed as given.
Result<sys::UniqueFd> open_prefix_for_observation(const sys::UniqueFd& parent, const std::string& name) {
    auto fd = sys::openat(parent.get(), name, DIRECTORY_OPEN, 0, name);
    if (!fd) return std::unexpected(observation_limit_error(fd.error().text()));
    return std::move(*fd);
}

Result<struct stat> status_of(const sys::UniqueFd& fd, std::string_view shown) {
    auto st = sys::fstat(fd.get(), shown);
    if (!st) return std::unexpected(observation_limit_error(st.error().text()));
    return *st;
}

// Accepts lowercase digits only, so a digest has one accepted spelling. Each pair makes one byte:
// "1f" is 1 * 16 + 15 = 31.
std::optional<std::string> decode_hex_digest(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::string bytes;
    bytes.reserve(32);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
}

// The path's components when it is exactly its normal components joined by single "/".
std::optional<std::vector<std::string_view>> entry_components(std::string_view path) {
    // Splitting at every slash turns a misplaced one into an empty component, which is refused:
    // "a//b" has one in the middle, "/a" at the start and "a/" at the end.
    if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t at = 0;
    while (true) {
        std::size_t slash = path.find('/', at);
        std::string_view component = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (!is_normal_component(component)) return std::nullopt;
        components.push_back(component);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (components.size() > STAGE_COMPONENT_LIMIT) return std::nullopt;
    return components;
}

// The tree's entries, once the recorded list was found to be one.
Result<std::vector<Entry>> observe_recorded_tree(int dirfd, const std::vector<Entry>& recorded) {
    // The digest is dropped, only the validation counts. A refused list becomes the inconsistency
    // error here, since the fault lies in the records and not in observing the disk.
    if (!stage_tree_digest(recorded)) return software_inconsistency_into();
    VSS_TRY(StageObservation observed, observe_stage_digest(dirfd));
    return std::move(observed.entries);
}

// The path of the first observed entry that no recorded entry names exactly.
std::optional<std::string> first_unrecorded(const std::vector<Entry>& observed, const std::vector<Entry>& recorded) {
    // The keys are views into `recorded`, which outlives the map. emplace would keep the first of
    // two entries with one path, but observe_recorded_tree has already refused such a list.
    std::unordered_map<std::string_view, const Entry*> by_path;
    for (const Entry& entry : recorded) by_path.emplace(entry.path, &entry);
    for (const Entry& entry : observed) {
        auto found = by_path.find(entry.path);
        // The path returned may be the empty one of the start directory, so callers test the
        // optional and not the string.
        if (found == by_path.end() || !(*found->second == entry)) return entry.path;
    }
    return std::nullopt;
}

}  // namespace

Result<PrefixObservation> observe_software_prefix(const std::string& prefix, std::string_view state_dir_name) {
    if (!acceptable_prefix_path(prefix)) return refused();
    if (!is_normal_component(state_dir_name) || state_dir_name.find('/') != std::string_view::npos) return refused();

    PrefixWalk walk = start_walk(PREFIX_DIGEST_TAG, false);
    walk.shown_root = prefix;
    auto st = sys::lstat(prefix);
    if (!st && st.error().not_found()) {
        // The "absent" and "present" frames keep a missing prefix from having the digest of an
        // existing but empty one.
        digest_update_framed(walk.digest, "absent");
        return PrefixObservation{walk.digest.finish_text(), false, true};
    }
    // lstat does not follow a final link, so a link to a directory ends here too.
    if (!st || !S_ISDIR(st->st_mode)) return refused();
    digest_update_framed(walk.digest, "present");

    const std::string name = *file_name(prefix);
    const std::string parent_path_text = *parent_path(prefix);
    // Both opens of the prefix go through this one descriptor, so a parent path that is redirected
    // in between cannot lead the second open elsewhere.
    auto parent = sys::open(parent_path_text, O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(observation_limit_error(parent.error().text()));
    VSS_TRY(sys::UniqueFd root, open_prefix_for_observation(*parent, name));
    VSS_TRY_VOID(records::check_software_metadata_dir(root.get()));
    VSS_TRY_VOID(observe_prefix_tree(walk, root.get(), "", 0, state_dir_name));

    // The walk went through `root`. Opening the name once more and comparing the two statuses
    // shows whether the name still leads to the directory that was walked.
    VSS_TRY(sys::UniqueFd again, open_prefix_for_observation(*parent, name));
    VSS_TRY(struct stat observed, status_of(root, prefix));
    VSS_TRY(struct stat reopened, status_of(again, prefix));
    if (!same_observed_metadata(observed, reopened)) return refused();
    return PrefixObservation{walk.digest.finish_text(), true, walk.entry_count == 0};
}

ProviderError prefix_changed_error() {
    return make_error(ProviderErrorKind::stale, "the software prefix changed before operation admission");
}

Result<std::string> stage_digest(int dirfd) {
    PrefixWalk walk = start_walk(STAGE_DIGEST_TAG, false);
    VSS_TRY_VOID(observe_prefix_tree(walk, dirfd, "", 0, ""));
    return walk.digest.finish_text();
}

Result<StageObservation> observe_stage_digest(int dirfd) {
    PrefixWalk walk = start_walk(STAGE_DIGEST_TAG, true);
    VSS_TRY_VOID(observe_prefix_tree(walk, dirfd, "", 0, ""));
    std::string digest = walk.digest.finish_text();
    // The entries are what gets compared later, so they must pass the same validation a recorded
    // list passes and yield the digest of the walk.
    VSS_TRY(std::string recomputed, stage_tree_digest(*walk.entries));
    if (recomputed != digest) return refused();
    return StageObservation{std::move(digest), std::move(*walk.entries)};
}

Result<std::string> stage_tree_digest(const std::vector<Entry>& entries) {
    if (entries.empty() || entries.size() > STAGE_ENTRY_LIMIT) return refused();
    const Entry& start = entries.front();
    if (!start.path.empty() || start.kind != EntryKind::directory || !start.payload.empty()) return refused();

    Sha256 digest;
    digest_update_framed(digest, STAGE_DIGEST_TAG);
    // Both sets hold views into `entries`. `directories` gains a path only once its entry was
    // reached, which is what enforces parents before children.
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> directories;
    for (const Entry& entry : entries) {
        if (entry.path.size() > OBSERVATION_NAME_LIMIT || entry.mode > MODE_LIMIT) return refused();
        if (!seen.insert(entry.path).second) return refused();
        if (&entry != &start) {
            if (!entry_components(entry.path)) return refused();
            // The parent of "lib/a" is "lib"; that of "lib" is the empty path, which the start
            // entry has put into `directories`. A child listed before its directory, or below a
            // file or link, finds no parent and is refused.
            std::size_t slash = entry.path.rfind('/');
            std::string_view parent =
                slash == std::string::npos ? std::string_view() : std::string_view(entry.path).substr(0, slash);
            if (!directories.contains(parent)) return refused();
        }
        std::string detail;
        switch (entry.kind) {
            case EntryKind::directory:
                if (!entry.payload.empty()) return refused();
                directories.insert(entry.path);
                break;
            case EntryKind::file: {
                // The list carries the file digest as hex text but the 32 raw bytes are folded;
                // the walk has to fold the same bytes, or observe_stage_digest refuses every tree
                // with a file in it.
                std::optional<std::string> bytes = decode_hex_digest(entry.payload);
                if (!bytes) return refused();
                detail = std::move(*bytes);
                break;
            }
            case EntryKind::link:
                if (entry.payload.size() > OBSERVATION_NAME_LIMIT) return refused();
                detail = entry.payload;
                break;
        }
        // Each entry folds four frames in this order, with an empty detail for a directory. The
        // mode is fixed to four bytes: 0755 is 0x1ED and becomes 00 00 01 ED.
        digest_update_framed(digest, entry.path);
        digest_update_framed(digest, entry_kind_name(entry.kind));
        digest_update_framed(digest, big_endian_u32(entry.mode));
        digest_update_framed(digest, detail);
    }
    return digest.finish_text();
}

Result<std::optional<std::string>> first_tree_difference(int dirfd, const std::vector<Entry>& recorded,
                                                         bool missing_differs) {
    VSS_TRY(std::vector<Entry> observed, observe_recorded_tree(dirfd, recorded));
    if (std::optional<std::string> first = first_unrecorded(observed, recorded)) return first;
    if (missing_differs) {
        // Each observed entry has been found equal to its record by now, so only absence is left
        // to test and the paths alone are enough.
        std::unordered_set<std::string_view> found;
        for (const Entry& entry : observed) found.insert(entry.path);
        for (const Entry& entry : recorded) {
            if (!found.contains(entry.path)) return std::optional<std::string>(entry.path);
        }
    }
    return std::optional<std::string>();
}

Result<std::vector<Entry>> compare_stage_tree(int dirfd, const std::vector<Entry>& recorded) {
    VSS_TRY(std::vector<Entry> observed, observe_recorded_tree(dirfd, recorded));
    // With "a" and "b" recorded, a disk holding only "a" passes, while one holding "a" and "c"
    // fails.
    if (first_unrecorded(observed, recorded)) return software_inconsistency_into();
    return observed;
}

}  // namespace vss::core::software
