/*
 * Checks the status report as JSON text for a target whose state or backup pool cannot be used
 * normally. The report helper loads the provider state, gathers the report and streams it to text,
 * and member picks single values out of that text. An unreadable state is described within the
 * report, while a pool that cannot be listed makes it fail.
 */
#include "engine/status/status_report.hpp"

#include <gtest/gtest.h>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"
#include "support/files.hpp"
#include "support/streamed_json.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::status_report_test {
namespace {

class StatusReport : public ::testing::Test {
protected:
    void SetUp() override {
        auto canonical = core::canonicalize_target(dir.path(), ".vesk-setup-system");
        ASSERT_TRUE(canonical);
        target = *canonical;
        // The pool is described directly instead of being opened, which leaves its path free for a
        // test to put a file there.
        pool = core::BackupPool{dir.join(".vesk-setup-system/backups"), core::BACKUP_KEEP_COUNT};
    }
    // The report's text as the program prints it: written in pieces by the streamed encoder.
    core::WireResult<std::string> report(std::optional<core::TargetScope> scope = std::nullopt) const {
        VSS_TRY(core::ProviderStateLoad load, core::to_wire(core::read_provider_state(
                                                   target.path, core::harness_descriptor().provider_state_file_name)));
        VSS_TRY(engine::StatusReport gathered,
                gather_status_report(target, pool, load, "sha256:now", std::nullopt, scope));
        // Writing starts after gathering has succeeded, so a refusal comes back as an error and
        // not as partial JSON.
        return testing::streamed_text([&](core::json::CompactStream& out) { write_status_report(gathered, out); });
    }
    // Values are encoded again as compact JSON, so strings keep their quotes and expectations must
    // include them. "(absent)" separates a missing key from one whose value is null.
    std::string member(const std::string& text, std::string_view key) const {
        auto answer = core::json::parse(text);
        if (!answer) return "(not JSON: " + text + ")";
        const core::json::Value* found = answer->find(key);
        return found ? core::json::to_compact(*found) : "(absent)";
    }

    testing::TempDir dir;
    core::CanonicalTarget target;
    core::BackupPool pool;
};

// The command refuses such a state before the report is built; the report itself
// describes it without migrating or failing.
TEST_F(StatusReport, AStateOfAnotherSchemaIsPresentButUnreadable) {
    // The file name has to match the descriptor's provider_state_file_name, because report() reads
    // the state under that name.
    testing::write_file(dir.join("QUARN-VESK-PROVIDER.json"), R"({"state_schema":7})");
    auto answer = report();
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(member(*answer, "state"), R"("unmanaged")");
    EXPECT_EQ(member(*answer, "provider_state"),
              R"({"present":true,"readable":false,"found_schema":7,)"
              R"("detail":"a schema this build does not write; status never migrates it"})");
    EXPECT_EQ(member(*answer, "configuration_ownership"), "null");
    EXPECT_EQ(member(*answer, "state_schema"), "(absent)");
}

TEST_F(StatusReport, APoolThatCannotBeListedRefuses) {
    // A regular file where the backup directory belongs makes listing fail with ENOTDIR, which is
    // error 20 on Linux.
    testing::write_file(pool.path, "not a directory");
    auto answer = report(core::TargetScope::user_root);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), core::ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(answer.error().detail(), "cannot list " + pool.path + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace vss::engine::status_report_test
