/*
 * Tests opening and closing the forward store on real directories: what a first opening creates,
 * what a later one accepts, and which differences it refuses. A refused opening must leave the
 * disk as it was, so several tests look at the files afterwards as well as at the error. Opening
 * takes the target lock, hence sessions are confined to a block or dropped as temporaries before
 * the store is opened again or altered. The last tests replace the target or its lock file under a
 * live session, and close a session explicitly.
 */
#include "core/forward/forward_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/forward/operation_store.hpp"
#include "core/records/records_vfs.hpp"
#include "forward_fixture.hpp"

namespace vss::core::forward::forward_store_test {
namespace {

using testing::exists;
using testing::read_file;
using testing::write_file;

// Reads the schema texts that the database itself holds, to be compared word for word with the
// expected ones.
std::vector<std::string> schema_of(const ForwardSession& session) {
    return must(forward_sql(records::read_schema_texts(session.db())));
}

// Copied into a vector so that both sides have one type and a mismatch prints as a list.
std::vector<std::string> expected_schema(int version) {
    auto texts = forward_schema_texts(version);
    return {texts.begin(), texts.end()};
}

TEST(ForwardStore, CreatesTheStateDirectoryAndAVersionOneStore) {
    ForwardTarget target;
    {
        // The block ends this session, and with it the lock, before the store is opened a second
        // time.
        ForwardSession session = target.open();
        EXPECT_EQ(testing::mode_of(target.state()), 0700u);
        EXPECT_EQ(schema_of(session), expected_schema(1));
        EXPECT_EQ(session.connection.schema_version, 1);
        EXPECT_EQ(must(forward_sql(records::query_integer(session.db(), "PRAGMA application_id"))), 0x4F4C5646);
        EXPECT_EQ(must(forward_sql(records::query_integer(session.db(), "PRAGMA user_version"))), 1);
        EXPECT_TRUE(check_forward_session(session));
    }
    EXPECT_TRUE(exists(target.state("target.lock")));
    // Opened again, the store is recognised as it is.
    ForwardSession again = target.open();
    EXPECT_EQ(schema_of(again), expected_schema(1));
}

TEST(ForwardStore, RefusesAStoreThatDiffersAndLeavesItAsItWas) {
    // The version-2 row changes the number alone: the version and the table texts have to agree,
    // so neither is enough to recognise a store.
    struct Case {
        std::string name;
        std::string tamper;
    } cases[] = {
        {"an extra table", "CREATE TABLE extra (x)"},
        {"another application id", "PRAGMA application_id=1"},
        {"version 3", "PRAGMA user_version=3"},
        {"the version-1 text at version 2", "PRAGMA user_version=2"},
        {"another owner", "UPDATE owner SET identity=x'5b312c325d'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardTarget target;
        // The session is a temporary and is gone at the end of this statement, which leaves the
        // database free for the raw connection on the next line.
        target.open();
        RawDatabase(target.state("forward/records.sqlite3")).exec(c.tamper);
        // Read after the tampering and after the raw connection has closed, so any later
        // difference was made by the refused opening.
        std::string before = read_file(target.state("forward/records.sqlite3"));
        auto opened = open_forward_store(target.target, STATE_DIR);
        ASSERT_FALSE(opened);
        expect_forward_failure(opened.error());
        EXPECT_EQ(read_file(target.state("forward/records.sqlite3")), before);
        // A leftover journal would show that the opening had begun to write before it refused.
        EXPECT_FALSE(exists(target.state("forward/records.sqlite3-journal")));
    }
}

TEST(ForwardStore, AcceptsAVersionTwoStoreWithTheQuotedTableText) {
    ForwardTarget target;
    {
        ForwardSession session = target.open();
        // A new store starts at version 1; beginning this operation takes it to version 2, as the
        // reopened session shows.
        must(begin_forward_operation(session.connection, make_admission(), json::Value::object(), {}, true));
    }
    ForwardSession session = target.open();
    EXPECT_EQ(session.connection.schema_version, 2);
    EXPECT_EQ(schema_of(session), expected_schema(2));
}

// Both targets stay alive through the test, so their directories cannot share an inode. The copied
// store is intact but still names the first directory as its owner, and that alone makes it
// unusable in the second.
TEST(ForwardStore, RefusesAStoreOfAnotherTargetDirectory) {
    ForwardTarget first;
    first.open();
    ForwardTarget second;
    testing::copy_tree(first.state(), second.state());
    auto opened = open_forward_store(second.target, STATE_DIR);
    ASSERT_FALSE(opened);
    expect_forward_failure(opened.error());
}

TEST(ForwardStore, RefusesAStrayFileInForward) {
    ForwardTarget target;
    target.open();
    // One unknown file in the store's directory is enough for a refusal, even though the database
    // is untouched.
    write_file(target.state("forward/notes.txt"), "x");
    auto opened = open_forward_store(target.target, STATE_DIR);
    ASSERT_FALSE(opened);
    expect_forward_failure(opened.error());
}

TEST(ForwardStore, RefusesAnotherRootNameBeforeCreatingAnything) {
    // Only the exact name in STATE_DIR is accepted. The second name lies beneath it, so creating
    // that path would also create the state directory, which the last check would notice.
    for (std::string root : {".other", ".vesk-setup-system/x", "", ".."}) {
        ForwardTarget target;
        auto opened = open_forward_store(target.target, root);
        ASSERT_FALSE(opened) << root;
        expect_forward_failure(opened.error());
        EXPECT_FALSE(exists(target.state())) << root;
    }
}

TEST(ForwardStore, ALockHeldElsewhereRefusesWithoutTouchingForward) {
    ForwardTarget target;
    // No session has made the state directory yet, and the lock file goes inside it.
    testing::make_dirs(target.state());
    // The lock must stay in a variable: as a temporary it would be released before the opening
    // below.
    TargetLock held = must(acquire_target_lock(target.state()));
    auto opened = open_forward_store(target.target, STATE_DIR);
    ASSERT_FALSE(opened);
    // A busy lock has its own kind, so a caller can tell it from a store that needs recovery.
    EXPECT_EQ(opened.error().kind, ProviderErrorKind::lock_unavailable);
    EXPECT_FALSE(exists(target.state("forward")));
}

TEST(ForwardStore, ReadOnlyOpeningCreatesNothing) {
    ForwardTarget target;
    testing::make_dirs(target.state());
    sys::UniqueFd state = must(forward_sys(sys::open(target.state(), O_RDONLY | O_DIRECTORY)));
    struct stat st {};
    ASSERT_EQ(::stat(target.path.c_str(), &st), 0);
    // With false as the last argument a missing store is an empty result and not an error, and its
    // directory is not created.
    EXPECT_FALSE(must(open_forward_database(state.get(), identity_pair_of(st), false)));
    EXPECT_FALSE(exists(target.state("forward")));
    target.open();
    // The descriptor opened before the store existed still serves, since it refers to the state
    // directory itself and the store was created inside it.
    auto reader = must(open_forward_database(state.get(), identity_pair_of(st), false));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->schema_version, 1);
}

TEST(ForwardSessionCheck, RefusesAReplacedTargetOrLockFile) {
    {
        ForwardTarget target;
        ForwardSession session = target.open();
        // Renaming moves the directory the session was opened on. The new directory at the old
        // path has the right name but another identity, so the session must no longer be used for
        // that path.
        ASSERT_EQ(::rename(target.path.c_str(), target.tmp.join("moved").c_str()), 0);
        testing::make_dirs(target.state());
        auto checked = check_forward_session(session);
        ASSERT_FALSE(checked);
        expect_forward_failure(checked.error());
    }
    {
        ForwardTarget target;
        ForwardSession session = target.open();
        // A lock belongs to the file and not to its name. Once another file has that name, a
        // second writer could lock it while this session still holds the old one, so the check
        // must fail although the path exists.
        ASSERT_EQ(::unlink(target.state("target.lock").c_str()), 0);
        write_file(target.state("target.lock"), "");
        auto checked = check_forward_session(session);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(checked.error().message, "the prefix writer lock was replaced");
    }
}

TEST(ForwardSessionClose, ReleasesTheLockAndTheHold) {
    ForwardTarget target;
    ForwardSession session = target.open();
    // The session object is still in scope when the store is opened again, so the lock must be
    // released by this call and not by the destructor.
    close_target_session(session);
    EXPECT_TRUE(target.open().db() != nullptr);
}

}  // namespace
}  // namespace vss::core::forward::forward_store_test
