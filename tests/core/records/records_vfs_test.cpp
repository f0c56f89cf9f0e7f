/*
 * Tests for the SQLite file layer that confines the records store to a held directory. A file is
 * named by the key of a live hold, a slash and the file's name, so a hold must be taken before
 * anything is opened, and files opened through the layer keep that hold alive afterwards. Some
 * tests call the layer's function table directly through VfsFile, others run SQL on a real
 * connection. The last two watch or fail system calls with a fault hook, to check the order of
 * flushes and how a failure reaches the statement.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/records/held_connection.hpp"
#include "core/records/records_vfs.hpp"
#include "records_fixture.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"

namespace vss::core::records::records_vfs_test {
namespace {

constexpr int MAIN_DB = SQLITE_OPEN_MAIN_DB;
constexpr int MAIN_JOURNAL = SQLITE_OPEN_MAIN_JOURNAL;
constexpr int RW_CREATE = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Registers on every call, so registering again must succeed as well. The name's data() goes to a
// C function and therefore has to end in a NUL.
sqlite3_vfs* records_vfs() {
    EXPECT_TRUE(register_records_vfs());
    return sqlite3_vfs_find(RECORDS_VFS_NAME.data());
}

// One file slot of the layer, opened by name as SQLite would and closed at the end.
class VfsFile {
public:
    // SQLite leaves it to the caller to supply szOsFile bytes of aligned memory. Dividing rounds
    // down, so one unit is added: 100 bytes in units of 32 give 3 + 1 = 4 units, 128 bytes. The
    // vector zeroes them, which leaves pMethods null until a file is opened.
    VfsFile() : storage_(records_vfs()->szOsFile / sizeof(std::max_align_t) + 1) {}
    ~VfsFile() {
        // A null pMethods marks a slot without an open file, on which xClose must not be called.
        if (file()->pMethods) file()->pMethods->xClose(file());
    }
    int open(const std::string& name, int flags) {
        out_flags = 0;
        // SQLite asks for a temporary file by passing a null name; an empty string stands for that
        // here.
        return records_vfs()->xOpen(records_vfs(), name.empty() ? nullptr : name.c_str(), file(), flags, &out_flags);
    }
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
    // Valid only after a successful open, since pMethods is null before that.
    const sqlite3_io_methods& io() { return *file()->pMethods; }
    int write(std::string_view bytes, sqlite3_int64 offset) {
        return io().xWrite(file(), bytes.data(), static_cast<int>(bytes.size()), offset);
    }

    int out_flags = 0;

private:
    std::vector<std::max_align_t> storage_;
};

// A writable store of the fixture's holding a table t, in the journal settings of the
// stores; the connection alone keeps the hold.
HeldConnection store_with_a_table(const MetadataFixture& f) {
    auto held = f.hold(true);
    // Failures are thrown because a gtest ASSERT cannot be used in a function that returns a
    // value.
    if (!held) throw std::runtime_error(held.error().display());
    auto connection = open_records_connection(*held, ConnectionSettings{RECORDS_OPEN_READ_WRITE, 1 << 20});
    if (!connection) throw std::runtime_error(connection.error().text());
    held->reset();
    // With DELETE and EXTRA, SQLite also flushes the directory after it unlinks the journal; the
    // flush order expected further down depends on this. Creating the table here means the store
    // file already exists when a test starts its own transaction.
    auto made = exec_batch(connection->db(), "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA; CREATE TABLE t (x)");
    if (!made) throw std::runtime_error(made.error().text());
    return std::move(*connection);
}

// Gives 1 for present, 0 for absent and the negated SQLite code for an error, for example -10 for
// SQLITE_IOERR, so that a refusal cannot be taken for absence.
int access(const std::string& name) {
    int answer = -1;
    int rc = records_vfs()->xAccess(records_vfs(), name.c_str(), SQLITE_ACCESS_EXISTS, &answer);
    return rc == SQLITE_OK ? answer : -rc;
}

TEST(RecordsVfs, RegisteredUnderItsOwnNameNotAsDefault) {
    sqlite3_vfs* vfs = records_vfs();
    ASSERT_NE(vfs, nullptr);
    // A null name asks SQLite for its default layer. Connections that do not name this layer must
    // not end up in it.
    EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);
    EXPECT_EQ(vfs->iVersion, 3);
    EXPECT_EQ(vfs->mxPathname, 512);
    // SQLite writes version X.Y.Z as X*1000000 + Y*1000 + Z, so the bound is 3.37.2 and the value
    // one below it is the nearest refusal.
    EXPECT_EQ(check_sqlite_version(3037001), "sqlite3 must be at least version 3037002, found version 3037001");
    EXPECT_EQ(check_sqlite_version(3037002), std::nullopt);
}

TEST(RecordsVfs, OpensOnlyTheStoreAndItsJournalOfALiveHold) {
    MetadataFixture f;
    auto held = f.hold(true);
    ASSERT_TRUE(held);
    std::string key = (*held)->key();
    // Two kinds of refusal are told apart. A name that does not lead to a known file of a live
    // hold gives SQLITE_IOERR. A null name, a known name with a file type or flags the layer does
    // not accept, or a missing store opened without the create flag gives SQLITE_CANTOPEN.
    struct Case {
        std::string name;
        int flags;
        int rc;
    } cases[] = {
        {"", MAIN_DB | RW_CREATE, SQLITE_CANTOPEN},  // a temporary file
        {key + "/other.db", MAIN_DB | RW_CREATE, SQLITE_IOERR},
        {"records.sqlite3", MAIN_DB | RW_CREATE, SQLITE_IOERR},
        {"999999/records.sqlite3", MAIN_DB | RW_CREATE, SQLITE_IOERR},
        {key + "/../../records.sqlite3", MAIN_DB | RW_CREATE, SQLITE_IOERR},
        {key + "/records.sqlite3-journal", MAIN_DB | RW_CREATE, SQLITE_CANTOPEN},
        {key + "/records.sqlite3", SQLITE_OPEN_TEMP_DB | RW_CREATE, SQLITE_CANTOPEN},
        {key + "/records.sqlite3-wal", SQLITE_OPEN_WAL | RW_CREATE, SQLITE_CANTOPEN},
        {key + "/records.sqlite3", MAIN_DB | RW_CREATE | SQLITE_OPEN_DELETEONCLOSE, SQLITE_CANTOPEN},
        {key + "/records.sqlite3", MAIN_DB | SQLITE_OPEN_READWRITE, SQLITE_CANTOPEN},  // absent, no creation
    };
    for (const Case& c : cases) {
        VfsFile file;
        EXPECT_EQ(file.open(c.name, c.flags), c.rc) << c.name;
        // A failed open must leave pMethods null, or SQLite, like VfsFile's destructor, would call
        // xClose on a file that was never opened.
        EXPECT_EQ(file.file()->pMethods, nullptr);
    }
    EXPECT_FALSE(testing::exists(f.path("records.sqlite3")));
    EXPECT_FALSE(testing::exists(f.path("other.db")));

    VfsFile db;
    ASSERT_EQ(db.open(key + "/records.sqlite3", MAIN_DB | RW_CREATE), SQLITE_OK);
    EXPECT_EQ(testing::mode_of(f.path("records.sqlite3")), 0600u);
    // Opening records the file's identity on the hold, which is what check_transaction_guard later
    // compares.
    EXPECT_TRUE((*held)->recorded_file("records.sqlite3"));
    VfsFile journal;
    ASSERT_EQ(journal.open(key + "/records.sqlite3-journal", MAIN_JOURNAL | RW_CREATE), SQLITE_OK);
    held->reset();
    // The open files keep the directory held.
    EXPECT_NE(find_held_directory(key), nullptr);
    EXPECT_FALSE(f.hold(false));
}

TEST(RecordsVfs, ReadOnlyHoldOpensOnlyForReading) {
    MetadataFixture f;
    // The store is planted beforehand because a read-only hold cannot create it.
    testing::write_file(f.path("records.sqlite3"), "", 0600);
    // This hold ends with the statement; it is taken for the records.lock it leaves, without which
    // the reader below would be refused.
    ASSERT_TRUE(f.hold(true));
    auto held = f.hold(false);
    ASSERT_TRUE(held);
    std::string name = (*held)->key() + "/records.sqlite3";
    VfsFile write_file;
    EXPECT_EQ(write_file.open(name, MAIN_DB | SQLITE_OPEN_READWRITE), SQLITE_CANTOPEN);
    VfsFile file;
    ASSERT_EQ(file.open(name, MAIN_DB | SQLITE_OPEN_READONLY), SQLITE_OK);
    // The flags handed back tell SQLite how the file was really opened.
    EXPECT_TRUE(file.out_flags & SQLITE_OPEN_READONLY);
    EXPECT_EQ(file.write("x", 0), SQLITE_IOERR);
    EXPECT_EQ(file.io().xLock(file.file(), SQLITE_LOCK_SHARED), SQLITE_OK);
    // SQLite takes the reserved lock before it changes anything, so refusing it stops a write
    // transaction at its start with a clear "read-only" answer.
    EXPECT_EQ(file.io().xLock(file.file(), SQLITE_LOCK_RESERVED), SQLITE_READONLY);
    EXPECT_EQ(file.io().xSync(file.file(), SQLITE_SYNC_NORMAL), SQLITE_READONLY);
    EXPECT_EQ(records_vfs()->xDelete(records_vfs(), ((*held)->key() + "/records.sqlite3-journal").c_str(), 0),
              SQLITE_IOERR_DELETE);
}

TEST(RecordsVfs, FileMethodsKeepWithinTheSizeLimitAndPinIdentity) {
    MetadataFixture f;
    auto held = f.hold(true);
    ASSERT_TRUE(held);
    VfsFile file;
    ASSERT_EQ(file.open((*held)->key() + "/records.sqlite3", MAIN_DB | RW_CREATE), SQLITE_OK);
    auto limit = static_cast<sqlite3_int64>(METADATA_FILE_LIMIT);
    // One byte at offset limit would end at limit + 1. The end of the write counts, not its start,
    // so the same byte at limit - 1 is accepted.
    EXPECT_EQ(file.write("x", limit), SQLITE_IOERR);
    EXPECT_EQ(file.write("x", limit - 1), SQLITE_OK);  // ends exactly at the limit (sparse)
    // Truncating can also lengthen a file, so it is held to the same limit.
    EXPECT_EQ(file.io().xTruncate(file.file(), limit + 1), SQLITE_IOERR);
    EXPECT_EQ(file.io().xTruncate(file.file(), -1), SQLITE_IOERR_TRUNCATE);
    // Cuts the file to four bytes, which the next write fills; the reads below rely on a size of
    // exactly 4.
    EXPECT_EQ(file.io().xTruncate(file.file(), 4), SQLITE_OK);
    EXPECT_EQ(file.write("abcd", 0), SQLITE_OK);
    EXPECT_EQ(file.io().xWrite(file.file(), "x", -1, 0), SQLITE_IOERR_WRITE);

    char buffer[8];
    // Filled with a mark so that the zeros found later must have come from xRead. SQLite relies on
    // the rest of a short read being zeroed: asking for 8 bytes of a 4-byte file gives "abcd" and
    // four zeros.
    std::memset(buffer, '?', sizeof buffer);
    EXPECT_EQ(file.io().xRead(file.file(), buffer, 8, 0), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(buffer, 8), std::string("abcd\0\0\0\0", 8));
    EXPECT_EQ(file.io().xRead(file.file(), buffer, 4, -1), SQLITE_IOERR_READ);
    sqlite3_int64 size = 0;
    EXPECT_EQ(file.io().xFileSize(file.file(), &size), SQLITE_OK);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(file.io().xSync(file.file(), SQLITE_SYNC_FULL), SQLITE_OK);
    EXPECT_EQ(file.io().xSectorSize(file.file()), 4096);
    // Zero claims no special guarantees of the device, so SQLite leaves out none of its journal
    // writes or flushes on their account.
    EXPECT_EQ(file.io().xDeviceCharacteristics(file.file()), 0);
    EXPECT_EQ(file.io().xFileControl(file.file(), SQLITE_FCNTL_LOCKSTATE, nullptr), SQLITE_NOTFOUND);
    void volatile* region = nullptr;
    // Write-ahead logging between connections needs shared memory, which the layer refuses to map.
    EXPECT_EQ(file.io().xShmMap(file.file(), 0, 32768, 1, &region), SQLITE_READONLY_CANTINIT);

    // Another file put in its place: every further call on the open file fails.
    testing::write_file(f.path("copy"), "abcd", 0600);
    // The replacement has the same content and size, so only its identity differs from the open
    // file's.
    ASSERT_EQ(::rename(f.path("copy").c_str(), f.path("records.sqlite3").c_str()), 0);
    EXPECT_EQ(file.io().xRead(file.file(), buffer, 4, 0), SQLITE_IOERR);
    EXPECT_EQ(file.write("x", 0), SQLITE_IOERR);
    EXPECT_EQ(file.io().xFileSize(file.file(), &size), SQLITE_IOERR);
    EXPECT_EQ(file.io().xLock(file.file(), SQLITE_LOCK_SHARED), SQLITE_IOERR);
    // The refused write of "x" reached nothing under the store's name.
    EXPECT_EQ(testing::read_file(f.path("records.sqlite3")), "abcd");
}

TEST(RecordsVfs, LinkAtTheStoreNameIsNeverFollowed) {
    MetadataFixture f;
    testing::write_file(f.tmp.join("victim"), "precious");
    testing::make_symlink(f.tmp.join("victim"), f.path("records.sqlite3"));
    auto held = f.hold(true);
    ASSERT_TRUE(held);
    std::string name = (*held)->key() + "/records.sqlite3";
    VfsFile file;
    EXPECT_EQ(file.open(name, MAIN_DB | RW_CREATE), SQLITE_IOERR);
    // An error and not 0: answering "absent" would let SQLite go on as if the name were free.
    EXPECT_EQ(access(name), -SQLITE_IOERR);

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, RW_CREATE, RECORDS_VFS_NAME.data());
    // The open alone may succeed, because SQLite can put off reading the file; a statement that
    // must write forces the matter.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    EXPECT_NE(rc, SQLITE_OK);
    // SQLite usually hands out a handle even when the open fails, and it must be closed then too;
    // closing null does nothing.
    sqlite3_close(db);
    EXPECT_EQ(testing::read_file(f.tmp.join("victim")), "precious");
}

TEST(RecordsVfs, PathsOutsideTheHeldDirectoryAreRefused) {
    MetadataFixture f;
    testing::make_dirs(f.tmp.join("outside"));
    auto held = f.hold(true);
    ASSERT_TRUE(held);
    // Taken relative to the held directory, the first name leads to a real place: two levels up
    // from state/forward is the temporary root, where "outside" exists. An empty "outside" at the
    // end therefore shows that the path was refused, not that it led nowhere.
    for (const std::string& name : {(*held)->key() + "/../../outside/records.sqlite3",
                                    f.tmp.join("outside/records.sqlite3"), std::string("records.sqlite3")}) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, RW_CREATE, RECORDS_VFS_NAME.data());
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
        EXPECT_NE(rc, SQLITE_OK) << name;
        sqlite3_close(db);
        char out[64];
        EXPECT_EQ(records_vfs()->xFullPathname(records_vfs(), name.c_str(), sizeof out, out), SQLITE_IOERR);
    }
    EXPECT_TRUE(testing::snapshot_tree(f.tmp.join("outside")).empty());
}

TEST(RecordsVfs, AccessDeleteAndFullPathname) {
    MetadataFixture f;
    auto held = f.hold(true);
    ASSERT_TRUE(held);
    std::string key = (*held)->key();
    EXPECT_EQ(access(key + "/records.sqlite3-wal"), 0);
    EXPECT_EQ(access(key + "/records.sqlite3-journal"), 0);
    testing::write_file(f.path("records.sqlite3-wal"), "", 0600);
    // A write-ahead log beside the store is reported as an error and not as present, so SQLite
    // never gets to use it.
    EXPECT_EQ(access(key + "/records.sqlite3-wal"), -SQLITE_IOERR);
    testing::write_file(f.path("records.sqlite3"), "", 0600);
    EXPECT_EQ(access(key + "/records.sqlite3"), 1);

    sqlite3_vfs* vfs = records_vfs();
    std::string journal = key + "/records.sqlite3-journal";
    // Deleting a journal that does not exist counts as done.
    EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 0), SQLITE_OK);  // already gone
    testing::write_file(f.path("records.sqlite3-journal"), "", 0600);
    EXPECT_EQ(access(journal), 1);
    // The last argument asks for the directory to be flushed after the unlink.
    EXPECT_EQ(vfs->xDelete(vfs, journal.c_str(), 1), SQLITE_OK);
    EXPECT_FALSE(testing::exists(f.path("records.sqlite3-journal")));
    // The record has to go with the file: the guard fails when a recorded file is missing.
    EXPECT_FALSE((*held)->recorded_file("records.sqlite3-journal"));
    // The store itself cannot be deleted through the layer, even with a writable hold.
    EXPECT_EQ(vfs->xDelete(vfs, (key + "/records.sqlite3").c_str(), 0), SQLITE_IOERR_DELETE);
    EXPECT_TRUE(testing::exists(f.path("records.sqlite3")));

    char out[8];
    ASSERT_EQ(vfs->xFullPathname(vfs, (key + "/records.sqlite3").c_str(), sizeof out, out), SQLITE_OK);
    // A result that does not fit is cut and still ends in a NUL: 8 bytes hold 7 characters, so the
    // key "12" would give "12/reco".
    EXPECT_EQ(std::string(out), (key + "/records.sqlite3").substr(0, 7));
    EXPECT_EQ(vfs->xFullPathname(vfs, (key + "/records.sqlite3").c_str(), -1, out), SQLITE_INTERNAL);
}

TEST(RecordsVfs, LeftoverJournalMustStartWithZerosOrTheMagic) {
    struct Case {
        // The first bytes decide. An empty journal passes, while three bytes that begin like the
        // magic are too short to match it and are refused, as is other text of full length.
        std::string header;
        bool accepted;
    } cases[] = {
        {"", true},
        {std::string(8, '\0') + "rest", true},
        {std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + "rest", true},
        {std::string("\xd9\xd5\x05", 3), false},
        {"garbage!", false},
    };
    for (const Case& c : cases) {
        MetadataFixture f;
        testing::write_file(f.path("records.sqlite3-journal"), c.header, 0600);
        auto held = f.hold(true);
        ASSERT_TRUE(held);
        std::string journal = (*held)->key() + "/records.sqlite3-journal";
        // Both ways to the journal must agree, because SQLite asks whether it exists before it
        // opens it for recovery.
        EXPECT_EQ(access(journal), c.accepted ? 1 : -SQLITE_IOERR);
        VfsFile file;
        EXPECT_EQ(file.open(journal, MAIN_JOURNAL | SQLITE_OPEN_READONLY), c.accepted ? SQLITE_OK : SQLITE_IOERR);
        // Neither accepting nor refusing a leftover journal may change its bytes.
        EXPECT_EQ(testing::read_file(f.path("records.sqlite3-journal")), c.header);
    }
}

// What a committed transaction waits on: the journal's name made durable before the
// journal is relied on, the journal flushed before the store is written, the store
// flushed before the journal goes, and its going made durable before the commit answers.
// A flush of a file whose directory holds nothing new flushes only the file.
TEST(RecordsVfs, ATransactionFlushesTheDirectoryOnlyAfterChangingIt) {
    MetadataFixture f;
    // Set up before the hook exists, so the flushes for creating the store and the table do not
    // appear among the events.
    HeldConnection connection = store_with_a_table(f);

    // The events that matter, in order; repeated writes of one file count once.
    std::vector<std::string> events;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1
            // wraps to 0, which keeps the whole path.
            const std::string name(path.substr(path.rfind('/') + 1));
            std::string event;
            if (op == "fsync") event = "flush " + name;
            if (op == "unlink") event = "unlink " + name;
            if (op == "write") event = "write " + name;
            // Only neighbouring repeats are merged. The journal is written again after its flush,
            // and that second write stays a separate event.
            if (!event.empty() && (events.empty() || events.back() != event)) events.push_back(event);
            return 0;
        });
        // Outside an explicit transaction the statement commits by itself, so the journal's
        // removal and the last flush happen before the hook is gone.
        ASSERT_TRUE(exec_batch(connection.db(), "INSERT INTO t VALUES (1)"));
    }
    const std::vector<std::string> expected = {
        "flush forward",  // the new journal's name
        "write records.sqlite3-journal",
        "flush records.sqlite3-journal",
        "write records.sqlite3-journal",  // its header, once the pages are durable
        "flush records.sqlite3-journal",
        "write records.sqlite3",
        "flush records.sqlite3",
        "unlink records.sqlite3-journal",
        "flush forward",  // the commit
    };
    EXPECT_EQ(events, expected);
}

// A system call of the layer that fails is told by the statement it stops: the first one,
// its file named by its path below the held directory, with the system's reason. A failure
// that is not the files' own carries none, and none is left over for a later statement.
TEST(RecordsVfs, AFailedCallIsToldByTheStatementItStops) {
    struct Case {
        std::string op;
        std::string file;
        int err;
    };
    const Case cases[] = {
        {"open", "records.sqlite3-journal", EPERM},
        {"write", "records.sqlite3-journal", ENOSPC},
        {"write", "records.sqlite3", EDQUOT},
        {"fsync", "records.sqlite3", EIO},
        {"unlink", "records.sqlite3-journal", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.file);
        MetadataFixture f;
        HeldConnection connection = store_with_a_table(f);
        // Declared outside the block so that it is examined after the hook is removed and calls
        // work normally again.
        SqlResult<void> failed;
        {
            bool failed_once = false;
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                // Matching the end of the path keeps the two files apart:
                // "records.sqlite3-journal" does not end with "records.sqlite3". Only the first
                // match fails, so SQLite's clean-up afterwards runs undisturbed.
                if (failed_once || op != c.op || !path.ends_with(c.file)) return 0;
                failed_once = true;
                return c.err;
            });
            failed = exec_batch(connection.db(), "INSERT INTO t VALUES (1)");
        }
        ASSERT_FALSE(failed);
        ASSERT_TRUE(failed.error().system) << failed.error().text();
        EXPECT_EQ(failed.error().system->op, c.op);
        EXPECT_EQ(failed.error().system->path, f.path(c.file));
        EXPECT_EQ(failed.error().system->err, c.err);
        (void)exec_batch(connection.db(), "ROLLBACK");
        // The missing table is an error of the SQL alone, so a system failure attached to it could
        // only be left from the statement before.
        auto unknown = exec_batch(connection.db(), "INSERT INTO missing VALUES (1)");
        ASSERT_FALSE(unknown);
        EXPECT_FALSE(unknown.error().system);
        EXPECT_FALSE(take_records_system_failure());
    }
}

}  // namespace
}  // namespace vss::core::records::records_vfs_test
