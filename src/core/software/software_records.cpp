#include "core/software/software_records.hpp"

#include "core/records/software_store.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

// Names the store keeps to itself beside its metadata directory.
constexpr std::string_view RESERVED_PREFIX = ".quarn-software-";

Result<void> refuse_reserved_names(int prefix_fd) {
    auto names = sys::list_directory(prefix_fd, "prefix");
    if (!names) return std::unexpected(software_record_inconsistent_error(names.error().text()));
    for (const std::string& name : *names) {
        if (name.starts_with(RESERVED_PREFIX)) return software_inconsistency_into();
    }
    return {};
}

// Read-only: no database file means no store, but a journal without one is not a state
// this program leaves behind.
Result<bool> database_file_present(int metadata_fd) {
    auto database = records::check_held_identity(metadata_fd, std::string(records::RECORDS_DATABASE_NAME));
    if (!database) return std::unexpected(records::map_software_dir_error(database.error()));
    if (*database) return true;
    auto journal = records::check_held_identity(metadata_fd, std::string(records::RECORDS_JOURNAL_NAME));
    if (!journal) return std::unexpected(records::map_software_dir_error(journal.error()));
    if (*journal) return software_inconsistency_into();
    return false;
}

}  // namespace

Result<std::optional<records::HeldConnection>> open_software_records(int prefix_fd, bool writable) {
    using Answer = std::optional<records::HeldConnection>;
    const std::string dir_name(records::SOFTWARE_METADATA_DIR_NAME);
    VSS_TRY_VOID(refuse_reserved_names(prefix_fd));
    if (writable) {
        auto made = sys::mkdirat(prefix_fd, dir_name, 0777);
        if (made) {
            VSS_TRY_VOID(fsync_directory(prefix_fd));
        } else if (made.error().err != EEXIST) {
            return std::unexpected(software_record_inconsistent_error(made.error().text()));
        }
    }
    VSS_TRY_VOID(records::check_software_metadata_dir(prefix_fd));
    VSS_TRY(std::optional<sys::UniqueFd> metadata, open_child_directory(prefix_fd, dir_name));
    if (!metadata) return Answer();
    if (!writable) {
        VSS_TRY(bool present, database_file_present(metadata->get()));
        if (!present) return Answer();
    }

    VSS_TRY(records::HeldDirectoryRef held,
            records::hold_metadata_directory(prefix_fd, dir_name, std::move(*metadata), writable));
    VSS_TRY_VOID(records::check_software_metadata_dir(prefix_fd));
    VSS_TRY(records::HeldConnection connection,
            records::wrap_store_error(
                records::open_records_connection(std::move(held), records::software_connection_settings(writable))));
    VSS_TRY(bool present, records::ensure_software_records_schema(connection, prefix_fd, writable));
    if (!present) return Answer();
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return Answer(std::move(connection));
}

}  // namespace vss::core::software
