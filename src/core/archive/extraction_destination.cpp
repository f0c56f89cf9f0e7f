/*
 * Checks the paths of archive entries and creates the directories and files they name beneath an
 * open directory, or works out from memory whether that creation would succeed. Each creation runs
 * in three steps: admit measures what the path would add against the limits, the system or
 * simulate accepts or refuses it, and record then adds it to the tree kept in `made_` and
 * `listing_`. Low-level causes travel as IoFailure and become provider errors through
 * step_failure. Files of an archive are not flushed one by one, so flush_extracted_tree has to
 * follow the last entry.
 */
#include "core/archive/extraction_destination.hpp"

#include <array>
#include <cstdio>
#include <set>

#include "core/fs/kept_attributes.hpp"
#include "core/fs/descriptor_path.hpp"
#include "core/fs/reader_pool.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core::archive {

namespace {

// INTEGRITY marks an archive that breaks a rule or a limit, STATE a step that could not be carried
// out at the destination.
constexpr ProviderErrorKind INTEGRITY = ProviderErrorKind::integrity_mismatch;
constexpr ProviderErrorKind STATE = ProviderErrorKind::state_unavailable;

IoFailure not_plain() { return IoFailure{std::string(NOT_PLAIN_DESTINATION)}; }

// The components of a path as the system reads them: a leading "/" is one component,
// empty components and "." after the first component are dropped.
std::vector<std::string_view> components_of(std::string_view path) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.push_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        // "/a//./b/" gives "/", "a" and "b", while "./a" keeps its leading "." and gives "." and
        // "a"; callers that build names skip that ".".
        if (!part.empty() && (part != "." || (out.empty() && start == 0))) out.push_back(part);
        start = end + 1;
    }
    return out;
}

bool is_plain_name(std::string_view component) {
    return component != "/" && component != "." && component != "..";
}

// The ASCII letters folded to upper case.
std::string upper_ascii(std::string_view text) {
    // Bytes outside a to z stay as they are, whatever the locale, so multi-byte UTF-8 characters
    // survive for the superscript comparison in is_device_stem.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_device_stem(std::string_view stem) {
    const std::string upper = upper_ascii(stem);
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : plain) {
        if (upper == name) return true;
    }
    // With a port prefix exactly one digit from 1 to 9 must follow: "com1" is a device, "com0",
    // "com10" and "comet" are not.
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three.
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// Opens the directory `name` beneath `dir` (creating it when missing) without following
// a link.
IoResult<sys::UniqueFd> enter_directory(int dir, const std::string& name) {
    // Not flushed here: the extraction flushes each changed directory once at its end.
    auto made = sys::mkdirat(dir, name, 0777);
    // A name that already exists is accepted here, because the open below decides whether it is a
    // real directory: a link or a file fails there.
    if (!made && made.error().err != EEXIST) {
        return std::unexpected(io_failure(made.error()));
    }
    auto fd = sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return std::unexpected(io_failure(fd.error()));
    auto st = sys::fstat(fd->get(), name);
    if (!st) return std::unexpected(io_failure(st.error()));
    return std::move(*fd);
}

IoResult<sys::UniqueFd> open_components(int destination, const std::vector<std::string_view>& components,
                                        std::size_t count) {
    // Works on a duplicate, since the owning handle closes what it holds and the caller's
    // descriptor must stay open. With a count of 0 the duplicate itself is the result.
    auto current = sys::dup(destination);
    if (!current) return std::unexpected(io_failure(current.error()));
    sys::UniqueFd dir = std::move(*current);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view component = components[i];
        if (component == ".") continue;
        // Refuses ".." and a leading "/" before anything is opened, so the walk can move only
        // downwards from the destination.
        if (!is_plain_name(component)) return std::unexpected(not_plain());
        VSS_TRY_VOID(validate_archive_entry_name(component));
        // The child is opened relative to its parent's descriptor, and the parent is closed once
        // the child replaces it.
        VSS_TRY(dir, enter_directory(dir.get(), std::string(component)));
    }
    return dir;
}

// The final component of a file's path, a plain name.
IoResult<std::string> file_name_of(const std::vector<std::string_view>& components) {
    // Tests for emptiness first, because back() on an empty list is undefined. Callers rely on
    // this refusal when they subtract one from the component count.
    if (components.empty() || !is_plain_name(components.back())) return std::unexpected(not_plain());
    VSS_TRY_VOID(validate_archive_entry_name(components.back()));
    return std::string(components.back());
}

// A new regular file `name` in the open directory, created exclusively, never through a
// link, and owner-only until its bytes are written and it is given its mode.
IoResult<sys::UniqueFd> create_file_beneath(int parent, const std::string& name) {
    auto file = sys::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!file) return std::unexpected(io_failure(file.error()));
    auto st = sys::fstat(file->get(), name);
    if (!st) return std::unexpected(io_failure(st.error()));
    if (!S_ISREG(st->st_mode)) return std::unexpected(not_plain());
    return std::move(*file);
}

}  // namespace

std::string crc_text(std::uint32_t crc) {
    // Two characters for "0x", eight digits and the terminating NUL make 11; 0x1a becomes
    // "0x0000001a".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", crc);
    return text;
}

ProviderError step_error(ProviderErrorKind kind, std::string_view step, const IoFailure& cause) {
    std::string message(step);
    message += ": ";
    message += cause.text;
    return make_error(cause.own ? STATE : kind, std::move(message), cause.text);
}

std::unexpected<ProviderError> step_failure(ProviderErrorKind kind, std::string_view step, const IoFailure& cause) {
    return std::unexpected(step_error(kind, step, cause));
}

// A check of the text alone, which stops at the first broken rule. Empty and "." components pass,
// since components_of drops them later or the walk skips them.
Result<std::string> validate_archive_entry_path(std::string_view path) {
    const std::string shown(path);
    if (path.empty()) return fail(INTEGRITY, "archive entry has an empty path");
    if (path[0] == '/' || path[0] == '\\') return fail(INTEGRITY, "archive entry " + shown + " is an absolute path");
    // With backslashes refused here, "/" is the one separator the search for ".." has to consider.
    if (path.find('\\') != std::string_view::npos) {
        return fail(INTEGRITY, "archive entry " + shown + " contains a backslash, which names a different file on each system");
    }
    // The message leaves the path out, unlike its neighbours, as the path would carry the NUL byte
    // into the text.
    if (path.find('\0') != std::string_view::npos) return fail(INTEGRITY, "archive entry path contains a NUL byte");
    if (path.size() > 1 && path[1] == ':') return fail(INTEGRITY, "archive entry " + shown + " carries a drive letter");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Compares whole components: "a/../b" is refused even though it would end up inside, while
        // "..a" and "a..b" pass.
        if (path.substr(start, end - start) == "..") {
            return fail(INTEGRITY, "archive entry " + shown + " climbs out of the destination");
        }
        start = end + 1;
    }
    return shown;
}

IoResult<void> validate_archive_entry_name(std::string_view name) {
    if (name.empty() || name.size() > ARCHIVE_NAME_LIMIT || !json::is_valid_utf8(name)) {
        return std::unexpected(not_plain());
    }
    // The test for a trailing full stop also refuses "." and ".." as names.
    if (name.back() == ' ' || name.back() == '.') return std::unexpected(not_plain());
    for (char c : name) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // count as control characters without this conversion.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
            return std::unexpected(not_plain());
        }
    }
    // Takes the text before the first full stop, so "nul.tar.gz" is judged as "nul"; without a
    // full stop the whole name is judged.
    if (is_device_stem(name.substr(0, name.find('.')))) return std::unexpected(not_plain());
    return {};
}

// Compares text and does not look at the file system, so links play no part here; the opens
// without following links cover those.
Result<void> check_inside_destination(std::string_view destination, std::string_view entry) {
    std::string joined(destination);
    if (joined.empty()) {
        joined = entry;
    } else {
        if (!joined.ends_with('/')) joined += '/';
        joined += entry;
    }
    // Comparing components instead of characters keeps "stage2/x" from counting as inside "stage".
    // A ".." anywhere fails, also one in the destination itself, and an empty destination accepts
    // any entry without "..".
    const auto inside = components_of(destination);
    const auto whole = components_of(joined);
    bool ok = whole.size() >= inside.size();
    for (std::string_view component : whole) {
        if (component == "..") ok = false;
    }
    for (std::size_t i = 0; ok && i < inside.size(); ++i) ok = inside[i] == whole[i];
    if (!ok) return fail(INTEGRITY, joined + " is not inside " + std::string(destination));
    return {};
}

IoResult<sys::UniqueFd> check_archive_destination(int destination, std::string_view relative) {
    const auto components = components_of(relative);
    // The file's name is judged before its parents are made, so a bad name leaves no new
    // directories behind.
    VSS_TRY(std::string name, file_name_of(components));
    VSS_TRY(sys::UniqueFd parent, open_components(destination, components, components.size() - 1));
    return create_file_beneath(parent.get(), name);
}

IoResult<void> write_extracted_bytes(int fd, std::string_view bytes) {
    auto written = sys::write_all(fd, bytes, "archive file");
    if (!written) return std::unexpected(io_failure(written.error()));
    return {};
}

Result<void> flush_extracted_tree(int destination, const std::vector<ExtractedEntry>& entries) {
    // One call covers the contents of all the files made on this file system, in place of a flush
    // for each. It comes before the directories, so that the names made durable below refer to
    // contents already written out.
    auto flushed = sys::syncfs(destination, "archive file");
    if (!flushed) return step_failure(STATE, FILE_NOT_FLUSHED, io_failure(flushed.error()));
    // Every directory an entry was made in, each once: the destination, each entry's
    // ancestors and each directory entry itself.
    std::set<std::vector<std::string_view>> directories{{}};
    for (const ExtractedEntry& entry : entries) {
        const auto components = components_of(entry.path);
        // The file "a/b/c" contributes "a" and "a/b", and the directory "a/b" contributes the same
        // two, which the set keeps once.
        const std::size_t own = entry.is_directory ? components.size() : components.size() - 1;
        // The second bound matters for a file whose path has no components: its count minus one
        // wraps to a huge number, and this bound ends the loop at once.
        for (std::size_t n = 1; n <= own && n <= components.size(); ++n) {
            directories.emplace(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    for (const auto& components : directories) {
        std::string shown;
        for (std::string_view c : components) shown += (shown.empty() ? "" : "/") + std::string(c);
        // Each directory is reached again from the destination without following links. The empty
        // component list stands for the destination, so its duplicate is flushed as it is.
        auto current = sys::dup(destination);
        if (!current) return step_failure(STATE, DIRECTORY_NOT_FLUSHED, io_failure(current.error()));
        sys::UniqueFd dir = std::move(*current);
        for (std::string_view component : components) {
            if (component == ".") continue;
            auto next = sys::openat(dir.get(), std::string(component), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
            if (!next) return step_failure(STATE, DIRECTORY_NOT_FLUSHED, io_failure(next.error()));
            dir = std::move(*next);
        }
        auto synced = sys::fsync_directory(dir.get(), shown.empty() ? "." : shown);
        if (!synced) return step_failure(STATE, DIRECTORY_NOT_FLUSHED, io_failure(synced.error()));
    }
    return {};
}

// Copies the artifact in a fixed order: create owner-only, write all bytes, set the mode, then
// flush. A failure at any step leaves the partial file in place for the owner of the destination
// to deal with.
Result<std::uint64_t> write_extracted_executable(VerifiedArtifactReader& reader, std::string_view file_name,
                                                 int destination, const std::function<void()>& while_flushing) {
    // What the system refuses is named by its path below the destination.
    const std::string shown = path_below(destination, std::string(file_name));
    auto file = check_archive_destination(destination, file_name);
    if (!file) return step_failure(STATE, "cannot create " + shown, file.error());
    // A whole verified block at a time: one read of the reader's block, one write.
    std::vector<char> buffer(ARTIFACT_BLOCK_SIZE);
    std::uint64_t count = 0;
    while (true) {
        auto n = read_verified_artifact(reader, buffer.data(), buffer.size());
        if (!n) return step_failure(STATE, "executable could not be written", n.error());
        // A read of zero bytes marks the end, so an empty artifact produces an empty file and a
        // count of 0.
        if (*n == 0) break;
        auto written = write_extracted_bytes(file->get(), std::string_view(buffer.data(), *n));
        if (!written) return step_failure(STATE, "cannot write " + shown, written.error());
        count += *n;
    }
    // Set after the last byte, so others cannot open a partial file, and before the flush, so that
    // the flush takes in the mode as well.
    auto mode = sys::fchmod(file->get(), new_file_mode(EXECUTABLE_MODE, sys::file_creation_mask()), "executable");
    if (!mode) return step_failure(STATE, "cannot change the mode of " + shown, io_failure(mode.error()));
    // Shared with the flush below, which may run beside the caller's step; it is read after both
    // sides have ended.
    sys::SysResult<void> flushed;
    std::string flushed_what = shown;
    const auto flush = [&] {
        flushed = sys::fsync(file->get(), "executable");
        if (!flushed) return;
        // Renamed between the two flushes so that the error names the one that failed. The file
        // goes first, the directory holding its name second.
        flushed_what = path_below(destination);
        flushed = sys::fsync_directory(destination, ".");
    };
    if (while_flushing) {
        const SideBySide ended = run_side_by_side(flush, while_flushing);
        // An exception on the flushing side is looked at before `flushed`, which may not hold a
        // result if that side broke off early.
        if (ended.first) return fail(STATE, "executable could not be flushed: " + *ended.first);
        if (ended.beside) return fail(STATE, "the step run beside the executable's flush failed: " + *ended.beside);
    } else {
        flush();
    }
    if (!flushed) return step_failure(STATE, "cannot flush " + flushed_what, io_failure(flushed.error()));
    return count;
}

std::unexpected<ProviderError> too_many_entries() {
    return fail(INTEGRITY, "archive holds more than the " + std::to_string(EXTRACTED_ENTRY_LIMIT) +
                               " entries this extraction allows");
}

IoResult<void> ExtractedFile::write(std::string_view bytes) {
    // Without a descriptor this reports success, so an extractor makes the same calls whether or
    // not anything is written.
    if (!fd_) return {};
    return write_extracted_bytes(fd_.get(), bytes);
}

IoResult<void> ExtractedFile::set_mode(mode_t mode, std::string_view shown) {
    if (!fd_) return {};
    auto changed = sys::fchmod(fd_.get(), new_file_mode(mode, creation_mask_), shown);
    if (!changed) return std::unexpected(io_failure(changed.error()));
    return {};
}

ExtractionDestination ExtractionDestination::directory(int fd) {
    ExtractionDestination destination;
    destination.fd_ = fd;
    destination.creation_mask_ = sys::file_creation_mask();
    return destination;
}

ExtractionDestination ExtractionDestination::nowhere() { return ExtractionDestination(); }

Result<std::vector<std::pair<std::string, bool>>> ExtractionDestination::admit(std::string_view relative,
                                                                               bool directory) const {
    // The path as the walk will name it: its components joined by "/", "." left out.
    std::string path;
    // Each value is the length of the path up to and including one component: "a/./b/c" becomes
    // "a/b/c" with ends 1, 3 and 5, so a prefix is one substr away.
    std::vector<std::size_t> ends;
    for (std::string_view component : components_of(relative)) {
        if (component == ".") continue;
        if (!path.empty()) path += '/';
        path += component;
        ends.push_back(path.size());
    }
    // The tree holds every parent of what it holds, so the components already there are a
    // leading run: the longest is found by halving.
    std::size_t present = 0;
    // For "a/b/c/d" with "a" and "a/b" in the tree, the probe at 2 is found, the probe at 3 is
    // not, and `present` stays 2, leaving two components to add. An empty path skips the loop.
    for (std::size_t low = 1, high = ends.size(); low <= high;) {
        const std::size_t middle = low + (high - low) / 2;
        if (made_.contains(path.substr(0, ends[middle - 1]))) {
            present = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    std::vector<std::pair<std::string, bool>> added;
    std::uint64_t listing = listing_;
    const std::string shown(relative);
    for (std::size_t i = present; i < ends.size(); ++i) {
        // Components before the last are directories even when the entry is a file.
        const bool is_directory = directory || i + 1 < ends.size();
        if (ends[i] > EXTRACTED_PATH_LIMIT) {
            return fail(INTEGRITY, "archive entry " + shown + " makes a path of " + std::to_string(ends[i]) +
                                       " bytes, past the " + std::to_string(EXTRACTED_PATH_LIMIT) +
                                       " a version tree's paths may have");
        }
        // Only directories count towards the depth, so a file directly inside the 64th level is
        // still admitted.
        if (is_directory && i + 1 > EXTRACTED_DEPTH_LIMIT) {
            return fail(INTEGRITY, "archive entry " + shown + " nests directories " + std::to_string(i + 1) +
                                       " deep, past the " + std::to_string(EXTRACTED_DEPTH_LIMIT) +
                                       " levels a version tree may have");
        }
        // Counts what this path has added so far as well, so entry 65,536 passes and the next one
        // is refused, even in the middle of a path.
        if (made_.size() + added.size() + 1 > EXTRACTED_ENTRY_LIMIT) return too_many_entries();
        // From the starting 128, directory "bin" adds 3 + 128 = 131 and file "bin/tool" adds 8 +
        // 128 + 64 = 200, which makes 459. The sum in record has to stay the same as this one.
        listing += ends[i] + EXTRACTED_LISTING_OVERHEAD + (is_directory ? 0 : 64);
        if (listing > EXTRACTED_LISTING_LIMIT) {
            return fail(INTEGRITY, "archive entries take more than the " + std::to_string(EXTRACTED_LISTING_LIMIT) +
                                       " bytes a receipt may list");
        }
        added.emplace_back(path.substr(0, ends[i]), is_directory);
    }
    // Empty when the whole path is already in the tree. That is no refusal yet: a repeated
    // directory is fine, and a repeated file is turned down by the exclusive creation or by
    // simulate.
    return added;
}

// Mirrors directory_at and create_file_beneath against `made_`, with the checks in the same order,
// so that both kinds of destination report the same first cause. A change to one side needs the
// same change here.
IoResult<void> ExtractionDestination::simulate(std::string_view relative, bool directory) const {
    const auto components = components_of(relative);
    std::size_t parents = components.size();
    if (!directory) {
        VSS_TRY_VOID(file_name_of(components));
        // Cannot wrap below zero, because file_name_of has refused an empty list.
        --parents;
    }
    // As open_components: each directory on the way named, then entered.
    std::string path;
    const auto joined = [&](std::string_view component) {
        return path.empty() ? std::string(component) : path + "/" + std::string(component);
    };
    for (std::size_t i = 0; i < parents; ++i) {
        const std::string_view component = components[i];
        if (component == ".") continue;
        if (!is_plain_name(component)) return std::unexpected(not_plain());
        VSS_TRY_VOID(validate_archive_entry_name(component));
        path = joined(component);
        auto found = made_.find(path);
        // A missing directory is no failure, since the real walk would create it. A file in that
        // place gives ENOTDIR, as opening it as a directory does.
        if (found != made_.end() && !found->second) {
            return std::unexpected(io_failure(sys::SysError{"openat", std::string(component), ENOTDIR}));
        }
    }
    // An existing directory is accepted, just as enter_directory accepts it.
    if (directory) return {};
    // Created exclusively: nothing of any kind may be there.
    if (made_.contains(joined(components.back()))) {
        return std::unexpected(io_failure(sys::SysError{"openat", std::string(components.back()), EEXIST}));
    }
    return {};
}

IoResult<int> ExtractionDestination::directory_at(const std::vector<std::string_view>& components, std::size_t count) {
    // Leaves "." out, so "./a" and "a" share one open directory; a count of 0 gives the empty key,
    // which stands for the destination.
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (components[i] == ".") continue;
        if (!key.empty()) key += '/';
        key += components[i];
    }
    // The descriptor handed out stays owned by `opened_`. Callers must not close it, and should
    // use it before the next call, which may empty the map.
    if (auto found = opened_.find(key); found != opened_.end()) return found->second.get();
    VSS_TRY(sys::UniqueFd directory, open_components(fd_, components, count));
    // Emptied after the new directory is open and before it is stored, so the one about to be
    // returned is not among those closed.
    if (opened_.size() >= MOST_OPENED_DIRECTORIES) opened_.clear();
    return opened_.emplace(std::move(key), std::move(directory)).first->second.get();
}

// Called after the creation has succeeded, so a refused entry does not count towards the limits.
void ExtractionDestination::record(const std::vector<std::pair<std::string, bool>>& added) {
    for (const auto& [path, is_directory] : added) {
        listing_ += path.size() + EXTRACTED_LISTING_OVERHEAD + (is_directory ? 0 : 64);
        made_.emplace(path, is_directory);
    }
}

Result<void> ExtractionDestination::make_directory(std::string_view relative) {
    // Limits come first, so an entry beyond them is refused before the system creates any part of
    // its path.
    VSS_TRY(auto added, admit(relative, true));
    if (fd_ >= 0) {
        const auto components = components_of(relative);
        auto opened = directory_at(components, components.size());
        if (!opened) return step_failure(STATE, DIRECTORY_NOT_CREATED, opened.error());
    } else if (auto simulated = simulate(relative, true); !simulated) {
        return step_failure(STATE, DIRECTORY_NOT_CREATED, simulated.error());
    }
    record(added);
    return {};
}

Result<ExtractedFile> ExtractionDestination::create_file(std::string_view relative) {
    VSS_TRY(auto added, admit(relative, false));
    ExtractedFile file;
    if (fd_ >= 0) {
        // Wrapped in a lambda so that each early return gives a plain cause, which the one check
        // below turns into the error naming the step.
        auto created = [&]() -> IoResult<sys::UniqueFd> {
            const auto components = components_of(relative);
            VSS_TRY(std::string name, file_name_of(components));
            VSS_TRY(int parent, directory_at(components, components.size() - 1));
            return create_file_beneath(parent, name);
        }();
        if (!created) return step_failure(STATE, FILE_NOT_CREATED, created.error());
        file.fd_ = std::move(*created);
        // Handed on so that set_mode can take the umask off without reading it again.
        file.creation_mask_ = creation_mask_;
    } else if (auto simulated = simulate(relative, false); !simulated) {
        return step_failure(STATE, FILE_NOT_CREATED, simulated.error());
    }
    record(added);
    return file;
}

bool has_extracted_file(const std::vector<ExtractedEntry>& entries, std::string_view path) {
    for (const ExtractedEntry& entry : entries) {
        // Compares the text exactly and does not normalise: "./bin/tool" does not match an entry
        // "bin/tool".
        if (entry.path == path && !entry.is_directory) return true;
    }
    return false;
}

}  // namespace vss::core::archive
