/*
 * Exercises the SQLite store that keeps software records inside a prefix, from the naming of a
 * record to what happens when a writer is killed or the files are swapped. A key is first turned
 * into checked texts; each operation then opens the store, does its work and closes it again. A
 * test that opens the store itself holds it as long as the handle lives, and a further open in the
 * same process is refused meanwhile, so helpers that open it must not run then. Reading answers in
 * two layers: an error outside, and an empty or false value inside when the store or the row is
 * absent.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/records/held_directory.hpp"
#include "core/records/software_store.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/prefix_fixture.hpp"
#include "support/crash_points.hpp"

namespace vss::core::software::software_records_test {
namespace {

using Prefix = PrefixFixture;

// The version stays empty because only receipts are kept for each version; the other kinds have
// one record for a command.
SoftwareRecordKey single(SoftwareRecordKind kind, std::string command = "vesk") {
    return SoftwareRecordKey{kind, std::move(command), ""};
}

SoftwareRecordKey receipt(std::string version) {
    return SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", std::move(version)};
}

// Puts a row past the bound straight into the store, as no writer of ours would.
void plant_payload(const Prefix& prefix, const SoftwareRecordKeyTexts& texts, const std::string& payload) {
    // Opened writable, and held until this function returns. It has to be released by then,
    // because the caller's next fetch opens the store again.
    auto store = open_software_records(prefix.fd.get(), true);
    ASSERT_TRUE(store && *store);
    // Declared after the store and so destroyed before it, while the connection it belongs to is
    // still there. The four values go in by column position, with no check of the payload's
    // length.
    auto insert = records::Statement::prepare((*store)->db(), "INSERT INTO records VALUES (?1,?2,?3,?4)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, texts.kind));
    ASSERT_TRUE(insert->bind_text(2, texts.command));
    ASSERT_TRUE(insert->bind_text(3, texts.version));
    ASSERT_TRUE(insert->bind_blob(4, payload));
    ASSERT_TRUE(insert->step());
}

// Opens for reading, which does not create a missing store. So -1 stands for an absent store or a
// failed query, and 0 for a store that exists and is empty. It must not be called while the test
// holds the store.
std::int64_t row_count(const Prefix& prefix) {
    auto store = open_software_records(prefix.fd.get(), false);
    if (!store || !*store) return -1;
    auto count = records::query_integer((*store)->db(), "SELECT count(*) FROM records");
    return count ? *count : -1;
}

// A command or version must be a plain name: empty text, "..", and names with a slash, a backslash
// or a colon are refused. For kinds other than receipts the version is dropped, so a switch key
// with the version "ignored" names the same row as one without.
TEST(SoftwareRecordKeys, KindTextsAndNameRules) {
    struct Case {
        SoftwareRecordKey key;
        const char* kind;  // null: invalid
        const char* version;
    } cases[] = {
        {single(SoftwareRecordKind::installation), "installation", ""},
        {single(SoftwareRecordKind::preparation), "preparation", ""},
        {single(SoftwareRecordKind::removal), "removal", ""},
        {single(SoftwareRecordKind::switch_record), "switch", ""},
        {{SoftwareRecordKind::switch_record, "vesk", "ignored"}, "switch", ""},
        {receipt("1.0.52"), "receipt", "1.0.52"},
        {receipt("1.0/52"), nullptr, nullptr},
        {receipt(""), nullptr, nullptr},
        {receipt(".."), nullptr, nullptr},
        {single(SoftwareRecordKind::switch_record, "bin/vesk"), nullptr, nullptr},
        {single(SoftwareRecordKind::installation, ""), nullptr, nullptr},
        {{SoftwareRecordKind::receipt, "a:b", "1"}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(software_record_kind_name(c.key.kind)) + " " + c.key.command + " " + c.key.version);
        auto texts = software_record_key(c.key);
        if (c.kind == nullptr) {
            ASSERT_FALSE(texts);
            expect_inconsistency(texts.error(), false);
            // An invalid key has no texts, so the checks below would read a value that is not
            // there.
            continue;
        }
        ASSERT_TRUE(texts);
        EXPECT_EQ(texts->kind, c.kind);
        EXPECT_EQ(texts->command, c.key.command);
        EXPECT_EQ(texts->version, c.version);
    }
    // This gives a receipt key rather than texts, after checking both names by the same rules.
    auto named = validated_record_name("vesk", "1.0.52");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->kind, SoftwareRecordKind::receipt);
    EXPECT_EQ(named->version, "1.0.52");
    EXPECT_FALSE(validated_record_name("vesk", "a\\b"));
}

TEST(SoftwareRecords, AbsentStoreCreatesNothingOnReading) {
    Prefix prefix;
    auto found = lookup_software_record(prefix.fd.get(), receipt("1.0.52"));
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    auto fetched = fetch_software_record(prefix.fd.get(), single(SoftwareRecordKind::preparation));
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(*fetched);
    // An empty snapshot shows that reading did not even create the metadata directory.
    EXPECT_TRUE(testing::snapshot_tree(prefix.path).empty());

    // The key is checked before anything is looked at.
    auto invalid = lookup_software_record(prefix.fd.get(), receipt("../x"));
    ASSERT_FALSE(invalid);
    expect_inconsistency(invalid.error(), false);
}

TEST(SoftwareRecords, WriteReadReplaceAndDelete) {
    Prefix prefix;
    const SoftwareRecordKey key = single(SoftwareRecordKind::installation);
    ASSERT_TRUE(put_software_record(prefix.fd.get(), key, "first"));
    EXPECT_TRUE(testing::exists(prefix.metadata() + "/records.sqlite3"));
    ASSERT_TRUE(put_software_record(prefix.fd.get(), receipt("1.0.52"), "receipt"));
    ASSERT_TRUE(put_software_record(prefix.fd.get(), key, "second"));
    // Three writes but two rows: the second write under the installation key replaced the first.
    EXPECT_EQ(row_count(prefix), 2);

    auto fetched = fetch_software_record(prefix.fd.get(), key);
    ASSERT_TRUE(fetched && *fetched);
    EXPECT_EQ(**fetched, "second");
    auto other = fetch_software_record(prefix.fd.get(), receipt("1.0.52"));
    ASSERT_TRUE(other && *other);
    EXPECT_EQ(**other, "receipt");
    auto missing = fetch_software_record(prefix.fd.get(), receipt("1.0.49"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(*lookup_software_record(prefix.fd.get(), key));
    EXPECT_FALSE(*lookup_software_record(prefix.fd.get(), single(SoftwareRecordKind::removal)));

    ASSERT_TRUE(delete_software_record(prefix.fd.get(), key));
    ASSERT_TRUE(delete_software_record(prefix.fd.get(), key));  // nothing left to delete
    EXPECT_FALSE(*lookup_software_record(prefix.fd.get(), key));
    // The receipt is what remains, so deleting took the row of the given key and no other.
    EXPECT_EQ(row_count(prefix), 1);

    // Every operation closed its connection: the directory can be held again here.
    auto held = open_software_records(prefix.fd.get(), true);
    ASSERT_TRUE(held && *held) << (held ? "absent" : held.error().display());
}

TEST(SoftwareRecords, DeleteOnAPrefixWithoutStoreCreatesIt) {
    // Deletion opens writable, which makes the store; nothing is found to delete.
    Prefix prefix;
    ASSERT_TRUE(delete_software_record(prefix.fd.get(), single(SoftwareRecordKind::switch_record)));
    // Zero and not -1: the store is there, but has no rows.
    EXPECT_EQ(row_count(prefix), 0);
}

TEST(SoftwareRecords, PayloadBoundOfEachKind) {
    struct Case {
        SoftwareRecordKey key;
        std::uint64_t bound;
        bool write_at_bound;  // the large kinds are written once below, not for each
    } cases[] = {
        {single(SoftwareRecordKind::installation), 16842752, false},
        {single(SoftwareRecordKind::preparation), 32768, true},
        {single(SoftwareRecordKind::removal), 16842752, false},
        {single(SoftwareRecordKind::switch_record), 16384, true},
        {receipt("1.0.52"), 16777216, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(software_record_kind_name(c.key.kind));
        EXPECT_EQ(software_record_bound(c.key.kind), c.bound);
        // A new prefix for each kind, so that the check for an untouched prefix means something.
        Prefix prefix;
        // One byte over: refused before the prefix is touched at all.
        auto over = put_software_record(prefix.fd.get(), c.key, std::string(c.bound + 1, 'x'));
        ASSERT_FALSE(over);
        expect_inconsistency(over.error(), false);
        // The length must be checked before the store is opened, because a writable open would
        // already have created files here.
        EXPECT_TRUE(testing::snapshot_tree(prefix.path).empty());
        if (!c.write_at_bound) continue;

        // The bound itself is allowed. For a switch record 16384 bytes are stored and read back
        // unchanged, while 16385 are refused both on writing and on reading.
        const std::string exact(c.bound, 'y');
        ASSERT_TRUE(put_software_record(prefix.fd.get(), c.key, exact));
        auto read = fetch_software_record(prefix.fd.get(), c.key);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, exact);
        // A stored row one byte past the bound is there but refused on reading.
        auto texts = software_record_key(c.key);
        ASSERT_TRUE(texts);
        // The planted row gets a command of its own, so that it stands beside the row just written
        // instead of competing for the same key.
        SoftwareRecordKeyTexts other = *texts;
        other.command = "other";
        plant_payload(prefix, other, std::string(c.bound + 1, 'z'));
        auto too_long = fetch_software_record(prefix.fd.get(), SoftwareRecordKey{c.key.kind, "other", c.key.version});
        ASSERT_FALSE(too_long);
        expect_inconsistency(too_long.error(), false);
    }
}

// A writer that dies inside its transaction leaves a journal that only a writer can roll
// back; a later reading still finds the store as it was before or after that write.
TEST(SoftwareRecords, AWriterKilledAtAnyCallLeavesAReadableStore) {
    const SoftwareRecordKey key{SoftwareRecordKind::installation, "vesk", ""};
    std::size_t checked = 0;
    // The number k says at which call the child is killed. The loop ends at the first k that the
    // writer outlives, so the number of calls it makes need not be known here.
    for (std::size_t k = 1;; ++k) {
        // Keeps the loop from running on without end if the child were killed at every k.
        ASSERT_LT(k, 200u);
        PrefixFixture prefix;
        // Written and closed before the child starts, so "before" is safely committed whatever
        // happens to the second write.
        ASSERT_TRUE(put_software_record(prefix.get(), key, "before"));
        // The write runs in a child process, so the parent survives the kill and sees just what
        // reached the disk. The payload of 100000 bytes is larger than the largest SQLite page of
        // 65536, so the write covers several pages.
        const bool killed = testing::killed_in_child_at(
            k, [&] { return put_software_record(prefix.get(), key, std::string(100000, 'a')).has_value(); });
        if (!killed) break;
        SCOPED_TRACE("killed at call " + std::to_string(k));
        ++checked;
        auto read = fetch_software_record(prefix.get(), key);
        ASSERT_TRUE(read) << read.error().display() << " " << read.error().source.value_or("");
        // The row must not be missing: that would show a replacement caught halfway, with the old
        // payload gone and the new one not yet there.
        ASSERT_TRUE(*read);
        EXPECT_TRUE(**read == "before" || **read == std::string(100000, 'a'));
    }
    // Without this the test would also pass if the first child were never killed and nothing had
    // been checked.
    EXPECT_GT(checked, 2u);
}

TEST(SoftwareRecords, HeldElsewhereInTheProcessIsRefusedUnchanged) {
    Prefix prefix;
    ASSERT_TRUE(put_software_record(prefix.fd.get(), receipt("1"), "r"));
    // A handle opened for reading shuts out others too. It lives to the end of the test, so the
    // four calls below all meet a held store.
    auto holding = open_software_records(prefix.fd.get(), false);
    ASSERT_TRUE(holding && *holding);
    auto looked = lookup_software_record(prefix.fd.get(), receipt("1"));
    auto fetched = fetch_software_record(prefix.fd.get(), receipt("1"));
    // A call that wrongly succeeded gives a null pointer here, and the assertion reports it before
    // an error that does not exist is read.
    for (const ProviderError* error :
         {looked ? nullptr : &looked.error(), fetched ? nullptr : &fetched.error()}) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, ProviderErrorKind::lock_unavailable);
        EXPECT_EQ(error->message, records::METADATA_ALREADY_OPEN_MESSAGE);
    }
    // Both calls are made while the list is built, before the first result is looked at.
    for (const Result<void>& result : {put_software_record(prefix.fd.get(), receipt("1"), "s"),
                                       delete_software_record(prefix.fd.get(), receipt("1"))}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ProviderErrorKind::lock_unavailable);
    }
}

// The store, its lock file or its directory put aside and replaced (by a copy, by a link
// to what was moved, by a plain file) between two queries of one open store: the next
// query is refused, and nothing that was moved is touched.
TEST(SoftwareRecords, AStoreReplacedBetweenTwoQueriesIsRefused) {
    struct Case {
        const char* what;
        void (*change)(const Prefix&);
        const char* store_after;  // where the store's bytes are then, beneath the prefix
    } cases[] = {
        {"store replaced by a copy",
         [](const Prefix& p) {
             // The copy has the same bytes under the same name but is another file, so comparing
             // content or path would not notice it. It is written under a second name and renamed,
             // because writing to the old name would change the open file itself.
             testing::write_file(p.metadata("copy"), testing::read_file(p.metadata("records.sqlite3")), 0600);
             ASSERT_EQ(::rename(p.metadata("copy").c_str(), p.metadata("records.sqlite3").c_str()), 0);
         },
         ".quarn-software/records.sqlite3"},
        {"store replaced by a link to it",
         [](const Prefix& p) {
             // The link leads to the very file that is open, so following it would show nothing
             // wrong. The name itself has to be examined. The relative target is resolved beside
             // the link.
             ASSERT_EQ(::rename(p.metadata("records.sqlite3").c_str(), p.metadata("moved").c_str()), 0);
             ASSERT_EQ(::symlink("moved", p.metadata("records.sqlite3").c_str()), 0);
         },
         ".quarn-software/moved"},
        {"lock file replaced by a link to it",
         [](const Prefix& p) {
             ASSERT_EQ(::rename(p.metadata("records.lock").c_str(), p.metadata("moved").c_str()), 0);
             ASSERT_EQ(::symlink("moved", p.metadata("records.lock").c_str()), 0);
         },
         ".quarn-software/records.sqlite3"},
        {"directory replaced by a link to it",
         [](const Prefix& p) {
             // The old path still reaches the store through the link, and only the directory's own
             // name has changed its nature.
             ASSERT_EQ(::rename(p.metadata().c_str(), (p.path + "/moved").c_str()), 0);
             ASSERT_EQ(::symlink("moved", p.metadata().c_str()), 0);
         },
         "moved/records.sqlite3"},
        {"directory replaced by a file",
         [](const Prefix& p) {
             ASSERT_EQ(::rename(p.metadata().c_str(), (p.path + "/moved").c_str()), 0);
             testing::write_file(p.metadata(), "");
         },
         "moved/records.sqlite3"},
    };
    for (const bool writable : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (writable ? ", writable" : ", read-only"));
            Prefix prefix;
            ASSERT_TRUE(put_software_record(prefix.fd.get(), receipt("1"), "r"));
            auto store = open_software_records(prefix.fd.get(), writable);
            ASSERT_TRUE(store && *store);
            // A query that succeeds before the change shows that the later refusal comes from the
            // change and not from the opening.
            auto first = record_exists(**store, receipt("1"));
            ASSERT_TRUE(first && *first);
            // Read before the change, as the state that the moved store must still have at the
            // end.
            const std::string bytes = testing::read_file(prefix.metadata("records.sqlite3"));
            c.change(prefix);
            auto second = record_exists(**store, receipt("1"));
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().kind, ProviderErrorKind::recovery_required);
            EXPECT_EQ(second.error().message, records::METADATA_INCONSISTENT_MESSAGE);
            // Releases the store before the comparison, so that anything written on closing would
            // show in the bytes as well.
            store->reset();
            EXPECT_EQ(testing::read_file(prefix.path + "/" + c.store_after), bytes);
        }
    }
}

TEST(SwitchRecord, StoredUnderTheCommandWithinItsBound) {
    Prefix prefix;
    SoftwareSwitchRecord record{1, "vesk", "1.0.52", "vesk", "sha256:" + std::string(64, 'a'), {}};
    // A predecessor may keep a name with a null stamp, which the exposure of a removal record may
    // not.
    record.predecessor.entries = {{"vesk", std::nullopt}, {".vesk.version", std::nullopt},
                                  {".vesk.manifest.json", std::nullopt}};
    ASSERT_TRUE(store_switch_record(prefix.fd.get(), record));
    // The version is not part of a switch key, so this record replaces the one for 1.0.52 and the
    // row count below stays 1.
    record.version = "1.0.49";
    ASSERT_TRUE(store_switch_record(prefix.fd.get(), record));
    auto stored = fetch_software_record(prefix.fd.get(), single(SoftwareRecordKind::switch_record));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, encode_switch_record(record));
    EXPECT_EQ(row_count(prefix), 1);

    // Grown to exactly one byte past the bound through the member text: refused, and the
    // earlier record stays.
    std::size_t base = encode_switch_record(record).size();
    // An "m" takes one byte in the encoded text, so from a base of 400 bytes 15985 letters would
    // give 16385. The base is measured first, because the member already holds "vesk".
    record.member += std::string(16385 - base, 'm');
    ASSERT_EQ(encode_switch_record(record).size(), 16385u);
    auto refused = store_switch_record(prefix.fd.get(), record);
    ASSERT_FALSE(refused);
    expect_inconsistency(refused.error(), false);
    // Back to 16384 bytes, the bound itself, which is stored again.
    record.member.pop_back();
    ASSERT_TRUE(store_switch_record(prefix.fd.get(), record));
}

}  // namespace
}  // namespace vss::core::software::software_records_test
