/*
 * Checks how the ownership recorded in a target's provider state decides the scope it is managed
 * under, and how a plan's requested scope is held against it. The fixture writes real state files
 * into a temporary directory and reads them back through the engine. Tests call record repeatedly,
 * and the latest state is the one that counts.
 */
#include "engine/state/managed_scope.hpp"

#include <gtest/gtest.h>

#include "core/state/provider_state.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::managed_scope_test {
namespace {

using core::TargetScope;

class ManagedScope : public ::testing::Test {
protected:
    void record(std::vector<std::string> owned, std::uint32_t schema = core::PROVIDER_STATE_SCHEMA) {
        core::ProviderState state;
        state.state_schema = schema;
        state.native_ownership = std::move(owned);
        ASSERT_TRUE(core::write_provider_state(dir.path(), state));
    }
    // The outer result says whether reading worked, the inner optional whether a scope was found.
    // Both failures return nullopt, so the EXPECT_TRUE is what exposes a read error.
    std::optional<TargetScope> scope() {
        auto s = read_target_provider_state(core::harness_descriptor(), dir.path());
        EXPECT_TRUE(s);
        return s ? *s : std::nullopt;
    }
    testing::TempDir dir;
};

TEST_F(ManagedScope, TheRecordedOwnershipNamesTheScope) {
    EXPECT_EQ(scope(), std::nullopt);
    record({"skills"});
    EXPECT_EQ(scope(), TargetScope::user_root);
    // A second owned entry beside skills no longer names a scope, and neither does an empty list.
    record({"skills", "agents"});
    EXPECT_EQ(scope(), std::nullopt);
    record({});
    EXPECT_EQ(scope(), std::nullopt);
    // The same ownership under schema 3 names no scope and is not an error; the presence check
    // below likewise reports it as absent.
    record({"skills"}, 3);
    EXPECT_EQ(scope(), std::nullopt);
    auto present = read_provider_state_if_present(dir.path());
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    record({"skills"});
    EXPECT_TRUE(*read_provider_state_if_present(dir.path()));
}

TEST_F(ManagedScope, ARequestMustNameTheManagedScope) {
    // With no state written yet, any of these requests passes.
    EXPECT_TRUE(check_managed_scope(dir.path(), TargetScope::project));
    EXPECT_TRUE(check_managed_scope(dir.path(), std::nullopt));
    record({"skills"});
    EXPECT_TRUE(check_managed_scope(dir.path(), TargetScope::user_root));
    struct Case {
        std::optional<TargetScope> requested;
        std::string named;
    };
    // Leaving the scope out is a mismatch too, and the message calls it the global profile.
    for (const Case& c : {Case{TargetScope::project, "project"}, Case{std::nullopt, "the global profile"}}) {
        auto r = check_managed_scope(dir.path(), c.requested);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), core::ProviderErrorCode::unsupported_operation);
        EXPECT_EQ(r.error().detail(), dir.path() + " is managed under target_scope user_root, and this plan names " +
                                          c.named +
                                          "; a plan under another scope would measure another inventory, so name the "
                                          "scope the target is managed under");
    }
}

}  // namespace
}  // namespace vss::engine::managed_scope_test
