#include "core/state/recovery_gate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/state/journal.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::recovery_gate_test {
namespace {

class RecoveryGate : public ::testing::Test {
protected:
    // The message of the gate's refusal, or "pass". Its own refusals carry no source.
    std::string gate(const std::vector<std::string>& incomplete) const {
        auto r = ensure_no_pending_recovery(dir.path(), transaction(), incomplete);
        if (r) return "pass";
        EXPECT_EQ(r.error().kind, ProviderErrorKind::recovery_required);
        if (r.error().message.ends_with("before planning")) {
            EXPECT_FALSE(r.error().source);
        }
        return r.error().message;
    }
    std::string transaction() const { return dir.join("transaction"); }
    testing::TempDir dir;
};

TEST_F(RecoveryGate, JournalThenTransactionDirectoryThenIncompleteSlot) {
    const std::vector<std::string> incomplete = {"slot-000000000009", "slot-000000000002"};
    EXPECT_EQ(gate({}), "pass");

    Journal journal;
    journal.operation_id = "op-3";
    journal.operation = "install";
    journal.backup_ref = "slot-000000000004";
    ASSERT_TRUE(publish_journal(dir.path(), journal));
    testing::make_dirs(transaction());
    EXPECT_EQ(gate(incomplete), "operation op-3 is journaled as prepared; run recovery before planning");
    ASSERT_TRUE(rewrite_journal(journal, dir.path()));
    EXPECT_EQ(gate(incomplete), "operation op-3 is journaled as committed; run recovery before planning");

    // A journal that names no backup is a forward configuration's, which recovery resolves
    // only when no operation is open: the gate names the requests of both cases.
    ASSERT_TRUE(clear_journal(dir.path()));
    journal.backup_ref.reset();
    ASSERT_TRUE(publish_journal(dir.path(), journal));
    const std::string way_out =
        "apply the same forward configuration plan again to finish it, or cancel it if it was only prepared, or run "
        "recovery if no forward configuration operation is open, before planning";
    EXPECT_EQ(gate(incomplete), "operation op-3 is journaled as prepared by forward configuration; " + way_out);

    ASSERT_TRUE(clear_journal(dir.path()));
    const std::string remains = "a transaction directory remains at " + transaction() + "; " + way_out;
    EXPECT_EQ(gate(incomplete), remains);
    ASSERT_EQ(::rmdir(transaction().c_str()), 0);
    testing::write_file(transaction(), "");  // not a directory, but it still stops the gate
    EXPECT_EQ(gate(incomplete), remains);
    ASSERT_EQ(::unlink(transaction().c_str()), 0);
    testing::make_symlink(dir.join("nowhere"), transaction());  // no status: counts as absent

    EXPECT_EQ(gate(incomplete), "backup slot slot-000000000009 is incomplete; run recovery before planning");
    EXPECT_EQ(gate({}), "pass");
}

TEST_F(RecoveryGate, UnreadableJournalStopsTheGateWithItsOwnFailure) {
    testing::write_file(dir.join("journal.json"), "{");
    EXPECT_TRUE(gate({}).starts_with("a journal exists at " + dir.join("journal.json") + " but does not parse; "));
    auto r = ensure_no_pending_recovery(dir.path(), transaction(), {});
    EXPECT_TRUE(r.error().source.has_value());  // the parser's text, kept
}

}  // namespace
}  // namespace vss::core::recovery_gate_test
