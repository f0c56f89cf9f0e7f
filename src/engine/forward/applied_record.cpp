/*
 * Writes and reads back the record of what a completed forward operation applied. applied_context
 * turns the operation's changes into a JSON object of digests, by file and by owned key;
 * read_applied_record finds that object in the forward store and decodes it into an AppliedRecord.
 * Both sides share the two member names below, so a renamed member would make stored records
 * unreadable. Reading is all or nothing: any failed step gives none, without a reason.
 */
#include "engine/forward/applied_record.hpp"

#include "core/digest/sha256.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/sys/sys.hpp"
#include "engine/forward/structured_merge.hpp"

namespace vss::engine {

namespace {

constexpr std::string_view APPLIED_MEMBER = "applied";
constexpr std::string_view OWNED_MEMBER = "owned";

// An object of digest texts, or none.
std::optional<std::map<std::string, std::string>> decode_digests(const core::json::Value* value) {
    const core::json::Object* members = value ? value->as_object() : nullptr;
    if (members == nullptr) return std::nullopt;
    std::map<std::string, std::string> decoded;
    for (const core::json::Member& member : *members) {
        const std::string* digest = member.value.as_string();
        // One member that is not a string discards the whole map, so a damaged record never passes
        // for a shorter one.
        if (digest == nullptr) return std::nullopt;
        decoded[member.key] = *digest;
    }
    return decoded;
}

// Both members must be present. A context of "{}" has neither and gives none, while
// {"applied":{},"owned":{}} gives a record that is there but empty.
std::optional<AppliedRecord> decode_applied(const core::json::Value& context) {
    std::optional<std::map<std::string, std::string>> files = decode_digests(context.find(APPLIED_MEMBER));
    const core::json::Value* owned = context.find(OWNED_MEMBER);
    const core::json::Object* paths = owned ? owned->as_object() : nullptr;
    if (!files || paths == nullptr) return std::nullopt;
    AppliedRecord record{std::move(*files), {}};
    for (const core::json::Member& path : *paths) {
        std::optional<std::map<std::string, std::string>> items = decode_digests(&path.value);
        if (!items) return std::nullopt;
        record.owned[path.key] = std::move(*items);
    }
    return record;
}

}  // namespace

core::json::Value applied_context(std::span<const core::forward::ForwardChange> changes, const WrittenFields& keys) {
    core::json::Value files = core::json::Value::object();
    core::json::Value owned = core::json::Value::object();
    for (const core::forward::ForwardChange& change : changes) {
        if (!change.after) continue;
        const std::string_view content = change.after->content();
        files.set(change.path, core::json::Value(core::sha256_digest_text(content)));
        auto written = keys.find(change.path);
        // A file without an entry in keys is recorded by its whole digest only and does not appear
        // under "owned".
        if (written == keys.end()) continue;
        core::json::Value items = core::json::Value::object();
        for (const std::string& key : written->second) {
            // A key for which no item digest can be had is left out. The file still gets its
            // "owned" entry, even if that ends up empty.
            if (std::optional<std::string> digest = owned_item_digest(change.path, content, key)) {
                items.set(key, core::json::Value(std::move(*digest)));
            }
        }
        owned.set(change.path, std::move(items));
    }
    core::json::Value context = core::json::Value::object();
    context.set(std::string(APPLIED_MEMBER), std::move(files));
    context.set(std::string(OWNED_MEMBER), std::move(owned));
    return context;
}

std::optional<AppliedRecord> read_applied_record(const std::string& target_path, std::string_view state_dir_name,
                                                 std::string_view id, std::string_view plan_digest) {
    namespace forward = core::forward;
    auto target = forward::open_directory_path(target_path);
    if (!target) return std::nullopt;
    auto identity = forward::directory_identity(target->get(), target_path);
    // O_NOFOLLOW makes the open fail when the state directory's name is a symbolic link, and
    // opening relative to the target's descriptor keeps the lookup in the directory already
    // opened.
    auto state =
        core::sys::openat(target->get(), std::string(state_dir_name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!identity || !state) return std::nullopt;
    auto connection = forward::open_forward_database(state->get(), *identity, false);
    if (!connection || !*connection) return std::nullopt;
    // The id alone is not enough: the row must also carry the same plan digest and be completed,
    // so an unfinished operation reads as none.
    auto query = core::records::Statement::prepare(
        (*connection)->db(), "SELECT context FROM operations WHERE id=?1 AND digest=?2 AND phase='completed'");
    if (!query || !query->bind_text(1, id) || !query->bind_text(2, plan_digest)) return std::nullopt;
    auto row = query->step();
    // The column type is tested before the bytes are fetched, so a context stored as text or NULL
    // ends here and is not decoded.
    if (!row || !*row || query->column_type(0) != SQLITE_BLOB) return std::nullopt;
    auto context = forward::decode_json_blob(query->column_bytes(0));
    if (!context) return std::nullopt;
    return decode_applied(*context);
}

}  // namespace vss::engine
