#include "engine/executor/provider_info.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "engine/executor/provider_executor.hpp"

namespace vss::engine::provider_info_test {
namespace {

using core::TargetScope;

// The declaration of this build, exactly as provider-info prints it (without the newline).
const std::string PROVIDER_INFO =
    R"({"protocol_version":3,"provider_id":"vesk-setup-system","harness_id":"vesk-build",)"
    R"("provider_version":"0.0.94",)"
    R"("provider_build_digest":"sha256:574d4eb52b051970bdaeb73e0a3057eeabe396d20a8bf482c8373c068c19b8d9",)"
    R"("supported_commands":["provider-info","validate-bundle","plan-operation","apply-operation",)"
    R"("recover-operation","status","launch"],)"
    R"("supported_operations":["install","replace","backup","restore","remove","reset","software_install",)"
    R"("software_update","software_remove","launch","patch_instruction_region","detach_instruction_region"],)"
    R"("supported_os":["linux","macos","windows"],"supported_arch":["x86_64","arm64"],)"
    R"("permission_profiles":["default"],)"
    R"("projection_profile":{"profile_id":"vesk/native-and-plugins/1",)"
    R"("digest":"sha256:9aa898160b0f79e9c1c0f487535f8de27f36f973e6b2a196e4e71b493711a93d",)"
    R"("component_kinds":["instruction","skill","agent","hook","plugin","setting"],)"
    R"("projection_kinds":["native_files","marketplace","plugin"],)"
    R"("native_namespaces":["AGENTS.md","config.toml","sandbox.toml","skills","agents","plugins","hooks",)"
    R"("workflows","rules","commands","personas","roles"],"bundle_formats":["olvo-bundle/2"],)"
    R"("max_files":8192,"max_bytes":67108864},)"
    R"("scoped_projection_profiles":[{"profile_id":"vesk/native-files/user-root/1",)"
    R"("digest":"sha256:771d6a9eccb6bb3556bfe031c7a8eb8fc3d26273eec037bc6c3742490723478d",)"
    R"("component_kinds":["skill"],"projection_kinds":["native_files"],"native_namespaces":["skills"],)"
    R"("bundle_formats":["olvo-bundle/2"],"max_files":8192,"max_bytes":67108864,"target_scope":"user_root"}],)"
    R"("status_request_fields":["target_scope"],)"
    R"("plan_request_fields":["target_scope","end_state","capture_mode","recovery_mode","instruction_section"]})";

protocol::ProviderRequest provider_info_request() {
    return protocol::ProviderRequest{protocol::ProviderCommand::provider_info, std::monostate{}};
}

TEST(ProviderInfo, PrintsTheDeclarationInItsMemberOrder) {
    auto first = execute_provider_request(provider_info_request());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(core::json::to_compact(std::get<core::json::Value>(*first)), PROVIDER_INFO);
    auto second = execute_provider_request(provider_info_request());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(core::json::to_compact(std::get<core::json::Value>(*second)), PROVIDER_INFO);
}

TEST(ProviderInfo, ScopedProfilesAreLeftOutWhenNoneIsDeclared) {
    core::HarnessDescriptor descriptor = core::harness_descriptor();
    descriptor.scoped_profiles = {};
    auto info = provider_info(descriptor);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->find("scoped_projection_profiles"), nullptr);
    EXPECT_EQ(info->as_object()->size(), 13u);
}

TEST(ProviderInfo, ScopedProfilesMustEachOwnOneScope) {
    core::HarnessDescriptor descriptor = core::harness_descriptor();
    const std::array twice = {descriptor.scoped_profiles[0], descriptor.scoped_profiles[0]};
    descriptor.scoped_profiles = twice;
    auto info = provider_info(descriptor);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), core::WireRefusal::declaration("two projection profiles claim the user_root scope"));

    ProjectionProfile unscoped;
    unscoped.target_scope = std::nullopt;
    const std::vector<ProjectionProfile> profiles = {unscoped};
    EXPECT_EQ(check_scoped_profiles(profiles).error(),
              core::WireRefusal::declaration("a scoped projection profile must name the target it owns; the global "
                                             "scope is declared by projection_profile"));
}

TEST(ProviderInfo, BrokenFactsAreReportedAsTheDeclarationFailure) {
    core::HarnessDescriptor descriptor = core::harness_descriptor();
    descriptor.native_surface_id = "";
    auto info = provider_info(descriptor);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), core::WireRefusal::declaration("a projection profile must have an identity"));
}

}  // namespace
}  // namespace vss::engine::provider_info_test
