#pragma once
// The receipt of one installed version: what its tree holds (the entries and their stage
// digest), what it was installed from, and the identities of the prefix and of the tree.
// It is written when an installation completes and read back, checked, before a version
// is verified, switched to or removed; its digest binds a switch record to it.
//
// Every failure here is the software inconsistency error: without a source for anything
// that a receipt's text or values get wrong, with the system error as source where a
// status could not be read; the store's own failures pass through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/json/value.hpp"
#include "core/software/identity.hpp"
#include "core/software/software_records.hpp"
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

inline constexpr std::string_view RECEIPT_DIGEST_TAG = "quarn-software-receipt/1";

struct Receipt {
    std::uint32_t schema_version = 1;
    std::string command;
    std::string version;  // also the version tree's name under the prefix
    std::string member;   // the executable's path inside the version tree
    std::string artifact_sha256;
    std::string tree_digest;     // stage digest of `entries`
    std::vector<Entry> entries;  // in walk order
    Identity root_identity;      // the prefix directory
    Identity tree_identity;      // the version tree's directory

    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The receipt as a JSON value: what encode_receipt writes and what its digest hashes.
json::Value receipt_value(const Receipt& receipt);
std::string encode_receipt(const Receipt& receipt);
json::Decoded<void> decode_into(const json::Value& value, Receipt& out);
Result<Receipt> decode_receipt_payload(std::string_view bytes);

// Schema version 1, the expected command and version, the prefix descriptor's identity,
// well-formed digests and member path, and entries whose stage digest is `tree_digest`.
// The tree's identity is left to those who open the tree (verify_stage_identity).
Result<void> check_receipt(const Receipt& receipt, int prefix_fd, std::string_view command,
                           std::string_view version);
// The same checks but the prefix's identity.
Result<void> check_receipt_values(const Receipt& receipt, std::string_view command, std::string_view version);

// The tagged canonical digest of receipt_value under RECEIPT_DIGEST_TAG.
Result<std::string> build_software_receipt(const Receipt& receipt);

// Stores the receipt under its key (formed with validated_record_name).
Result<void> write_receipt_record(int prefix_fd, const SoftwareRecordKey& key, const Receipt& receipt);

// The stored receipt of a command's version once it has passed check_receipt; nullopt
// when the store or the receipt is absent.
Result<std::optional<Receipt>> read_software_record(int prefix_fd, std::string_view command,
                                                    std::string_view version);

// The open version tree is the receipt's: its identity is `tree_identity` and its stage
// digest is `tree_digest`. The digest's own failures pass through.
Result<void> verify_stage_identity(const Receipt& receipt, int tree_fd);

}  // namespace vss::core::software
