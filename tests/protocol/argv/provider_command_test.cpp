/*
 * Checks how the words of a provider command line become a typed request. The request tests send
 * their words through parse, which opens the result of parse_provider_command_line, and then pick
 * the argument type that belongs to the command with std::get. The help test calls the parser
 * directly, because a help answer is another alternative of the same result and parse would count
 * it as a failure.
 */
#include "protocol/argv/provider_command.hpp"

#include <gtest/gtest.h>

namespace vss::protocol::provider_command_test {
namespace {

// A function that returns a value cannot use ASSERT, so a refusal is recorded and a fallback
// request is returned. The test is already marked as failed by then, whatever the caller reads
// from the fallback.
ProviderRequest parse(std::vector<std::string> words) {
    auto parsed = parse_provider_command_line(words);
    EXPECT_TRUE(parsed) << parsed.error().display();
    if (!parsed || !std::holds_alternative<ProviderRequest>(*parsed)) return {ProviderCommand::provider_info, {}};
    return std::get<ProviderRequest>(std::move(*parsed));
}

TEST(ProviderCommandLine, ApplyKeepsEverySoftwareArtifactInOrder) {
    // The flags come in no special order and the two artifacts stand apart. "/b" stays ahead of
    // "/a", which rules out sorting, and "+42" is read as the number 42.
    auto request = parse({"apply-operation", "--software-artifact", "/b", "--json", "--target", "t", "--plan", "p",
                          "--plan-digest", "d", "--provider-release-digest", "r", "--software-artifact", "/a",
                          "--prefix", "/p", "--cancel", "--bundle", "b", "--bundle-format", "f", "--bundle-digest",
                          "bd", "--artifact-digest", "ad", "--bundle-size", "+42"});
    ASSERT_EQ(request.command, ProviderCommand::apply_operation);
    const auto& apply = std::get<ApplyOperationRequest>(request.args);
    EXPECT_EQ(apply.target, "t");  // as typed; resolved by the executor
    EXPECT_EQ(apply.plan_path, "p");
    EXPECT_EQ(apply.plan_digest, "d");
    EXPECT_EQ(apply.provider_release_digest, "r");
    EXPECT_TRUE(apply.cancel);
    EXPECT_FALSE(apply.prepare);
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro arguments at its commas.
    EXPECT_EQ(apply.bundle, (BundleClaim{"b", "f", "bd", "ad", 42}));
    EXPECT_EQ(apply.prefix, "/p");
    EXPECT_EQ(apply.software_artifacts, (std::vector<std::string>{"/b", "/a"}));

    // Leaving out the optional flags must give an absent bundle and prefix, not empty ones.
    auto bare = std::get<ApplyOperationRequest>(parse({"apply-operation", "--target", "/t", "--json", "--plan", "p",
                                                       "--plan-digest", "d", "--provider-release-digest", "r",
                                                       "--prepare"})
                                                     .args);
    EXPECT_TRUE(bare.prepare);
    EXPECT_EQ(bare.bundle, std::nullopt);
    EXPECT_EQ(bare.prefix, std::nullopt);
    EXPECT_TRUE(bare.software_artifacts.empty());
}

TEST(ProviderCommandLine, LaunchForwardsEverythingAfterTheFirstBareDashes) {
    // Only the first bare "--" ends the options. The four words behind it are passed on untouched:
    // "--help" does not ask for help, the second "--" stays, and so does the empty word.
    auto launch = std::get<LaunchRequest>(
        parse({"launch", "--target", "~/x", "--json", "--prefix", "/p", "--", "--help", "-x", "--", ""}).args);
    EXPECT_EQ(launch.target, "~/x");
    EXPECT_EQ(launch.prefix, "/p");
    EXPECT_EQ(launch.forwarded, (std::vector<std::string>{"--help", "-x", "--", ""}));

    EXPECT_TRUE(std::get<LaunchRequest>(parse({"launch", "--target", "/t", "--json", "--prefix", "/p"}).args)
                    .forwarded.empty());
}

TEST(ProviderCommandLine, EachCommandCarriesItsOwnFields) {
    EXPECT_EQ(parse({"provider-info"}).command, ProviderCommand::provider_info);
    EXPECT_EQ(std::get<TargetRequest>(parse({"recover-operation", "--json", "--target", "/t", "--"}).args).target,
              "/t");

    // "--1" is taken as the target because a digit, not a letter, follows the dashes.
    auto status = std::get<StatusRequest>(parse({"status", "--target", "--1", "--json"}).args);
    EXPECT_EQ(status.target, "--1");
    EXPECT_EQ(status.target_scope, std::nullopt);
    EXPECT_EQ(std::get<StatusRequest>(parse({"status", "--target", "/t", "--json", "--target-scope", "user_root"}).args)
                  .target_scope,
              core::TargetScope::user_root);

    // The size is 2^64 - 1, the largest that fits, so a narrower or signed type on the way would
    // show up here.
    auto validate = std::get<ValidateBundleRequest>(
        parse({"validate-bundle", "--target", "/t", "--json", "--bundle", "/b.zip", "--bundle-format", "olvo-bundle/2",
               "--bundle-digest", "sha256:1", "--artifact-digest", "sha256:2", "--bundle-size", "18446744073709551615"})
            .args);
    EXPECT_EQ(validate.claim, (BundleClaim{"/b.zip", "olvo-bundle/2", "sha256:1", "sha256:2", UINT64_MAX}));
}

TEST(ProviderCommandLine, HelpIsAskedBeforeTheBareDashesOnly) {
    // The word in front of "--help" does not turn the help answer into a refusal.
    auto help = parse_provider_command_line(std::vector<std::string>{"launch", "--bogus", "--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(std::holds_alternative<ProviderHelp>(*help));
    EXPECT_TRUE(std::get<ProviderHelp>(*help).text.starts_with("launch\n\n  Start the exact executable"));
}

}  // namespace
}  // namespace vss::protocol::provider_command_test
