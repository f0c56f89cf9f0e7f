/*
 * Turns a path beneath a base directory into an observation: the identity of each parent directory
 * found on the way, plus the file's stamp and bytes, or no file. observe_target_file opens the
 * target directory and hands its descriptor to verify_recorded_file, which walks the parents,
 * reads the file and walks the parents again. Each layer repeats its own check after the work
 * beneath it, so a swap at the target, parent or file level ends in a refusal rather than a mixed
 * result. No state is kept between calls; callers compare the returned maps and stamps with the
 * helpers at the end.
 */
#include "core/forward/target_observation.hpp"

#include "core/digest/sha256.hpp"
#include "core/forward/forward_error.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/json/utf8.hpp"

namespace vss::core::forward {

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Splits on every slash and keeps empty pieces: "a/b/f" gives a, b, f, while "a/" gives a and an
// empty string. The result has at least one element, even for an empty path, and the last one is
// the file's own name.
std::vector<std::string> split_segments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// The sentence is built as path, `what`, then the closing clause, so `what` has to start with a
// space and end without punctuation. The path goes through lossy_utf8 because file names may hold
// bytes that are not valid UTF-8.
std::unexpected<ProviderError> named_refusal(const std::string& shown, std::string_view what) {
    return std::unexpected(make_error(ProviderErrorKind::recovery_required,
                                      json::lossy_utf8(shown) + std::string(what) +
                                          ", then run the same request again"));
}

std::unexpected<ProviderError> not_a_directory(const std::string& shown) {
    return named_refusal(shown,
                         " is not a directory, and forward configuration reaches what it governs beneath it only "
                         "through one (it never follows a link); move it aside");
}

std::unexpected<ProviderError> hard_linked(const std::string& shown, nlink_t links) {
    return named_refusal(shown, " has " + std::to_string(links) +
                                    " hard links, and forward configuration replaces only a file with one, since "
                                    "its other names would keep the old bytes; remove the other links, or put a "
                                    "copy of the file in its place");
}

// What an open that does not follow a link says of an entry that is no regular file: a
// link (ELOOP), a socket (ENXIO).
bool names_another_kind(int err) { return err == ELOOP || err == ENXIO; }

// Opening a directory without following a link failed because the entry is another kind
// (a file: ENOTDIR) or a link (ELOOP).
bool names_no_directory(int err) { return err == ENOTDIR || err == ELOOP; }

}  // namespace

std::string BaseDir::show(std::string_view relative) const { return shown + "/" + std::string(relative); }

ProviderError not_a_regular_file_error(const std::string& shown) {
    return named_refusal(shown,
                         " is not a regular file, and forward configuration changes only a regular file there; "
                         "move it aside")
        .error();
}

// Keeps the parents and the stamp but drops the bytes, leaving the digest and length to stand for
// the content.
Observation TargetObservation::observation() const {
    return Observation{parents, file ? std::optional<Stamp>(file->stamp) : std::nullopt};
}

Result<sys::UniqueFd> open_directory_path(const std::string& path) {
    std::optional<std::string> name = file_name(path);
    std::optional<std::string> parent = parent_path(path);
    if (!name || !parent || parent->empty()) return forward_refusal();
    // Only the parent may be reached through links. The last component is opened relative to this
    // descriptor with O_NOFOLLOW, so a link standing there is refused.
    VSS_TRY(sys::UniqueFd parent_fd, forward_sys(sys::open(*parent, O_PATH | O_DIRECTORY)));
    auto opened = sys::openat(parent_fd.get(), *name, DIRECTORY_FLAGS, 0, path);
    if (!opened && names_no_directory(opened.error().err)) return not_a_directory(path);
    VSS_TRY(sys::UniqueFd fd, forward_sys(std::move(opened)));
    VSS_TRY_VOID(directory_identity(fd.get(), path));
    return fd;
}

// Asks the descriptor rather than a path, so the answer is about the directory actually held open,
// even if its name has since been given to another one.
Result<IdentityPair> directory_identity(int fd, std::string_view shown) {
    VSS_TRY(struct stat st, forward_sys(sys::fstat(fd, shown)));
    if (S_ISLNK(st.st_mode)) return forward_refusal();
    return identity_pair_of(st);
}

Result<void> sync_directory_at(int dirfd, std::string_view shown) {
    return forward_sys(sys::fsync_directory(dirfd, shown));
}

// Opens one segment at a time because O_NOFOLLOW guards only the last component of a path; opening
// "a/b" in one call would follow a link at "a". For "a/b/f" the map gets the keys "a" and "a/b",
// and `directory` ends as the descriptor of "a/b". For a plain "f" the map is empty and
// `directory` is the base itself.
Result<ParentChain> open_parent_chain(const BaseDir& base, const std::string& record_path, bool make_missing) {
    if (!validate_record_name(record_path)) return forward_refusal();
    // The base descriptor is borrowed, and `current` closes what it held each time it moves down a
    // level, so the walk starts from a duplicate.
    VSS_TRY(sys::UniqueFd current, forward_sys(sys::dup(base.fd, 3)));
    std::vector<std::string> segments = split_segments(record_path);
    ParentChain chain;
    std::string key;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string& segment = segments[i];
        key = key.empty() ? segment : key + "/" + segment;
        const std::string shown = base.show(key);
        auto opened = sys::openat(current.get(), segment, DIRECTORY_FLAGS, 0, shown);
        if (!opened && opened.error().not_found()) {
            // The parents found so far are still returned, with `directory` left unset, so the
            // caller can tell how far the path existed.
            if (!make_missing) return chain;
            VSS_TRY_VOID(forward_sys(sys::mkdirat(current.get(), segment, 0777, shown)));
            VSS_TRY_VOID(sync_directory_at(current.get(), shown));
            // The new directory is opened with the same flags as one already there, so a link or
            // file put under its name in the meantime is still refused.
            opened = sys::openat(current.get(), segment, DIRECTORY_FLAGS, 0, shown);
        }
        if (!opened && names_no_directory(opened.error().err)) return not_a_directory(shown);
        VSS_TRY(sys::UniqueFd next, forward_sys(std::move(opened)));
        VSS_TRY(IdentityPair identity, directory_identity(next.get(), shown));
        chain.parents.emplace(key, identity);
        current = std::move(next);
    }
    chain.directory = std::move(current);
    return chain;
}

Result<std::optional<ObservedFile>> read_stable_file(int dirfd, const std::string& name, const std::string& shown) {
    auto opened = open_entry_at(dirfd, name, shown);
    if (!opened) {
        // Only absence counts as having no file. An empty file is an observation with length 0.
        if (opened.error().not_found()) return std::optional<ObservedFile>();
        if (names_another_kind(opened.error().err)) return std::unexpected(not_a_regular_file_error(shown));
        return forward_refusal(opened.error());
    }
    const struct stat& first = opened->status;
    if (!S_ISREG(first.st_mode)) return std::unexpected(not_a_regular_file_error(shown));
    if (first.st_nlink != 1) return hard_linked(shown, first.st_nlink);
    if (first.st_size < 0 || static_cast<std::uint64_t>(first.st_size) > OBSERVED_FILE_LIMIT) return forward_refusal();
    VSS_TRY(std::string bytes, forward_sys(sys::read_to_end(opened->fd.get(), shown, OBSERVED_FILE_LIMIT + 1)));
    // The second fstat shows a change made to the open file during the read. It cannot show a
    // replacement by rename, since the descriptor stays on the old inode; the status taken by name
    // does that: opened as inode 10 but named as inode 11 is refused.
    VSS_TRY(struct stat second, forward_sys(sys::fstat(opened->fd.get(), shown)));
    VSS_TRY(struct stat named, forward_sys(sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, shown)));
    if (S_ISLNK(named.st_mode)) return forward_refusal();
    bool stable = first.st_size == second.st_size && static_cast<std::uint64_t>(second.st_size) == bytes.size() &&
                  sys::same_time(first.st_mtim, second.st_mtim) && second.st_nlink == 1 &&
                  (first.st_mode & 0777) == (second.st_mode & 0777) && named.st_dev == first.st_dev &&
                  named.st_ino == first.st_ino && named.st_nlink == 1;
    if (!stable) return forward_refusal();
    ObservedFile file;
    file.stamp.identity = identity_pair_of(first);
    file.stamp.digest = sha256_digest_text(bytes);
    file.stamp.length = bytes.size();
    file.stamp.mode = static_cast<std::uint32_t>(first.st_mode & 0777);
    file.bytes = std::move(bytes);
    return std::optional<ObservedFile>(std::move(file));
}

Result<TargetObservation> verify_recorded_file(const BaseDir& base, const std::string& record_path) {
    VSS_TRY(ParentChain chain, open_parent_chain(base, record_path, false));
    // The parents are copied, since the chain is released before the second walk and its map is
    // what that walk is compared with.
    TargetObservation observation{chain.parents, std::nullopt};
    if (chain.directory) {
        std::size_t slash = record_path.rfind('/');
        std::string name = slash == std::string::npos ? record_path : record_path.substr(slash + 1);
        if (name.empty()) return forward_refusal();
        VSS_TRY(observation.file, read_stable_file(chain.directory->get(), name, base.show(record_path)));
    }
    chain.directory.reset();
    VSS_TRY(ParentChain again, open_parent_chain(base, record_path, false));
    // Also covers a path with a missing directory: if "a" was there and "a/b" was not, the first
    // map holds only "a", and "a/b" appearing before the second walk makes the maps differ.
    if (again.parents != observation.parents) return forward_refusal();
    return observation;
}

// `first` stays open to the end: the BaseDir only borrows it, and while it is held its inode
// cannot be freed and reused by another directory, which keeps the comparison of `before` and
// `after` meaningful.
Result<TargetObservation> observe_target_file(const std::string& target_path, const std::string& record_path) {
    VSS_TRY(sys::UniqueFd first, open_directory_path(target_path));
    VSS_TRY(IdentityPair before, directory_identity(first.get(), target_path));
    VSS_TRY(TargetObservation observation, verify_recorded_file(BaseDir{first.get(), target_path}, record_path));
    VSS_TRY(sys::UniqueFd second, open_directory_path(target_path));
    VSS_TRY(IdentityPair after, directory_identity(second.get(), target_path));
    if (before != after) return forward_refusal();
    return observation;
}

Result<void> check_recorded_parents(const ParentMap& recorded, const ParentMap& observed) {
    for (const auto& [key, identity] : recorded) {
        if (!observed.contains(key)) return forward_refusal();
    }
    return {};
}

// With "a" seen earlier, a later map holding the same "a" and a new "a/b" passes; one where "a" is
// absent or has another identity is refused.
Result<void> check_same_parents(const ParentMap& earlier, const ParentMap& later) {
    for (const auto& [key, identity] : earlier) {
        auto found = later.find(key);
        if (found == later.end() || found->second != identity) return forward_refusal();
    }
    return {};
}

// One side present and the other absent is a mismatch. Length and mode are compared first, so the
// content is hashed only when both agree.
bool file_matches_content(const std::optional<Stamp>& file, const std::optional<ChangeContent>& content) {
    if (!file || !content) return !file && !content;
    return file->length == content->content().size() && file->mode == content->mode() &&
           file->digest == sha256_digest_text(content->content());
}

}  // namespace vss::core::forward
