/*
 * Finds whether a forward operation is still open, and clears what is left on disk when none is.
 * The lookup reads the store and changes nothing; the removal does not repeat it, so the caller
 * must ask first. Removal runs in a fixed order: judge every entry of the stage directory, delete
 * them, delete the directory, then the journal if asked. A rerun after a stop at any step picks up
 * from what remains.
 */
#include "core/forward/unowned_stage.hpp"

#include "core/forward/forward_error.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/forward/transaction_directory.hpp"
#include "core/json/utf8.hpp"
#include "core/state/journal.hpp"
#include "core/state/recovery_gate.hpp"

namespace vss::core::forward {

namespace {

std::unexpected<ProviderError> named_refusal(const std::string& path, std::string_view what) {
    return std::unexpected(make_error(ProviderErrorKind::recovery_required,
                                      json::lossy_utf8(path) + std::string(what) +
                                          "; remove it, then run the same request again"));
}

// A staging file as the program leaves it: a plain file of one link under a staging name
// (the journal's, or a change's: copies of what an operation was writing, whose bytes are
// the bundle's and the target's).
Result<bool> is_staging_file(int transaction_fd, const std::string& name, const std::string& shown) {
    if (!is_staging_name(name)) return false;
    // The entry itself is examined, not what it points to, so a symbolic link with a staging name
    // fails the regular-file test below.
    VSS_TRY(struct stat st, forward_sys(sys::fstatat(transaction_fd, name, AT_SYMLINK_NOFOLLOW, shown)));
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

Result<std::optional<std::string>> find_open_forward_operation(int state_fd, const IdentityPair& target_identity) {
    VSS_TRY(std::optional<records::HeldConnection> connection, open_forward_database(state_fd, target_identity, false));
    if (!connection) return std::optional<std::string>();
    VSS_TRY(std::vector<std::string> open,
            forward_sql(records::query_texts(connection->db(), "SELECT id FROM operations WHERE active=1")));
    // No store and no active row give the same empty answer; if several rows were active, the
    // first one returned is reported.
    if (open.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(open.front()));
}

Result<void> remove_unowned_stage(int state_fd, const std::string& state_dir, bool journal) {
    const std::string name(TRANSACTION_DIR_NAME);
    const std::string shown = state_dir + "/" + name;
    auto opened = sys::openat(state_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    if (opened) {
        VSS_TRY(std::vector<std::string> entries, forward_sys(sys::list_directory(opened->get(), shown)));
        // All entries are judged before the first is deleted: with "guard" and "notes" present,
        // "notes" refuses the call and "guard" stays too.
        for (const std::string& entry : entries) {
            VSS_TRY(bool staging, is_staging_file(opened->get(), entry, shown + "/" + entry));
            if (!staging) {
                return named_refusal(shown + "/" + entry,
                                     " was not staged by any open forward configuration operation");
            }
        }
        for (const std::string& entry : entries) {
            VSS_TRY_VOID(forward_sys(sys::unlinkat(opened->get(), entry, 0, shown + "/" + entry)));
        }
        opened->reset();
        // This fails on a directory that is not empty, so an entry added since the listing is kept
        // and the call refuses.
        VSS_TRY_VOID(forward_sys(sys::unlinkat(state_fd, name, AT_REMOVEDIR, shown)));
        VSS_TRY_VOID(sync_directory_at(state_fd, state_dir));
    } else if (opened.error().err == ELOOP || opened.error().err == ENOTDIR) {
        return std::unexpected(not_a_stage_directory_error(state_dir));
    } else if (!opened.error().not_found()) {
        return forward_refusal(opened.error());
    }
    if (!journal) return {};
    const std::string journal_name(JOURNAL_FILE_NAME);
    auto unlinked = sys::unlinkat(state_fd, journal_name, 0, state_dir + "/" + journal_name);
    if (!unlinked) {
        // A journal already gone counts as success, which lets an interrupted removal be run
        // again.
        if (unlinked.error().not_found()) return {};
        return forward_refusal(unlinked.error());
    }
    return sync_directory_at(state_fd, state_dir);
}

}  // namespace vss::core::forward
