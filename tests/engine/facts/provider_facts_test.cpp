/*
 * Checks the build digest that build_provider_facts reports and which part of the descriptor's kit
 * identity can change it. The tests pass either this build's descriptor or a copy with another kit
 * identity text. The expected digests are literals, so a change to the canonical text they were
 * taken from, such as a new provider version, fails here until they are computed anew.
 */
#include "engine/facts/provider_facts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vss::engine::provider_facts_test {
namespace {

// Digests computed outside this program: SHA-256 of the facts' canonical text, e.g.
// {"harness_id":"vesk-build","kit_aggregate_digest":"sha256:3c9a…","protocol_version":3,
//  "provider_id":"vesk-setup-system","provider_version":"0.0.94"}.
const std::string BUILD_DIGEST = "sha256:574d4eb52b051970bdaeb73e0a3057eeabe396d20a8bf482c8373c068c19b8d9";
const std::string BUILD_DIGEST_WITHOUT_KIT_DIGEST =
    "sha256:3c02b8b30cc8608422ca5fcc947f74cf5db5ff820ee5eebf1b65b9fe294f460c";

core::HarnessDescriptor with_kit_identity(std::string_view kit) {
    // Works on a copy, so the other facts stay those of this build and a different digest can come
    // from the kit text alone.
    core::HarnessDescriptor descriptor = core::harness_descriptor();
    descriptor.kit_identity = kit;
    return descriptor;
}

TEST(ProviderFacts, BuildDigestOfThisBuild) {
    auto facts = build_provider_facts(core::harness_descriptor());
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->build_digest, BUILD_DIGEST);
    EXPECT_EQ(facts->provider_id, "vesk-setup-system");
    EXPECT_EQ(facts->protocol_version, 3u);
}

TEST(ProviderFacts, OnlyTheKitAggregateDigestCounts) {
    struct Case {
        std::string kit;
        std::string digest;
    };
    // White space after the closing brace is accepted. A readable text without an aggregate
    // digest, even an array, is no error: it gives the digest of facts that lack that member.
    const Case cases[] = {
        // member order, indentation and the other members do not matter
        {R"({"schema":"other","aggregate_digest":"sha256:3c9a6d0f2b71e8c45a1f9e07d6b3c28f5e4a71d09c8b6f2e3a5d7c1b9e0f4a68"} )"
         "\n\t\r",
         BUILD_DIGEST},
        {R"({"kit_version":"0.2.17"})", BUILD_DIGEST_WITHOUT_KIT_DIGEST},
        {"[1, 2]", BUILD_DIGEST_WITHOUT_KIT_DIGEST},
    };
    for (const Case& c : cases) {
        auto facts = build_provider_facts(with_kit_identity(c.kit));
        ASSERT_TRUE(facts.has_value()) << c.kit;
        EXPECT_EQ(facts->build_digest, c.digest) << c.kit;
    }
    auto changed = build_provider_facts(with_kit_identity(R"({"aggregate_digest":"sha256:00"})"));
    ASSERT_TRUE(changed.has_value());
    EXPECT_NE(changed->build_digest, BUILD_DIGEST);
}

TEST(ProviderFacts, UnreadableKitIdentityIsADeclarationFailure) {
    // The last text is well-formed JSON and is refused all the same, because of the fraction.
    for (std::string_view kit : {"", R"({"aggregate_digest": )", R"({} x)", R"({"aggregate_digest": 1.5})"}) {
        auto facts = build_provider_facts(with_kit_identity(kit));
        ASSERT_FALSE(facts.has_value()) << kit;
        EXPECT_TRUE(facts.error().is_declaration()) << kit;
    }
    auto trailing = build_provider_facts(with_kit_identity("{} x"));
    EXPECT_TRUE(trailing.error().detail().starts_with("the vendored kit identity is unreadable: "))
        << trailing.error().detail();
}

}  // namespace
}  // namespace vss::engine::provider_facts_test
