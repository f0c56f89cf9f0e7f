/*
 * Checks how command-line words become a plan request. The words are first read into a flag map;
 * the request parser then takes the options it knows out of that map and leaves the others in it.
 * One test compares a full request and what remains in the map, the other fixes which error is
 * reported first when several apply.
 */
#include "protocol/plan/plan_request.hpp"

#include <gtest/gtest.h>

namespace vss::protocol::plan_request_test {
namespace {

// EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
// void.
ProviderFlagMap flags(std::vector<std::string> words) {
    ProviderFlagMap map;
    EXPECT_TRUE(read_provider_flags(words, map));
    return map;
}

// An empty operation id and expiry are accepted here; the test below expects a request in which
// neither has been set.
const std::vector<std::string> REQUIRED = {"--operation", "software_install", "--provider-release-digest", "r",
                                           "--operation-id", "", "--expires-at", ""};

// Puts the required words first, so a case shows only what it adds.
std::vector<std::string> with(std::vector<std::string> extra) {
    extra.insert(extra.begin(), REQUIRED.begin(), REQUIRED.end());
    return extra;
}

TEST(PlanRequest, TakesEveryPlanOptionAndLeavesTheRest) {
    auto map = flags(with({"--backup-ref", "slot-1", "--capture-mode", "complete_native", "--recovery-mode", "",
                           "--permission-profile", "default", "--bundle", "b", "--bundle-format", "f",
                           "--bundle-digest", "d", "--artifact-digest", "a", "--bundle-size", "9", "--prefix", "/p",
                           "--software-version", "1.0.49", "--target-scope", "project", "--instruction-section", "s",
                           "--plan", "x", "--cancel"}));
    // Changes the map: the options it takes are removed, which the last checks rely on.
    auto request = parse_plan_operation_args(map);
    ASSERT_TRUE(request) << request.error().display();
    PlanRequest expected;
    expected.operation = OperationKind::software_install;
    expected.provider_release_digest = "r";
    expected.backup_ref = "slot-1";
    expected.capture_mode = "complete_native";
    expected.recovery_mode = "";
    expected.permission_profile = "default";
    expected.bundle = BundleClaim{"b", "f", "d", "a", 9};
    expected.prefix = "/p";
    expected.software_version = "1.0.49";
    expected.target_scope = core::TargetScope::project;
    expected.instruction_section = "s";
    // Compares all at once, so an option stored in the wrong member fails as well.
    EXPECT_EQ(*request, expected);
    // What plan-operation does not know is left for the command line to refuse.
    ASSERT_EQ(map.options.size(), 1u);
    EXPECT_EQ(map.options.begin()->first, "--plan");
    EXPECT_EQ(map.switches, (std::vector<std::string>{"--cancel"}));
}

TEST(PlanRequest, RefusesInItsFixedOrder) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // The first, third and fourth cases also hold a bad target scope, yet report the operation,
    // the prefix or the incomplete bundle: the scope is judged last. Names are case-sensitive, so
    // Install and Project are unknown.
    const std::vector<Case> cases = {
        {{"--operation", "Install", "--target-scope", "x"},
         "unsupported_operation: Install is not an operation this protocol defines"},
        {{"--operation", "install"}, "provider_unavailable: --provider-release-digest is required"},
        {with({"--target-scope", "Project", "--prefix", "p"}), "provider_unavailable: --prefix p is not an absolute path"},
        {with({"--target-scope", "Project", "--bundle-size", "1"}),
         "provider_unavailable: a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, "
         "--artifact-digest and --bundle-size"},
        {with({"--target-scope", "Project"}),
         "unsupported_operation: Project is not a target scope this build knows; it knows project, user_root"},
    };
    for (const Case& c : cases) {
        auto map = flags(c.words);
        auto request = parse_plan_operation_args(map);
        ASSERT_FALSE(request) << c.error;
        EXPECT_EQ(request.error().display(), c.error);
    }
}

}  // namespace
}  // namespace vss::protocol::plan_request_test
