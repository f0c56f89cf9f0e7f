#pragma once
// Slots and records for the backup tests: slots are laid down directly on disk, so a
// fixture of many slots is not pruned while it is being built.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/json/writer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::test {

inline std::string slot(unsigned number) {
    std::string digits = std::to_string(number);
    return "slot-" + std::string(12 - digits.size(), '0') + digits;
}

inline SlotRecord minimal_record(const std::string& backup_ref) {
    SlotRecord record;
    record.backup_ref = backup_ref;
    record.operation = "install";
    record.operation_id = "operation_" + backup_ref;
    record.target_identity_digest = "sha256:" + std::string(64, 'a');
    return record;
}

inline std::string record_text(const SlotRecord& record) {
    auto object = slot_record_to_json(record);
    EXPECT_TRUE(object);
    auto text = json::to_canonical(*object);
    EXPECT_TRUE(text);
    return *text;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }

    std::string pool() const { return dir.join("state/backups"); }
    std::string slot_dir(unsigned number) const { return pool() + "/" + slot(number); }

    // A slot with a small payload and, unless incomplete, its record naming `recorded`.
    void add_slot(unsigned number, bool complete = true, unsigned recorded = 0) const {
        const std::string at = slot_dir(number);
        testing::write_file(at + "/payload/AGENTS.md", "agents of " + slot(number));
        if (complete) testing::write_file(at + "/slot.json", record_text(minimal_record(slot(recorded ? recorded : number))));
    }

    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

}  // namespace vss::core::test
