/*
 * Turns a map from path to member names into JSON bytes and back, and keeps those bytes in one
 * file below a target root. Recording and forgetting are read-modify-write cycles: the whole
 * ledger is read, one entry is changed in memory and the whole is stored again. Two such cycles
 * running at once could lose an entry, so the target lock has to span the cycle. Storing an empty
 * ledger becomes a deletion, and an absent file reads as an empty ledger.
 */
#include "engine/forward/written_fields.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;

}  // namespace

std::string written_fields_path(const std::string& root) {
    return core::join_path(core::join_path(root, core::harness_descriptor().state_dir_name),
                           WRITTEN_FIELDS_FILE_NAME);
}

std::optional<WrittenFields> parse_written_fields(std::string_view text) {
    core::json::ReadOptions options;
    options.duplicates = core::json::Duplicates::last_wins;
    auto value = core::json::parse(text, options);
    if (!value || !value->is_object()) return std::nullopt;
    WrittenFields ledger;
    for (const core::json::Member& member : *value->as_object()) {
        const core::json::Array* names = member.value.as_array();
        if (names == nullptr) return std::nullopt;
        std::vector<std::string> list;
        for (const core::json::Value& name : *names) {
            // One entry that is no string drops the whole ledger rather than that entry, so a
            // caller never works with a partial list.
            if (!name.is_string()) return std::nullopt;
            list.push_back(*name.as_string());
        }
        ledger[member.key] = std::move(list);
    }
    return ledger;
}

core::Result<std::string> encode_written_fields(const WrittenFields& ledger) {
    core::json::Value object = core::json::Value::object();
    for (const auto& [path, names] : ledger) {
        bool representable = core::json::is_valid_utf8(path);
        // One bad name keeps the flag false for the rest of the list, and the path is refused
        // before it enters the object.
        for (const std::string& name : names) representable = representable && core::json::is_valid_utf8(name);
        if (!representable) return core::fail(ProviderErrorKind::state_unavailable, "cannot encode written-fields");
        object.insert(path, core::json::string_array(names));
    }
    return core::json::to_compact(object);
}

core::Result<WrittenFields> read_written_fields(const std::string& root) {
    const std::string path = written_fields_path(root);
    VSS_TRY(auto file, core::read_file_beneath(root, path, MAX_WRITTEN_FIELDS_BYTES));
    if (!file) return WrittenFields{};
    auto ledger = parse_written_fields(file->content);
    // A file that is there but does not parse is a failure, unlike an absent one. Otherwise the
    // next record would store a fresh ledger over it.
    if (!ledger) return core::fail(ProviderErrorKind::state_unavailable, "cannot parse " + path);
    return std::move(*ledger);
}

core::Result<void> store_written_fields(const std::string& root, const WrittenFields& ledger) {
    const std::string path = written_fields_path(root);
    if (ledger.empty()) return delete_written_fields(root);
    VSS_TRY(std::string bytes, encode_written_fields(ledger));
    return core::replace_file_durably_beneath(root, path, bytes);
}

core::Result<void> record_written_fields(const std::string& root, const std::string& relative,
                                         std::vector<std::string> names) {
    VSS_TRY(WrittenFields ledger, read_written_fields(root));
    // An empty `names` still leaves an entry for the path, so the ledger is not empty and its file
    // stays.
    ledger[relative] = std::move(names);
    return store_written_fields(root, ledger);
}

core::Result<void> forget_written_fields(const std::string& root, const std::string& relative) {
    VSS_TRY(WrittenFields ledger, read_written_fields(root));
    // Nothing was erased, so the file is neither rewritten nor deleted.
    if (ledger.erase(relative) == 0) return {};
    return store_written_fields(root, ledger);
}

core::Result<void> delete_written_fields(const std::string& root) {
    const std::string path = written_fields_path(root);
    // The removal below gets only the path and not the root, so links on the way must be refused
    // before it.
    VSS_TRY_VOID(core::ensure_no_symlink_in_path(root, path));
    if (auto removed = core::remove_file_if_present(path); !removed) {
        return std::unexpected(
            core::system_failure(ProviderErrorKind::state_unavailable, "cannot remove " + path, removed.error()));
    }
    return {};
}

}  // namespace vss::engine
