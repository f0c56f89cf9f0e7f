/*
 * Exercises the journal from its encoding to its life on disk: publishing writes it as prepared,
 * rewriting turns it into committed, and clearing removes it so that another can be published.
 * Publishing is refused while a journal is there, whereas rewriting replaces the one in place.
 * Most checks compare exact bytes or exact error text, so a change to either shows up here.
 * Failures of system calls are injected through a scoped hook, which returns an errno value to
 * make a call fail or 0 to let it through.
 */
#include "core/state/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/path.hpp"
#include "core/json/writer.hpp"
#include "core/text/shell_word.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::journal_test {
namespace {

using testing::exists;
using testing::read_file;
using testing::write_file;

// The phase is left at its default, which encodes as prepared. The defaults match PREPARED_BYTES,
// so a journal published from sample() must give exactly those bytes.
Journal sample(std::optional<std::string> backup_ref = "slot-000000000003",
               std::optional<std::string> target_scope = std::nullopt) {
    Journal j;
    j.operation_id = "op-7";
    j.operation = "install";
    j.plan_digest = "sha256:plan";
    j.target_precondition_digest = "sha256:pre";
    j.backup_ref = std::move(backup_ref);
    j.target_scope = std::move(target_scope);
    return j;
}

// Canonical form: members sorted by name, no white space, and no target_scope member, because the
// sample has no scope.
const std::string PREPARED_BYTES =
    R"({"backup_ref":"slot-000000000003","operation":"install","operation_id":"op-7","phase":"prepared",)"
    R"("plan_digest":"sha256:plan","schema_version":1,"target_precondition_digest":"sha256:pre"})";

// The framework constructs a new fixture object for each test, so each starts with its own
// directory and no journal in it.
class JournalFile : public ::testing::Test {
protected:
    std::string path() const { return dir.join("journal.json"); }
    testing::TempDir dir;
};

// The two optional fields are encoded differently: an empty backup_ref is written as null, while
// an empty target_scope is left out altogether. That gives seven members without a scope and eight
// with one.
TEST(JournalEncoding, SevenMembersWithoutAScopeEightWithOneAndBackupRefNeverMissing) {
    auto seven = encode_canonical_json_bytes(encode_journal(sample(std::nullopt)).value());
    EXPECT_EQ(seven.value(),
              R"({"backup_ref":null,"operation":"install","operation_id":"op-7","phase":"prepared",)"
              R"("plan_digest":"sha256:plan","schema_version":1,"target_precondition_digest":"sha256:pre"})");
    Journal scoped = sample("slot-000000000003", "user_root");
    scoped.phase = JournalPhase::committed;
    json::Value eight = encode_journal(scoped).value();
    EXPECT_EQ(eight.as_object()->size(), 8u);
    EXPECT_EQ(encode_canonical_json_bytes(eight).value(),
              R"({"backup_ref":"slot-000000000003","operation":"install","operation_id":"op-7","phase":"committed",)"
              R"("plan_digest":"sha256:plan","schema_version":1,"target_precondition_digest":"sha256:pre",)"
              R"("target_scope":"user_root"})");
}

TEST(JournalEncoding, FailuresAndTheirForwardConfigurationForm) {
    Journal bad = sample();
    // The byte 0xFE occurs nowhere in valid UTF-8. The error names the member at fault, so the
    // message tells which field could not be encoded.
    bad.operation_id = "op-\xfe";
    auto encoded = encode_journal(bad);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().display(), "integrity_mismatch: `operation_id` is not valid UTF-8");
    ProviderError mapped = map_journal_encoding_error(encoded.error());
    EXPECT_EQ(mapped.display(),
              "recovery_required: forward configuration request, content or physical target changed; recovery "
              "requires the original request");
    // The mapped error carries no source, so the encoding failure beneath it is not passed on.
    EXPECT_FALSE(mapped.source);

    // The canonical encoder refuses floating-point numbers, even one such as 1.5 that binary
    // represents exactly.
    auto floating = encode_canonical_json_bytes(json::make_object({{"x", json::Value::floating(1.5)}}));
    ASSERT_FALSE(floating);
    EXPECT_EQ(floating.error().kind, ProviderErrorKind::integrity_mismatch);
}

TEST_F(JournalFile, PublishRewriteReadClear) {
    EXPECT_EQ(read_journal(dir.path()).value(), std::nullopt);
    Journal given = sample();
    given.phase = JournalPhase::committed;  // whatever it says, publishing makes it prepared
    auto published = publish_journal(dir.path(), given);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->phase, JournalPhase::prepared);
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);
    EXPECT_EQ(read_journal(dir.path()).value(), *published);

    // The journal passed in is still prepared; rewriting is what makes it committed, and the
    // returned copy equals what a later read finds.
    auto committed = rewrite_journal(*published, dir.path());
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->phase, JournalPhase::committed);
    EXPECT_EQ(read_journal(dir.path()).value(), *committed);

    ASSERT_TRUE(clear_journal(dir.path()));
    EXPECT_FALSE(exists(path()));
    EXPECT_EQ(read_journal(dir.path()).value(), std::nullopt);
    // Once cleared, the name is free again, so a new operation can publish.
    ASSERT_TRUE(publish_journal(dir.path(), sample()));
}

TEST_F(JournalFile, SecondPublishIsRefusedAndLeavesTheFirst) {
    ASSERT_TRUE(publish_journal(dir.path(), sample()));
    Journal other = sample();
    other.operation_id = "op-8";
    auto second = publish_journal(dir.path(), other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "recovery_required: a journal is already published; only recovery may resolve it");
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);

    // Anything at the name counts, even what is not a journal.
    ASSERT_TRUE(clear_journal(dir.path()));
    // A directory takes the name here. Publishing goes by whether something exists there, not by
    // whether it parses.
    testing::make_dirs(path());
    EXPECT_FALSE(publish_journal(dir.path(), sample()));
}

TEST_F(JournalFile, DanglingLinkCountsAsAbsentForPublishing) {
    // Existence is judged through the link, so one whose target is missing does not block
    // publishing.
    testing::make_symlink(dir.join("nowhere"), path());
    ASSERT_TRUE(publish_journal(dir.path(), sample()));
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);
}

TEST_F(JournalFile, FailedWriteLeavesThePreviousJournal) {
    ASSERT_TRUE(publish_journal(dir.path(), sample()));
    Journal bad = sample();
    // Encoding fails before the file is touched. The outer error becomes state_unavailable, and
    // the encoding error is kept as its source.
    bad.plan_digest = "\xff";
    auto encoded = rewrite_journal(bad, dir.path());
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().display(), "state_unavailable: cannot encode the journal");
    EXPECT_EQ(encoded.error().source, "integrity_mismatch: `plan_digest` is not valid UTF-8");

    // New content takes the journal's name by a rename, so failing at that step must leave the old
    // bytes complete under the name.
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "rename" ? EIO : 0; });
    auto renamed = rewrite_journal(sample(), dir.path());
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);
}

// Each case changes one thing in a valid journal and compares the outcome as a single string, so
// accepted and refused contents share one table.
TEST_F(JournalFile, ReaderOutcomes) {
    // No build can tell which change such a journal recorded: the user is told how to settle it.
    const std::string way_out =
        "move it aside, then, if the change it recorded was cut short, lay the target back from its newest backup "
        "(vesk-setup-system restore --target " + shell_word(*parent_path(dir.path())) + "), and run the request again";
    // The {} stands for the journal's path, which differs from run to run; the loop below puts the
    // same mark into the actual message before comparing. The restore hint names the parent of the
    // directory, quoted as a shell word.
    const std::string no_parse = "recovery_required: a journal exists at {} but does not parse; " + way_out;
    const auto no_slot = [&](const std::string& ref) {
        return "recovery_required: journal backup reference " + ref + " is not valid; the journal at {} names no slot "
               "to lay back: " + way_out;
    };
    json::Value base = encode_journal(sample()).value();
    // Works on a copy of base, so no case sees another's change.
    auto with = [&](std::string_view key, json::Value value) {
        json::Value j = base;
        j.set(key, std::move(value));
        return json::to_compact(j);
    };
    auto without = [&](std::string_view key) {
        json::Value j = base;
        j.erase(key);
        return json::to_compact(j);
    };
    const std::string text = json::to_compact(base);
    struct Case {
        std::string content;
        std::string expected;  // "ok <phase> <backup_ref or -> <scope or ->" or the error
    };
    // A phase is accepted as a string or as an object with exactly one known name mapped to null;
    // a value of 1 or two names is refused. An unknown member is tolerated, but a repeated key is
    // not, even inside an unknown member. Repeated keys are spliced into the text by cutting its
    // final brace, since setting a key on a value would replace it. Schema versions 0 and 2 parse
    // and get their own message, while -1 and 4294967296, one past the largest 32-bit unsigned
    // number, do not parse.
    const std::vector<Case> cases = {
        {text, "ok prepared slot-000000000003 -"},
        {" \n" + PREPARED_BYTES + "\n ", "ok prepared slot-000000000003 -"},
        {with("phase", "committed"), "ok committed slot-000000000003 -"},
        {with("phase", json::make_object({{"committed", nullptr}})), "ok committed slot-000000000003 -"},
        {with("backup_ref", nullptr), "ok prepared - -"},
        {without("backup_ref"), "ok prepared - -"},
        {with("target_scope", nullptr), "ok prepared slot-000000000003 -"},
        {with("target_scope", "project"), "ok prepared slot-000000000003 project"},
        {with("unknown", json::make_object({{"a", 1}})), "ok prepared slot-000000000003 -"},
        {"", no_parse},
        {"[]", no_parse},
        {text + " {}", no_parse},
        {with("phase", "applying"), no_parse},
        {with("phase", nullptr), no_parse},
        {with("phase", json::make_object({{"prepared", 1}})), no_parse},
        {with("phase", json::make_object({{"prepared", nullptr}, {"committed", nullptr}})), no_parse},
        {without("operation"), no_parse},
        {without("plan_digest"), no_parse},
        {without("schema_version"), no_parse},
        {with("operation_id", 7), no_parse},
        {with("backup_ref", 5), no_parse},
        {with("target_scope", json::Value::array()), no_parse},
        {with("schema_version", "1"), no_parse},
        {with("schema_version", -1), no_parse},
        {with("schema_version", std::uint64_t{4294967296}), no_parse},
        {text.substr(0, text.size() - 1) + R"(,"operation_id":"op-9"})", no_parse},
        {text.substr(0, text.size() - 1) + R"(,"u":{"a":1,"a":2}})", no_parse},
        {with("schema_version", 2), "recovery_required: journal schema 2 is not the 1 this build writes"},
        {with("schema_version", 0), "recovery_required: journal schema 0 is not the 1 this build writes"},
        {with("backup_ref", "slot-1"), no_slot("slot-1")},
        {with("backup_ref", "Slot-000000000003"), no_slot("Slot-000000000003")},
    };
    for (const Case& c : cases) {
        write_file(path(), c.content);
        auto read = read_journal(dir.path());
        std::string got;
        if (!read) {
            got = read.error().display();
            // Replacing the first occurrence is enough, as each expected message holds one mark at
            // most.
            if (auto at = got.find(path()); at != std::string::npos) got.replace(at, path().size(), "{}");
        } else if (!*read) {
            // No case expects this, so a file wrongly reported as absent fails the comparison.
            got = "none";
        } else {
            const Journal& j = **read;
            got = "ok " + std::string(journal_phase_name(j.phase)) + " " + j.backup_ref.value_or("-") + " " +
                  j.target_scope.value_or("-");
            EXPECT_EQ(j.operation_id, "op-7");
        }
        EXPECT_EQ(got, c.expected) << c.content;
    }
}

TEST_F(JournalFile, UnreadableJournalIsReportedAndKept) {
    const std::string message = "recovery_required: a journal exists at " + path() + " but cannot be read";
    // Opening a fifo for reading normally waits for a writer, and there is none here, so the
    // reader has to recognise it without blocking.
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    auto fifo = read_journal(dir.path());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), message + ": fifo is not a regular file");
    EXPECT_EQ(fifo.error().source, "fifo is not a regular file");
    ASSERT_EQ(::unlink(path().c_str()), 0);

    write_file(path(), PREPARED_BYTES);
    // The fault is limited to reads of the journal, so other calls go through. The error must
    // carry the system's reason, and the file must stay as it was.
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view p) {
        return op == "read" && p.ends_with("journal.json") ? EIO : 0;
    });
    EXPECT_EQ(read_journal(dir.path()).error().display(), message + ": Input/output error (os error 5)");
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);
}

TEST_F(JournalFile, ClearingFlushesOnlyAfterARemoval) {
    // Declared before the hook that refers to it, so it outlives the hook.
    std::vector<std::string> calls;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view p) {
        calls.push_back(std::string(op) + " " + std::string(p));
        return 0;
    });
    ASSERT_TRUE(clear_journal(dir.path()));
    // Clearing with no journal present succeeds and flushes nothing, since no directory entry has
    // changed.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("fsync"); }), 0);

    write_file(path(), PREPARED_BYTES);
    // Drops the calls of the first clearing, so that the flush found below can come only from the
    // second.
    calls.clear();
    ASSERT_TRUE(clear_journal(dir.path()));
    EXPECT_FALSE(exists(path()));
    // The flush is of the directory, not the file: a removal changes the directory entry, and that
    // is what has to reach the disk.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "fsync " + dir.path()), calls.end());
}

TEST_F(JournalFile, FailedRemovalIsReportedAndKeepsTheFile) {
    write_file(path(), PREPARED_BYTES);
    // An injected EACCES works even for a user whom the file permissions would not stop.
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "unlink" ? EACCES : 0; });
    auto cleared = clear_journal(dir.path());
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().display(),
              "state_unavailable: cannot clear " + path() + ": Permission denied (os error 13)");
    EXPECT_TRUE(cleared.error().source.has_value());
    EXPECT_EQ(read_file(path()), PREPARED_BYTES);
}

}  // namespace
}  // namespace vss::core::journal_test
