/*
 * Checks which backup slot a restore picks: the one named, or the newest completed one when no
 * name is given. The fixture opens a real pool in a temporary directory and lays out slots on
 * disk. The test starts with an empty pool and then adds slots, so its steps depend on their
 * order.
 */
#include "engine/state/restore_slot.hpp"

#include <gtest/gtest.h>

#include "core/backup/backup_pool.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::restore_slot_test {
namespace {

class RestoreSlot : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = core::open_backup_pool(dir.path());
        ASSERT_TRUE(opened);
        pool = *opened;
    }
    // Builds a slot with a payload and a written record. The record is what completes it, as a
    // slot with just a payload is passed over below. The optional HELD file marks it as kept.
    void complete(const std::string& name, bool held = false) {
        const std::string slot = pool.path + "/" + name;
        testing::make_dirs(slot + "/payload");
        core::SlotRecord record;
        record.backup_ref = name;
        record.operation = "backup";
        record.operation_id = "op";
        record.target_identity_digest = "sha256:" + std::string(64, '0');
        ASSERT_TRUE(core::write_backup_record(slot, record));
        if (held) testing::write_file(slot + "/HELD", "kept");
    }
    testing::TempDir dir;
    core::BackupPool pool;
};

TEST_F(RestoreSlot, TheNamedOrTheNewestCompletedSlot) {
    auto empty = select_backup_for_restore(pool, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "provider_unavailable: this target has no backup to restore");

    complete("slot-000000000001");
    // Number 2 is skipped so that it can serve as a missing slot later. Being held does not keep
    // slot 3 from being chosen, even with slot 4 above it lacking a record.
    complete("slot-000000000003", true);
    testing::make_dirs(pool.path + "/slot-000000000004/payload");  // incomplete
    auto newest = select_backup_for_restore(pool, std::nullopt);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "slot-000000000003");
    EXPECT_EQ(newest->directory, pool.path + "/slot-000000000003");
    EXPECT_EQ(newest->record.backup_ref, "slot-000000000003");

    auto named = select_backup_for_restore(pool, std::string("slot-000000000001"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "slot-000000000001");

    struct Case {
        std::string ref;
        std::string display;
    };
    // A malformed reference gets its own error code, digest_mismatch. A slot without a record and
    // one that was never created share the same answer.
    const Case cases[] = {
        {"slot-1", "digest_mismatch: slot-1 is not a backup reference"},
        {"slot-000000000004", "provider_unavailable: slot-000000000004 is not a completed backup of this target"},
        {"slot-000000000002", "provider_unavailable: slot-000000000002 is not a completed backup of this target"},
    };
    for (const Case& c : cases) {
        auto r = select_backup_for_restore(pool, c.ref);
        ASSERT_FALSE(r) << c.ref;
        EXPECT_EQ(r.error().display(), c.display);
    }
    EXPECT_EQ(restore_effect_required_error().display(),
              "provider_unavailable: a restore effect is required to plan a restore");
}

}  // namespace
}  // namespace vss::engine::restore_slot_test
