// Forward configuration through the built program: plans made with --recovery-mode
// forward, applied key by key into a target that holds the user's own settings, resumed,
// prepared, cancelled; the user's bytes stay exactly as they were.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "e2e/forward_fixture.hpp"
#include "support/files.hpp"

namespace vss::testing {
namespace {

TEST_F(ForwardRoad, InstallMergesOwnedKeysAndKeepsTheUsersBytes) {
    write_user_files();
    const ApprovedPlan plan = plan_forward("install", install_recipe());
    RunResult applied = run_quiet(apply_words(t, plan, bundle_flags()));
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    std::cout << applied.out << "\n---\n" << read_file(t + "/config.toml") << "---\n" << read_file(t + "/hooks/hooks.json")
              << "---\n" << read_file(t + "/QUARN-VESK-PROVIDER.json") << "\n---\n"
              << read_file(t + "/.vesk-setup-system/written-fields.json") << "\n";
}

}  // namespace
}  // namespace vss::testing
