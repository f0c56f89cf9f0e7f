/*
 * Brings the directory identities in a prefix's software records in line with the directories
 * found on disk. renewal_of compares the two and gathers the corrected receipts and finished
 * operations in a Renewal. renew_copied_prefix has it run once without the lock to learn whether
 * anything differs, then again under the lock, because the first answer may be out of date by
 * then. Only the second Renewal is written, in a single call, and not while the store is busy.
 */
#include "core/software/copied_prefix.hpp"

#include "core/fs/path.hpp"
#include "core/records/software_store.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

namespace {

// The length test sits in the query, so a payload above the bound is not among the rows returned.
constexpr std::string_view SELECT_RECEIPTS =
    "SELECT command,version,payload FROM records WHERE kind='receipt' AND length(payload)<=?1 ORDER BY command,version";

// What is to be recorded anew; nothing where every identity matches.
struct Renewal {
    std::string owner_root;  // the prefix directory's identity text
    bool owner = false;      // the owner row names another directory
    std::vector<RecordPut> receipts;
    std::vector<Intent> finished;

    // finished need not be tested: renewal_of fills it only when owner is set, and owner alone
    // makes the Renewal non-empty.
    bool empty() const { return !owner && receipts.empty(); }
};

struct StoredReceipt {
    std::string command;
    std::string version;
    Receipt receipt;
};

// Reads the rows first and checks them afterwards: the inner block ends the statement, then the
// transaction guard is checked, and only then is each receipt held against the command and version
// of its own row. One bad row fails the whole reading, so no partial list is returned.
Result<std::vector<StoredReceipt>> stored_receipts(records::HeldConnection& connection) {
    std::vector<StoredReceipt> out;
    {
        VSS_TRY(records::Statement query, prepare_keyed_statement(connection, SELECT_RECEIPTS, {}));
        VSS_TRY_VOID(records::wrap_store_error(
            query.bind_int64(1, static_cast<std::int64_t>(software_record_bound(SoftwareRecordKind::receipt)))));
        while (true) {
            VSS_TRY(bool row, records::wrap_store_error(query.step()));
            if (!row) break;
            // SQLite can store a value of another type than the column declares, so the types are
            // checked before the bytes are decoded.
            if (query.column_type(0) != SQLITE_TEXT || query.column_type(1) != SQLITE_TEXT ||
                query.column_type(2) != SQLITE_BLOB) {
                return software_inconsistency_into();
            }
            VSS_TRY(Receipt receipt, decode_receipt_payload(query.column_bytes(2)));
            out.push_back(StoredReceipt{query.column_bytes(0), query.column_bytes(1), std::move(receipt)});
        }
    }
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    for (const StoredReceipt& stored : out) {
        VSS_TRY_VOID(check_receipt_values(stored.receipt, stored.command, stored.version));
    }
    return out;
}

// The tree at the receipt's version name, where it is a directory whose identity the receipt
// does not record, taken for the receipt's: in a prefix copied whole, whatever it holds; else
// only where it holds the receipt's entries.
Result<std::optional<Identity>> renewed_tree(int prefix_fd, const Receipt& receipt, bool copied_whole) {
    using Answer = std::optional<Identity>;
    VSS_TRY(ChildKind kind, child_kind(prefix_fd, receipt.version));
    // A version whose tree is missing, or whose name is now a file or a link, needs no renewal
    // here; its receipt keeps the old tree identity.
    if (kind != ChildKind::directory) return Answer();
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix_fd, receipt.version));
    if (!tree) return Answer();
    VSS_TRY(Identity identity, read_fd_identity(tree->get()));
    // Tested before the digest, so a tree that already matches costs no reading of its contents.
    if (identity == receipt.tree_identity) return Answer();
    // Without the whole-copy evidence of a differing owner row, an unfamiliar directory is
    // accepted only when its digest equals the receipt's.
    if (!copied_whole) {
        VSS_TRY(std::string digest, stage_digest(tree->get()));
        if (digest != receipt.tree_digest) return Answer();
    }
    return Answer(identity);
}

Result<Renewal> renewal_of(StoreOfCopy& store, int prefix_fd) {
    Renewal renewal;
    VSS_TRY(Identity root, read_fd_identity(prefix_fd));
    encode_identity(root, renewal.owner_root);
    renewal.owner = store.other_owner.has_value();
    VSS_TRY(std::vector<StoredReceipt> receipts, stored_receipts(store.connection));
    for (StoredReceipt& stored : receipts) {
        Receipt& receipt = stored.receipt;
        bool changed = false;
        // Tied to the owner row: if that row names directory A and the prefix is now B, a receipt
        // naming A is changed to B. If the owner row already matches, a receipt's differing root
        // is left alone.
        if (renewal.owner && receipt.root_identity != root) {
            receipt.root_identity = root;
            changed = true;
        }
        VSS_TRY(std::optional<Identity> tree, renewed_tree(prefix_fd, receipt, renewal.owner));
        if (tree) {
            receipt.tree_identity = *tree;
            changed = true;
        }
        // Only altered receipts are encoded again; with three receipts and one moved tree, one
        // RecordPut results.
        if (!changed) continue;
        VSS_TRY(SoftwareRecordKey key, validated_record_name(stored.command, stored.version));
        renewal.receipts.push_back(RecordPut{std::move(key), encode_receipt(receipt)});
    }
    if (renewal.owner) {
        VSS_TRY(std::vector<SoftwareOperation> finished, finished_operations(store.connection));
        for (SoftwareOperation& operation : finished) {
            std::string recorded;
            encode_identity(operation.intent.root_identity, recorded);
            // The store's other owner is held as text, so the operation's identity is encoded
            // before comparing. Operations recorded for some third directory are left as they are.
            if (recorded != *store.other_owner) continue;
            operation.intent.root_identity = root;
            renewal.finished.push_back(std::move(operation.intent));
        }
    }
    return renewal;
}

// Whether anything is to be recorded anew, read without the lock; a reading that fails
// answers no (the request's own reading meets that failure).
bool identities_differ(const std::string& prefix_path) {
    auto prefix = open_prefix_for_check(prefix_path);
    // No prefix or no store means there is nothing to renew, so renew_copied_prefix returns
    // success without taking the lock.
    if (!prefix || !*prefix) return false;
    auto store = open_software_records_of_copy((*prefix)->get(), false);
    if (!store || !*store) return false;
    auto renewal = renewal_of(**store, (*prefix)->get());
    return renewal && !renewal->empty();
}

}  // namespace

ProviderError copied_while_changing_error(const std::string& prefix_path) {
    return make_error(ProviderErrorKind::recovery_required,
                      prefix_path + " was copied while an operation was changing it: its records name another "
                                    "directory, where that operation was under way, and it cannot be finished here; "
                                    "move " + join_path(prefix_path, std::string(records::SOFTWARE_METADATA_DIR_NAME)) +
                          " aside, then software_install of a version takes its tree as installed where it holds "
                          "exactly the download");
}

Result<void> refuse_copied_while_changing(records::HeldConnection& connection, bool other_owner,
                                          const std::string& prefix_path) {
    // Work in progress in a store bound to this very directory is normal, so the store is not even
    // asked whether it is busy.
    if (!other_owner) return {};
    VSS_TRY(bool busy, software_store_busy(connection));
    if (busy) return std::unexpected(copied_while_changing_error(prefix_path));
    return {};
}

Result<void> renew_copied_prefix(const std::string& prefix_path) {
    // A records lock removed as its refusal told is made anew before the records are read.
    VSS_TRY(bool lock_missing, records_lock_missing(prefix_path));
    if (lock_missing) {
        // The lock is held only to the end of this block; it has to be released before
        // open_software_metadata is called again below.
        VSS_TRY(PrefixMetadataLock made_anew, open_software_metadata(prefix_path));
    }
    if (!identities_differ(prefix_path)) return {};
    VSS_TRY(PrefixMetadataLock held, open_software_metadata(prefix_path));
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(Identity identity, read_fd_identity(prefix.get()));
    // The path is resolved a second time after the lock was taken, so the directory opened must be
    // shown to be the locked one before its records are changed.
    if (identity != held.prefix_identity) return software_inconsistency_into();
    VSS_TRY(std::optional<StoreOfCopy> store, open_software_records_of_copy(prefix.get(), true));
    if (!store) return {};
    VSS_TRY(bool busy, software_store_busy(store->connection));
    if (busy) {
        // Work in progress is its operation's to finish, with the identities it recorded.
        if (store->other_owner) return std::unexpected(copied_while_changing_error(prefix_path));
        // With the owner row matching, a busy store is left as it is and reported as success, even
        // where a receipt's tree identity differs.
        return {};
    }
    VSS_TRY(Renewal renewal, renewal_of(*store, prefix.get()));
    // Another run may have recorded the same identities between the unlocked look and the taking
    // of the lock, which leaves nothing to write.
    if (renewal.empty()) return {};
    // The held lock is proved again directly before the write, since computing the digests above
    // can take a while.
    VSS_TRY_VOID(open_software_prefix(held));
    return record_prefix_identities(store->connection, renewal.owner_root, renewal.receipts, renewal.finished);
}

}  // namespace vss::core::software
