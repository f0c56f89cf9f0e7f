/*
 * Reads one file between two looks at the target directory's identity and discards the result when
 * they differ. Each look resolves the target path anew.
 */
#include "core/state/recorded_target_file.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

// fstat describes the directory that was actually opened, and O_DIRECTORY makes the open fail for
// anything else.
Result<DirectoryIdentity> target_identity(const std::string& target) {
    auto dir = sys::open(target, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot read " + target, dir.error()));
    }
    auto st = sys::fstat(dir->get(), target);
    if (!st) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot read " + target, st.error()));
    }
    return DirectoryIdentity{st->st_dev, st->st_ino};
}

}  // namespace

Result<std::optional<CurrentFile>> verify_recorded_target_files(const std::string& target, const std::string& relative,
                                                                std::size_t max_bytes) {
    VSS_TRY(DirectoryIdentity before, target_identity(target));
    const std::string path = join_path(target, relative);
    VSS_TRY(std::optional<CurrentFile> file, read_file_beneath(target, path, max_bytes));
    VSS_TRY(DirectoryIdentity after, target_identity(target));
    // Comparing only after the read covers a swap during it. The check applies to a missing file
    // too, so none is returned only when both looks agree. A failed read returns earlier, without
    // the second look.
    if (after != before) {
        return fail(ProviderErrorKind::state_unavailable, "cannot read " + path,
                    "the target directory was replaced while it was read");
    }
    return file;
}

}  // namespace vss::core
