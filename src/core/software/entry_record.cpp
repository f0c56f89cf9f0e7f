/*
 * Converts version tree entries to JSON and back. Writing nests, from the list through entry_value
 * for each entry to compact text, while reading goes through a field table, with a separate
 * decode_into for the kind, which is a name in JSON and an enum in memory.
 */
#include "core/software/entry_record.hpp"

#include "core/json/writer.hpp"

namespace vss::core::software {

namespace {

// These names must stay equal to the ones entry_value writes; changing one side alone would make
// newly written entries unreadable.
constexpr std::array<json::Field<Entry>, 4> ENTRY_FIELDS = {
    json::field<&Entry::path>("path"),
    json::field<&Entry::kind>("kind"),
    json::field<&Entry::mode>("mode"),
    json::field<&Entry::payload>("payload"),
};

}  // namespace

json::Value entry_value(const Entry& entry) {
    return json::make_object({{"path", entry.path},
                              {"kind", entry_kind_name(entry.kind)},
                              {"mode", entry.mode},
                              {"payload", entry.payload}});
}

json::Value entries_value(const std::vector<Entry>& entries) {
    json::Array values;
    values.reserve(entries.size());
    for (const Entry& entry : entries) values.push_back(entry_value(entry));
    return json::Value(std::move(values));
}

void encode_receipt_entry(const std::vector<Entry>& entries, std::string& out) {
    json::write_compact(entries_value(entries), out);
}

json::Decoded<void> decode_into(const json::Value& value, EntryKind& out) {
    const std::string* name = value.as_string();
    if (name == nullptr) return json::invalid_type(value, "an entry kind");
    std::optional<EntryKind> kind = entry_kind_from_name(*name);
    // An unknown name such as `socket` is reported in the message, and `out` keeps its former
    // value.
    if (!kind) return std::unexpected("unknown variant `" + *name + "`");
    out = *kind;
    return {};
}

json::Decoded<void> decode_into(const json::Value& value, Entry& out) {
    return json::read_record_into(value, "Entry", ENTRY_FIELDS, out);
}

}  // namespace vss::core::software
