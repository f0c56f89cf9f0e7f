#include "engine/capture/capture_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/state/provider_state.hpp"
#include "engine/capture/capture_steps.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::capture_paths_test {
namespace {

using core::TargetScope;
using protocol::OperationKind;
using testing::write_file;
using Strings = std::vector<std::string>;

class CapturePaths : public ::testing::Test {
protected:
    std::string target() const { return dir.join("target"); }
    void SetUp() override {
        testing::make_dirs(target());
        write_file(target() + "/AGENTS.md", "agents");
        write_file(target() + "/skills/a/SKILL.md", "a");
        write_file(target() + "/settings.json", "{}");
    }
    void record_state(std::uint32_t schema = core::PROVIDER_STATE_SCHEMA) {
        core::ProviderState state;
        state.state_schema = schema;
        state.setup_stable_id = "baseline";
        state.written_paths = {"skills/a/SKILL.md"};
        ASSERT_TRUE(core::write_provider_state(target(), state));
    }
    Strings capture(ApplyAction action, const Strings& owned, CaptureActionData data = {},
                    std::optional<TargetScope> scope = std::nullopt) {
        auto paths = list_capture_paths(target(), scope, owned, action, data);
        EXPECT_TRUE(paths) << paths.error().display();
        return paths ? *paths : Strings{};
    }
    testing::TempDir dir;
};

// Each action captures what it may overwrite or delete, not only what was recorded.
TEST_F(CapturePaths, EachActionCapturesWhatItWillTouch) {
    const Strings owned = {"skills/a/SKILL.md"};
    const Strings all_managed = {"AGENTS.md", "config.toml", "sandbox.toml", "skills",   "agents",   "plugins",
                                 "hooks",     "workflows",   "rules",        "commands", "personas", "roles"};
    EXPECT_EQ(capture(ApplyAction::reset, owned, {}, TargetScope::user_root), all_managed);
    EXPECT_EQ(capture(ApplyAction::patch_instruction_region, owned), (Strings{"skills/a/SKILL.md", "AGENTS.md"}));
    EXPECT_EQ(capture(ApplyAction::detach_instruction_region, {}), (Strings{"AGENTS.md"}));
    EXPECT_EQ(capture(ApplyAction::remove_keeping_final_bytes, owned, {{"settings.json", "new.json", "AGENTS.md"}, {}}),
              (Strings{"AGENTS.md", "settings.json", "skills/a/SKILL.md"}));
    EXPECT_EQ(capture(ApplyAction::install_or_replace, {}, {{"settings.json", "new.json"}, {}}), (Strings{"settings.json"}));

    const std::string tree = dir.join("tree");
    write_file(tree + "/AGENTS.md", "x");
    write_file(tree + "/hooks/h.sh", "x");
    write_file(tree + "/bad\xff", "x");
    write_file(target() + "/bad\xff", "x");
    EXPECT_EQ(capture(ApplyAction::restore, owned, {{}, tree}), (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    EXPECT_EQ(capture(ApplyAction::tree_copy, owned, {{}, dir.join("no-tree")}), owned);
    EXPECT_EQ(capture(ApplyAction::remove_leaving_no_bytes, owned), owned);
    EXPECT_EQ(capture(ApplyAction::adopt, owned), owned);
}

TEST_F(CapturePaths, ABackupWithNothingRecordedTakesTheSurfaceOnlyWithoutAState) {
    EXPECT_EQ(capture(ApplyAction::backup, {}), (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    auto owned = list_owned_paths(target(), std::nullopt, {}, OperationKind::backup);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    auto install = list_owned_paths(target(), std::nullopt, {}, OperationKind::install);
    ASSERT_TRUE(install);
    EXPECT_TRUE(install->empty());

    record_state(3);
    EXPECT_EQ(capture(ApplyAction::backup, {}), Strings{});
    record_state();
    EXPECT_EQ(capture(ApplyAction::backup, {}), Strings{});
    EXPECT_EQ(capture(ApplyAction::backup, {"x"}), Strings{"x"});
}

TEST_F(CapturePaths, LinksAmongTheCapturePathsAreRefusedByName) {
    testing::make_dirs(dir.join("outside"));
    testing::make_symlink(dir.join("outside"), target() + "/skills/a/link");
    testing::make_symlink(dir.join("outside"), target() + "/agents");
    testing::make_symlink("/nowhere", target() + "/hooks");
    EXPECT_TRUE(refuse_linked_capture_paths(target(), {"AGENTS.md", "missing/x"}));
    auto r = refuse_linked_capture_paths(target(), {"skills", "hooks", "agents/x/y.md", "skills/a/link"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), core::ProviderErrorCode::unsupported_native_surface);
    EXPECT_EQ(r.error().detail(),
              "a backup captures content, and these owned paths are links rather than content: agents, hooks, "
              "skills/a/link. Nothing has been changed. Replace them with what they point at, or move them out of "
              "the namespaces this provider owns.");
}

// The check answered from a measurement of the same paths says exactly what the walk says,
// also where the measurement leaves something out (a runtime name, a staging name) and
// the walk must be asked after all.
TEST_F(CapturePaths, TheCheckFromAMeasurementAgreesWithTheWalk) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> arrange;
        Strings paths;
        bool refused;
    };
    const std::string outside = dir.join("outside");
    testing::make_dirs(outside);
    const Case cases[] = {
        {"plain content", [](const std::string&) {}, {"AGENTS.md", "skills", "missing/x"}, false},
        {"links inside and at the paths",
         [&](const std::string& t) {
             testing::make_symlink(outside, t + "/skills/a/link");
             testing::make_symlink("/nowhere", t + "/hooks");
         },
         {"skills", "hooks", "AGENTS.md"},
         true},
        {"a pipe inside", [](const std::string& t) { ASSERT_EQ(::mkfifo((t + "/skills/a/p").c_str(), 0644), 0); },
         {"skills"}, true},
        {"a link under a staging name",
         [&](const std::string& t) { testing::make_symlink(outside, t + "/skills/a/.SKILL.md.staging"); },
         {"skills"},
         true},
        {"a link where the measurement leaves a runtime name out",
         [&](const std::string& t) { testing::make_symlink(outside, t + "/plugins/known_marketplaces.json"); },
         {"plugins"},
         true},
        {"paths other than the measured ones", [&](const std::string& t) { testing::make_symlink(outside, t + "/x"); },
         {"x"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir fresh;
        const std::string t = fresh.join("t");
        write_file(t + "/AGENTS.md", "agents");
        write_file(t + "/skills/a/SKILL.md", "a");
        testing::make_dirs(t + "/plugins");
        c.arrange(t);
        auto canonical = core::canonicalize_target(t, core::harness_descriptor().state_dir_name);
        ASSERT_TRUE(canonical);
        const Strings measured_paths = c.name == "paths other than the measured ones" ? Strings{"AGENTS.md"} : c.paths;
        auto measured = measure_target(*canonical, measured_paths);
        ASSERT_TRUE(measured) << measured.error().detail();
        auto walked = refuse_linked_capture_paths(canonical->path, c.paths);
        auto answered = refuse_linked_capture_paths(canonical->path, c.paths, *measured);
        EXPECT_EQ(!walked, c.refused);
        ASSERT_EQ(walked.has_value(), answered.has_value());
        if (!walked) {
            EXPECT_EQ(answered.error().detail(), walked.error().detail());
        }
    }
}

TEST_F(CapturePaths, PriorSetupSummaryAndRemovalState) {
    auto none = read_prior_setup_summary(target());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, PriorSetupSummary{});
    record_state();
    auto present = read_prior_setup_summary(target());
    ASSERT_TRUE(present);
    EXPECT_EQ(present->setup_stable_id, "baseline");
    EXPECT_EQ(present->written_paths, Strings{"skills/a/SKILL.md"});
    record_state(2);
    EXPECT_EQ(*read_prior_setup_summary(target()), PriorSetupSummary{});

    write_file(target() + "/QUARN-VESK-PROVIDER.json", "not json");
    EXPECT_FALSE(check_removal_state_readable(target(), ApplyAction::remove_leaving_no_bytes));
    EXPECT_FALSE(check_removal_state_readable(target(), ApplyAction::remove_keeping_final_bytes));
    EXPECT_TRUE(check_removal_state_readable(target(), ApplyAction::install_or_replace));
}

}  // namespace
}  // namespace vss::engine::capture_paths_test
