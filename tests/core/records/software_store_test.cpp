/*
 * Exercises the SQLite store that a prefix keeps in its metadata directory, through
 * open_software_records and the HeldConnection it returns. An opening ends in one of three ways:
 * an error, an empty optional for a prefix without a store, or a connection. The tests set up a
 * prefix, either by a writable opening that creates the store or by writing files directly, then
 * open it and check schema, settings, rows and leftover files. Blocks around a HeldConnection
 * matter: a store has to be closed before the reopening or file check that follows. Two tests use
 * a child process, for exclusion between processes and for recovery after a death inside a
 * transaction.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>

#include "core/records/records_vfs.hpp"
#include "core/records/software_store.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/prefix_fixture.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::records::software_store_test {
namespace {

using software::open_software_records;
using testing::TempDir;

// The tests compare this with sqlite_schema read ORDER BY name, so keep the entries in that order
// when one is added.
const std::vector<std::string_view> SCHEMA_V2 = {SOFTWARE_ONE_ACTIVE_INDEX, SOFTWARE_OPERATIONS_TABLE,
                                                 SOFTWARE_OWNER_TABLE, SOFTWARE_RECORDS_TABLE};

struct Prefix : software::PrefixFixture {
    // Encodes the identity of the prefix directory, which is the text a store keeps in its owner
    // row. It follows the directory itself and not the path, so two prefixes give different texts.
    std::string owner_root() const {
        std::string out;
        software::encode_identity(software::identity_of(*sys::stat(path)), out);
        return out;
    }
    Result<std::optional<HeldConnection>> open(bool writable) const { return open_software_records(fd.get(), writable); }
    // For tests that need a store to be there. The ASSERT macros work only in functions returning
    // void, so both unwanted results are thrown, and GoogleTest reports an exception leaving a
    // test body as a failure. In the message, a true `opened` means the opening succeeded but
    // found no store.
    HeldConnection open_present(bool writable) const {
        auto opened = open(writable);
        if (!opened || !*opened) throw std::runtime_error(opened ? "absent" : opened.error().display());
        return std::move(**opened);
    }
};

void expect_inconsistency(const Result<std::optional<HeldConnection>>& opened) {
    // A failed ASSERT returns from this helper alone, which keeps error() from being read on a
    // success; the calling test goes on.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(opened.error().message, software::SOFTWARE_INCONSISTENCY_MESSAGE);
}

std::int64_t integer(sqlite3* db, std::string_view sql) {
    auto value = query_integer(db, sql);
    if (!value) throw std::runtime_error(value.error().text());
    return *value;
}

std::vector<std::string> texts(sqlite3* db, std::string_view sql) {
    auto value = query_texts(db, sql);
    if (!value) throw std::runtime_error(value.error().text());
    return *value;
}

// A failed step here is recorded as a test failure but does not stop the caller, which carries on
// without the row.
void put_receipt(sqlite3* db, std::string_view version, std::string_view payload) {
    auto insert = Statement::prepare(db, "INSERT INTO records VALUES ('receipt','vesk',?1,?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, version));
    ASSERT_TRUE(insert->bind_blob(2, payload));
    auto done = insert->step();
    ASSERT_TRUE(done) << done.error().text();
}

// Versions sort as text, which suits the values used here: \"1.0.49\" comes before \"1.0.52\", but
// \"1.0.9\" would come after both.
std::vector<std::string> receipt_versions(sqlite3* db) {
    return texts(db, "SELECT version FROM records WHERE kind='receipt' ORDER BY version");
}

// Writes a store the way another program (or an older one) might have, with the default
// file system; records.lock exists so that readers can hold the directory.
void seed_store(const Prefix& prefix, const std::vector<std::string>& statements, std::int64_t application_id,
                std::int64_t version, const std::string& owner_root) {
    testing::make_dirs(prefix.metadata());
    testing::write_file(prefix.metadata("records.lock"), "", 0600);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(prefix.metadata("records.sqlite3").c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // Statements run in the order given, so a table must come before its index and its rows.
    for (const std::string& statement : statements) ASSERT_TRUE(exec_batch(db, statement)) << statement;
    // An empty owner_root leaves the owner table without a row. The encoded identity holds double
    // quotes, which need no escaping inside an SQL literal in single quotes.
    if (!owner_root.empty()) {
        ASSERT_TRUE(exec_batch(db, "INSERT INTO owner VALUES (1,'" + owner_root + "')"));
    }
    ASSERT_TRUE(set_pragma_integer(db, "application_id", application_id));
    ASSERT_TRUE(set_pragma_integer(db, "user_version", version));
    sqlite3_close(db);
}

TEST(SoftwareStore, CreatedOpenedClosedReopenedAndIntact) {
    Prefix prefix;
    // A read-only opening of a fresh prefix is a success with nothing in it, and it must not
    // create even the metadata directory.
    auto absent = prefix.open(false);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(testing::exists(prefix.metadata()));

    {
        HeldConnection store = prefix.open_present(true);
        EXPECT_EQ(store.schema_version, 2);
        sqlite3* db = store.db();
        EXPECT_TRUE(schema_texts_equal(texts(db, "SELECT sql FROM sqlite_schema ORDER BY name"), SCHEMA_V2));
        // Compared with a literal, so a change of the stored id fails here even when the constant
        // changes along with the code.
        EXPECT_EQ(integer(db, "PRAGMA application_id"), 0x4F4C5653);
        EXPECT_EQ(integer(db, "PRAGMA user_version"), 2);
        EXPECT_EQ(texts(db, "SELECT root FROM owner"), std::vector<std::string>{prefix.owner_root()});
        put_receipt(db, "1.0.52", "{\"schema_version\":1}");
        // Added after the higher version and with an empty payload, so the reopened store shows
        // both the sorting and that an empty payload is not turned into NULL.
        put_receipt(db, "1.0.49", "");
        EXPECT_TRUE(check_transaction_guard(store.held()));
    }
    EXPECT_FALSE(testing::exists(prefix.metadata("records.sqlite3-journal")));
    for (bool writable : {false, true}) {
        HeldConnection store = prefix.open_present(writable);
        EXPECT_EQ(store.schema_version, 2);
        EXPECT_EQ(texts(store.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(receipt_versions(store.db()), (std::vector<std::string>{"1.0.49", "1.0.52"}));
        // Blobs are stored as blobs, the empty one too.
        EXPECT_EQ(texts(store.db(), "SELECT typeof(payload) FROM records ORDER BY version"),
                  (std::vector<std::string>{"blob", "blob"}));
    }
    EXPECT_EQ(testing::snapshot_tree(prefix.metadata()).size(), 2u);  // records.lock, records.sqlite3
}

TEST(SoftwareStore, ConnectionSettings) {
    Prefix prefix;
    HeldConnection store = prefix.open_present(true);
    sqlite3* db = store.db();
    sqlite3_vfs* vfs = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    // Compares pointers: the connection must run on the registered records VFS itself, not on the
    // default one.
    EXPECT_EQ(vfs, sqlite3_vfs_find(RECORDS_VFS_NAME.data()));
    EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), store.held().key() + "/records.sqlite3");

    for (auto [option, expected] : {std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, {SQLITE_DBCONFIG_DEFENSIVE, 1}}) {
        // Passing -1 as the new setting asks for the current one without changing it. The value
        // also starts at -1, so an option that was never written back matches neither 0 nor 1.
        int value = -1;
        ASSERT_EQ(sqlite3_db_config(db, option, -1, &value), SQLITE_OK);
        EXPECT_EQ(value, expected) << option;
    }
    // The length limit is 17 MiB (17 * 1048576 = 17825792). A limit of 0 for attached databases is
    // what makes the ATTACH at the end of this test fail.
    struct Limit {
        int id;
        int value;
    } limits[] = {{SQLITE_LIMIT_LENGTH, 17825792}, {SQLITE_LIMIT_SQL_LENGTH, 65536}, {SQLITE_LIMIT_COLUMN, 16},
                  {SQLITE_LIMIT_EXPR_DEPTH, 100},  {SQLITE_LIMIT_ATTACHED, 0},       {SQLITE_LIMIT_TRIGGER_DEPTH, 0},
                  {SQLITE_LIMIT_WORKER_THREADS, 0}};
    // A negative new limit leaves the limit alone and returns the current value.
    for (const Limit& limit : limits) EXPECT_EQ(sqlite3_limit(db, limit.id, -1), limit.value) << limit.id;
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_EQ(integer(db, "PRAGMA synchronous"), 3);  // EXTRA
    EXPECT_EQ(integer(db, "PRAGMA temp_store"), 2);   // MEMORY
    // A negative cache size is in KiB, so this is 2 MiB. The spilled-cache case further down
    // relies on writing more than that.
    EXPECT_EQ(integer(db, "PRAGMA cache_size"), -2048);
    EXPECT_EQ(integer(db, "PRAGMA max_page_count"), 65536);
    // Either answer means no memory mapping: SQLite gives no row when the VFS does not handle the
    // mmap size request, and 0 when mapping is off.
    EXPECT_TRUE(texts(db, "PRAGMA mmap_size").empty() || integer(db, "PRAGMA mmap_size") == 0);

    // STRICT tables refuse a text where a blob belongs; nothing can be attached.
    auto insert = Statement::prepare(db, "INSERT INTO records VALUES ('receipt','vesk','1',?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, "payload"));
    EXPECT_FALSE(insert->step());
    EXPECT_FALSE(exec_batch(db, "ATTACH DATABASE 'x' AS other"));
}

TEST(SoftwareStore, VersionOneStaysReadOnlyAndUpgradesWhenWritable) {
    Prefix prefix;
    // A version 1 store has the owner and records tables but neither the operations table nor its
    // index.
    seed_store(prefix, {std::string(SOFTWARE_OWNER_TABLE), std::string(SOFTWARE_RECORDS_TABLE),
                        "INSERT INTO records VALUES ('receipt','vesk','1.0.49',x'7b7d')"},
               SOFTWARE_APPLICATION_ID, 1, prefix.owner_root());
    {
        // Reading must neither upgrade the store nor refuse it: the connection reports version 1
        // and the file still says 1.
        HeldConnection store = prefix.open_present(false);
        EXPECT_EQ(store.schema_version, 1);
        EXPECT_EQ(integer(store.db(), "PRAGMA user_version"), 1);
    }
    // The upgrade adds what version 2 has besides and must keep the receipt and the owner row that
    // were there.
    HeldConnection store = prefix.open_present(true);
    EXPECT_EQ(store.schema_version, 2);
    EXPECT_TRUE(schema_texts_equal(texts(store.db(), "SELECT sql FROM sqlite_schema ORDER BY name"), SCHEMA_V2));
    EXPECT_EQ(integer(store.db(), "PRAGMA user_version"), 2);
    EXPECT_EQ(receipt_versions(store.db()), std::vector<std::string>{"1.0.49"});
    EXPECT_EQ(texts(store.db(), "SELECT root FROM owner"), std::vector<std::string>{prefix.owner_root()});
}

TEST(SoftwareStore, DifferingStoresAreRefusedAndLeftAsTheyAre) {
    const std::string owner(SOFTWARE_OWNER_TABLE), records(SOFTWARE_RECORDS_TABLE),
        operations(SOFTWARE_OPERATIONS_TABLE), index(SOFTWARE_ONE_ACTIVE_INDEX);
    const std::vector<std::string> v2 = {owner, records, operations, index};
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        std::int64_t application_id;
        std::int64_t version;
        // When false, the owner row is either foreign or left out; the loop tells the two apart by
        // the case's name.
        bool own_root;
    } cases[] = {
        {"the forward store's application id", v2, 0x4F4C5646, 2, true},
        {"no application id", v2, 0, 2, true},
        {"another version", v2, SOFTWARE_APPLICATION_ID, 3, true},
        {"version 1 with version 2 tables", v2, SOFTWARE_APPLICATION_ID, 1, true},
        {"missing index", {owner, records, operations}, SOFTWARE_APPLICATION_ID, 2, true},
        {"different spacing",
         {"CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1),  root TEXT NOT NULL) STRICT", records,
          operations, index},
         SOFTWARE_APPLICATION_ID, 2, true},
        {"extra column",
         {owner,
          "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN "
          "('installation','preparation','removal','switch','receipt')), command TEXT NOT NULL, version TEXT NOT "
          "NULL, payload BLOB NOT NULL, note TEXT, PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID",
          operations, index},
         SOFTWARE_APPLICATION_ID, 2, true},
        {"an extra table", {owner, records, operations, index, "CREATE TABLE extra (x INTEGER) STRICT"},
         SOFTWARE_APPLICATION_ID, 2, true},
        {"another prefix's owner", v2, SOFTWARE_APPLICATION_ID, 2, false},
        {"no owner row", v2, SOFTWARE_APPLICATION_ID, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        // Three outcomes: this prefix's own identity, an empty text for which seed_store inserts
        // no row, or the identity of some other directory. The middle one depends on the exact
        // text of `what`, so renaming that case would turn it into the foreign owner case.
        std::string root = c.own_root ? prefix.owner_root()
                           : std::string_view(c.what) == "no owner row" ? std::string()
                                                                         : "{\"device\":1,\"inode\":2}";
        seed_store(prefix, c.statements, c.application_id, c.version, root);
        // Taken after seeding and compared after both openings, so a refused writable opening may
        // not upgrade, repair or leave a new file either.
        auto before = testing::snapshot_tree(prefix.metadata());
        for (bool writable : {false, true}) expect_inconsistency(prefix.open(writable));
        EXPECT_EQ(testing::snapshot_tree(prefix.metadata()), before);
    }
}

TEST(SoftwareStore, StoreCopiedToAnotherPrefixIsRefused) {
    Prefix first, second;
    { HeldConnection store = first.open_present(true); }
    testing::make_dirs(second.metadata());
    // Schema, application id and version of the copy are all right; what gives it away is the
    // owner row, which still holds the first prefix's identity.
    testing::write_file(second.metadata("records.sqlite3"), testing::read_file(first.metadata("records.sqlite3")));
    testing::write_file(second.metadata("records.lock"), "", 0600);
    for (bool writable : {false, true}) expect_inconsistency(second.open(writable));
}

TEST(SoftwareStore, PrefixAndMetadataShapes) {
    // Each shape is opened read-only and then writable, with its own expectation for each. The
    // reserved names beside the metadata directory are told by the hyphen: \".quarn-software-x\"
    // is refused, \".quarn-softwarex\" is ignored.
    struct Case {
        const char* what;
        std::function<void(const Prefix&)> plant;
        bool read_only_absent;  // otherwise refused
        bool writable_creates;  // otherwise refused
    } cases[] = {
        {"reserved name beside the metadata directory",
         [](const Prefix& p) { testing::write_file(p.path + "/.quarn-software-x", ""); }, false, false},
        {"journal without a database",
         [](const Prefix& p) {
             // The two modes differ here: a reader refuses a journal that has no database, while a
             // writable opening goes on to create the store.
             testing::make_dirs(p.metadata());
             testing::write_file(p.metadata("records.lock"), "", 0600);
             testing::write_file(p.metadata("records.sqlite3-journal"), "", 0600);
         },
         false, true},
        {"stray file in the metadata directory",
         [](const Prefix& p) {
             testing::make_dirs(p.metadata());
             testing::write_file(p.metadata("notes"), "");
         },
         false, false},
        {"similar names are ignored", [](const Prefix& p) { testing::write_file(p.path + "/.quarn-softwarex", ""); },
         true, true},
        {"an empty database file",
         [](const Prefix& p) {
             // A database file of zero bytes counts as no store yet: absent to a reader, filled in
             // by a writable opening.
             testing::make_dirs(p.metadata());
             testing::write_file(p.metadata("records.lock"), "", 0600);
             testing::write_file(p.metadata("records.sqlite3"), "", 0600);
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        c.plant(prefix);
        // The read-only opening has to come first, because the writable one may create a store and
        // so change the shape under test.
        auto read_only = prefix.open(false);
        if (c.read_only_absent) {
            ASSERT_TRUE(read_only) << read_only.error().display();
            EXPECT_FALSE(*read_only);
        } else {
            expect_inconsistency(read_only);
        }
        auto writable = prefix.open(true);
        if (c.writable_creates) {
            ASSERT_TRUE(writable && *writable);
            EXPECT_EQ((*writable)->schema_version, 2);
        } else {
            expect_inconsistency(writable);
        }
    }
}

TEST(SoftwareStore, ReplacedDatabaseFailsTheNextStatement) {
    Prefix prefix;
    { HeldConnection store = prefix.open_present(true); }
    HeldConnection store = prefix.open_present(true);
    // The replacement has the same bytes, so nothing but the file's identity differs from the
    // database that the open connection uses.
    std::string bytes = testing::read_file(prefix.metadata("records.sqlite3"));
    testing::write_file(prefix.metadata("copy"), bytes, 0600);
    ASSERT_EQ(::rename(prefix.metadata("copy").c_str(), prefix.metadata("records.sqlite3").c_str()), 0);
    auto read = query_integer(store.db(), "SELECT count(*) FROM records");
    ASSERT_FALSE(read);
    // Extended result codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and
    // 266 & 0xff is 10, SQLITE_IOERR.
    EXPECT_EQ(read.error().code & 0xff, SQLITE_IOERR);
    EXPECT_FALSE(check_transaction_guard(store.held()));
    // The file put in place must not have been written through the old connection.
    EXPECT_EQ(testing::read_file(prefix.metadata("records.sqlite3")), bytes);
}

TEST(SoftwareStore, SecondProcessCannotOpenWhileAWriterHoldsIt) {
    Prefix prefix;
    { HeldConnection store = prefix.open_present(true); }
    // The child is made before this process opens the store and let go afterwards, so its attempt
    // meets a writer already in place. Its verdict travels as the exit status, 0 only for a
    // refusal with the expected message.
    testing::ChildProcess child([&prefix](const auto&) {
        auto opened = prefix.open(false);
        return !opened && opened.error().message == METADATA_HELD_ELSEWHERE_MESSAGE ? 0 : 1;
    });
    HeldConnection store = prefix.open_present(true);
    child.go();
    EXPECT_EQ(child.wait(), 0);
}

// A process that dies inside a transaction leaves a hot journal; the next writable
// opening rolls it back and the store holds what was committed before.
TEST(SoftwareStore, ProcessKilledInsideATransactionIsRecoveredByTheNextOpen) {
    // The body runs in the child. One case ends itself and never calls ready; the other calls
    // ready and waits for end_child to kill it.
    struct Case {
        const char* what;
        std::function<void(testing::ChildProcess&)> end_child;
        std::function<int(const Prefix&, const std::function<void()>&)> body;
    } cases[] = {
        {"dies at the first database write of its commit", [](testing::ChildProcess&) {},
         [](const Prefix& p, const std::function<void()>&) {
             HeldConnection store = p.open_present(true);
             sys::set_fault_hook([](std::string_view op, std::string_view path) {
                 // The name is matched exactly, so writes to the journal pass. SQLite writes the
                 // journal before it changes the database, so at this point the journal is there,
                 // and _exit runs no destructor that could roll back or remove it.
                 if (op == "write" && path == "records.sqlite3") ::_exit(9);
                 return 0;
             });
             (void)exec_batch(store.db(), "BEGIN IMMEDIATE; DELETE FROM records;"
                                          "INSERT INTO records VALUES ('receipt','vesk','2.0',x'00'); COMMIT;");
             // Reached only when the commit never wrote to the database; 1 then fails the check
             // for status 9.
             return 1;
         }},
        {"killed after its cache spilled", [](testing::ChildProcess& child) { child.kill(SIGKILL); },
         [](const Prefix& p, const std::function<void()>& ready) {
             HeldConnection store = p.open_present(true);
             if (!exec_batch(store.db(), "BEGIN IMMEDIATE; DELETE FROM records;")) return 1;
             // Four of these make 4 MiB, twice the 2 MiB cache, so SQLite has to write changed
             // pages to the database file before any commit. The rollback then has real changes to
             // undo.
             std::string megabyte(1 << 20, 'x');
             for (int i = 0; i < 4; ++i) put_receipt(store.db(), "big-" + std::to_string(i), megabyte);
             ready();
             while (true) ::pause();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        {
            HeldConnection store = prefix.open_present(true);
            // These two rows are committed and the store closed before the child starts; they are
            // what recovery must bring back.
            put_receipt(store.db(), "1.0.49", "{}");
            put_receipt(store.db(), "1.0.52", "{}");
        }
        testing::ChildProcess child([&](const std::function<void()>& ready) { return c.body(prefix, ready); });
        child.go();
        // The case is chosen by the start of its name, so a renamed case could wait for a ready
        // call that never comes.
        if (std::string_view(c.what).starts_with("killed")) {
            child.wait_ready();
            c.end_child(child);
            // A death by signal is reported as 128 plus the signal number: SIGKILL is 9, so 137.
            EXPECT_EQ(child.wait(), 128 + SIGKILL);
        } else {
            EXPECT_EQ(child.wait(), 9);
        }
        // Without a leftover journal the next opening would have nothing to roll back and the
        // checks below would prove nothing.
        ASSERT_TRUE(testing::exists(prefix.metadata("records.sqlite3-journal")));

        HeldConnection store = prefix.open_present(true);
        EXPECT_EQ(receipt_versions(store.db()), (std::vector<std::string>{"1.0.49", "1.0.52"}));
        EXPECT_EQ(texts(store.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // Checked while the store is still open: the rollback happens during the opening, not when
        // the connection closes.
        EXPECT_FALSE(testing::exists(prefix.metadata("records.sqlite3-journal")));
        EXPECT_TRUE(check_transaction_guard(store.held()));
    }
}

}  // namespace
}  // namespace vss::core::records::software_store_test
