#pragma once
// The JSON form of a version tree's entry as receipts and installation records hold it:
// {"path":…,"kind":…,"mode":…,"payload":…}, read strictly (four members, a kind of
// "directory", "file" or "link", a 32-bit mode). The limits on entry lists are the stage
// digest's, which every reader of such a list computes.

#include <string>
#include <vector>

#include "core/json/record_reader.hpp"
#include "core/json/value.hpp"
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

json::Value entry_value(const Entry& entry);
json::Value entries_value(const std::vector<Entry>& entries);

// Appends the array of entries.
void encode_receipt_entry(const std::vector<Entry>& entries, std::string& out);

json::Decoded<void> decode_into(const json::Value& value, EntryKind& out);
json::Decoded<void> decode_into(const json::Value& value, Entry& out);

}  // namespace vss::core::software
