/*
 * Exercises the backup pool's naming, listing, holding, pruning, discarding and quarantining
 * against real directories below a temporary directory. A slot's state is read from the disk at
 * each call: a parsed slot.json makes it completed, a HELD file keeps it from pruning, and a
 * DISCARDED mark sets a refused capture apart. The tests therefore lay slots down by hand, call
 * one pool function, then look at both its result and what is left on disk. Failures and races
 * come from a fault hook that sees an operation name and a path; the errno it returns makes that
 * call fail, and zero lets it go on.
 */
#include "core/backup/backup_pool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_fixture.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::backup_pool_test {
namespace {

using test::slot;
using testing::exists;
using testing::make_dirs;
using testing::make_symlink;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Shares its name with the pool type and hides it in these tests, so the type has to be written
// core::BackupPool here.
class BackupPool : public test::PoolTest {
protected:
    // Gives the names held in the records, in listing order, not the directory names; the two
    // differ for a copied slot. A failed listing marks the test as failed but still returns an
    // empty vector, so the caller goes on to its own comparison.
    std::vector<std::string> completed_names() const {
        auto slots = list_completed_slots(pool());
        EXPECT_TRUE(slots) << slots.error().message;
        std::vector<std::string> names;
        if (slots) {
            for (const CompletedSlot& s : *slots) names.push_back(s.record.backup_ref);
        }
        return names;
    }
    // Keeps the order of its arguments, so an expected newest-first listing has to be written
    // newest first, as in names({10, 3, 2, 1}).
    std::vector<std::string> names(std::initializer_list<unsigned> numbers) const {
        std::vector<std::string> out;
        for (unsigned n : numbers) out.push_back(slot(n));
        return out;
    }
    // Builds the pool value without touching the disk, whereas open_backup_pool creates the
    // directory and sets its mode. Tests can so prune exactly the tree they laid down.
    core::BackupPool open_pool() const { return core::BackupPool{pool(), BACKUP_KEEP_COUNT}; }
};

// The fixture's umask of 022 would leave a plainly created directory at 0755, so the 0700 found
// here must come from the opening itself.
TEST_F(BackupPool, OpeningCreatesAndProtectsThePool) {
    auto opened = open_backup_pool(dir.join("state"));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->path, pool());
    EXPECT_EQ(opened->keep_count, 10u);
    EXPECT_EQ(mode_of(pool()), 0700u);

    ::chmod(pool().c_str(), 0755);
    // Opening a pool that already exists has to tighten its mode again, not just set it at
    // creation.
    ASSERT_TRUE(open_backup_pool(dir.join("state")));
    EXPECT_EQ(mode_of(pool()), 0700u);

    // A link in place of the pool is not chmodded through.
    make_dirs(dir.join("elsewhere"), 0755);
    // The target starts at 0755 so that a chmod through the link would show up as 0700 in the last
    // check of this part.
    make_symlink(dir.join("elsewhere"), dir.join("other/backups"));
    auto linked = open_backup_pool(dir.join("other"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "cannot protect local recovery storage");
    EXPECT_EQ(mode_of(dir.join("elsewhere")), 0755u);

    // The state directory passed below is itself a regular file, so creating "backups" beneath it
    // fails with ENOTDIR, which is error 20 on Linux.
    write_file(dir.join("file/backups"), "");
    ::chmod(dir.join("file").c_str(), 0755);
    auto blocked = open_backup_pool(dir.join("file/backups"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(blocked.error().message,
              "cannot create the backup pool at " + dir.join("file/backups/backups") + ": Not a directory (os error 20)");
}

// Only a state directory that does not exist passes unlooked at; one whose status cannot
// be read is no absent one.
TEST_F(BackupPool, TheLocationCheckTakesOnlyAnAbsenceForNothingThere) {
    const std::string state = dir.join("state");
    auto absent = check_backup_pool_location(state);
    EXPECT_TRUE(absent) << absent.error().message;
    // The directory now really exists and can be read, so the error below can only come from the
    // injected EIO.
    make_dirs(state);
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "stat" && path == state ? EIO : 0;
    });
    auto unreadable = check_backup_pool_location(state);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(unreadable.error().message, "cannot read " + state + ": Input/output error (os error 5)");
    EXPECT_EQ(unreadable.error().source, "Input/output error (os error 5)");
}

// The next number is one above the highest well-formed slot directory directly in the pool; gaps
// are not filled, and a slot without a record counts too.
TEST_F(BackupPool, NamesTheNextSlotAfterTheHighest) {
    // Nothing has created the pool directory yet: a missing pool reads as an empty one, both for
    // naming and for listing.
    auto first = next_slot_name(pool());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "slot-000000000001");
    EXPECT_TRUE(list_pool_directories(pool()).value().empty());

    add_slot(2);
    add_slot(9);
    // This incomplete slot is the highest valid one, so the answer is 12. Each entry below would
    // change that if it were counted: slot-12 lacks the twelve digits and would give 13, the plain
    // file would give 51, and the nested directory 71.
    add_slot(11, false);
    make_dirs(pool() + "/slot-12");
    make_dirs(pool() + "/slot-00000000001x");
    write_file(pool() + "/slot-000000000050", "not a directory");
    make_dirs(pool() + "/incomplete/slot-000000000070-0");
    auto next = next_slot_name(pool());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "slot-000000000012");

    // Links are followed: a link to a directory is a slot, one to a file is not.
    make_dirs(dir.join("linked"));
    make_symlink(dir.join("linked"), pool() + "/slot-000000000030");
    make_symlink(pool() + "/slot-000000000050", pool() + "/slot-000000000060");
    EXPECT_EQ(next_slot_name(pool()).value(), "slot-000000000031");
    // The four are 2, 9, 11 and the linked 30. The link numbered 60 leads to a plain file, so it
    // adds neither an entry nor a higher number.
    EXPECT_EQ(list_pool_directories(pool()).value().size(), 4u);
}

// The last free number is still handed out; only when 999999999999 is itself taken does naming
// fail, instead of growing to a thirteenth digit or starting over.
TEST_F(BackupPool, RefusesACaptureBeyondTwelveDigits) {
    make_dirs(pool() + "/slot-999999999998");
    EXPECT_EQ(next_slot_name(pool()).value(), "slot-999999999999");

    make_dirs(pool() + "/slot-999999999999");
    auto refused = next_slot_name(pool());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(refused.error().message, "the backup pool at " + pool() +
                                           " holds slot-999999999999, the last slot name there is; no further "
                                           "capture can be named");
}

// Reading a number is more lenient than recognising a slot directory: the digits need no padding
// and one plus sign may precede them. Whatever does not parse whole gives 0, and so does a value
// beyond 64 bits: 18446744073709551615 still fits, one more does not wrap round.
TEST(SlotNumber, ReadsTheDigitsAfterThePrefix) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"slot-000000000007", 7},      {"slot-+42", 42}, {"slot-", 0},  {"slot-+", 0},
        {"slot-++1", 0},               {"slot-12a", 0},  {"Slot-1", 0}, {"1", 0},
        {"slot-18446744073709551615", 18446744073709551615u}, {"slot-18446744073709551616", 0},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(slot_number(name), number) << name;
    // The comparison is reversed, so the higher number orders first and an ordinary ascending sort
    // puts the newest slot at the front.
    EXPECT_EQ(compare_slot_names("slot-000000000002", "slot-000000000010"), std::strong_ordering::greater);
    EXPECT_EQ(compare_slot_names("slot-000000000010", "slot-000000000002"), std::strong_ordering::less);
}

TEST_F(BackupPool, ListsCompletedNewestFirstAndIncompleteAscending) {
    // The slots are laid down out of order so that the order of the listings cannot come from the
    // order of creation.
    for (unsigned n : {3u, 10u, 1u}) add_slot(n);
    for (unsigned n : {7u, 5u}) add_slot(n, false);
    // A copied slot directory is listed by the record it carries.
    add_slot(20, true, 2);

    auto completed = list_completed_slots(pool());
    ASSERT_TRUE(completed) << completed.error().message;
    ASSERT_EQ(completed->size(), 4u);
    EXPECT_EQ(completed_names(), names({10, 3, 2, 1}));
    // Directory 20 carries the record of slot 2, so it sorts third, between 3 and 1, and not first
    // as its own name would have it. The directory field still tells where the record was found.
    EXPECT_EQ((*completed)[2].directory, slot_dir(20));

    auto incomplete = list_incomplete_slots(pool());
    ASSERT_TRUE(incomplete);
    // Incomplete slots come back as full paths, since they have no record to take a name from, and
    // oldest first, the opposite of the completed listing.
    EXPECT_EQ(*incomplete, (std::vector<std::string>{slot_dir(5), slot_dir(7)}));

    // A slot.json that cannot even be given a status (a dangling link) is incomplete too.
    make_dirs(slot_dir(8));
    make_symlink("missing", slot_dir(8) + "/slot.json");
    EXPECT_EQ(list_incomplete_slots(pool()).value().size(), 3u);
}

// One bad record fails the whole listing instead of being left out. Pruning depends on that: with
// a slot silently missing, it would count the newest backups wrongly.
TEST_F(BackupPool, AMalformedRecordFailsEveryListingThatReadsRecords) {
    add_slot(1);
    add_slot(2);
    write_file(slot_dir(2) + "/slot.json", "{");
    auto listed = list_completed_slots(pool());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, slot_dir(2) + "/slot.json does not parse as a backup record");
    EXPECT_FALSE(list_held_slots(pool()));
    EXPECT_FALSE(prune_backup_pool(open_pool()));
    EXPECT_TRUE(exists(slot_dir(1) + "/slot.json"));
}

// A change reads the records before it captures; its refusal names the record, beginning
// with its path where the reader's message does not, and the way out.
TEST_F(BackupPool, AChangeIsToldWhichRecordStopsItAndHowToGoOn) {
    add_slot(1);
    add_slot(2);
    const std::string way_out = "; no change can prune the backups while it stands, so nothing has been changed. Move " +
                                slot_dir(2) + " out of " + pool() + " and changes can go on";
    // Pairs the text put into slot 2's record with the start of the expected message; the advice
    // on the way out follows it in both cases.
    struct Case {
        std::string record;
        std::string message;
    };
    // The parse error already begins with the record's path, so nothing is put before it. The
    // second record is valid JSON of an unsupported schema, and there the path is added in front.
    const Case cases[] = {
        {"{", slot_dir(2) + "/slot.json does not parse as a backup record"},
        {R"({"schema_version":3,"backup_ref":")" + slot(2) +
             R"(","operation":"install","operation_id":"op","target_identity_digest":"sha256:x"})",
         slot_dir(2) + "/slot.json: backup schema 3 does not match a supported recovery record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        write_file(slot_dir(2) + "/slot.json", c.record);
        auto listed = list_completed_slots_for_change(pool());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(listed.error().message, c.message + way_out);
    }
    // Does what the message advises: with slot 2 out of the pool, the same call succeeds and lists
    // slot 1 alone.
    std::filesystem::rename(slot_dir(2), dir.join("elsewhere"));
    auto listed = list_completed_slots_for_change(pool());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 1u);
}

TEST_F(BackupPool, HoldsAndReleases) {
    add_slot(1);
    add_slot(2);
    add_slot(3, false);

    auto placed = hold_backup_slot(pool(), slot(1), "  keep this one\n");
    ASSERT_TRUE(placed) << placed.error().message;
    // The value tells whether this call placed the hold. A second hold succeeds with false and
    // leaves the first reason as it was.
    EXPECT_TRUE(*placed);
    // The reason is stored exactly as given, blanks and newline included; trimming happens when it
    // is read back, as the listing below shows.
    EXPECT_EQ(read_file(slot_dir(1) + "/HELD"), "  keep this one\n");
    auto again = hold_backup_slot(pool(), slot(1), "another reason");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(read_file(slot_dir(1) + "/HELD"), "  keep this one\n");

    auto incomplete = hold_backup_slot(pool(), slot(3), "x");
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().kind, ProviderErrorKind::invalid_target);
    EXPECT_EQ(incomplete.error().message, slot(3) + " is not a completed slot in this pool");
    EXPECT_FALSE(hold_backup_slot(pool(), slot(4), "x"));

    write_file(slot_dir(2) + "/HELD", " \t\n\u3000");
    auto held = list_held_slots(pool());
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (std::vector<HeldSlot>{{slot(2), "no reason recorded"}, {slot(1), "keep this one"}}));
    EXPECT_EQ(find_hold_reason(pool(), slot(1)).value(), "keep this one");
    // A slot without a record has no hold reason, which is an empty answer and not an error.
    EXPECT_EQ(find_hold_reason(pool(), slot(3)).value(), std::nullopt);

    EXPECT_TRUE(release_backup_slot(pool(), slot(2)).value());
    EXPECT_FALSE(exists(slot_dir(2) + "/HELD"));
    // Releasing is repeatable: a slot that is not held, or one that does not exist, gives false
    // and no error.
    EXPECT_FALSE(release_backup_slot(pool(), slot(2)).value());
    EXPECT_FALSE(release_backup_slot(pool(), slot(9)).value());
    EXPECT_EQ(list_held_slots(pool()).value().size(), 1u);

    // A directory cannot be unlinked as a file, so the release reports EISDIR instead of answering
    // false as if there had been no hold.
    make_dirs(slot_dir(2) + "/HELD");
    auto blocked = release_backup_slot(pool(), slot(2));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "cannot release " + slot_dir(2) + "/HELD: Is a directory (os error 21)");
}

// A slot pruned (wholly, or its record first) between the hold's checks and its write is
// refused; the hold never brings the slot directory back as an incomplete slot.
TEST_F(BackupPool, HoldOfASlotPrunedMeanwhileIsRefusedAndCreatesNothing) {
    // Runs once with the whole slot removed and once with only its record gone, the state a
    // pruning passes through before the payload goes.
    for (bool whole : {true, false}) {
        add_slot(1);
        const std::string marker = slot_dir(1) + "/HELD";
        bool pruned = false;
        // This hook injects no error. It uses the moment of the call to change the disk, then
        // returns 0 so that the open goes on and finds no marker.
        testing::ScopedFaultHook prune_on_hold_check([&](std::string_view op, std::string_view path) {
            // The hold's check reads HELD first; the pruning happens right then.
            if (!pruned && op == "open" && path == marker) {
                // Set before the removal so that a later open of the marker does not remove things
                // a second time.
                pruned = true;
                if (whole) {
                    testing::remove_tree(slot_dir(1));
                } else {
                    std::filesystem::remove(slot_dir(1) + "/slot.json");
                }
            }
            return 0;
        });
        auto held = hold_backup_slot(pool(), slot(1), "x");
        ASSERT_TRUE(pruned);
        ASSERT_FALSE(held) << whole;
        EXPECT_EQ(held.error().message, slot(1) + " is not a completed slot in this pool");
        // A slot removed whole must stay away, which a hold that creates missing parent
        // directories would break. In the other round the directory is still there, just without
        // record or marker.
        EXPECT_EQ(exists(slot_dir(1)), !whole);
        EXPECT_FALSE(exists(marker));
        testing::remove_tree(slot_dir(1));
    }
}

// The record's status looked at again just before HELD is written: only its absence makes
// the slot one that is not completed; any other failure is that failure, and nothing is held.
TEST_F(BackupPool, HoldOfASlotWhoseRecordCannotBeSeenFailsWithTheReason) {
    add_slot(1);
    const std::string marker = slot_dir(1) + "/HELD";
    const std::string record = slot_dir(1) + "/slot.json";
    for (int err : {EIO, ENOENT}) {
        bool armed = false;
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            // The fault is armed only once HELD is opened, so the earlier look at the record
            // succeeds and the failure strikes the second look, right before the write.
            if (op == "open" && path == marker) armed = true;
            return armed && op == "stat" && path == record ? err : 0;
        });
        auto held = hold_backup_slot(pool(), slot(1), "x");
        ASSERT_TRUE(armed);
        ASSERT_FALSE(held) << err;
        // ENOENT means the slot has been pruned, so the target is at fault; EIO tells nothing
        // about the slot, so the storage is reported instead, with the record's path.
        if (err == ENOENT) {
            EXPECT_EQ(held.error().kind, ProviderErrorKind::invalid_target);
            EXPECT_EQ(held.error().message, slot(1) + " is not a completed slot in this pool");
        } else {
            EXPECT_EQ(held.error().kind, ProviderErrorKind::state_unavailable);
            EXPECT_EQ(held.error().message, "cannot read " + record + ": Input/output error (os error 5)");
            EXPECT_EQ(held.error().source, "Input/output error (os error 5)");
        }
        EXPECT_FALSE(exists(marker));
    }
}

// A HELD that does not read whole as text does not hold its slot in the listing.
TEST_F(BackupPool, UnreadableHoldMarkersAreNotHolds) {
    // Each slot gets a marker that fails in its own way: a directory, bytes that are not UTF-8, a
    // FIFO and a link to an endless device. Opening a FIFO for reading can block without a writer,
    // and reading /dev/zero to its end would not finish, so the listing has to avoid both.
    for (unsigned n = 1; n <= 4; ++n) add_slot(n);
    make_dirs(slot_dir(1) + "/HELD");
    write_file(slot_dir(2) + "/HELD", "\xff\xfe");
    ASSERT_EQ(::mkfifo((slot_dir(3) + "/HELD").c_str(), 0600), 0);
    make_symlink("/dev/zero", slot_dir(4) + "/HELD");
    auto held = list_held_slots(pool());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->empty());
}

// Held slots stay outside the count of ten, so a hold keeps an extra backup and does not use up a
// place.
TEST_F(BackupPool, RetentionKeepsTheTenNewestUnheldSlots) {
    struct Case {
        std::vector<unsigned> held;
        std::vector<unsigned> removed;  // in removal order
    };
    // With twelve slots and none held, the excess is 2 and 1, removed in that order. Holding 3 or
    // 12 leaves eleven that count, so only 1 goes; holding 1 and 2 leaves exactly ten, so nothing
    // goes.
    const std::vector<Case> cases = {{{}, {2, 1}}, {{3}, {1}}, {{12}, {1}}, {{1, 2}, {}}};
    for (const Case& c : cases) {
        testing::remove_tree(pool());
        for (unsigned n = 1; n <= 12; ++n) add_slot(n);
        for (unsigned n : c.held) write_file(slot_dir(n) + "/HELD", "held");
        // An incomplete slot with the highest number neither takes one of the ten places nor is
        // removed, and the quarantined directory is left alone too.
        add_slot(13, false);
        make_dirs(pool() + "/incomplete/slot-000000000001-0");

        std::vector<std::string> removed;
        {
            // Only watches: it notes each record as it is unlinked, which gives the order of
            // removal that the disk cannot show afterwards.
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                if (op == "unlink" && path.ends_with("/slot.json")) removed.emplace_back(path);
                return 0;
            });
            auto pruned = prune_backup_pool(open_pool());
            ASSERT_TRUE(pruned) << pruned.error().message;
        }
        std::vector<std::string> expected;
        for (unsigned n : c.removed) expected.push_back(slot_dir(n) + "/slot.json");
        EXPECT_EQ(removed, expected);
        for (unsigned n : c.removed) EXPECT_FALSE(exists(slot_dir(n)));
        // Held slots are still listed. With 3 held and 1 removed, for example, eleven remain: ten
        // that count and the held one.
        EXPECT_EQ(list_completed_slots(pool()).value().size(), 12 - c.removed.size());
        EXPECT_TRUE(exists(slot_dir(13)));
        EXPECT_TRUE(exists(pool() + "/incomplete/slot-000000000001-0"));
    }
}

// Pruning's hold is the status of a regular file, links followed; a directory named
// HELD holds nothing.
TEST_F(BackupPool, PruningTestsTheHoldByStatus) {
    for (unsigned n = 1; n <= 11; ++n) add_slot(n);
    // Eleven slots are one too many, and the directory named HELD does not protect the oldest, so
    // slot 1 goes.
    make_dirs(slot_dir(1) + "/HELD");
    ASSERT_TRUE(prune_backup_pool(open_pool()));
    EXPECT_FALSE(exists(slot_dir(1)));

    // The same slot returns with a link to a regular file as its marker. Now it is held, the other
    // ten fill the count, and nothing is pruned.
    add_slot(1);
    write_file(dir.join("reason"), "kept");
    make_symlink(dir.join("reason"), slot_dir(1) + "/HELD");
    ASSERT_TRUE(prune_backup_pool(open_pool()));
    EXPECT_TRUE(exists(slot_dir(1) + "/slot.json"));
    EXPECT_TRUE(exists(dir.join("reason")));
}

// Only a status that finds nothing there (or a loop of links) reads as no hold or no slot;
// any other failure stops the step, before anything is removed or a slot is passed over.
TEST_F(BackupPool, AStatusThatCannotBeReadIsNeverTakenForNothingThere) {
    struct Case {
        std::string what;
        int err;
        bool fails;
    };
    // ENOENT and ELOOP let the run go on as if nothing were there; EIO, EACCES and ENOMEM stop it.
    // A failing status of the marker and one of the slot directory are tried apart, as they strike
    // at different steps.
    const std::vector<Case> cases = {{"HELD", EIO, true}, {"HELD", EACCES, true}, {"HELD", ENOENT, false},
                                     {"HELD", ELOOP, false}, {"slot", EIO, true}, {"slot", ENOMEM, true},
                                     {"slot", ENOENT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + " " + std::to_string(c.err));
        testing::remove_tree(pool());
        for (unsigned n = 1; n <= 11; ++n) add_slot(n);
        // Slot 1 is really held, so with a working status nothing would be pruned: eleven slots
        // less the held one make ten.
        write_file(slot_dir(1) + "/HELD", "kept");
        const std::string faulted = c.what == "HELD" ? slot_dir(1) + "/HELD" : slot_dir(1);
        // Declared outside the block below so that the results can be checked after the hook is
        // gone and the disk reads normally again.
        Result<std::vector<PrunedSlot>> pruned;
        Result<std::string> next = std::string();
        {
            // The first status of that path fails; a removal's own look at it later does not.
            bool struck = false;
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                if (struck || op != "stat" || path != faulted) return 0;
                struck = true;
                return c.err;
            });
            pruned = prune_backup_pool(open_pool());
            if (c.what == "slot") {
                // Arms the single fault again, because pruning has used it up and naming has to
                // meet the same failure.
                struck = false;
                next = next_slot_name(pool());
            }
        }
        if (c.fails) {
            ASSERT_FALSE(pruned);
            EXPECT_EQ(pruned.error().kind, ProviderErrorKind::state_unavailable);
            const std::string reason = std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")";
            EXPECT_EQ(pruned.error().message,
                      (c.what == "HELD" ? "cannot prune " + slot_dir(1) : "cannot read an entry of " + pool()) + ": " +
                          reason);
            EXPECT_EQ(pruned.error().source, reason);
            for (unsigned n = 1; n <= 11; ++n) EXPECT_TRUE(exists(slot_dir(n) + "/slot.json")) << n;
            if (c.what == "slot") {
                EXPECT_FALSE(next);
            }
        } else {
            // The slot that reads as absent is neither held nor listed, so it is the one pruned
            // or passed over; the other ten stay.
            ASSERT_TRUE(pruned) << pruned.error().message;
            // With its marker read as absent, slot 1 is the eleventh unheld slot and is pruned.
            // With its directory read as absent, it is passed over, ten remain and nothing is
            // removed.
            EXPECT_EQ(exists(slot_dir(1)), c.what == "slot");
            for (unsigned n = 2; n <= 11; ++n) EXPECT_TRUE(exists(slot_dir(n) + "/slot.json")) << n;
            if (c.what == "slot") {
                EXPECT_EQ(next.value(), slot(12));
            }
        }
    }
}

// Removal has to open up directories it cannot write or even list, yet must take a link away as a
// link and leave its target alone.
TEST_F(BackupPool, PrunesReadOnlyPayloadsAndNeverFollowsLinks) {
    for (unsigned n = 1; n <= 11; ++n) add_slot(n);
    write_file(slot_dir(1) + "/payload/skills/a/SKILL.md", "skill");
    write_file(dir.join("outside/keep"), "outside");
    make_symlink(dir.join("outside"), slot_dir(1) + "/payload/skills/link");
    // The modes that follow are set from the inside out, since nothing below a directory of mode 0
    // can be reached by path any more.
    write_file(slot_dir(1) + "/payload/sealed/inner/file", "x");
    ::chmod((slot_dir(1) + "/payload/skills/a").c_str(), 0555);
    ::chmod((slot_dir(1) + "/payload/skills").c_str(), 0555);
    ::chmod((slot_dir(1) + "/payload/sealed/inner").c_str(), 0);
    ::chmod((slot_dir(1) + "/payload/sealed").c_str(), 0);
    ::chmod(slot_dir(1).c_str(), 0555);
    auto pruned = prune_backup_pool(open_pool());
    ASSERT_TRUE(pruned) << pruned.error().message << " " << pruned.error().source.value_or("");
    EXPECT_FALSE(exists(slot_dir(1)));
    EXPECT_EQ(read_file(dir.join("outside/keep")), "outside");

    // A slot entry that is a link to a directory is no completed slot of this pool: it is
    // neither counted nor pruned, and what it points at stays.
    testing::remove_tree(pool());
    // Eleven real slots plus the link: slot 2 is pruned as the oldest real one and ten stay.
    // Naming differs here, as it does count a link to a directory, so that its number is not given
    // out again.
    for (unsigned n = 2; n <= 12; ++n) add_slot(n);
    write_file(dir.join("linked/slot.json"), test::record_text(test::minimal_record(slot(1))));
    make_symlink(dir.join("linked"), slot_dir(1));
    ASSERT_TRUE(prune_backup_pool(open_pool()));
    EXPECT_TRUE(exists(dir.join("linked/slot.json")));
    EXPECT_EQ(list_completed_slots(pool()).value().size(), 10u);
}

// A copied slot directory is pruned where its record was read, not where its record
// says the slot is.
TEST_F(BackupPool, PrunesTheDirectoryTheRecordWasReadFrom) {
    // Directory 30 stands for slot 1, so twelve slots are completed and the excess is 2 and 1. No
    // directory slot 1 exists; a path built from the record's name would miss the one to remove.
    for (unsigned n = 2; n <= 12; ++n) add_slot(n);
    add_slot(30, true, 1);
    ASSERT_TRUE(prune_backup_pool(open_pool()));
    EXPECT_FALSE(exists(slot_dir(30)));
    EXPECT_EQ(list_completed_slots(pool()).value().size(), 10u);
}

// The excess is removed newest first, so slot 2 is already gone when slot 1 fails. That removal is
// not undone, and slot 1 keeps its record and still reads as completed.
TEST_F(BackupPool, AFailedRemovalStopsPruningAndNamesTheSlot) {
    for (unsigned n = 1; n <= 12; ++n) add_slot(n);
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "unlink" && path == slot_dir(1) + "/slot.json" ? EIO : 0;
    });
    auto pruned = prune_backup_pool(open_pool());
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(pruned.error().message, "cannot prune " + slot_dir(1) + ": Input/output error (os error 5)");
    EXPECT_FALSE(exists(slot_dir(2)));
    EXPECT_TRUE(exists(slot_dir(1) + "/slot.json"));
}

// A capture that cannot be taken away is never left reading as a backup a default restore
// would pick unmarked: it goes, or loses its record, or is marked DISCARDED; only where
// neither its record nor a marker can be changed is it left as it was, and said so.
// A mark that cannot be read is no absence of one: a default restore must not take the
// slot for one no refused change left.
TEST_F(BackupPool, AMarkThatCannotBeReadIsAnErrorNamingIt) {
    add_slot(1);
    // Fails whatever operation touches a path with DISCARDED in it, so the test does not depend on
    // which call the check uses.
    testing::ScopedFaultHook hook([&](std::string_view, std::string_view path) {
        return path.find("DISCARDED") != std::string_view::npos ? EIO : 0;
    });
    const auto discarded = is_discarded_slot(slot_dir(1));
    ASSERT_FALSE(discarded.has_value());
    EXPECT_NE(discarded.error().message.find(slot_dir(1) + "/DISCARDED"), std::string::npos) << discarded.error().message;
}

TEST_F(BackupPool, ADiscardThatFailsMarksTheSlotOrSaysItIsLeft) {
    struct Case {
        const char* name;
        std::string failing;  // the unlink that fails, below the slot
        bool marker_fails;
        bool removed, marked, recorded, discarded;
    };
    // The record is removed before the payload. If its unlink fails, a marker is written; if a
    // payload file fails, the record is gone already and no default restore can pick the slot.
    // That counts as marked too, although is_discarded_slot then gives false.
    const Case cases[] = {
        {"removed", "", false, true, false, false, false},
        {"record stays, marked", "/slot.json", false, false, true, true, true},
        {"record gone, payload stays", "/payload/AGENTS.md", false, false, true, false, false},
        {"record and marker stay", "/slot.json", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(pool());
        add_slot(1);
        write_file(slot_dir(1) + "/payload/AGENTS.md", "captured");
        // The lambda ends the hook's life before the checks below, which look for the DISCARDED
        // marker themselves and would otherwise meet the injected error.
        const DiscardedSlot discarded = [&] {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                if (!c.failing.empty() && op == "unlink" && path == slot_dir(1) + c.failing) return EIO;
                if (c.marker_fails && path.find("DISCARDED") != std::string_view::npos) return EIO;
                return 0;
            });
            return discard_captured_slot(pool(), slot(1));
        }();
        EXPECT_EQ(discarded.removed, c.removed);
        EXPECT_EQ(discarded.marked, c.marked);
        EXPECT_EQ(exists(slot_dir(1) + "/slot.json"), c.recorded);
        EXPECT_EQ(is_discarded_slot(slot_dir(1)).value(), c.discarded);
        // The note is made to follow a refusal's own message: empty when the slot is gone,
        // otherwise naming the path that failed and telling whether a default restore could still
        // pick the slot.
        const std::string note = discarded_slot_note(discarded, pool(), slot(1));
        if (c.removed) {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_EQ(note, "; the capture " + slot(1) + " made for it could not be taken away (" + slot_dir(1) +
                                c.failing + ": Input/output error (os error 5))" +
                                (c.marked ? ", so it is marked as left by a refused change: no restore lays it "
                                            "back unless it is named"
                                          : " and is left in " + pool() +
                                                "; it is the newest backup, so name the one to restore with --backup"));
        }
    }
}

// The process dies at every removing step of a pruning run in turn. Whatever it leaves,
// every slot that still reads as completed is whole, and a slot that lost its record is
// incomplete, for recovery to quarantine.
TEST_F(BackupPool, AnInterruptedPruningLeavesNoBrokenCompletedSlot) {
    // Each round rebuilds the pool and lets a child die one step later than the last. The loop
    // ends when a child gets through the whole run, so the number of steps need not be known here.
    for (int step = 0;; ++step) {
        testing::remove_tree(pool());
        for (unsigned n = 1; n <= 11; ++n) add_slot(n);
        // The directory of this file is made read-only below, so the removal has to change a mode
        // first and that step gets interrupted as well.
        write_file(slot_dir(1) + "/payload/skills/a/SKILL.md", "skill");
        ::chmod((slot_dir(1) + "/payload/skills/a").c_str(), 0555);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which runs no destructors, so it cannot clear away the
        // temporary directory the parent still has to inspect. Its exit code is 0 when it died at
        // the chosen step, 3 when pruning finished and 4 when pruning failed.
        if (child == 0) {
            int seen = 0;
            sys::set_fault_hook([&](std::string_view op, std::string_view) {
                // The count starts at zero and is raised only by these three operations, so step 0
                // dies at the first of them, before it takes effect.
                if ((op == "unlink" || op == "fchmod" || op == "fsync") && seen++ == step) ::_exit(0);
                return 0;
            });
            ::_exit(prune_backup_pool(open_pool()) ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));

        auto completed = list_completed_slots(pool());
        ASSERT_TRUE(completed) << "step " << step << ": " << completed.error().message;
        for (const CompletedSlot& s : *completed) {
            // The payload text names its slot, so this shows that each completed slot still has
            // its own content.
            EXPECT_EQ(read_file(s.directory + "/payload/AGENTS.md"), "agents of " + s.record.backup_ref)
                << "step " << step;
        }
        auto incomplete = list_incomplete_slots(pool());
        ASSERT_TRUE(incomplete);
        // Eleven completed slots mean that slot 1 kept its record, and then its payload must be
        // whole. This fails if any payload is removed ahead of the record.
        if (completed->size() == 11) {
            EXPECT_EQ(read_file(slot_dir(1) + "/payload/skills/a/SKILL.md"), "skill") << "step " << step;
        } else {
            EXPECT_EQ(completed->size(), 10u) << "step " << step;
            EXPECT_EQ(completed->front().record.backup_ref, slot(11));
            // Once the record is gone, what is left of slot 1 must read as exactly one incomplete
            // slot, or the directory must be gone altogether.
            EXPECT_EQ(incomplete->size(), exists(slot_dir(1)) ? 1u : 0u) << "step " << step;
        }
        if (WEXITSTATUS(status) == 3) {
            EXPECT_FALSE(exists(slot_dir(1)));
            // Guards against a hook that matches next to nothing, with which the loop would end
            // early and prove little.
            EXPECT_GT(step, 3) << "every step was interrupted once";
            break;
        }
        ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << step;
        // Bounds the loop in case pruning never runs to its end.
        ASSERT_LT(step, 50);
    }
}

TEST_F(BackupPool, QuarantineMovesIncompleteSlotsAsideWithoutDeleting) {
    // A pool that does not exist has nothing to move and is no error. With only a completed slot
    // the count is 0 as well, and no directory for moved slots is made.
    auto none = quarantine_incomplete_captures(pool());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    add_slot(1);
    EXPECT_EQ(quarantine_incomplete_captures(pool()).value(), 0u);
    EXPECT_FALSE(exists(pool() + "/incomplete"));

    add_slot(4, false);
    add_slot(3, false);
    write_file(slot_dir(3) + "/payload/skills/x", "partial");
    // The name with suffix 0 is taken, so slot 3 has to move to suffix 1, while slot 4 gets suffix
    // 0. The suffix is counted for each slot on its own.
    make_dirs(pool() + "/incomplete/slot-000000000003-0");
    auto moved = quarantine_incomplete_captures(pool());
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, 2u);
    EXPECT_EQ(read_file(pool() + "/incomplete/slot-000000000003-1/payload/skills/x"), "partial");
    EXPECT_EQ(read_file(pool() + "/incomplete/slot-000000000004-0/payload/AGENTS.md"), "agents of " + slot(4));
    EXPECT_TRUE(exists(pool() + "/incomplete/slot-000000000003-0"));
    EXPECT_FALSE(exists(slot_dir(3)));
    EXPECT_FALSE(exists(slot_dir(4)));
    EXPECT_TRUE(exists(slot_dir(1) + "/slot.json"));
    EXPECT_TRUE(list_incomplete_slots(pool()).value().empty());

    // Names already taken, even by a dangling link, are skipped; the next number is free again.
    add_slot(3, false);
    // A check that follows links would find suffix 2 free here; it has to count as taken, so the
    // slot goes to suffix 3.
    make_symlink("missing", pool() + "/incomplete/slot-000000000003-2");
    EXPECT_EQ(quarantine_incomplete_captures(pool()).value(), 1u);
    EXPECT_TRUE(exists(pool() + "/incomplete/slot-000000000003-3/payload/AGENTS.md"));
    // Slots moved aside no longer count for naming: slot 1 is the highest left in the pool, so 2
    // comes next.
    EXPECT_EQ(next_slot_name(pool()).value(), slot(2));
}

TEST_F(BackupPool, AFailedMoveStopsTheQuarantine) {
    add_slot(1, false);
    add_slot(2, false);
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        // The hook is given the destination of the rename, so the failure is tied to the new name
        // of slot 2.
        return op == "rename" && path == pool() + "/incomplete/slot-000000000002-0" ? EXDEV : 0;
    });
    auto moved = quarantine_incomplete_captures(pool());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(moved.error().message, "cannot quarantine incomplete capture " + slot_dir(2) + " as " + pool() +
                                         "/incomplete/slot-000000000002-0: Invalid cross-device link (os error 18)");
    // Slots are moved in ascending order, so slot 1 is already aside when slot 2 fails. It is not
    // moved back, and slot 2 stays where it was.
    EXPECT_TRUE(exists(pool() + "/incomplete/slot-000000000001-0"));
    EXPECT_TRUE(exists(slot_dir(2)));
}

}  // namespace
}  // namespace vss::core::backup_pool_test
