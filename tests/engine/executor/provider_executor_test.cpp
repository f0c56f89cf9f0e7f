#include "engine/executor/provider_executor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vss::engine {
namespace {

using protocol::ProviderCommand;
using protocol::ProviderRequest;

// Arms whose services are not in this build refuse, naming what they need; none of them
// may report a success it did not make.
TEST(ProviderExecutor, ArmsWithoutTheirServicesRefuse) {
    struct Case {
        ProviderRequest request;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {{ProviderCommand::launch, protocol::LaunchRequest{}},
         "launch needs the software prefix and its exposed command, which this build does not have yet"},
    };
    for (const Case& c : cases) {
        auto result = execute_provider_request(c.request);
        ASSERT_FALSE(result.has_value()) << c.detail;
        EXPECT_EQ(result.error(), core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable, c.detail));
    }
}

}  // namespace
}  // namespace vss::engine
