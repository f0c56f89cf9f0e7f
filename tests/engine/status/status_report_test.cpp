#include "engine/status/status_report.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::status_report_test {
namespace {

class StatusReport : public ::testing::Test {
protected:
    void SetUp() override {
        auto canonical = core::canonicalize_target(dir.path(), ".vesk-setup-system");
        ASSERT_TRUE(canonical);
        target = *canonical;
        pool = core::BackupPool{dir.join(".vesk-setup-system/backups"), core::BACKUP_KEEP_COUNT};
    }
    core::WireResult<core::json::Value> report(std::optional<core::TargetScope> scope = std::nullopt) const {
        return build_status_report(target, pool, "sha256:now", std::nullopt, scope);
    }
    std::string member(const core::json::Value& answer, std::string_view key) const {
        const core::json::Value* found = answer.find(key);
        return found ? core::json::to_compact(*found) : "(absent)";
    }

    testing::TempDir dir;
    core::CanonicalTarget target;
    core::BackupPool pool;
};

// The command refuses such a state before the report is built; the report itself
// describes it without migrating or failing.
TEST_F(StatusReport, AStateOfAnotherSchemaIsPresentButUnreadable) {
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
    testing::write_file(pool.path, "not a directory");
    auto answer = report(core::TargetScope::user_root);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), core::ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(answer.error().detail(), "cannot list " + pool.path);
}

}  // namespace
}  // namespace vss::engine::status_report_test
