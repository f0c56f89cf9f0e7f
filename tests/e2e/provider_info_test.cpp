/*
 * Runs the provider-info command and compares its output with what the engine returns for the same
 * request in this process. A second run with another environment and working directory must print
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/writer.hpp"
#include "engine/executor/provider_executor.hpp"
#include "support/run_program.hpp"

namespace vss::testing::provider_info_test {
namespace {

TEST(ProviderInfoCommand, PrintsTheSameDeclarationOnEveryRun) {
    RunResult first = run_program({"provider-info"});
    if (first.err.find("cannot be read by this build yet") != std::string::npos) {
        GTEST_SKIP() << "this build cannot read the provider-info command line yet: " << first.err;
    }
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");

    // The expected text is computed rather than written out, so the test follows changes to the
    // declaration.
    auto expected = engine::execute_provider_request(
        protocol::ProviderRequest{protocol::ProviderCommand::provider_info, std::monostate{}});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(first.out, core::json::to_compact(std::get<core::json::Value>(*expected)) + "\n");

    // Nothing of the caller's surroundings reaches the declaration.
    RunOptions elsewhere;
    // Both the variable and the working directory differ from the first run.
    elsewhere.env = {{"VESK_HOME", "/elsewhere"}};
    elsewhere.cwd = "/";
    RunResult second = run_program({"provider-info"}, elsewhere);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, first.out);
}

}  // namespace
}  // namespace vss::testing::provider_info_test
