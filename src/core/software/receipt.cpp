/*
 * Turns the receipt of an installed version into JSON and back, checks it, and keeps it in the
 * prefix's records store. Reading goes from fetch through decode to check, so a receipt handed out
 * by read_software_record has already been matched to the prefix, command and version. Those
 * checks use the receipt's own contents and the prefix's identity; only verify_stage_identity
 * looks at the tree on disk.
 */
#include "core/software/receipt.hpp"

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/software/entry_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

namespace {

// These keys must stay the same as those in receipt_value, or an encoded receipt would not read
// back as it was.
constexpr std::array<json::Field<Receipt>, 9> RECEIPT_FIELDS = {
    json::field<&Receipt::schema_version>("schema_version"),
    json::field<&Receipt::command>("command"),
    json::field<&Receipt::version>("version"),
    json::field<&Receipt::member>("member"),
    json::field<&Receipt::artifact_sha256>("artifact_sha256"),
    json::field<&Receipt::tree_digest>("tree_digest"),
    json::field<&Receipt::entries>("entries"),
    json::field<&Receipt::root_identity>("root_identity"),
    json::field<&Receipt::tree_identity>("tree_identity"),
};

}  // namespace

// The receipt's digest is taken from this value as well, so renaming a key or changing how a
// member is written also changes the digests that switch records are bound to.
json::Value receipt_value(const Receipt& receipt) {
    return json::make_object({{"schema_version", receipt.schema_version},
                              {"command", receipt.command},
                              {"version", receipt.version},
                              {"member", receipt.member},
                              {"artifact_sha256", receipt.artifact_sha256},
                              {"tree_digest", receipt.tree_digest},
                              {"entries", entries_value(receipt.entries)},
                              {"root_identity", identity_value(receipt.root_identity)},
                              {"tree_identity", identity_value(receipt.tree_identity)}});
}

std::string encode_receipt(const Receipt& receipt) { return json::to_compact(receipt_value(receipt)); }

json::Decoded<void> decode_into(const json::Value& value, Receipt& out) {
    return json::read_record_into(value, "Receipt", RECEIPT_FIELDS, out);
}

Result<Receipt> decode_receipt_payload(std::string_view bytes) {
    auto receipt = json::decode_record_text<Receipt>(bytes);
    if (!receipt) return software_inconsistency_into();
    return std::move(*receipt);
}

Result<void> check_receipt(const Receipt& receipt, int prefix_fd, std::string_view command,
                           std::string_view version) {
    // The prefix is compared before the entries are hashed, so a receipt that belongs to another
    // directory is refused early.
    VSS_TRY(Identity prefix, read_fd_identity(prefix_fd));
    if (prefix != receipt.root_identity) return software_inconsistency_into();
    return check_receipt_values(receipt, command, version);
}

Result<void> check_receipt_values(const Receipt& receipt, std::string_view command, std::string_view version) {
    if (receipt.schema_version != 1 || receipt.command != command || receipt.version != version) {
        return software_inconsistency_into();
    }
    // The member is later joined below the version's directory to form the executable's path, so
    // it has to be a plain relative path.
    if (!is_digest_text(receipt.artifact_sha256) || !is_digest_text(receipt.tree_digest) ||
        !is_plain_relative_path(receipt.member)) {
        return software_inconsistency_into();
    }
    // Recomputed from the listed entries, not from the disk: an entry altered without its digest
    // is caught here. A digest that cannot be computed counts as a mismatch.
    auto digest = stage_tree_digest(receipt.entries);
    if (!digest || *digest != receipt.tree_digest) return software_inconsistency_into();
    return {};
}

Result<std::string> build_software_receipt(const Receipt& receipt) {
    auto digest = tagged_canonical_digest(RECEIPT_DIGEST_TAG, receipt_value(receipt));
    if (!digest) return software_inconsistency_into();
    return std::move(*digest);
}

Result<void> write_receipt_record(int prefix_fd, const SoftwareRecordKey& key, const Receipt& receipt) {
    return put_software_record(prefix_fd, key, encode_receipt(receipt));
}

Result<std::optional<Receipt>> read_software_record(int prefix_fd, std::string_view command,
                                                    std::string_view version) {
    // The command and version must form a valid key before the store is asked.
    VSS_TRY(SoftwareRecordKey key, validated_record_name(command, version));
    VSS_TRY(std::optional<std::string> payload, fetch_software_record(prefix_fd, key));
    // Only absence gives none. A receipt that is there but fails to decode or to pass its check is
    // an error, so callers can tell "not installed" from "damaged".
    if (!payload) return std::optional<Receipt>();
    VSS_TRY(Receipt receipt, decode_receipt_payload(*payload));
    VSS_TRY_VOID(check_receipt(receipt, prefix_fd, command, version));
    return std::optional<Receipt>(std::move(receipt));
}

// The identity is compared first, as one status read, before the digest has to go through the
// tree. Both are needed: a copy with equal contents fails the first, and the original directory
// with changed contents fails the second.
Result<void> verify_stage_identity(const Receipt& receipt, int tree_fd) {
    VSS_TRY(Identity tree, read_fd_identity(tree_fd));
    if (tree != receipt.tree_identity) return software_inconsistency_into();
    VSS_TRY(std::string digest, stage_digest(tree_fd));
    if (digest != receipt.tree_digest) return software_inconsistency_into();
    return {};
}

}  // namespace vss::core::software
