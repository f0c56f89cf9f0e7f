#include "engine/capture/payload_capture.hpp"

#include <algorithm>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/path.hpp"
#include "core/fs/payload_tree.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;
namespace sys = core::sys;

std::unexpected<core::ProviderError> unavailable(std::string message) {
    return core::fail(ProviderErrorKind::state_unavailable, std::move(message));
}

std::unexpected<core::ProviderError> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(core::system_failure(ProviderErrorKind::state_unavailable, message, err));
}

// A copy that failed, with the reason the copy gave.
std::unexpected<core::ProviderError> copy_failure(const std::string& source, const std::string& destination,
                                                  std::string reason) {
    std::string message = "cannot copy " + source + " to " + destination + ": " + reason;
    return core::fail(ProviderErrorKind::state_unavailable, std::move(message), std::move(reason));
}

std::unexpected<core::ProviderError> link_refusal(const std::string& path) {
    return core::fail(ProviderErrorKind::integrity_mismatch, path + " is a symbolic link and is not captured");
}

// Creates `name` inside the payload directory `dir` (writable by us until finish()) and
// opens it.
core::Result<sys::UniqueFd> make_payload_directory(int dir, const std::string& name, const std::string& shown) {
    auto made = sys::mkdirat(dir, name, 0700, shown);
    if (!made && made.error().err != EEXIST) return unavailable("cannot create " + shown, made.error());
    auto opened = sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    if (!opened) return unavailable("cannot create " + shown, opened.error());
    return std::move(*opened);
}

}  // namespace

bool is_runtime_path(const std::string& relative) { return core::harness_descriptor().is_runtime_path(relative); }

PayloadCapture::PayloadCapture(std::string target, std::string payload)
    : target_(std::move(target)), payload_(std::move(payload)) {}

bool PayloadCapture::covered(const std::string& relative) const {
    if (added_.contains(relative)) return true;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        if (added_.contains(relative.substr(0, slash))) return true;
    }
    return false;
}

core::Result<void> PayloadCapture::add(const std::string& relative) {
    if (is_runtime_path(relative)) return {};
    if (covered(relative)) return {};
    const std::vector<std::string_view> pieces = core::path_components(relative);
    if (pieces.empty() || std::find_if(pieces.begin(), pieces.end(), [](std::string_view p) {
                              return p == ".." || p == "." || p == "/";
                          }) != pieces.end()) {
        return unavailable(core::join_path(target_, relative) + " is not inside " + target_);
    }
    const std::string name(pieces.back());
    // The paths come sorted, so most share the directory of the one before: it is held
    // open from then on, reached the same way, and not walked again.
    std::string parent;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (parent += pieces[i]) += '/';
    if (!parent_.held || parent != parent_.relative) {
        parent_ = {};
        auto src_root = sys::open(target_, O_RDONLY | O_DIRECTORY);
        if (!src_root) return unavailable("cannot list " + target_, src_root.error());
        auto dst_root = sys::open(payload_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dst_root) return unavailable("cannot create " + payload_, dst_root.error());
        VSS_TRY_VOID(files_flush_.note(dst_root->get(), payload_));
        sys::UniqueFd src = std::move(*src_root);
        sys::UniqueFd dst = std::move(*dst_root);
        std::string source = target_;
        std::string destination = payload_;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const std::string piece(pieces[i]);
            source = core::join_path(source, piece);
            destination = core::join_path(destination, piece);
            auto st = sys::fstatat(src.get(), piece, AT_SYMLINK_NOFOLLOW, source);
            if (!st) {
                if (st.error().not_found()) return {};
                return unavailable("cannot stat " + source, st.error());
            }
            if (S_ISLNK(st->st_mode)) return link_refusal(source);
            if (!S_ISDIR(st->st_mode)) return {};
            auto sub = sys::openat(src.get(), piece, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, source);
            if (!sub) return unavailable("cannot list " + source, sub.error());
            // Made now, it takes the source's mode when the capture finishes; one made by an
            // earlier path has its mode noted already.
            auto existing = sys::fstatat(dst.get(), piece, AT_SYMLINK_NOFOLLOW, destination);
            if (!existing && !existing.error().not_found()) {
                return unavailable("cannot stat " + destination, existing.error());
            }
            const bool fresh = !existing;
            VSS_TRY(sys::UniqueFd made, make_payload_directory(dst.get(), piece, destination));
            if (fresh) directories_.emplace_back(destination, st->st_mode & 07777);
            src = std::move(*sub);
            dst = std::move(made);
        }
        parent_ = HeldParent{true, parent, std::move(src), std::move(dst), std::move(source), std::move(destination)};
    }
    VSS_TRY_VOID(copy_entry(parent_.src.get(), name, core::join_path(parent_.source, name), parent_.dst.get(),
                            core::join_path(parent_.destination, name), relative));
    added_.insert(relative);
    return {};
}

core::Result<void> PayloadCapture::copy_entry(int src_dir, const std::string& name, const std::string& source,
                                              int dst_dir, const std::string& destination,
                                              const std::string& relative, unsigned char listed_type) {
    if (is_runtime_path(relative)) return {};
    // A file its listing types as regular is copied straight away: the copy's own open
    // neither follows a link nor reads anything but a regular file, and only when it fails
    // is the entry looked at, so that a link or a vanished file is answered as below.
    std::optional<std::string> failed;
    if (listed_type == DT_REG) {
        auto copied = core::copy_regular_file_at(src_dir, name, source, dst_dir, name, destination, true, false);
        if (copied) return {};
        failed = std::move(copied.error());
    }
    auto st = sys::fstatat(src_dir, name, AT_SYMLINK_NOFOLLOW, source);
    if (!st) {
        if (st.error().not_found()) return {};
        return unavailable("cannot stat " + source, st.error());
    }
    if (S_ISLNK(st->st_mode)) return link_refusal(source);
    if (!S_ISDIR(st->st_mode)) {
        // A regular file whose copy failed already: that failure is the answer.
        if (failed) return copy_failure(source, destination, std::move(*failed));
        if (auto copied = core::copy_regular_file_at(src_dir, name, source, dst_dir, name, destination, true, false);
            !copied) {
            return copy_failure(source, destination, std::move(copied.error()));
        }
        return {};
    }
    auto sub = sys::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, source);
    if (!sub) return unavailable("cannot list " + source, sub.error());
    VSS_TRY(sys::UniqueFd made, make_payload_directory(dst_dir, name, destination));
    directories_.emplace_back(destination, st->st_mode & 07777);
    return copy_directory(sub->get(), source, made.get(), destination, relative);
}

core::Result<void> PayloadCapture::copy_directory(int src_dir, const std::string& source, int dst_dir,
                                                  const std::string& destination, const std::string& relative) {
    auto entries = sys::list_directory_entries(src_dir, source);
    if (!entries) return unavailable("cannot read an entry of " + source, entries.error());
    std::sort(entries->begin(), entries->end(),
              [](const sys::DirectoryEntry& a, const sys::DirectoryEntry& b) { return a.name < b.name; });
    for (const sys::DirectoryEntry& listed : *entries) {
        const std::string& name = listed.name;
        const std::string entry = core::join_path(source, name);
        if (!core::json::is_valid_utf8(name)) return unavailable(core::unrecordable_name_message(entry));
        VSS_TRY_VOID(copy_entry(src_dir, name, entry, dst_dir, core::join_path(destination, name), relative + "/" + name,
                                listed.type));
    }
    return {};
}

core::Result<void> PayloadCapture::finish() {
    // The directories take their modes deepest first (so that a read-only directory does
    // not stop the ones inside it); then one flush of the file system makes the copies,
    // every directory's entries and the modes durable together.
    parent_ = {};
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
        if (auto m = sys::fchmodat(AT_FDCWD, it->first, it->second, it->first); !m) {
            return unavailable("cannot create " + it->first, m.error());
        }
    }
    return files_flush_.flush();
}

}  // namespace vss::engine
