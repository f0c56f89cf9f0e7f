#include "engine/facts/projection_profile.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace vss::engine::projection_profile_test {
namespace {

using core::ComponentKind;
using core::ProjectionKind;
using core::TargetScope;
using namespace std::string_view_literals;

// Tagged digests under "olvo:provider-projection:v3", computed outside this program over
// the canonical text of each profile's digest object.
const std::string GLOBAL_DIGEST = "sha256:9aa898160b0f79e9c1c0f487535f8de27f36f973e6b2a196e4e71b493711a93d";
const std::string USER_ROOT_DIGEST = "sha256:771d6a9eccb6bb3556bfe031c7a8eb8fc3d26273eec037bc6c3742490723478d";

TEST(ProjectionProfile, ScopeSelectsTheProfile) {
    struct Case {
        std::optional<TargetScope> scope;
        std::string profile_id;
        std::string digest;
    };
    const Case cases[] = {
        {std::nullopt, "vesk/native-and-plugins/1", GLOBAL_DIGEST},
        {TargetScope::project, "vesk/native-and-plugins/1", GLOBAL_DIGEST},
        {TargetScope::user_root, "vesk/native-files/user-root/1", USER_ROOT_DIGEST},
    };
    for (const Case& c : cases) {
        auto profile = projection_profile_for_scope(core::harness_descriptor(), c.scope);
        ASSERT_TRUE(profile.has_value());
        EXPECT_EQ(profile->profile_id, c.profile_id);
        EXPECT_EQ(profile->digest, c.digest);
    }
}

TEST(ProjectionProfile, EncodingKeepsDeclarationOrderAndNamesTheScopeLast) {
    auto global = global_projection_profile(core::harness_descriptor());
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(core::json::to_compact(encode_projection_profile(*global)),
              R"({"profile_id":"vesk/native-and-plugins/1","digest":")" + GLOBAL_DIGEST +
                  R"(","component_kinds":["instruction","skill","agent","hook","plugin","setting"],)"
                  R"("projection_kinds":["native_files","marketplace","plugin"],)"
                  R"("native_namespaces":["AGENTS.md","config.toml","sandbox.toml","skills","agents","plugins",)"
                  R"("hooks","workflows","rules","commands","personas","roles"],"bundle_formats":["olvo-bundle/2"],)"
                  R"("max_files":8192,"max_bytes":67108864})");

    auto scoped = scoped_projection_profiles(core::harness_descriptor());
    ASSERT_TRUE(scoped.has_value());
    ASSERT_EQ(scoped->size(), 1u);
    EXPECT_EQ(core::json::to_compact(encode_projection_profile(scoped->front())),
              R"({"profile_id":"vesk/native-files/user-root/1","digest":")" + USER_ROOT_DIGEST +
                  R"(","component_kinds":["skill"],"projection_kinds":["native_files"],)"
                  R"("native_namespaces":["skills"],"bundle_formats":["olvo-bundle/2"],)"
                  R"("max_files":8192,"max_bytes":67108864,"target_scope":"user_root"})");
}

TEST(ProjectionProfile, KindOrderIsPartOfTheDigest) {
    const std::array names = {"skills"sv};
    const std::array skill_first = {ComponentKind::skill, ComponentKind::agent};
    const std::array agent_first = {ComponentKind::agent, ComponentKind::skill};
    const std::array kinds = {ProjectionKind::native_files};
    auto a = build_projection_profile("p", skill_first, kinds, names, 1, 1, std::nullopt);
    auto b = build_projection_profile("p", agent_first, kinds, names, 1, 1, std::nullopt);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->digest, b->digest);
}

TEST(ProjectionProfile, BrokenDeclarationsAreRefusedInOrder) {
    const std::array names = {"skills"sv};
    const std::array components = {ComponentKind::skill};
    const std::array projections = {ProjectionKind::native_files};
    struct Case {
        std::string_view id;
        std::span<const ComponentKind> components;
        std::span<const ProjectionKind> projections;
        std::span<const std::string_view> names;
        std::uint64_t max_files, max_bytes;
        std::string failure;
    };
    const Case cases[] = {
        {"", {}, {}, {}, 0, 0, "a projection profile must declare at least one component_kinds"},
        {"", components, {}, {}, 0, 0, "a projection profile must declare at least one projection_kinds"},
        {"", components, projections, {}, 0, 0, "a projection profile must declare at least one native_namespaces"},
        {"", components, projections, names, 0, 0, "a projection profile must have an identity"},
        {"p", components, projections, names, 0, 1, "a projection profile limit cannot be zero"},
        {"p", components, projections, names, 1, 0, "a projection profile limit cannot be zero"},
    };
    for (const Case& c : cases) {
        auto profile =
            build_projection_profile(c.id, c.components, c.projections, c.names, c.max_files, c.max_bytes, std::nullopt);
        ASSERT_FALSE(profile.has_value()) << c.failure;
        EXPECT_EQ(profile.error(), core::WireRefusal::declaration(c.failure));
    }
}

}  // namespace
}  // namespace vss::engine::projection_profile_test
