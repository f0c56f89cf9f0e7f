/*
 * Checks which texts validate_slot_name accepts as a backup reference, and the exact error for the
 * others.
 */
#include "core/state/slot_name.hpp"

#include <gtest/gtest.h>

namespace vss::core::slot_name_test {
namespace {

// Eleven and thirteen digits both fail, as do a capital S, an underscore and empty text.
TEST(SlotName, OnlySlotAndTwelveDigits) {
    for (const char* ok : {"slot-000000000000", "slot-123456789012"}) EXPECT_TRUE(validate_slot_name(ok)) << ok;
    for (const char* bad : {"slot-00000000000", "slot-0000000000000", "slot-00000000000a", "Slot-000000000000",
                            "slot_000000000000", "", "slot-7"}) {
        auto r = validate_slot_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), std::string("integrity_mismatch: ") + bad + " is not a backup reference");
    }
}

}  // namespace
}  // namespace vss::core::slot_name_test
