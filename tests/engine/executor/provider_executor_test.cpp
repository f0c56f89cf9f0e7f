#include "engine/executor/provider_executor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vss::engine::provider_executor_test {
namespace {

using protocol::ProviderCommand;
using protocol::ProviderRequest;

// An arm that cannot do its work refuses, naming why; none may report a success it did
// not make. A launch that started nothing answers with its refusal.
TEST(ProviderExecutor, ArmsThatCannotRunRefuse) {
    struct Case {
        ProviderRequest request;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {{ProviderCommand::launch, protocol::LaunchRequest{"/h", "/nonexistent-vss-prefix", {}}},
         "vesk is not installed under /nonexistent-vss-prefix: No such file or directory (os error 2); run "
         "software_install first"},
    };
    for (const Case& c : cases) {
        auto result = execute_provider_request(c.request);
        ASSERT_FALSE(result.has_value()) << c.detail;
        EXPECT_EQ(result.error(), core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable, c.detail));
    }
}

}  // namespace
}  // namespace vss::engine::provider_executor_test
