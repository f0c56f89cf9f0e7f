// A forward operation on a target whose record of owned keys the user removed (the ledger
// alone, or the whole state directory), or whose provider state file the user removed
// beside a ledger that still records keys, before the plan was made or between the plan
// and its apply: the user's settings files are never deleted, every byte of theirs stays,
// and the answer says exactly what happens or why nothing did, and what to do.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_lost_record_test {
namespace {

using core::json::Value;
using Files = std::map<std::string, std::optional<std::string>>;

const std::string CONFIG = "config.toml";
const std::string HOOKS = "hooks/hooks.json";
const std::string SKILL = "skills/review/SKILL.md";
const std::string LEDGER = STATE_DIR + "/written-fields.json";

const std::string BINDING = refusal_line("stale", "forward configuration requires the original bound plan and unchanged owned state");
// The refusal of a contribution to a file whose owned part is unknown, and its way out.
std::string keys_lost(const std::string& path) {
    return refusal_line("stale", path + " is recorded as written by this provider, but the record of what it owns in "
                                        "it is lost; remove this setup with forward configuration, which keeps the file "
                                        "as it is, then install again");
}
const std::string SKILL_UNRECORDED =
    refusal_line("stale", SKILL + " already contains unrecorded bytes; explicit adoption is required");

const std::string WITHDRAW = "withdraw recorded configuration without creating a backup";
const std::string RETAIN = "retain desired bytes until forward recovery completes; create no configuration backup";
const std::string RECORDED_ONLY =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

std::string kept(const std::string& path) {
    return "keep " + path + " as it is and no longer record it: the record of what this provider owns in it is lost";
}
std::string withdrawn(const std::string& path) {
    return "withdraw owned content and retain the remaining bytes at " + path;
}
std::string removed(const std::string& path) { return "remove the recorded file " + path; }

// The plan's effect lines, as compact JSON.
std::string effects_of(const ApprovedPlan& plan) {
    return core::json::to_compact(*core::json::parse(read_file(plan.file))->find("effects"));
}

enum class Loss { ledger, state_directory, state_directory_and_state_file, state_file };
// What the user does after a refusal that names the way out.
enum class WayOut { none, remove_ledger, put_state_file_back };
enum class Operation { remove, replace_without_settings, replace, prepared_remove };

struct Row {
    std::string name;
    Loss loss;
    bool after_planning;  // else before it (for a prepared remove: after the preparation)
    Operation operation;
    std::string planned;               // the refusal plan-operation answers; empty: planned
    std::vector<std::string> effects;  // the plan's, when planned
    std::string applied;               // the refusal apply-operation answers; empty: verified
    Files files;                       // the target's files afterwards
    WayOut way_out = WayOut::none;     // followed before that remove
    std::optional<Files> settled = std::nullopt;  // the files after it (none: the settings as in `files`)
    bool install_again = false;  // then a forward install of the next release, as the refusal says
};

class ForwardLostRecord : public ForwardRoad {
protected:
    // The user's files, then a forward install of the skill and the two owned keys.
    void install() {
        remove_tree(t);
        make_dirs(t);
        write_user_files();
        RunResult installed = apply(plan_forward("install", install_recipe()));
        ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out;
    }

    void lose(Loss loss) {
        if (loss == Loss::ledger) {
            remove_tree(t + "/" + LEDGER);
            return;
        }
        if (loss == Loss::state_file) {
            kept_state_file = read_file(t + "/" + STATE_FILE);
            remove_tree(t + "/" + STATE_FILE);
            return;
        }
        remove_tree(t + "/" + STATE_DIR);
        if (loss == Loss::state_directory_and_state_file) remove_tree(t + "/" + STATE_FILE);
    }

    std::optional<BundleRecipe> recipe_of(Operation operation) const {
        if (operation == Operation::replace) return install_recipe("next");
        if (operation != Operation::replace_without_settings) return std::nullopt;
        BundleRecipe skill_only;
        skill_only.files = {{SKILL, "Review next.\n", "skill.review", "skill"}};
        return skill_only;
    }

    Files files_now() const {
        Files now;
        for (const std::string& path : {CONFIG, HOOKS, SKILL}) now[path] = current(path);
        return now;
    }

    void follow(WayOut way_out) const {
        if (way_out == WayOut::remove_ledger) remove_tree(t + "/" + LEDGER);
        if (way_out == WayOut::put_state_file_back) write_file(t + "/" + STATE_FILE, kept_state_file, 0600);
    }

    std::string kept_state_file;

    // The answer of an apply that was carried out, member for member.
    std::string verified_line(const ApprovedPlan& plan, const std::string& operation, bool with_bundle) const {
        const Value bound = *core::json::parse(read_file(plan.file));
        return R"({"state":"verified","operation":")" + operation + R"(","plan_digest":")" + plan.digest +
               R"(","expected_target_digest":")" + text_member(bound, "expected_target_digest") +
               R"(","target_identity_digest":")" + recorded_state(t).target_identity_digest +
               R"(","backup_ref":null,"setup_id":)" + (with_bundle ? R"("setup.example")" : "null") + "}\n";
    }
};

// The table is shared out over this many tests, row i to share i mod LOST_RECORD_SHARES, so
// that they run side by side and none comes near the time a test may take on a slow or
// instrumented build.
constexpr std::size_t LOST_RECORD_SHARES = 4;

class ForwardLostRecordShare : public ForwardLostRecord, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ForwardLostRecordShare, TheUsersSettingsAreNeverDeleted) {
    const Files installed = {{CONFIG, installed_toml("run")}, {HOOKS, installed_json("run")}, {SKILL, "Review run.\n"}};
    const Files kept_without_skill = {{CONFIG, installed_toml("run")}, {HOOKS, installed_json("run")}, {SKILL, std::nullopt}};
    const Files users_own = {{CONFIG, USER_TOML}, {HOOKS, USER_JSON}, {SKILL, std::nullopt}};
    const Files kept_with_next_skill = {
        {CONFIG, installed_toml("run")}, {HOOKS, installed_json("run")}, {SKILL, "Review next.\n"}};

    const std::vector<std::string> remove_as_recorded = {WITHDRAW, withdrawn(CONFIG), withdrawn(HOOKS), removed(SKILL)};
    const std::vector<std::string> remove_keeping = {WITHDRAW, kept(CONFIG), kept(HOOKS), removed(SKILL)};
    const std::vector<std::string> skill_only = {RETAIN, RECORDED_ONLY,
                                                 "write the 1 declared files over the entries this provider owns",
                                                 "write " + SKILL};
    std::vector<std::string> skill_only_keeping = skill_only;
    skill_only_keeping.push_back(kept(CONFIG));
    skill_only_keeping.push_back(kept(HOOKS));
    const std::vector<std::string> replace_all = {RETAIN, RECORDED_ONLY,
                                                  "write the 3 declared files over the entries this provider owns",
                                                  "write " + CONFIG, "write " + HOOKS, "write " + SKILL};

    using enum Loss;
    using enum Operation;
    std::vector<Row> rows;
    for (Loss loss : {ledger, state_directory}) {
        const std::string lost = loss == ledger ? "the ledger removed" : "the state directory removed";
        rows.push_back({lost + " before a remove", loss, false, remove, "", remove_keeping, "", kept_without_skill});
        rows.push_back({lost + " before a replace that drops the settings", loss, false, replace_without_settings, "",
                        skill_only_keeping, "", kept_with_next_skill});
        // Whether the settings files were owned whole or in part is unknown: the owned
        // key cannot be replaced. The refusal names the first such file and the way out: a
        // forward remove keeps them as they are, and an install then takes them as the
        // user's files they now are.
        rows.push_back({lost + " before a replace", loss, false, replace, keys_lost(CONFIG), {}, "", installed,
                        WayOut::none, std::nullopt, true});
        rows.push_back({lost + " before a prepared remove", loss, false, prepared_remove, "", remove_keeping, "",
                        kept_without_skill});
        rows.push_back({lost + " after planning a remove", loss, true, remove, "", remove_as_recorded, BINDING, installed});
        rows.push_back({lost + " after planning a replace that drops the settings", loss, true,
                        replace_without_settings, "", skill_only, BINDING, installed});
        rows.push_back({lost + " after planning a replace", loss, true, replace, "", replace_all, keys_lost(CONFIG),
                        installed, WayOut::none, std::nullopt, true});
        // The prepared operation waits in the store, its end computed with the ledger there:
        // it withdraws the keys it recorded and writes that ledger anew. With the whole
        // state directory gone, the same request is a new one.
        if (loss == ledger) {
            rows.push_back({lost + " after preparing a remove", loss, true, prepared_remove, "", remove_as_recorded, "",
                            users_own});
        } else {
            rows.push_back({lost + " after preparing a remove", loss, true, prepared_remove, "", remove_as_recorded,
                            BINDING, installed});
        }
    }
    // With the provider state gone as well nothing is recorded as written, so nothing is
    // withdrawn, and a file of the old setup is the user's now.
    const std::string everything = "the state directory and the provider state removed";
    rows.push_back({everything + " before a remove", state_directory_and_state_file, false, remove, "", {WITHDRAW}, "",
                    installed});
    rows.push_back({everything + " before a replace that drops the settings", state_directory_and_state_file, false,
                    replace_without_settings, SKILL_UNRECORDED, {}, "", installed});
    rows.push_back({everything + " before a replace", state_directory_and_state_file, false, replace, SKILL_UNRECORDED,
                    {}, "", installed});
    rows.push_back({everything + " before a prepared remove", state_directory_and_state_file, false, prepared_remove,
                    "", {WITHDRAW}, "", installed});
    rows.push_back({everything + " after planning a remove", state_directory_and_state_file, true, remove, "",
                    remove_as_recorded, BINDING, installed});
    rows.push_back({everything + " after planning a replace", state_directory_and_state_file, true, replace, "",
                    replace_all, BINDING, installed});
    rows.push_back({everything + " after preparing a remove", state_directory_and_state_file, true, prepared_remove,
                    "", remove_as_recorded, BINDING, installed});

    // The provider state file removed alone: the ledger still records keys, but nothing
    // tells which other files were written, so nothing is planned until the user puts the
    // file back or removes the ledger, as the refusal says. Either way every byte of the
    // user's stays; with the ledger removed the keys it recorded stay too, as theirs.
    const std::string gone = refusal_line(
        "stale", t + "/" + STATE_FILE + " is gone while " + t + "/" + LEDGER +
                     " records keys this provider owns; put the provider state file back as it was, or remove the "
                     "ledger to leave those keys in their files as your own, then plan again");
    const std::string state_gone = "the provider state removed";
    rows.push_back({state_gone + " before a remove, then the ledger", state_file, false, remove, gone, {}, "",
                    installed, WayOut::remove_ledger, installed});
    rows.push_back({state_gone + " before a replace, then put back", state_file, false, replace, gone, {}, "",
                    installed, WayOut::put_state_file_back, users_own});
    rows.push_back({state_gone + " after planning a remove, then the ledger", state_file, true, remove, "",
                    remove_as_recorded, gone, installed, WayOut::remove_ledger, installed});
    rows.push_back({state_gone + " after planning a remove, then put back", state_file, true, remove, "",
                    remove_as_recorded, gone, installed, WayOut::put_state_file_back, users_own});
    // A prepared operation computed its end with the provider state there, and writes it
    // anew when it finishes.
    rows.push_back({state_gone + " after preparing a remove", state_file, true, prepared_remove, "",
                    remove_as_recorded, "", users_own});

    for (std::size_t i = GetParam(); i < rows.size(); i += LOST_RECORD_SHARES) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        install();
        if (HasFatalFailure()) return;
        if (!row.after_planning) lose(row.loss);

        const std::optional<BundleRecipe> recipe = recipe_of(row.operation);
        const std::string operation = recipe ? "replace" : "remove";
        if (!row.planned.empty()) {
            std::vector<std::string> words = plan_words(t, operation, {"--recovery-mode", "forward"});
            if (recipe) {
                claim = write_bundle(build_bundle(*recipe), files.join("refused.zip"));
                for (const std::string& word : bundle_flags()) words.push_back(word);
            }
            EXPECT_EQ(run_quiet(words).out, row.planned);
        } else {
            const ApprovedPlan plan = plan_forward(operation, recipe);
            EXPECT_EQ(effects_of(plan), core::json::to_compact(core::json::string_array(row.effects)));
            if (row.operation == prepared_remove) {
                EXPECT_EQ(apply(plan, {"--prepare"}, false).out, store_answer("prepared", plan));
            }
            if (row.after_planning) lose(row.loss);
            const RunResult applied = apply(plan, {}, recipe.has_value());
            EXPECT_EQ(applied.status, 0);
            if (row.applied.empty()) {
                EXPECT_EQ(applied.out, verified_line(plan, operation, recipe.has_value()));
                EXPECT_EQ(current(LEDGER), std::optional<std::string>("{}"));
            } else {
                EXPECT_EQ(applied.out, row.applied);
            }
        }
        EXPECT_EQ(files_now(), row.files);

        // Whatever happened, a forward remove planned now (once the user did what the
        // refusal said) is carried out and leaves the user's settings with every byte of
        // theirs.
        follow(row.way_out);
        const RunResult settled = apply(plan_forward("remove"), {}, false);
        EXPECT_EQ(text_member(answer_of(settled), "state"), "verified") << settled.out;
        if (row.settled) {
            EXPECT_EQ(files_now(), *row.settled);
        } else {
            EXPECT_EQ(current(CONFIG), row.files.at(CONFIG));
            EXPECT_EQ(current(HOOKS), row.files.at(HOOKS));
        }
        if (!row.install_again) continue;
        const ApprovedPlan again = plan_forward("install", install_recipe("next"));
        const RunResult installed_again = apply(again);
        EXPECT_EQ(installed_again.out, verified_line(again, "install", true));
        EXPECT_EQ(files_now(), (Files{{CONFIG, installed_toml("next")}, {HOOKS, installed_json("next")},
                                      {SKILL, "Review next.\n"}}));
        EXPECT_EQ(current(LEDGER),
                  std::optional<std::string>(R"({"config.toml":["mcp_servers"],"hooks/hooks.json":["setup_hook"]})"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForwardLostRecordShare, ::testing::Range<std::size_t>(0, LOST_RECORD_SHARES));

// A provider state the setup road wrote keeps no ledger and names the backup slot its
// change was captured into: a recorded file there is owned whole, and a forward remove
// withdraws it as ever.
TEST_F(ForwardLostRecord, ATargetTheSetupRoadWroteIsOwnedWhole) {
    BundleRecipe recipe;
    recipe.files = {{CONFIG, "model = \"setup\"\n", "setting.main", "setting"},
                    {SKILL, "Review run.\n", "skill.review", "skill"}};
    claim = write_bundle(build_bundle(recipe), files.join("setup.zip"));
    const ApprovedPlan setup = plan_to_file(plan_words(t, "install", bundle_flags()),
                                            files.join("setup.json"));
    ASSERT_EQ(text_member(answer_of(apply(setup)), "state"), "verified");
    ASSERT_TRUE(recorded_state(t).backup_ref);
    ASSERT_FALSE(exists(t + "/" + LEDGER));

    const ApprovedPlan remove = plan_forward("remove");
    EXPECT_EQ(effects_of(remove), core::json::to_compact(core::json::string_array(
                                      std::vector<std::string>{WITHDRAW, removed(CONFIG), removed(SKILL)})));
    const RunResult removed_run = apply(remove, {}, false);
    EXPECT_EQ(removed_run.out, verified_line(remove, "remove", false));
    EXPECT_FALSE(exists(t + "/" + CONFIG));
    EXPECT_FALSE(exists(t + "/" + SKILL));
}

}  // namespace
}  // namespace vss::testing::forward_lost_record_test
