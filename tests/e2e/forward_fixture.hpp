#pragma once
// A target holding the user's own settings, and bundles that contribute single top-level
// keys to its config.toml and hooks/hooks.json besides a whole skill file, planned and
// applied with --recovery-mode forward.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <string>
#include <utility>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

inline constexpr const char* USER_TOML =
    "# my own settings\nmodel = \"mine\"\n\n[profile]\nname = \"me\" # keep this\n";
inline constexpr const char* USER_JSON = "{\n  \"mine\": [1, 2],\n  \"other\": {\"a\": true}\n}\n";

// The files as a forward install of install_recipe(value) leaves them.
inline std::string installed_toml(const std::string& value) {
    return std::string(USER_TOML) + "\n[mcp_servers.tool]\ncommand = \"" + value + "\"\n";
}
inline std::string installed_json(const std::string& value) {
    return "{\n  \"mine\": [1, 2],\n  \"other\": {\"a\": true},\n  \"setup_hook\": {\n    \"run\": \"" + value +
           "\"\n  }\n}\n";
}

// The answer the forward store gives in `state` for a plan (prepared, cancelled).
inline std::string store_answer(const std::string& state, const ApprovedPlan& plan) {
    auto bound = core::json::parse(read_file(plan.file));
    return R"({"state":")" + state + R"(","operation_id":")" + text_member(*bound, "operation_id") +
           R"(","operation":")" + text_member(*bound, "operation") + R"(","plan_digest":")" + plan.digest +
           R"(","expected_target_digest":")" + text_member(*bound, "expected_target_digest") +
           R"(","configuration_changed":false})" "\n";
}

// The contribution member of a file table row: the key it owns, bound to the current
// bytes of the host file (none: the file does not exist).
inline core::json::Value contribution_of(const std::string& parser, const std::string& key,
                                         const std::optional<std::string>& host) {
    return core::json::make_object({{"parser_id", parser},
                                    {"ownership_key", key},
                                    {"host_digest", host ? core::json::Value(core::sha256_digest_text(*host))
                                                         : core::json::Value(nullptr)}});
}

class ForwardTarget {
public:
    ForwardTarget() = default;
    // Its directories below `base` (below TMPDIR where it is empty).
    explicit ForwardTarget(const std::string& base) : dir(base), files(base) {}

    void write_user_files() const {
        write_file(t + "/config.toml", USER_TOML);
        write_file(t + "/hooks/hooks.json", USER_JSON);
    }

    std::optional<std::string> current(const std::string& relative) const {
        if (!exists(t + "/" + relative)) return std::nullopt;
        return read_file(t + "/" + relative);
    }

    // The skill whole, a table of config.toml and a member of hooks/hooks.json, each key
    // bound to the file as it is now.
    BundleRecipe install_recipe(const std::string& value = "run") const {
        BundleRecipe recipe;
        RecipeFile toml{"config.toml", "[mcp_servers.tool]\ncommand = \"" + value + "\"\n", "setting.main", "setting"};
        toml.contribution = contribution_of("toml/1", "mcp_servers", current("config.toml"));
        RecipeFile json{"hooks/hooks.json", "{\"setup_hook\": {\"run\": \"" + value + "\"}}", "hook.main", "hook"};
        json.contribution = contribution_of("json/1", "setup_hook", current("hooks/hooks.json"));
        recipe.files = {std::move(toml), std::move(json),
                        {"skills/review/SKILL.md", "Review " + value + ".\n", "skill.review", "skill"}};
        return recipe;
    }

    std::vector<std::string> bundle_flags() const {
        return {"--bundle", claim.bundle, "--bundle-format", claim.bundle_format, "--bundle-digest",
                claim.bundle_digest, "--artifact-digest", claim.artifact_digest, "--bundle-size",
                std::to_string(claim.bundle_size)};
    }

    // The words of a plan of the operation in forward mode; with a recipe, its bundle is
    // written and named.
    std::vector<std::string> forward_plan_words(const std::string& operation,
                                                const std::optional<BundleRecipe>& recipe = std::nullopt) {
        std::vector<std::string> extra = {"--recovery-mode", "forward"};
        if (recipe) {
            claim = write_bundle(build_bundle(*recipe), files.join("bundle" + std::to_string(++count) + ".zip"));
            for (const std::string& word : bundle_flags()) extra.push_back(word);
        }
        // Each plan is its own operation: the store refuses an id bound to another plan.
        ++count;
        return with_options(plan_words(t, operation, extra), {"--operation-id", "operation_" + std::to_string(count)});
    }

    // Plans the operation in forward mode (forward_plan_words); the plan must be accepted.
    ApprovedPlan plan_forward(const std::string& operation, const std::optional<BundleRecipe>& recipe = std::nullopt) {
        const std::vector<std::string> words = forward_plan_words(operation, recipe);
        return plan_to_file(words, files.join("plan" + std::to_string(count) + ".json"));
    }

    RunResult apply(const ApprovedPlan& plan, const std::vector<std::string>& extra = {}, bool with_bundle = true) const {
        std::vector<std::string> words = extra;
        if (with_bundle) {
            for (const std::string& word : bundle_flags()) words.push_back(word);
        }
        return run_quiet(apply_words(t, plan, words));
    }

    TempDir dir;
    TempDir files;
    const std::string t = dir.path();
    protocol::BundleClaim claim;
    int count = 0;
};

// The whole target but the forward store's own database files, whose pages differ from
// run to run.
inline std::map<std::string, std::string> forward_tree(const std::string& target) {
    std::map<std::string, std::string> tree = snapshot_tree(target);
    const std::string store = STATE_DIR + "/forward/";
    std::erase_if(tree, [&](const auto& e) { return e.first.starts_with(store); });
    return tree;
}

// A target's entries saved, to be put back before each run of a sweep; the target
// directory itself stays, since the forward store is bound to its identity.
class TargetTemplate {
public:
    void save(const std::string& target) const {
        for (const auto& entry : std::filesystem::directory_iterator(target)) {
            copy_tree(entry.path().string(), saved_.join(entry.path().filename().string()));
        }
    }
    void put_back(const std::string& target) const {
        for (const auto& entry : std::filesystem::directory_iterator(target)) remove_tree(entry.path().string());
        for (const auto& entry : std::filesystem::directory_iterator(saved_.path())) {
            copy_tree(entry.path().string(), target + "/" + entry.path().filename().string());
        }
    }

private:
    TempDir saved_;
};

// A target holding the user's config.toml and agents/acc.jsonc, and bundles that own the
// key `vesk` in both and write skills/acc/SKILL.md whole.
inline const std::string ACC_CONFIG = "config.toml";
inline const std::string ACC_AGENT = "agents/acc.jsonc";
inline const std::string ACC_SKILL = "skills/acc/SKILL.md";
inline const std::string ACC_USER_CONFIG = "# mine\nmodel = \"mine\"\n";
inline const std::string ACC_USER_AGENT = "{\n  // mine\n  \"mine\": 1\n}\n";

class AccTarget : public ForwardTarget {
public:
    using ForwardTarget::ForwardTarget;
    std::string path(const std::string& relative) const { return t + "/" + relative; }
    std::string state_dir() const { return path(STATE_DIR); }
    std::string transaction() const { return state_dir() + "/transaction"; }

    void write_users_files() const {
        write_file(path(ACC_CONFIG), ACC_USER_CONFIG);
        write_file(path(ACC_AGENT), ACC_USER_AGENT);
    }

    // Saves the file with `edit.first` replaced by `edit.second`, as the user would.
    void edit(const std::string& relative, const std::pair<std::string, std::string>& change) const {
        std::string text = read_file(path(relative));
        const std::size_t at = text.find(change.first);
        ASSERT_NE(at, std::string::npos) << text;
        write_file(path(relative), text.replace(at, change.first.size(), change.second));
    }

    // `vesk` in both files, each bound to the file as it is now, and the skill whole.
    BundleRecipe recipe(const std::string& value = "run") const {
        BundleRecipe recipe;
        RecipeFile toml{ACC_CONFIG, "[vesk]\ncommand = \"" + value + "\"\n", "setting.main", "setting"};
        toml.contribution = contribution_of("toml/1", "vesk", current(ACC_CONFIG));
        RecipeFile json{ACC_AGENT, R"({"vesk": {"model": ")" + value + R"("}})", "agent.acc", "agent"};
        json.contribution = contribution_of("json/1", "vesk", current(ACC_AGENT));
        recipe.files = {std::move(toml), std::move(json), {ACC_SKILL, skill_bytes(value), "skill.acc", "skill"}};
        return recipe;
    }
    static std::string skill_bytes(const std::string& value = "run") { return "Acc " + value + ".\n"; }

    // Whether the files show what a forward install of recipe(value) puts there beside the
    // user's own, or (not `installed`) what a forward removal leaves: the user's files
    // alone, and no skill.
    ::testing::AssertionResult shows_effects(bool installed, const std::string& value = "run") const {
        const std::string config = current(ACC_CONFIG).value_or("(none)");
        const std::string agent = current(ACC_AGENT).value_or("(none)");
        const std::optional<std::string> skill = current(ACC_SKILL);
        const bool shown = installed ? config.find("[vesk]\ncommand = \"" + value + "\"\n") != std::string::npos &&
                                           agent.find("\"model\": \"" + value + "\"") != std::string::npos &&
                                           skill == skill_bytes(value)
                                     : config == ACC_USER_CONFIG && agent == ACC_USER_AGENT && !skill;
        if (shown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << ACC_CONFIG << ":\n" << config << "\n" << ACC_AGENT << ":\n" << agent
                                             << "\n" << ACC_SKILL << ": " << skill.value_or("(none)");
    }

    // The words of a forward install of recipe(value) over the files as they are now.
    std::vector<std::string> install_words(const std::string& value = "run") {
        const ApprovedPlan plan = plan_forward("install", recipe(value));
        return apply_words(t, plan, bundle_flags());
    }
};

// The kill point just after the call `landing` ("<function> <path>") of an uninterrupted
// run's log (run_program_logging_calls): what that call changed has reached the target, and
// no later call has run. Zero, with a failure, when no call is `landing`.
inline std::size_t kill_point_after(const std::vector<std::string>& calls, const std::string& landing) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == landing) return i + 2;
    }
    ADD_FAILURE() << "no call is " << landing;
    return 0;
}

// The kill point just after the change whose call is `landing` has landed and the store
// has recorded it so: the call after the first commit of the forward store (the removal of
// its journal, then the flush of its directory) that follows `landing`. Zero, with a
// failure, when there is none.
inline std::size_t landed_kill_point(const std::vector<std::string>& calls, const std::string& landing) {
    std::size_t at = kill_point_after(calls, landing);
    if (at == 0) return 0;
    for (std::size_t i = at - 1; i + 1 < calls.size(); ++i) {
        if (calls[i].starts_with("unlinkat ") && calls[i].ends_with("/forward/records.sqlite3-journal") &&
            calls[i + 1].starts_with("fsync ")) {
            return i + 3;
        }
    }
    ADD_FAILURE() << "no commit of the forward store follows " << landing;
    return 0;
}

// The calls of a forward install over the user's files, in an uninterrupted run of the
// same install on a twin target, and the twin's path.
inline std::pair<std::vector<std::string>, std::string> install_calls() {
    static ForwardTarget twin;
    static const std::vector<std::string> calls = [] {
        twin.write_user_files();
        const ApprovedPlan plan = twin.plan_forward("install", twin.install_recipe());
        std::vector<std::string> logged_calls;
        RunResult logged = run_program_logging_calls(apply_words(twin.t, plan, twin.bundle_flags()), logged_calls);
        EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
        return logged_calls;
    }();
    return {calls, twin.t};
}

// The kill point of a forward install over the user's files just after its call
// `function` on `relative` (a path below the target).
inline std::size_t install_kill_point_after(const std::string& function, const std::string& relative) {
    const auto [calls, twin] = install_calls();
    return kill_point_after(calls, function + " " + twin + "/" + relative);
}

// The kill point of a forward install of AccTarget's recipe over the user's files once its
// write of `relative` has landed and is recorded as landed (landed_kill_point).
inline std::size_t acc_install_kill_point_once_landed(const std::string& relative) {
    AccTarget twin;
    twin.write_users_files();
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(twin.install_words(), calls);
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
    return landed_kill_point(calls, "renameat " + twin.path(relative));
}

// The kill point of a forward install over the user's files once its write of `relative`
// has landed and is recorded as landed (landed_kill_point).
inline std::size_t install_kill_point_once_landed(const std::string& relative) {
    const auto [calls, twin] = install_calls();
    return landed_kill_point(calls, "renameat " + twin + "/" + relative);
}

class ForwardRoad : public ::testing::Test, public ForwardTarget {};

}  // namespace vss::testing
