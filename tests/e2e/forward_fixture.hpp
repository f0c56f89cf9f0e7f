#pragma once
// A target holding the user's own settings, and bundles that contribute single top-level
// keys to its config.toml and hooks/hooks.json besides a whole skill file, planned and
// applied with --recovery-mode forward.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "e2e/protocol_fixture.hpp"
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

    // Plans the operation in forward mode; with a recipe, its bundle is written and named.
    ApprovedPlan plan_forward(const std::string& operation, const std::optional<BundleRecipe>& recipe = std::nullopt) {
        std::vector<std::string> extra = {"--recovery-mode", "forward"};
        if (recipe) {
            claim = write_bundle(build_bundle(*recipe), files.join("bundle" + std::to_string(++count) + ".zip"));
            for (const std::string& word : bundle_flags()) extra.push_back(word);
        }
        // Each plan is its own operation: the store refuses an id bound to another plan.
        ++count;
        std::vector<std::string> words =
            with_options(plan_words(t, operation, extra), {"--operation-id", "operation_" + std::to_string(count)});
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

// The kill point of a forward install over the user's files just after its call
// `function` on `relative` (a path below the target), found in an uninterrupted run of the
// same install on a twin target.
inline std::size_t install_kill_point_after(const std::string& function, const std::string& relative) {
    ForwardTarget twin;
    twin.write_user_files();
    const ApprovedPlan plan = twin.plan_forward("install", twin.install_recipe());
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(apply_words(twin.t, plan, twin.bundle_flags()), calls);
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
    return kill_point_after(calls, function + " " + twin.t + "/" + relative);
}

class ForwardRoad : public ::testing::Test, public ForwardTarget {};

}  // namespace vss::testing
