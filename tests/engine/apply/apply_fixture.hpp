/*
 * Keeps the target, the setup's home tree and a saved copy of the target side by side in one
 * temporary directory per test. Files put in with setup_file are listed by tree_copy and hashed by
 * setup_record, and install hands both to the maintenance driver, so the setup tree must be
 * complete before any of these is called. Other helpers read back what an operation left: state,
 * slot records, lock, journal and the target's files. Where a helper cannot load its result it
 * marks the test as failed and returns an empty value, so the test runs on to its next check.
 */
#pragma once
// A target and a catalog-like setup home tree for tests of the apply engine, with the
// shortcuts to plan and apply through the maintenance driver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "engine/apply/apply_actions.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine {

class ApplyFixture : public ::testing::Test {
protected:
    using Tree = std::map<std::string, std::string>;
    using Strings = std::vector<std::string>;

    void SetUp() override {
        // The mask belongs to the whole process, so it is fixed here and put back in TearDown.
        // Without it the modes of created files would depend on who runs the tests: 0666 gives
        // 0644 under 022 but 0600 under 077.
        old_mask_ = ::umask(022);
        testing::make_dirs(target());
        testing::make_dirs(home());
    }
    void TearDown() override { ::umask(old_mask_); }

    std::string target() const { return dir.join("target"); }
    // The target resolved as a command resolves its --target, anew for each call: a test
    // that puts the target back replaces its directory.
    core::CanonicalTarget resolved() const {
        auto canonical = core::canonicalize_target(target(), ".vesk-setup-system");
        // The text after << is evaluated only when the check fails, so error() is not touched on
        // success.
        EXPECT_TRUE(canonical) << canonical.error().display();
        return canonical ? std::move(*canonical) : core::CanonicalTarget{target(), ".vesk-setup-system", nullptr};
    }
    std::string home() const { return dir.join("setup/home"); }
    std::string at(const std::string& relative) const { return target() + "/" + relative; }
    std::string state_dir() const { return at(".vesk-setup-system"); }
    std::string pool() const { return state_dir() + "/backups"; }
    std::string slot(const std::string& name) const { return pool() + "/" + name; }
    static std::string slot_name(int n) {
        // Pads to twelve digits: 3 becomes slot-000000000003. A 32-bit int has at most ten digits,
        // so the count of zeros cannot fall below zero; n must not be negative.
        std::string digits = std::to_string(n);
        return "slot-" + std::string(12 - digits.size(), '0') + digits;
    }

    void setup_file(const std::string& relative, const std::string& content, mode_t mode = 0644) {
        testing::write_file(home() + "/" + relative, content, mode);
    }
    Applied setup_record(const std::string& id) const {
        Applied applied;
        applied.setup_id = id;
        // Hashes the home tree as it stands at this call. A tree that cannot be hashed gives an
        // empty digest without failing the test.
        applied.setup_definition_digest = core::digest_directory_tree(home()).value_or("");
        return applied;
    }
    PlannedAction tree_copy(const std::string& name = "base") const {
        // The list is fixed at this moment, so a file added to the setup afterwards is not part of
        // the returned action.
        auto files = collect_setup_tree_files(name, home());
        EXPECT_TRUE(files) << files.error().display();
        return tree_copy_action(SetupTree{name, home(), files.value_or(Strings{})});
    }

    // Returns the result unchecked, so that a test can also look at an install that is meant to
    // fail; wrap it in applied_ok where it must succeed.
    core::WireResult<core::json::Value> install(protocol::OperationKind kind = protocol::OperationKind::install) {
        return run_maintenance_operation(resolved(), kind, tree_copy(), setup_record("base"));
    }
    // The result of an operation that must succeed.
    core::json::Value applied_ok(core::WireResult<core::json::Value> result) {
        EXPECT_TRUE(result) << result.error().display();
        return result.value_or(core::json::Value());
    }
    ApplyOperation planned(protocol::OperationKind kind, const PlannedAction& action, const Applied& applied = {}) {
        auto plan = plan_maintenance_operation(resolved(), kind, action, applied);
        EXPECT_TRUE(plan) << plan.error().display();
        return plan.value_or(ApplyOperation{});
    }

    core::ProviderStateLoad state_load() const {
        auto load = core::read_provider_state(target(), "QUARN-VESK-PROVIDER.json");
        EXPECT_TRUE(load) << (load ? "" : load.error().display());
        return load.value_or(core::ProviderStateLoad::absent());
    }
    core::ProviderState state() const {
        // An absent state is a valid load but fails the test here; use state_load() where absence
        // is an expected outcome.
        core::ProviderStateLoad load = state_load();
        EXPECT_TRUE(load.is_present());
        return load.is_present() ? load.state() : core::ProviderState{};
    }
    core::SlotRecord record_of(const std::string& name) const {
        auto record = core::read_backup_record(slot(name));
        // Two things can be missing: the read itself may fail, or it may succeed and find no
        // record. Both are checked before the double dereference.
        EXPECT_TRUE(record && *record);
        return record && *record ? **record : core::SlotRecord{};
    }
    std::string lock_text() const { return testing::read_file(state_dir() + "/target.lock"); }
    bool journal_published() const { return testing::exists(state_dir() + "/journal.json"); }
    // The target as it stands is kept aside, to be put back before each faulted run.
    void keep() const {
        // An earlier copy goes first, so that nothing from it mixes with the new one.
        testing::remove_tree(saved());
        testing::copy_tree(target(), saved());
    }
    void put_back() const {
        // The target is removed whole, so files a faulted run added do not survive. keep() must
        // have run before, since the only copy to restore from is the one it made.
        testing::remove_tree(target());
        testing::copy_tree(saved(), target());
    }
    std::string saved() const { return dir.join("saved"); }
    // The whole target but the provider's own records.
    Tree target_tree() const {
        Tree tree = testing::snapshot_tree(target());
        // State, lock, journal and backups change with the operations themselves; leaving them out
        // lets two trees be compared for the user's and the setup's files alone.
        std::erase_if(tree, [](const auto& entry) {
            return entry.first.starts_with(".vesk-setup-system") || entry.first == "QUARN-VESK-PROVIDER.json";
        });
        return tree;
    }

    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

}  // namespace vss::engine
