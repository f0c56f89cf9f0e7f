// Forward configuration through the built program: plans made with --recovery-mode
// forward, applied key by key into a target that holds the user's own settings, resumed,
// prepared and cancelled; the user's bytes stay exactly as they were.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/fs/target_lock.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/files.hpp"

namespace vss::testing::forward_configuration_test {
namespace {

using core::json::Value;

// Several causes end in this one detail: a changed config.toml or an unreadable ledger when
// planning, a missing bundle, another release digest or an edited recorded file when applying. A
// case that expects it shows that the request was refused, but not which check refused it.
const std::string BINDING_DETAIL = "forward configuration requires the original bound plan and unchanged owned state";

// Keeps the order in which the object holds its members, so comparing the result with a list
// checks order as well as presence. A value that is not an object gives an empty list, which fails
// such a comparison without dereferencing null.
std::vector<std::string> member_names(const Value& object) {
    std::vector<std::string> names;
    if (object.as_object() == nullptr) return names;
    for (const auto& member : *object.as_object()) names.push_back(member.key);
    return names;
}

// The provider state file is compact JSON in declared order, mode 0600, no final line
// break, and reads back as the state it encodes.
void expect_forward_state_file(const std::string& target) {
    const std::string bytes = read_file(target + "/" + STATE_FILE);
    EXPECT_EQ(mode_of(target + "/" + STATE_FILE), 0600u);
    auto load = core::read_provider_state(target, STATE_FILE);
    // A failed ASSERT leaves only this helper: the calling test is marked failed but carries on
    // with its next line.
    ASSERT_TRUE(load && load->is_present());
    auto json = core::provider_state_to_json(load->state());
    ASSERT_TRUE(json);
    // The parsed state is encoded again and compared with the raw bytes, so extra white space, a
    // different member order, a final line break or a member the parser dropped would show up
    // here, though the file still parses.
    EXPECT_EQ(bytes, core::json::to_compact(*json));
    EXPECT_EQ(mode_of(target + "/" + STATE_DIR + "/written-fields.json"), 0600u);
}

// No transaction directory, journal or staging file is left in the state directory.
void expect_no_leftovers(const std::string& target) {
    EXPECT_FALSE(exists(target + "/" + STATE_DIR + "/transaction"));
    EXPECT_FALSE(exists(target + "/" + STATE_DIR + "/journal.json"));
    // The search covers the whole target and matches any part of a path, so a test that uses this
    // helper must not give a file of its own a name containing "staging".
    for (const auto& [path, entry] : snapshot_tree(target)) {
        EXPECT_EQ(path.find("staging"), std::string::npos) << path;
    }
}

// One target goes through install, repeat, replace and remove in turn. Each phase starts from what
// the one before it left, so the blocks cannot be reordered or run alone.
TEST_F(ForwardRoad, InstallReplaceAndRemoveTouchOnlyTheOwnedKeys) {
    write_user_files();
    // No plan names this file; it stands for whatever else the user keeps beside the governed
    // files.
    write_file(t + "/notes.md", "mine\n");

    // Install: the owned table and member join the user's own, the skill is written whole.
    const ApprovedPlan install = plan_forward("install", install_recipe());
    const Value planned = *core::json::parse(read_file(install.file));
    EXPECT_EQ(text_member(planned, "recovery_mode"), "forward");
    // A null pointer from find means the member is absent altogether. That differs from backup_ref
    // in the answer below, which must be present and hold a JSON null.
    EXPECT_EQ(planned.find("end_state"), nullptr);
    RunResult installed = apply(install);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const Value answer = answer_of(installed);
    EXPECT_EQ(member_names(answer), (std::vector<std::string>{"state", "operation", "plan_digest",
                                                              "expected_target_digest", "target_identity_digest",
                                                              "backup_ref", "setup_id"}));
    EXPECT_EQ(text_member(answer, "state"), "verified");
    EXPECT_EQ(text_member(answer, "setup_id"), "setup.example");
    EXPECT_TRUE(answer.find("backup_ref")->is_null());
    EXPECT_EQ(read_file(t + "/config.toml"), installed_toml("run"));
    EXPECT_EQ(read_file(t + "/hooks/hooks.json"), installed_json("run"));
    EXPECT_EQ(read_file(t + "/skills/review/SKILL.md"), "Review run.\n");
    EXPECT_EQ(read_file(t + "/notes.md"), "mine\n");
    // The ledger lists just the files shared with the user, each with the keys written into it.
    // The skill was written whole, so it is missing here and appears only among the state's
    // written_paths.
    EXPECT_EQ(read_file(t + "/" + STATE_DIR + "/written-fields.json"),
              R"({"config.toml":["mcp_servers"],"hooks/hooks.json":["setup_hook"]})");
    expect_forward_state_file(t);
    const core::ProviderState first = recorded_state(t);
    EXPECT_EQ(first.written_paths, (std::vector<std::string>{"config.toml", "hooks/hooks.json", "skills/review/SKILL.md"}));
    EXPECT_EQ(first.native_ownership.size(), 12u);
    // A first install has nothing before it to point to. The replace further down must fill this
    // field with the identity recorded here, which is why the state is kept in a variable.
    EXPECT_FALSE(first.previous_verified_identity);
    EXPECT_FALSE(first.backup_ref);
    EXPECT_EQ(first.target_identity_digest, text_member(answer, "target_identity_digest"));
    expect_no_leftovers(t);

    // The same request again answers what was recorded and changes nothing.
    const auto tree = snapshot_tree(t);
    // The output must match byte for byte, and the tree was captured after the first install, so
    // writing the state directory again with other content would fail as well.
    RunResult again = apply(install);
    EXPECT_EQ(again.out, installed.out);
    EXPECT_EQ(snapshot_tree(t), tree);

    // Replace: only the owned values change.
    const ApprovedPlan replace = plan_forward("replace", install_recipe("next"));
    RunResult replaced = apply(replace);
    ASSERT_EQ(replaced.status, 0) << replaced.out << replaced.err;
    EXPECT_EQ(read_file(t + "/config.toml"), installed_toml("next"));
    EXPECT_EQ(read_file(t + "/hooks/hooks.json"), installed_json("next"));
    // The state is read afresh here, while first still holds what the install recorded. The two
    // together show that a replace links back to the identity it superseded.
    EXPECT_EQ(recorded_state(t).previous_verified_identity, first.target_identity_digest);

    // Remove: the owned keys are withdrawn, the recorded whole file goes, the user's bytes
    // are back exactly as they were.
    const ApprovedPlan remove = plan_forward("remove");
    const Value remove_plan = *core::json::parse(read_file(remove.file));
    EXPECT_EQ(remove_plan.find("effects")->as_array()->size(), 4u);
    // The comparison is ordered: one general effect, then one for each written path in recorded
    // order, 1 + 3 = 4. The two shared files keep their remaining bytes, whereas the skill, being
    // wholly owned, is removed.
    EXPECT_EQ(*remove_plan.find("effects"),
              core::json::string_array(std::vector<std::string>{
                  "withdraw recorded configuration without creating a backup",
                  "withdraw owned content and retain the remaining bytes at config.toml",
                  "withdraw owned content and retain the remaining bytes at hooks/hooks.json",
                  "remove the recorded file skills/review/SKILL.md"}));
    RunResult removed = apply(remove, {}, false);
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    // The member stays in the answer and holds null after a remove, so the set of members does not
    // depend on the operation.
    EXPECT_TRUE(answer_of(removed).find("setup_id")->is_null());
    EXPECT_EQ(read_file(t + "/config.toml"), USER_TOML);
    EXPECT_EQ(read_file(t + "/hooks/hooks.json"), USER_JSON);
    EXPECT_FALSE(exists(t + "/skills/review/SKILL.md"));
    // Removal empties the ledger but leaves the file in place. The state file stays too, with no
    // written paths, and must still pass the same format check as after an install.
    EXPECT_EQ(read_file(t + "/" + STATE_DIR + "/written-fields.json"), "{}");
    EXPECT_TRUE(recorded_state(t).written_paths.empty());
    expect_forward_state_file(t);
    expect_no_leftovers(t);
}

// What forward configuration would refuse at apply is refused when the plan is made, and
// the target is left as it was.
TEST_F(ForwardRoad, PlanningRefusesWhatTheApplyWouldRefuse) {
    struct Case {
        std::string name;
        std::function<void(ForwardRoad&)> arrange;  // after the bundle is built
        std::string code;
        std::string detail;
    };
    // The ledger case builds its detail from t before the loop starts. That works because the loop
    // empties and remakes the directory at the same path instead of choosing a new one.
    const std::vector<Case> cases = {
        {"an unrecorded skill with other bytes",
         [](ForwardRoad& f) { write_file(f.t + "/skills/review/SKILL.md", "my own review\n"); }, "stale",
         "skills/review/SKILL.md already contains unrecorded bytes; explicit adoption is required"},
        {"config.toml changed after the bundle was bound to it",
         [](ForwardRoad& f) { write_file(f.t + "/config.toml", std::string(USER_TOML) + "extra = 1\n"); }, "stale",
         BINDING_DETAIL},
        {"a ledger naming a path no provider state records",
         [](ForwardRoad& f) { write_file(f.t + "/" + STATE_DIR + "/written-fields.json", R"({"config.toml":["k"]})"); },
         "stale",
         t + "/" + STATE_FILE + " is gone while " + t + "/" + STATE_DIR +
             "/written-fields.json records keys this provider owns; put the provider state file back as it was, or "
             "remove the ledger to leave those keys in their files as your own, then plan again"},
        {"a ledger that does not parse",
         [](ForwardRoad& f) { write_file(f.t + "/" + STATE_DIR + "/written-fields.json", "{"); }, "stale",
         BINDING_DETAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(t);
        make_dirs(t);
        write_user_files();
        make_dirs(t + "/" + STATE_DIR);
        // The recipe is fixed before arrange runs, so a case's change comes after the bytes the
        // recipe was made for. Moving this line below arrange would undo the config.toml case,
        // whose point is that the file changed after the binding.
        const BundleRecipe recipe = install_recipe();
        c.arrange(*this);
        // bundle_flags() takes no argument and learns of the bundle through claim, so claim has to
        // be set before the flags are added below.
        claim = write_bundle(build_bundle(recipe), files.join("case.zip"));
        // Captured after arrange, so the comparison at the end covers what planning did and not
        // the change the case itself made.
        const auto tree = snapshot_tree(t);
        std::vector<std::string> words = plan_words(t, "install", {"--recovery-mode", "forward"});
        for (const std::string& word : bundle_flags()) words.push_back(word);
        EXPECT_EQ(run_quiet(words).out, refusal_line(c.code, c.detail));
        EXPECT_EQ(snapshot_tree(t), tree);
    }
}

TEST_F(ForwardRoad, PrepareThenApply) {
    write_user_files();
    const ApprovedPlan plan = plan_forward("install", install_recipe());
    const auto untouched = target_files(t);
    RunResult prepared = apply(plan, {"--prepare"});
    ASSERT_EQ(prepared.status, 0) << prepared.out << prepared.err;
    // The expected answer is worked out from the plan alone, so it can be compared with both the
    // first and the repeated preparation.
    const std::string expected_answer = store_answer("prepared", plan);
    EXPECT_EQ(prepared.out, expected_answer);
    // Compared with target_files and not snapshot_tree, because preparation does add something: a
    // transaction below the state directory, which the cancel test looks for.
    EXPECT_EQ(target_files(t), untouched);
    EXPECT_FALSE(exists(t + "/" + STATE_FILE));
    // Planning waits for the prepared operation.
    EXPECT_EQ(text_member(answer_of(run_quiet(plan_words(t, "backup"))), "reason"), "recovery_required");

    // A second preparation answers the same and records nothing new.
    EXPECT_EQ(apply(plan, {"--prepare"}).out, expected_answer);
    EXPECT_EQ(target_files(t), untouched);

    // The same plan without --prepare takes up the prepared operation and completes it; no new
    // plan is needed.
    RunResult applied = apply(plan);
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    EXPECT_EQ(text_member(answer_of(applied), "state"), "verified");
    EXPECT_EQ(read_file(t + "/config.toml"), installed_toml("run"));
    EXPECT_EQ(read_file(t + "/hooks/hooks.json"), installed_json("run"));
    expect_no_leftovers(t);
    // After completion --prepare answers the recorded answer.
    EXPECT_EQ(apply(plan, {"--prepare"}).out, applied.out);
}

// A provider state changed by hand once the operation is recorded is refused by name, and
// the operation waits until it is put back; refused, it stays prepared, and so changes
// nothing.
TEST_F(ForwardRoad, AChangedProviderStateIsRefusedUntilPutBack) {
    write_user_files();
    // A completed install comes first because the test needs a provider state file on disk to
    // change by hand.
    ASSERT_EQ(apply(plan_forward("install", install_recipe())).status, 0);
    const std::string state_path = t + "/" + STATE_FILE;
    const std::string state = read_file(state_path);
    const ApprovedPlan replace = plan_forward("replace", install_recipe("next"));
    ASSERT_EQ(apply(replace, {"--prepare"}).status, 0);

    // One space after the JSON leaves its meaning as it was, so the refusal has to come from
    // comparing bytes, not parsed states. The mode is given again to keep it at 0600, leaving the
    // content as the only difference.
    write_file(state_path, state + " ", 0600);
    const auto tree = target_files(t);
    const std::string operation_id = text_member(*core::json::parse(read_file(replace.file)), "operation_id");
    // Run twice to show that a refusal does not use up the operation: after each refused apply,
    // --prepare still answers that it is prepared, and the second round gets the same answers as
    // the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(apply(replace).out,
                  refusal_line("stale", state_path + " was changed while forward configuration operation " +
                                            operation_id +
                                            " was open; put it back as it was, or remove it so that the operation "
                                            "writes it anew, then run the same request again"));
        EXPECT_EQ(apply(replace, {"--prepare"}).out, store_answer("prepared", replace));
    }
    EXPECT_EQ(target_files(t), tree);
    // Of the two ways out that the message offers, this takes the first, putting the exact bytes
    // back. The same request then runs to its end.
    write_file(state_path, state, 0600);
    RunResult resumed = apply(replace);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(read_file(t + "/config.toml"), installed_toml("next"));
    expect_no_leftovers(t);
}

TEST_F(ForwardRoad, ApplyRefusals) {
    struct Case {
        std::string name;
        std::vector<std::string> plan_options;  // replaced in the plan request
        std::function<void(ForwardRoad&)> after_planning;
        std::vector<std::string> apply_flags;
        bool name_bundle = true;
        std::string code;
        std::string detail;
    };
    // The expired plan is accepted when it is made, although its date has long passed; expiry is
    // checked at apply, which is why this case belongs here and not with the planning refusals.
    const std::vector<Case> cases = {
        {"an expired plan", {"--expires-at", "2001-01-01T00:00:00.000Z"}, nullptr, {}, true, "stale",
         "this plan expired before it was applied; no effect was made"},
        {"an install applied without its bundle", {}, nullptr, {}, false, "stale", BINDING_DETAIL},
        {"another release digest", {}, nullptr, {"--provider-release-digest", "sha256:other"}, true, "stale",
         BINDING_DETAIL},
        {"a recorded file changed after planning", {},
         [](ForwardRoad& f) { write_file(f.t + "/skills/review/SKILL.md", "edited\n"); }, {}, true, "stale",
         BINDING_DETAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(t);
        make_dirs(t);
        write_user_files();
        // Every case starts from a completed install, so the replace has recorded files and an
        // existing state to be checked against.
        ASSERT_EQ(apply(plan_forward("install", install_recipe())).status, 0);
        const BundleRecipe recipe = install_recipe("next");
        claim = write_bundle(build_bundle(recipe), files.join("refused.zip"));
        // The request is put together by hand because plan_forward offers no way to replace single
        // options, such as the expiry date.
        std::vector<std::string> words =
            with_options(plan_words(t, "replace", {"--recovery-mode", "forward"}), c.plan_options);
        for (const std::string& word : bundle_flags()) words.push_back(word);
        const ApprovedPlan plan = plan_to_file(words, files.join("refused.json"));
        // An empty std::function tests as false, so a case with nullptr goes straight from
        // planning to apply.
        if (c.after_planning) c.after_planning(*this);
        const auto tree = snapshot_tree(t);
        // The trailing underscore is needed: a local called apply_words would already hide the
        // function of that name within its own initializer.
        std::vector<std::string> apply_words_ = apply_words(t, plan);
        if (c.name_bundle) {
            for (const std::string& word : bundle_flags()) apply_words_.push_back(word);
        }
        // The case's flags go in after the bundle's, so that with_options can replace a value
        // already in the list, such as the release digest.
        apply_words_ = with_options(apply_words_, c.apply_flags);
        EXPECT_EQ(run_quiet(apply_words_).out, refusal_line(c.code, c.detail));
        // Nothing was recorded: the target, its store included, is as it was.
        EXPECT_EQ(snapshot_tree(t), tree);
        // An equal snapshot proves only that the refused apply changed nothing. These two checks
        // add that the earlier install had left neither of them behind.
        EXPECT_FALSE(exists(t + "/" + STATE_DIR + "/transaction"));
        EXPECT_FALSE(exists(t + "/" + STATE_DIR + "/journal.json"));
    }
}

TEST_F(ForwardRoad, Cancel) {
    write_user_files();
    const auto untouched = target_files(t);
    const ApprovedPlan plan = plan_forward("install", install_recipe());
    const std::string cancelled = store_answer("cancelled", plan);
    // Cancelled before anything was recorded: then nothing of it is ever applied.
    EXPECT_EQ(apply(plan, {"--cancel"}).out, cancelled);
    // Cancelling again gives the same answer, so a caller that lost the first reply can repeat the
    // request.
    EXPECT_EQ(apply(plan, {"--cancel"}).out, cancelled);
    const std::string refused = refusal_line("stale", "the exact forward configuration operation was cancelled");
    EXPECT_EQ(apply(plan).out, refused);
    EXPECT_EQ(apply(plan, {"--prepare"}).out, refused);
    EXPECT_EQ(target_files(t), untouched);

    // Cancelled after preparation: the prepared operation and its transaction go.
    const ApprovedPlan second = plan_forward("install", install_recipe());
    ASSERT_EQ(apply(second, {"--prepare"}).status, 0);
    EXPECT_TRUE(exists(t + "/" + STATE_DIR + "/transaction"));
    EXPECT_EQ(text_member(answer_of(apply(second, {"--cancel"})), "state"), "cancelled");
    expect_no_leftovers(t);
    EXPECT_EQ(target_files(t), untouched);
    // The backup plan that is refused with recovery_required while an operation is prepared is
    // accepted again once that operation is cancelled.
    EXPECT_EQ(text_member(answer_of(run_quiet(plan_words(t, "backup"))), "state"), "planned");

    // A completed operation cannot be cancelled.
    const ApprovedPlan third = plan_forward("install", install_recipe());
    ASSERT_EQ(apply(third).status, 0);
    EXPECT_EQ(text_member(answer_of(apply(third, {"--cancel"})), "reason"), "recovery_required");
    EXPECT_EQ(read_file(t + "/config.toml"), installed_toml("run"));
}

// A prepared operation has written nothing of the target, so it is cancelled whatever
// the user saved since (an editor writes a new file in place of the old one), the files
// stay as the user left them, and the target takes a new plan. (Applied instead, it
// carries on over what the user saved: see the tests of a user's edits.)
TEST_F(ForwardRoad, CancelAfterTheUserSavedAGovernedFile) {
    struct Case {
        std::string name;
        std::string saved;  // config.toml as the user saves it after the preparation
    };
    // The second case swaps four bytes at offset 27 for the four of "ours", so the file size stays
    // the same and only the content gives the edit away.
    const std::vector<Case> cases = {
        {"the user's own edit", std::string(USER_TOML) + "theme = \"dark\"\n"},
        {"the user's own edit of the same length", std::string(USER_TOML).replace(27, 4, "ours")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(t);
        make_dirs(t);
        write_user_files();
        const ApprovedPlan plan = plan_forward("install", install_recipe());
        ASSERT_EQ(apply(plan, {"--prepare"}).status, 0);
        const std::string config = t + "/config.toml";
        write_file(config + ".saving", c.saved);
        // The rename puts a new inode at the path, as a saving editor does; writing into the
        // existing file would not reproduce that.
        ASSERT_EQ(std::rename((config + ".saving").c_str(), config.c_str()), 0);
        const auto saved = target_files(t);
        struct stat before {};
        ASSERT_EQ(::stat(config.c_str(), &before), 0);
        EXPECT_EQ(apply(plan, {"--cancel"}).out, store_answer("cancelled", plan));
        EXPECT_EQ(target_files(t), saved);
        struct stat after {};
        ASSERT_EQ(::stat(config.c_str(), &after), 0);
        // Equal bytes alone would not reveal a cancel that wrote the file again in place of the
        // user's. An unchanged inode shows that the saved file itself is still there.
        EXPECT_EQ(after.st_ino, before.st_ino);
        expect_no_leftovers(t);
        EXPECT_EQ(apply(plan, {"--cancel"}).out, store_answer("cancelled", plan));

        // The new plan is made after the save, so it starts from the edited file, and the owned
        // table is expected after the user's saved bytes.
        const ApprovedPlan next = plan_forward("install", install_recipe());
        RunResult applied = apply(next);
        ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_EQ(read_file(config), c.saved + "\n[mcp_servers.tool]\ncommand = \"run\"\n");
        expect_no_leftovers(t);
    }
}

// The white space inside an empty root object comes back byte for byte after an install
// and a remove.
TEST_F(ForwardRoad, AnEmptyObjectKeepsItsWhiteSpace) {
    struct Case {
        std::string path;
        std::string text;
    };
    // The texts vary the white space between the braces (line break, space, blank line, CRLF, tab)
    // and whether a line break follows the closing brace. The last one goes through a .jsonc path.
    const std::vector<Case> cases = {
        {"hooks/hooks.json", "{\n}\n"}, {"hooks/hooks.json", "{ }"},  {"hooks/hooks.json", "{\n\n}"},
        {"hooks/hooks.json", "{\r\n}"}, {"plugins/p/settings.jsonc", "{\t}"},
    };
    for (const Case& c : cases) {
        // Encoding the text as a JSON string escapes its control characters, so a failing case is
        // named by a visible \n or \t and not by a raw line break.
        SCOPED_TRACE(c.path + " " + core::json::to_compact(Value(c.text)));
        remove_tree(t);
        make_dirs(t);
        write_file(t + "/" + c.path, c.text);
        BundleRecipe recipe;
        RecipeFile file{c.path, R"({"setup_hook": {"run": "x"}})", "hook.main", "hook"};
        file.contribution = contribution_of("json/1", "setup_hook", c.text);
        recipe.files = {std::move(file)};
        RunResult installed = apply(plan_forward("install", recipe));
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        // Without this check an install that wrote nothing would pass, since the file would
        // trivially match after the remove.
        EXPECT_NE(read_file(t + "/" + c.path), c.text);
        RunResult removed = apply(plan_forward("remove"), {}, false);
        ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
        EXPECT_EQ(read_file(t + "/" + c.path), c.text);
    }
}

// A JSON-with-comments file keeps the user's comments through an install and a remove,
// and a user_root operation records only the scope's own surface.
TEST_F(ForwardRoad, CommentsSurviveAndAScopedTargetOwnsItsSurface) {
    // The text holds traps for an editor of the file: a closing brace inside a comment, which is
    // not the end of the object, and a comma already standing after the last member, with a
    // comment behind it.
    const std::string jsonc = "{\n  // the user's note, with a brace }\n  \"mine\": 1, /* inline */\n}\n";
    write_file(t + "/plugins/p/settings.jsonc", jsonc);
    BundleRecipe recipe;
    RecipeFile settings{"plugins/p/settings.jsonc", R"({"owned": {"on": true}})", "plugin.p", "plugin"};
    settings.contribution = contribution_of("json/1", "owned", jsonc);
    recipe.files = {std::move(settings)};
    ASSERT_EQ(apply(plan_forward("install", recipe)).status, 0);
    const std::string merged = read_file(t + "/plugins/p/settings.jsonc");
    // Everything up to the end of the inline comment must be unchanged, so the owned member can
    // only have been added after it.
    EXPECT_TRUE(merged.starts_with("{\n  // the user's note, with a brace }\n  \"mine\": 1, /* inline */")) << merged;
    EXPECT_NE(merged.find("\"owned\""), std::string::npos) << merged;
    ASSERT_EQ(apply(plan_forward("remove"), {}, false).status, 0);
    EXPECT_EQ(read_file(t + "/plugins/p/settings.jsonc"), jsonc);

    // The second half uses a directory of its own. plan_forward and apply take no target path, so
    // the command lines are built by hand for it.
    TempDir scoped_dir;
    const std::string scoped = scoped_dir.path();
    BundleRecipe skill;
    // The bundle's scope and the --target-scope given to the plan below name the same user_root.
    skill.scope = core::TargetScope::user_root;
    skill.files = {{"skills/a/SKILL.md", "a\n", "skill.a", "skill"}};
    claim = write_bundle(build_bundle(skill), files.join("scoped.zip"));
    std::vector<std::string> words =
        plan_words(scoped, "install", {"--recovery-mode", "forward", "--target-scope", "user_root"});
    for (const std::string& word : bundle_flags()) words.push_back(word);
    const ApprovedPlan plan = plan_to_file(words, files.join("scoped.json"));
    std::vector<std::string> apply_scoped = apply_words(scoped, plan);
    for (const std::string& word : bundle_flags()) apply_scoped.push_back(word);
    RunResult applied = run_quiet(apply_scoped);
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    // A single surface is recorded here, against the twelve entries of the unscoped install in the
    // first test.
    EXPECT_EQ(recorded_state(scoped).native_ownership, (std::vector<std::string>{"skills"}));
    // The only file is written whole, so there are no keys to list, yet the ledger is still
    // created.
    EXPECT_EQ(read_file(scoped + "/" + STATE_DIR + "/written-fields.json"), "{}");
}

// Another process working on the target refuses at once, and nothing is recorded.
TEST_F(ForwardRoad, AHeldLockRefusesAtOnce) {
    write_user_files();
    const ApprovedPlan plan = plan_forward("install", install_recipe());
    // The lock is taken inside the state directory, so the directory is made here, before any
    // apply has run on this target.
    make_dirs(t + "/" + STATE_DIR);
    {
        // The test process itself holds the lock while the built program runs as another process.
        // The refusal must therefore name the test's own process id, and the lock is released at
        // the end of this block.
        auto lock = core::acquire_target_lock(t + "/" + STATE_DIR);
        ASSERT_TRUE(lock);
        RunResult refused = apply(plan);
        EXPECT_EQ(refused.out, refusal_line("provider_unavailable", "another vesk-setup-system run (process " +
                                                                        std::to_string(::getpid()) + ") is changing " +
                                                                        t + " right now; run this again when it ends"));
    }
    EXPECT_FALSE(exists(t + "/" + STATE_FILE));
    // The same plan goes through once the lock is free, so being refused did not use it up.
    EXPECT_EQ(text_member(answer_of(apply(plan)), "state"), "verified");
}

}  // namespace
}  // namespace vss::testing::forward_configuration_test
