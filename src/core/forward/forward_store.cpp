/*
 * Opens the forward store beneath a target's state directory and proves that it belongs to that
 * target. open_forward_store prepares the state directory, takes the target lock, opens the
 * database for writing and checks the session once more; open_forward_database can also open it
 * for reading, where a store not yet made is an empty answer and not an error. Directories are
 * reached through descriptors already open, and their device and inode pairs are kept, so a
 * directory swapped behind the path is noticed. The session owns the descriptors, lock and
 * connection until close.
 */
#include "core/forward/forward_store.hpp"

#include "core/error/system_failure.hpp"
#include "core/forward/forward_error.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/another_run.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/records/held_directory.hpp"

namespace vss::core::forward {

namespace {

using records::HeldConnection;

constexpr std::array<std::string_view, 3> FORWARD_ENTRIES = {records::RECORDS_LOCK_NAME, records::RECORDS_DATABASE_NAME,
                                                             records::RECORDS_JOURNAL_NAME};
// O_NOFOLLOW with O_DIRECTORY makes the open fail when the last name is a symbolic link or is not
// a directory, so a link cannot lead the store elsewhere.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

Result<void> exec(sqlite3* db, std::string_view sql) { return forward_sql(records::exec_batch(db, sql)); }

// Only the lock, the database and its journal, each a plain single-link file.
Result<void> check_forward_entries(int forward_fd, const std::string& shown) {
    VSS_TRY(std::vector<std::string> names, forward_sys(sys::list_directory(forward_fd, shown)));
    for (const std::string& name : names) {
        // Any unexpected name refuses the store, even one that is harmless, so a new file kept in
        // this directory must also be added to FORWARD_ENTRIES.
        if (!json::is_valid_utf8(name)) return forward_refusal();
        bool allowed = false;
        for (std::string_view entry : FORWARD_ENTRIES) allowed = allowed || name == entry;
        if (!allowed) return forward_refusal();
        auto found = records::check_held_identity(forward_fd, name);
        if (!found) return forward_refusal(found.error().source);
        if (!*found) return forward_refusal();  // vanished since the listing
    }
    return {};
}

// Made when absent (flushing the parent), then opened without following a link. A
// reader makes nothing and answers none when the directory is not there.
Result<std::optional<sys::UniqueFd>> open_forward_dir(int state_fd, const std::string& shown, bool writable) {
    const std::string name(FORWARD_DIR_NAME);
    if (writable) {
        // EEXIST is the normal case of a later run. Only a directory just made needs its parent
        // flushed, so that the new entry survives a crash.
        auto made = sys::mkdirat(state_fd, name, 0777, shown);
        if (made) {
            VSS_TRY_VOID(sync_directory_at(state_fd, shown));
        } else if (made.error().err != EEXIST) {
            return forward_refusal(made.error());
        }
    }
    auto fd = sys::openat(state_fd, name, DIRECTORY_FLAGS, 0, shown);
    // Only a reader may take a missing directory as no store; for a writer, which has just made it
    // or found it there, the same error is a failure.
    if (!fd && fd.error().not_found() && !writable) return std::optional<sys::UniqueFd>();
    VSS_TRY(sys::UniqueFd opened, forward_sys(std::move(fd)));
    if (writable) VSS_TRY_VOID(forward_sys(hand_over_own_directory(opened.get(), shown)));
    return std::optional<sys::UniqueFd>(std::move(opened));
}

Result<IdentityPair> read_owner_identity(sqlite3* db) {
    VSS_TRY(records::Statement query, forward_sql(records::Statement::prepare(db, "SELECT identity FROM owner WHERE singleton=1")));
    VSS_TRY(bool row, forward_sql(query.step()));
    // A missing row and a value of another type both refuse, since without a readable owner the
    // store cannot be tied to a target.
    if (!row || query.column_type(0) != SQLITE_BLOB) return forward_refusal();
    return decode_owner_identity(query.column_bytes(0));
}

Result<std::string> query_journal_mode(sqlite3* db) {
    VSS_TRY(std::vector<std::string> answer, forward_sql(records::query_texts(db, "PRAGMA journal_mode=DELETE")));
    if (answer.size() != 1) return forward_refusal();
    return answer.front();
}

Result<void> insert_owner_identity(sqlite3* db, const IdentityPair& identity) {
    VSS_TRY(std::string encoded, encode_owner_identity(identity));
    VSS_TRY(records::Statement insert, forward_sql(records::Statement::prepare(db, "INSERT INTO owner VALUES (1,?1)")));
    VSS_TRY_VOID(forward_sql(insert.bind_blob(1, encoded)));
    VSS_TRY_VOID(forward_sql(insert.step()));
    return {};
}

Result<void> create_schema(sqlite3* db, const IdentityPair& identity) {
    VSS_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    auto created = [&]() -> Result<void> {
        for (std::string_view statement :
             {FORWARD_OWNER_TABLE, FORWARD_OPERATIONS_TABLE_V1, FORWARD_ONE_ACTIVE_INDEX, FORWARD_CHANGES_TABLE}) {
            VSS_TRY_VOID(exec(db, statement));
        }
        VSS_TRY_VOID(insert_owner_identity(db, identity));
        VSS_TRY_VOID(forward_sql(records::set_pragma_integer(db, "application_id", FORWARD_APPLICATION_ID)));
        VSS_TRY_VOID(forward_sql(records::set_pragma_integer(db, "user_version", 1)));
        return exec(db, "COMMIT");
    }();
    // The result of the rollback is dropped so that the caller gets the failure that caused it.
    if (!created) (void)records::exec_batch(db, "ROLLBACK");
    return created;
}

}  // namespace

// Any version other than 1 gets the second form of the operations table, so callers must first
// make sure that the version is 1 or 2, as verify_forward_schema does.
std::array<std::string_view, 4> forward_schema_texts(int version) {
    return {FORWARD_CHANGES_TABLE, FORWARD_ONE_ACTIVE_INDEX,
            version == 1 ? FORWARD_OPERATIONS_TABLE_V1 : FORWARD_OPERATIONS_TABLE_V2, FORWARD_OWNER_TABLE};
}

Result<void> verify_forward_schema(HeldConnection& connection, const IdentityPair& target_identity, bool writable) {
    sqlite3* db = connection.db();
    VSS_TRY(std::int64_t application_id, forward_sql(records::query_integer(db, "PRAGMA application_id")));
    VSS_TRY(std::int64_t version, forward_sql(records::query_integer(db, "PRAGMA user_version")));
    VSS_TRY(std::vector<std::string> texts, forward_sql(records::read_schema_texts(db)));
    // All three must be untouched. A database with tables but application id 0 is not fresh, and
    // then fails the id check below instead of having a schema added to it.
    bool fresh = application_id == 0 && version == 0 && texts.empty();
    if (!fresh) {
        if (application_id != FORWARD_APPLICATION_ID || (version != 1 && version != 2)) return forward_refusal();
        auto expected = forward_schema_texts(static_cast<int>(version));
        if (!records::schema_texts_equal(texts, std::vector<std::string_view>(expected.begin(), expected.end()))) {
            return forward_refusal();
        }
        VSS_TRY(IdentityPair owner, read_owner_identity(db));
        // The owner row holds the device and inode of the target directory the store was made for,
        // so a store copied into another target is refused although its schema matches.
        if (owner != target_identity) return forward_refusal();
    }
    VSS_TRY(std::string mode, query_journal_mode(db));
    if (mode != "delete") return forward_refusal();
    VSS_TRY_VOID(exec(db, FORWARD_SECOND_BATCH));
    // Set before the schema is made: a reader of a fresh database leaves it at 0, which
    // open_forward_database answers as no store. A writer goes on to create the schema and sets 1.
    connection.schema_version = static_cast<int>(version);
    if (fresh && writable) {
        VSS_TRY_VOID(create_schema(db, target_identity));
        connection.schema_version = 1;
    }
    return records::check_transaction_guard(connection.held());
}

Result<std::optional<HeldConnection>> open_forward_database(int state_fd, const IdentityPair& target_identity,
                                                            bool writable, std::string_view state_dir) {
    using Answer = std::optional<HeldConnection>;
    const std::string shown =
        state_dir.empty() ? std::string(FORWARD_DIR_NAME) : std::string(state_dir) + "/" + std::string(FORWARD_DIR_NAME);
    VSS_TRY(std::optional<sys::UniqueFd> forward_fd, open_forward_dir(state_fd, shown, writable));
    // A reader gets the empty answer here or at the missing database below, in both cases before
    // the store's lock is taken or a connection opened.
    if (!forward_fd) return Answer();
    VSS_TRY_VOID(check_forward_entries(forward_fd->get(), shown));
    if (!writable) {
        auto database = records::check_held_identity(forward_fd->get(), std::string(records::RECORDS_DATABASE_NAME));
        if (!database) return forward_refusal(database.error().source);
        if (!*database) return Answer();
    }
    // Only open_forward_store writes, under the target lock: every other holder of the
    // store's lock is a report reading it for a moment, which the writer waits for.
    VSS_TRY(records::HeldDirectoryRef held,
            records::hold_metadata_directory(state_fd, std::string(FORWARD_DIR_NAME), std::move(*forward_fd), writable,
                                             writable ? records::ReaderWait::briefly : records::ReaderWait::no));
    records::ConnectionSettings settings{writable ? records::RECORDS_OPEN_READ_WRITE : records::RECORDS_OPEN_READ_ONLY,
                                         FORWARD_LENGTH_LIMIT};
    // The held directory moves into the connection, so the store's lock and directory stay with
    // the connection that depends on them.
    VSS_TRY(HeldConnection connection, forward_sql(records::open_records_connection(std::move(held), settings)));
    VSS_TRY_VOID(verify_forward_schema(connection, target_identity, writable));
    if (connection.schema_version == 0) return Answer();  // an empty file, seen by a reader
    return Answer(std::move(connection));
}

// The connection closes first, while the target lock is still held, so the next holder of that
// lock does not meet this session's open database. The owner guard, taken first on opening, goes
// last.
void ForwardSession::close() {
    connection.close();
    state_fd.reset();
    target_fd.reset();
    lock.reset();
    owner.reset();
}

void close_target_session(ForwardSession& session) { session.close(); }

// The order of the steps matters: the state directory must exist and be private before the lock is
// taken in it, and the lock must be held before the database is opened for writing. On a failure
// the local session is destroyed, and with it what it has acquired so far.
Result<ForwardSession> open_forward_store(const CanonicalTarget& target, std::string_view root_name) {
    const std::string root(root_name);
    // The root must be one plain name that leads to the target's own state directory: for target
    // /t and root s, state_dir() must normalise to /t/s. A name such as "a/b" is refused even
    // though it is a valid record name.
    if (!validate_record_name(root) || root.find('/') != std::string::npos ||
        normalized_path(join_path(target.path, root)) != normalized_path(target.state_dir())) {
        return forward_refusal();
    }
    ForwardSession session;
    session.target = target;
    session.root_name = root;
    VSS_TRY(session.target_fd, open_directory_path(target.path));
    // The identity is read from the open descriptor and not from the path again, so it describes
    // the very directory the later calls work in.
    VSS_TRY(session.target_identity, directory_identity(session.target_fd.get(), target.path));

    VSS_TRY(session.owner, hand_over_to_target_owner(target));

    // Made private at once, not only by the fchmod after it: a process killed in between
    // must not leave a state directory that others can read. One found with another mode
    // is made private too, so that no other account can enter it and hold its lock.
    auto made = sys::mkdirat(session.target_fd.get(), root, 0700, target.state_dir());
    if (!made && made.error().err != EEXIST) return forward_refusal(made.error());
    VSS_TRY(session.state_fd, forward_sys(sys::openat(session.target_fd.get(), root, DIRECTORY_FLAGS, 0, target.state_dir())));
    auto restrict_failure = [&](const sys::SysError& err) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot restrict " + target.state_dir(), err));
    };
    // mkdirat's mode is narrowed by the umask, so fchmod sets exactly 0700. It works on the open
    // descriptor and so cannot hit a directory swapped in under the same name.
    auto restrict_mode = [&]() -> Result<void> {
        if (auto m = sys::fchmod(session.state_fd.get(), 0700, target.state_dir()); !m) return restrict_failure(m.error());
        return {};
    };
    if (made) {
        VSS_TRY_VOID(restrict_mode());
        // The new directory is flushed first and then its parent, which holds the entry for it.
        VSS_TRY_VOID(sync_directory_at(session.state_fd.get(), target.state_dir()));
        VSS_TRY_VOID(sync_directory_at(session.target_fd.get(), target.path));
    } else {
        auto st = sys::fstat(session.state_fd.get(), target.state_dir());
        if (!st) return restrict_failure(st.error());
        if (auto handed = hand_over_own_directory(session.state_fd.get(), target.state_dir()); !handed) {
            return restrict_failure(handed.error());
        }
        // The mask includes the set-id and sticky bits, so 01700 is reset as well as 0755; a
        // directory already at 0700 is left alone.
        if ((st->st_mode & 07777) != 0700) VSS_TRY_VOID(restrict_mode());
    }
    VSS_TRY(session.state_identity, directory_identity(session.state_fd.get(), target.state_dir()));

    VSS_TRY(TargetLock lock, acquire_target_lock(target.state_dir(), ChangingPlace{target.path}));
    session.lock.emplace(std::move(lock));
    VSS_TRY(std::optional<HeldConnection> connection,
            open_forward_database(session.state_fd.get(), session.target_identity, true, target.state_dir()));
    if (!connection) return forward_refusal();
    session.connection = std::move(*connection);
    // Run last, so a directory replaced while the lock or the database was being opened is caught
    // before the caller gets the session.
    VSS_TRY_VOID(check_forward_session(session));
    return session;
}

// Opens both directories afresh by path and compares them with the identities kept at opening. The
// session's own descriptors would still point at the old directories after a rename or
// replacement, so testing those would show nothing.
Result<void> check_forward_session(const ForwardSession& session) {
    VSS_TRY(sys::UniqueFd target_fd, open_directory_path(session.target.path));
    VSS_TRY(IdentityPair target_identity, directory_identity(target_fd.get(), session.target.path));
    if (target_identity != session.target_identity) return forward_refusal();
    VSS_TRY(sys::UniqueFd state_fd, forward_sys(sys::openat(target_fd.get(), session.target.state_dir_name,
                                                            DIRECTORY_FLAGS, 0, session.target.state_dir())));
    VSS_TRY(IdentityPair state_identity, directory_identity(state_fd.get(), session.target.state_dir()));
    if (state_identity != session.state_identity) return forward_refusal();
    state_fd.reset();
    target_fd.reset();
    // A closed session has no lock and is refused here, before the lock is dereferenced.
    if (!session.lock) return forward_refusal();
    return verify_held_lock(*session.lock);
}

// Hands out the raw descriptor while the session keeps ownership, so the result must not be used
// after close().
BaseDir ForwardSession::target_base() const { return BaseDir{target_fd.get(), target.path}; }

BaseDir ForwardSession::state_base() const { return BaseDir{state_fd.get(), target.state_dir()}; }

}  // namespace vss::core::forward
