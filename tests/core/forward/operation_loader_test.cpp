/*
 * Drives the loading side of the operation store with rows and journal files that are partly
 * written by hand, so that they can disagree with themselves in ways the store's own writers would
 * not produce. The change tests put rows straight into the changes table and load them by
 * operation id; the operation tests begin an operation first and then alter either the row or the
 * request. The journal test edits one valid text per case, and the last test compares recorded
 * observations with the files on disk. Table cases each get a new target and session, so no case
 * sees another's rows.
 */
#include "core/forward/operation_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/forward/operation_store.hpp"
#include "core/json/writer.hpp"
#include "forward_fixture.hpp"

namespace vss::core::forward::operation_loader_test {
namespace {

using testing::write_file;

// Bypasses the store's encoder and its checks, so metadata and payload need not agree. The row
// belongs to op-1, the id the tests load, and the tests need no operations row beside it.
void insert_row(ForwardSession& session, std::int64_t sequence, const std::string& metadata,
                std::optional<std::string> payload) {
    // An absent payload becomes SQL NULL while an empty string becomes a blob of zero length. The
    // loader tells the two apart: a removal must have NULL, and a write of nothing must have the
    // empty blob.
    SqlParam blob = payload ? SqlParam(SqlBlob{*payload}) : SqlParam(nullptr);
    std::vector<SqlParam> params = {SqlText{"op-1"}, sequence, SqlBlob{metadata}, blob};
    must(execute_statement(session.db(), "INSERT INTO changes VALUES (?1,?2,?3,?4)", params));
}

// Encodes a consistent change: digest and length come from the bytes given here, so a mismatch
// arises only when the caller stores a different payload. Without bytes it describes a removal.
std::string metadata_of(const std::string& path, std::optional<std::string> bytes, std::uint32_t mode = 0644) {
    ForwardChange change{path, {}, bytes ? std::optional<ChangeContent>(content(*bytes, mode)) : std::nullopt};
    return must(encode_metadata(change));
}

// Spells the metadata out so that digest, length and mode can be set independently, which
// metadata_of cannot do. The mode is written in decimal: 0644 appears as 420.
std::string after_text(const std::string& digest, std::size_t length, std::uint32_t mode) {
    return R"({"path":"p","before":{"parents":{}},"after":[")" + digest + "\"," + std::to_string(length) + "," +
           std::to_string(mode) + "]}";
}

// Sequences must run from 0 without gaps, and each payload must match the digest, length and mode
// range its metadata states.
TEST(LoadChanges, RefusesGapsWrongPayloadsAndExcess) {
    struct Case {
        std::string name;
        std::function<void(ForwardSession&)> rows;
        bool loads;
    };
    std::vector<Case> cases = {
        {"none", [](ForwardSession&) {}, true},
        {"a gap", [](ForwardSession& s) {
             // Sequences 0, 1 and 3 leave 2 missing, although each row is valid by itself.
             for (std::int64_t q : {0, 1, 3}) insert_row(s, q, metadata_of("p" + std::to_string(q), std::nullopt), std::nullopt);
         }, false},
        {"starting at 1", [](ForwardSession& s) { insert_row(s, 1, metadata_of("p", std::nullopt), std::nullopt); }, false},
        {"a removal with an empty payload", [](ForwardSession& s) { insert_row(s, 0, metadata_of("p", std::nullopt), ""); }, false},
        {"a write without payload", [](ForwardSession& s) { insert_row(s, 0, metadata_of("p", "abcd"), std::nullopt); }, false},
        {"a shorter payload", [](ForwardSession& s) {
             // The digest is right for the four bytes stored, so only the stated length of 5 can
             // cause the refusal.
             insert_row(s, 0, after_text(sha256_digest_text("abcd"), 5, 0644), "abcd");
         }, false},
        {"another digest", [](ForwardSession& s) { insert_row(s, 0, metadata_of("p", "abcd"), "abce"); }, false},
        {"mode 0o1000", [](ForwardSession& s) {
             // Digest and length both match here. Octal 01000 is 512, one above 0777, so the mode
             // alone is out of range.
             insert_row(s, 0, after_text(sha256_digest_text("abcd"), 4, 01000), "abcd");
         }, false},
        {"an empty payload", [](ForwardSession& s) { insert_row(s, 0, metadata_of("p", ""), ""); }, true},
        {"unreadable metadata", [](ForwardSession& s) { insert_row(s, 0, "{\"path\":\"p\"}", std::nullopt); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardTarget target;
        ForwardSession session = target.open();
        c.rows(session);
        auto loaded = load_operation_changes(session.connection, "op-1");
        EXPECT_EQ(loaded.has_value(), c.loads);
        if (!loaded) expect_forward_failure(loaded.error());
    }
}

// Sequences 0 to 8191 make exactly 8192 rows. The next row continues the sequence without a gap,
// which leaves the count as the only ground for refusal.
TEST(LoadChanges, Holds8192ChangesAndNoMore) {
    ForwardTarget target;
    ForwardSession session = target.open();
    // One transaction around the inserts spares a commit for each of the 8192 rows.
    must(execute_statement(session.db(), "BEGIN", {}));
    for (std::int64_t q = 0; q < 8192; ++q) insert_row(session, q, metadata_of("p" + std::to_string(q), std::nullopt), std::nullopt);
    must(execute_statement(session.db(), "COMMIT", {}));
    EXPECT_EQ(must(load_operation_changes(session.connection, "op-1")).size(), 8192u);
    insert_row(session, 8192, metadata_of("p8192", std::nullopt), std::nullopt);
    EXPECT_FALSE(load_operation_changes(session.connection, "op-1"));
}

// Three payloads of CHANGE_CONTENT_LIMIT bytes load, and a single byte more is refused, so the
// bound sits exactly at three times that limit.
TEST(LoadChanges, BoundsTheTotalPayloadAt96MiB) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "reading 96 MiB through the records file layer is too slow under the sanitizer";
#endif
    ForwardTarget target;
    // Opening once creates the database and its tables. The session is dropped at the end of the
    // statement, before the raw connection opens the same file.
    target.open();
    {
        // Written through SQLite's own file access without flushes: only the reading is tested.
        RawDatabase raw(target.state("forward/records.sqlite3"));
        raw.exec("PRAGMA synchronous=OFF; PRAGMA secure_delete=OFF; BEGIN");
        // The digest is taken over the same run of x characters that the SQL below generates, so
        // the rows pass the payload check.
        const std::string metadata = metadata_of("p", std::string(CHANGE_CONTENT_LIMIT, 'x'));
        for (int q = 0; q < 3; ++q) {
            // The hex of N zero bytes is 2N zeros, and replacing each pair by one x gives N
            // characters. With N = 2, 0000 becomes xx. This keeps the large payload out of the
            // statement text.
            raw.exec("INSERT INTO changes VALUES ('op-1'," + std::to_string(q) + ",CAST('" + metadata +
                     "' AS BLOB),CAST(replace(hex(zeroblob(" + std::to_string(CHANGE_CONTENT_LIMIT) +
                     ")),'00','x') AS BLOB))");
        }
        raw.exec("COMMIT");
    }
    ForwardSession session = target.open();
    EXPECT_EQ(must(load_operation_changes(session.connection, "op-1")).size(), 3u);
    // This row is valid and next in sequence, so only the total can refuse it.
    insert_row(session, 3, metadata_of("q", "y"), "y");
    EXPECT_FALSE(load_operation_changes(session.connection, "op-1"));
}

// A stored row loads only for the admission it was recorded with, and only while its own columns
// are coherent.
TEST(LoadOperation, RefusesARowThatIsNotTheRequest) {
    struct Case {
        std::string name;
        Admission request;
        std::string tamper;
        bool loads;
    };
    Admission scoped = make_admission("op-1", "project");
    Admission other_digest = make_admission();
    other_digest.plan_digest = digest_of('e');
    Admission other_operation = make_admission();
    other_operation.operation = "remove";
    // The request differs in the first cases and the row in the later ones. The array form lists
    // id, plan digest, operation, target digest and scope, and still counts as the same admission.
    std::vector<Case> cases = {
        {"the same", make_admission(), "", true},
        {"another plan digest", other_digest, "", false},
        {"another operation", other_operation, "", false},
        {"a scope where the row has none", scoped, "", false},
        {"a completed row without outcome", make_admission(),
         "UPDATE operations SET phase='completed',active=NULL", false},
        {"an unreadable stage", make_admission(), "UPDATE operations SET stage=x'5b315d'", false},
        {"an admission in array form", make_admission(),
         "UPDATE operations SET admission=CAST('[\"op-1\",\"" + digest_of('a') + "\",\"install\",\"" + digest_of('b') +
             "\",null]' AS BLOB)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardTarget target;
        ForwardSession session = target.open();
        // The row has to exist before the tampering, since an UPDATE on an empty table would
        // change nothing and the case would prove nothing.
        must(begin_forward_operation(session.connection, make_admission(), json::Value::object(), {}, false));
        if (!c.tamper.empty()) must(execute_statement(session.db(), c.tamper, {}));
        auto loaded = load_forward_operation(session.connection, c.request);
        EXPECT_EQ(loaded.has_value(), c.loads);
        if (!loaded) expect_forward_failure(loaded.error());
    }
    ForwardTarget target;
    ForwardSession session = target.open();
    // An id without a row is a successful load of an empty optional, not an error.
    EXPECT_FALSE(must(load_forward_operation(session.connection, make_admission())));
}

TEST(TransactionJournal, IsReadOnlyInTheShapeItIsWritten) {
    Journal journal{1, JournalPhase::prepared, "op-1", "install", digest_of('a'), digest_of('b'), std::nullopt, std::nullopt};
    const std::string valid = must(json::to_canonical(must(encode_journal(journal))));
    // Replaces the first occurrence only. A pattern that is not in the text makes replace throw,
    // so an outdated pattern cannot silently leave the journal valid.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string name;
        std::function<void(const ForwardTarget&)> arrange;
        bool reads;
        // The refusal's text, naming the journal (none: the forward failure).
        std::function<std::string(const ForwardTarget&)> refusal = nullptr;
    };
    std::vector<Case> cases = {
        {"the written shape", [&](const ForwardTarget& t) { write_file(t.state("journal.json"), valid); }, true},
        {"schema 2", [&](const ForwardTarget& t) { write_file(t.state("journal.json"), with("\"schema_version\":1", "\"schema_version\":2")); }, false},
        {"an extra member", [&](const ForwardTarget& t) { write_file(t.state("journal.json"), with("{", "{\"x\":1,")); }, false},
        {"backup_ref missing", [&](const ForwardTarget& t) { write_file(t.state("journal.json"), with("\"backup_ref\":null,", "")); }, false},
        {"target_scope null", [&](const ForwardTarget& t) { write_file(t.state("journal.json"), with("{", "{\"target_scope\":null,")); }, false},
        {"65537 bytes", [&](const ForwardTarget& t) {
             // Trailing spaces are legal JSON whitespace; they bring the text to
             // TRANSACTION_JOURNAL_LIMIT + 1 bytes.
             write_file(t.state("journal.json"), valid + std::string(TRANSACTION_JOURNAL_LIMIT + 1 - valid.size(), ' '));
         }, false},
        {"a symbolic link", [&](const ForwardTarget& t) {
             // The link leads to a valid journal, so the refusal concerns the link and not the
             // content.
             write_file(t.state("real.json"), valid);
             testing::make_symlink("real.json", t.state("journal.json"));
         }, false, [](const ForwardTarget& t) { return not_regular_text(t.state("journal.json")); }},
        {"a second hard link", [&](const ForwardTarget& t) {
             write_file(t.state("journal.json"), valid);
             ASSERT_EQ(::link(t.state("journal.json").c_str(), t.state("copy").c_str()), 0);
         }, false, [](const ForwardTarget& t) { return hard_links_text(t.state("journal.json"), 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardTarget target;
        ForwardSession session = target.open();
        c.arrange(target);
        auto read = read_transaction_journal(session);
        ASSERT_EQ(read.has_value(), c.reads);
        if (read) {
            ASSERT_TRUE(*read);
            EXPECT_EQ(**read, journal);
        } else {
            // An empty text stands for the general forward failure; the two link cases expect a
            // message that names the journal.
            expect_refusal(read.error(), c.refusal ? c.refusal(target) : "");
        }
    }
    ForwardTarget target;
    ForwardSession session = target.open();
    EXPECT_FALSE(must(read_transaction_journal(session)));
}

TEST(VerifyChanges, RefusesAPathThatNoLongerShowsItsBefore) {
    ForwardTarget target;
    write_file(target.file("a.toml"), "old");
    ForwardSession session = target.open();
    std::vector<ForwardChange> changes;
    changes.push_back(ForwardChange{"a.toml", target.observe("a.toml"), content("new")});
    // b.toml does not exist yet, so the recorded observation is its absence.
    changes.push_back(ForwardChange{"b.toml", target.observe("b.toml"), content("b")});
    must(begin_forward_operation(session.connection, make_admission(), json::Value::object(), changes, false));
    EXPECT_TRUE(verify_operation_changes(session, "op-1"));
    // The file now holds exactly the planned bytes and is refused all the same, because
    // verification compares with the state before the change.
    write_file(target.file("b.toml"), "b");
    auto refused = verify_operation_changes(session, "op-1");
    ASSERT_FALSE(refused);
    expect_forward_failure(refused.error());
}

}  // namespace
}  // namespace vss::core::forward::operation_loader_test
