/*
 * Calls the steps of the apply engine directly and reads the target back, with two operations
 * going through the maintenance driver as well. A test lays out a setup tree under home() or a
 * bundle's file set in memory, brings the target to a starting state, runs a step and compares
 * files, modes and records. What the provider recorded earlier steers the writing steps: recorded
 * paths that are not carried again go, and in a JSON file only the recorded fields are replaced or
 * removed. Tests that need such a past must therefore write the state before calling the step.
 * Refusals are checked by code and often by their exact words.
 */
#include "engine/apply/apply_actions.hpp"

#include <deque>
#include <functional>

#include "apply_fixture.hpp"
#include "core/digest/sha256.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine::apply_actions_test {
namespace {

using core::ProviderErrorCode;
using protocol::OperationKind;
using testing::exists;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

class ApplyActions : public ApplyFixture {
protected:
    // A file set whose bytes live in this fixture.
    protocol::BundleFileSet bundle(std::initializer_list<std::tuple<std::string, std::string, std::uint32_t>> rows) {
        protocol::BundleFileSet files;
        for (const auto& [path, content, mode] : rows) {
            // The rows are temporaries of the call, so the content is copied into the fixture
            // first and the entry is made from that copy.
            const std::string& kept = contents_.emplace_back(content);
            files.emplace(path, protocol::BundleFileEntry{kept, mode});
        }
        return files;
    }
    // Replaces the whole state with one that holds only these paths. A failed ASSERT leaves this
    // helper but not the calling test, which runs on with the failure noted.
    void record_written(const Strings& paths) {
        core::ProviderState state;
        state.written_paths = paths;
        ASSERT_TRUE(core::write_provider_state(target(), state));
    }

    // A deque, because adding at its end leaves references to earlier elements valid, so file sets
    // built by earlier calls stay usable. No file set may outlive the fixture.
    std::deque<std::string> contents_;
};

TEST_F(ApplyActions, TheSetupTreeMustStayOnTheManagedSurface) {
    struct Case {
        std::string file;
        bool accepted;
    };
    // The refused names each miss the surface narrowly: one merely begins with "skills", one is a
    // single name holding a backslash and not a path below skills, and one differs from AGENTS.md
    // in case.
    const Case cases[] = {
        {"skills/x/SKILL.md", true}, {"AGENTS.md", true},     {"notes.txt", false},
        {"skillsfoo", false},        {"skills\\x.md", false}, {"Agents.md", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Without this the file of the previous case would still be in the tree and could be the
        // one refused.
        testing::remove_tree(home());
        setup_file("config.toml", "");
        setup_file(c.file, "content");
        auto checked = check_setup_tree_surface("base", home());
        EXPECT_EQ(bool(checked), c.accepted);
        // A wrong acceptance has already failed the check above; error() is read only where there
        // is an error.
        if (!c.accepted && !checked) {
            EXPECT_EQ(checked.error().code(), ProviderErrorCode::unsupported_native_surface);
            EXPECT_EQ(checked.error().detail(),
                      "setup base writes " + c.file + ", which is outside the surface vesk-setup-system owns");
        }
    }
}

// The walk follows no link: laying the tree would refuse one only after the capture.
TEST_F(ApplyActions, TheSetupTreeWalkRefusesALinkAndNamesNoRecordCanHold) {
    setup_file("skills/a/SKILL.md", "a");
    auto files = collect_setup_tree_files("base", home());
    ASSERT_TRUE(files) << files.error().display();
    EXPECT_EQ(*files, (Strings{"skills/a/SKILL.md"}));

    struct Case {
        // Run in the loop after the tree has been rebuilt, so the entry it makes is the only one
        // that can be refused.
        std::function<void()> make;
        ProviderErrorCode code;
        std::string detail;
    };
    // Both links lead to places inside the setup itself, a directory and a regular file, and are
    // refused all the same. Followed, the first would lead from skills/a/up back to skills and
    // round again. The byte 0xff occurs in no UTF-8 text, so the message shows U+FFFD in its
    // place; the name with a backslash is valid UTF-8 and is refused for a reason of its own.
    const std::vector<Case> cases = {
        {[&] { testing::make_symlink("..", home() + "/skills/a/up"); }, ProviderErrorCode::link_not_allowed,
         "setup base holds a symbolic link at skills/a/up; a setup's files are copied, and no link is followed"},
        {[&] { testing::make_symlink(home() + "/skills/a/SKILL.md", home() + "/AGENTS.md"); },
         ProviderErrorCode::link_not_allowed,
         "setup base holds a symbolic link at AGENTS.md; a setup's files are copied, and no link is followed"},
        {[&] { setup_file(std::string("skills/\xff.md"), "a name that is not UTF-8"); },
         ProviderErrorCode::provider_unavailable, home() + "/skills/\xef\xbf\xbd.md is not representable as a path"},
        {[&] { setup_file("skills/a\\b.md", "x"); }, ProviderErrorCode::provider_unavailable,
         "setup base writes skills/a\\b.md, a name the provider state cannot record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        testing::remove_tree(home());
        setup_file("skills/a/SKILL.md", "a");
        c.make();
        auto refused = collect_setup_tree_files("base", home());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), core::WireRefusal::refusal(c.code, c.detail));
    }
}

TEST_F(ApplyActions, BundleFilesMergeARecordedJsonFileAndRewriteTheRest) {
    write_file(at("config.json"), R"({"user":1,"setup":"old"})");
    write_file(at("config.toml"), "old = 1\n");
    write_file(at("gone.md"), "recorded, not carried again");
    record_written({"config.json", "config.toml", "gone.md"});
    // Marks "setup" as the provider's field in the user's file. The bundle's value therefore
    // replaces "old" with "new" while "user":1 stays; config.toml has no such merge and is
    // rewritten whole, mode included.
    ASSERT_TRUE(record_written_fields(target(), "config.json", {"setup"}));

    auto written = write_bundle_files(
        target(), bundle({{"config.json", R"({"setup":"new"})", 0644}, {"config.toml", "new = 1\n", 0755}}),
        std::nullopt);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, (Strings{"config.json", "config.toml"}));
    EXPECT_EQ(read_file(at("config.json")), R"({"user":1,"setup":"new"})");
    EXPECT_EQ(read_file(at("config.toml")), "new = 1\n");
    EXPECT_EQ(mode_of(at("config.toml")), 0755u);
    // Recorded as written but missing from the new bundle, so it is removed.
    EXPECT_FALSE(exists(at("gone.md")));
}

TEST_F(ApplyActions, FinalBytesStayAtTheBundlesBytesAndModes) {
    write_file(at("config.json"), R"({"user":1,"setup":2})");
    record_written({"config.json"});
    ASSERT_TRUE(record_written_fields(target(), "config.json", {"setup"}));
    // config.json is recorded but not in this set, so the provider's field is taken out. The file
    // itself stays because the user's field is left in it.
    auto left = write_final_bytes(target(), std::nullopt,
                                  bundle({{"skills/k/SKILL.md", "kept", 0644}, {"hooks/run.sh", "#!/bin/sh\n", 0755}}));
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(read_file(at("config.json")), R"({"user":1})");
    EXPECT_EQ(read_file(at("skills/k/SKILL.md")), "kept");
    EXPECT_EQ(mode_of(at("hooks/run.sh")), 0755u);

    // The link leads out of the target to the temporary directory, so a write that followed it
    // would land at a.md there; the last check looks for exactly that file.
    testing::make_symlink(dir.path(), at("agents"));
    auto linked = write_final_bytes(target(), std::nullopt, bundle({{"agents/a.md", "a", 0644}}));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code(), ProviderErrorCode::digest_mismatch);
    EXPECT_FALSE(exists(dir.join("a.md")));
}

TEST_F(ApplyActions, TheLegacyStampMovesIntoTheStateDirectory) {
    // Only the state directory is made here; adopted/ inside it is left for the move to create.
    testing::make_dirs(state_dir());
    write_file(at("QUARN-VESK-BUILD-SETUP.json"), "{}");
    auto moved = move_legacy_stamp(state_dir(), at("QUARN-VESK-BUILD-SETUP.json"));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, state_dir() + "/adopted/QUARN-VESK-BUILD-SETUP.json");
    EXPECT_EQ(read_file(*moved), "{}");
    EXPECT_FALSE(exists(at("QUARN-VESK-BUILD-SETUP.json")));

    auto again = move_legacy_stamp(state_dir(), at("QUARN-VESK-BUILD-SETUP.json"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ProviderErrorCode::provider_unavailable);
    // What follows the last colon is not compared; only the two paths and the fixed words are.
    EXPECT_TRUE(again.error().detail().starts_with(at("QUARN-VESK-BUILD-SETUP.json") + " could not be moved to " +
                                                   *moved + ": "));
}

TEST_F(ApplyActions, TheInstructionFileIsEditedOnlyAsThePlanObservedIt) {
    // States what the plan saw: no file, given as false together with the digest of empty text.
    const InstructionEdit create{"AGENTS.md", "# region\n", core::sha256_digest_text(""), false};
    ASSERT_TRUE(patch_instruction_file(target(), create));
    EXPECT_EQ(read_file(at("AGENTS.md")), "# region\n");

    // The same plan after the file appeared.
    auto late = patch_instruction_file(target(), create);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), ProviderErrorCode::stale);
    EXPECT_EQ(late.error().detail(), "the instruction surface changed after the plan; no effect was made");

    // The same digest serves both detaches, because the first writes back the bytes that were
    // already there. The second leaves no text, and the file is removed instead of being kept
    // empty.
    const std::string seen = core::sha256_digest_text("# region\n");
    ASSERT_TRUE(detach_instruction_file(target(), {"AGENTS.md", "# region\n", seen, true}));
    EXPECT_EQ(read_file(at("AGENTS.md")), "# region\n");
    ASSERT_TRUE(detach_instruction_file(target(), {"AGENTS.md", "", seen, true}));
    EXPECT_FALSE(exists(at("AGENTS.md")));
}

TEST_F(ApplyActions, RemoveLeavingNoBytesOnNothingRecordedWritesNothing) {
    write_file(at("skills/mine/SKILL.md"), "the user's");
    const Tree before = target_tree();
    const core::json::Value result =
        applied_ok(run_maintenance_operation(resolved(), OperationKind::remove, remove_leaving_no_bytes_action(), {}));
    EXPECT_EQ(target_tree(), before);
    // state() fails the test when no state is present, so a record does get written, with no paths
    // and a null setup. target_tree() leaves the provider's records out, which is why the
    // comparison above still holds.
    EXPECT_EQ(state().written_paths, Strings{});
    EXPECT_EQ(*result.find("setup_id"), core::json::Value(nullptr));
}

TEST_F(ApplyActions, AnInstallFromABundleRecordsTheBundlesPaths) {
    protocol::BundleFileSet files = bundle({{"skills/b/SKILL.md", "b", 0644}, {"AGENTS.md", "# b\n", 0644}});
    Applied applied;
    applied.setup_id = "bundled";
    applied.bundle_format = "olvo-bundle/2";
    ApplyOperation op = planned(OperationKind::install, install_or_replace_action(BundleFiles{nullptr, files}), applied);
    EXPECT_EQ(*op.plan.find("effects"),
              core::json::string_array(Strings{"capture the current target into a new backup slot",
                                               "write the 2 files the bundle declares"}));
    applied_ok(perform(resolved(), op));
    EXPECT_EQ(state().written_paths, (Strings{"AGENTS.md", "skills/b/SKILL.md"}));
    EXPECT_EQ(state().bundle_format, "olvo-bundle/2");
    // The backup's record also lists the directories the install had to make, since the target
    // began empty; written_paths above names files only. Both lists come out sorted, although the
    // bundle named skills/b/SKILL.md first.
    EXPECT_EQ(record_of(slot_name(1)).created_paths, (Strings{"AGENTS.md", "skills", "skills/b", "skills/b/SKILL.md"}));
}

TEST_F(ApplyActions, MaintenanceEffectLines) {
    struct Case {
        PlannedAction action;
        std::optional<std::string> setup;
        Strings lines;
    };
    const std::string capture = "capture the current target into a new backup slot";
    const std::string recorded =
        "only the files this provider recorded writing go; anything else under the same root is left alone";
    // The lines are made from the action and the setup id alone, so the paths under /t need not
    // exist. An id given beside the action wins over the tree's own name: "minimal" is described
    // as "base" in the second case. Without an id, adopt speaks of the setup the old stamp names,
    // and a restore without a slot speaks of the most recent backup.
    const std::vector<Case> cases = {
        {tree_copy_action({"minimal", home(), {}}), std::nullopt, {capture, recorded, "write setup minimal into them"}},
        {tree_copy_action({"minimal", home(), {}}), "base", {capture, recorded, "write setup base into them"}},
        {restore_action(slot_name(3)), std::nullopt, {capture, "restore the target from " + slot_name(3)}},
        {restore_action(std::nullopt), std::nullopt, {capture, "restore the target from the most recent backup"}},
        {remove_leaving_no_bytes_action(), std::nullopt, {capture, recorded}},
        {reset_action(), std::nullopt,
         {capture, "these entries go whole, not file by file: AGENTS.md, config.toml, sandbox.toml, skills, agents, "
                   "plugins, hooks, workflows, rules, commands, personas, roles"}},
        {adopt_action("/t/QUARN-VESK-BUILD-SETUP.json"), "baseline",
         {capture, "record baseline as the setup this target holds, without writing one file of it",
          "move /t/QUARN-VESK-BUILD-SETUP.json into .vesk-setup-system/adopted, where the old program no longer sees "
          "it"}},
        {adopt_action("/t/s"), std::nullopt,
         {capture, "record the setup the old stamp names as the setup this target holds, without writing one file of it",
          "move /t/s into .vesk-setup-system/adopted, where the old program no longer sees it"}},
        {backup_action(), std::nullopt, {capture}},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_maintenance_effects(c.action, c.setup), c.lines);
}

}  // namespace
}  // namespace vss::engine::apply_actions_test
