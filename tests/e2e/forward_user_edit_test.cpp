// A user's edit of a governed file while a forward operation is open: a forward install
// is killed after its first change of the target (config.toml written and recorded as
// landed, hooks/hooks.json and the skill not yet) or after its last, or just after the
// rename of either before it could see it landed, or only prepared; then the user edits or
// removes a governed file. The same request finishes: a file the operation had written
// and seen landed stays as the user left it; one it had not (written yet, or not seen in
// its new state) gets its change made over the user's bytes, exactly as a plan over those
// bytes would make it. Bytes that cannot take
// the change (they no longer parse, or the file became another kind) are named with the
// way out, and once the user mends them the same request finishes with their edit kept.
// After every row a new forward plan is admitted and applied over what the user left.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_user_edit_test {
namespace {

const std::string CONFIG = "config.toml";
const std::string HOOKS = "hooks/hooks.json";
const std::string SKILL = "skills/review/SKILL.md";

// The user's edits: an item added to their own array, a key of their own added, each with
// every other byte as it was; and the same edits left half done, so that the file no longer
// parses, then finished.
const std::pair<std::string, std::string> ADD_ITEM = {"[1, 2]", "[1, 2, 3]"};
const std::pair<std::string, std::string> ADD_KEY = {"model = \"mine\"\n", "model = \"mine\"\neditor = \"vi\"\n"};
const std::pair<std::string, std::string> BREAK_ARRAY = {"[1, 2]", "[1, 2, 3"};
const std::pair<std::string, std::string> MEND_ARRAY = {"[1, 2, 3", "[1, 2, 3]"};
const std::pair<std::string, std::string> BREAK_KEY = {"model = \"mine\"\n", "model = \"mine\"\neditor = \n"};
const std::pair<std::string, std::string> MEND_KEY = {"editor = \n", "editor = \"vi\"\n"};
const std::string GATE_WAY_OUT =
    "; apply the same forward configuration plan again to finish it, or cancel it if it was only prepared, or run "
    "recovery if no forward configuration operation is open, before planning";
const std::string RECOVERY_WAY_OUT = " is journaled as prepared by forward configuration; recovery does not resolve "
                                     "it: apply the same forward configuration plan again to finish it, or cancel it "
                                     "if it was only prepared";
const std::string FORWARD_FAILURE =
    "forward configuration request, content or physical target changed; recovery requires the original request";

// Where the operation stopped.
enum class Stop { after_first_change, after_last_change, first_renamed, last_renamed, prepared };

std::string stop_name(Stop stop) {
    switch (stop) {
        case Stop::after_first_change: return "killed_after_the_first_change";
        case Stop::after_last_change: return "killed_after_the_last_change";
        case Stop::first_renamed: return "killed_just_after_the_first_rename";
        case Stop::last_renamed: return "killed_just_after_the_last_rename";
        case Stop::prepared: return "prepared";
    }
    return "";
}

// What becomes of the path the user edited once the same request has finished.
enum class Outcome {
    users_version,  // the operation had written it: the user's version stands (or its absence)
    remade,         // it had not: the change made over the user's bytes, as a plan over them
};

class UserEdit : public ForwardTarget {
public:
    std::string path(const std::string& relative) const { return t + "/" + relative; }
    void edit(const std::string& relative, const std::string& bytes) const { write_file(path(relative), bytes); }
    // Saves the file with `edit.first` replaced by `edit.second` (in place, as many editors do).
    void change(const std::string& relative, const std::pair<std::string, std::string>& edit) const {
        std::string text = read_file(path(relative));
        const std::size_t at = text.find(edit.first);
        ASSERT_NE(at, std::string::npos) << text;
        write_file(path(relative), text.replace(at, edit.first.size(), edit.second));
    }
    // The user removes a file, as far as the program can see: kept elsewhere, still linked.
    void remove(const std::string& relative) {
        const std::string away = files.join("removed-" + std::to_string(++removed));
        ASSERT_EQ(std::rename(path(relative).c_str(), away.c_str()), 0);
    }
    int removed = 0;
};

struct Row {
    std::string name;
    std::vector<Stop> stops;
    std::string edited;                          // the path the user edits or removes
    std::function<void(UserEdit&)> edit;         // what the user does
    Outcome outcome = Outcome::remade;           // after the same request finished
    // The refusal the same request meets until the user mends the file (empty: none).
    std::function<std::string(UserEdit&, const std::string& operation_id)> refusal = nullptr;
    std::function<void(UserEdit&)> mend = nullptr;
    // A text the edited file must still hold after the next release is installed over it
    // (empty: the file is absent then, or holds only what the setup writes).
    std::string kept = "";
};

const std::vector<Stop> KILLED_FIRST = {Stop::after_first_change};
const std::vector<Stop> NOT_WRITTEN_YET = {Stop::after_first_change, Stop::prepared};

std::string remade_refusal(UserEdit& f, const std::string& relative, const std::string& id, const std::string& why) {
    return refusal_line("recovery_required", f.path(relative) + " was changed while forward configuration operation " +
                                                 id + " was open, and its change cannot be made over what it holds "
                                                      "now: " + why + "; mend it, then run the same request again");
}

const Row ROWS[] = {
    // Not written yet: the owned key goes into the user's edited file, every byte of theirs
    // stays; removed, the file is written anew with only the owned content.
    {"hooks_edited_before_it_was_written", NOT_WRITTEN_YET, HOOKS, [](UserEdit& f) { f.change(HOOKS, ADD_ITEM); },
     Outcome::remade, nullptr, nullptr, "[1, 2, 3]"},
    {"hooks_removed_before_it_was_written", NOT_WRITTEN_YET, HOOKS, [](UserEdit& f) { f.remove(HOOKS); }},
    {"config_edited_before_it_was_written", {Stop::prepared}, CONFIG, [](UserEdit& f) { f.change(CONFIG, ADD_KEY); },
     Outcome::remade, nullptr, nullptr, "editor = \"vi\""},
    // Written already: the user's version stands, an edit or a removal.
    {"config_edited_after_it_was_written", KILLED_FIRST, CONFIG, [](UserEdit& f) { f.change(CONFIG, ADD_KEY); },
     Outcome::users_version, nullptr, nullptr, "editor = \"vi\""},
    {"hooks_edited_after_the_last_change", {Stop::after_last_change}, HOOKS,
     [](UserEdit& f) { f.change(HOOKS, ADD_ITEM); }, Outcome::users_version, nullptr, nullptr, "[1, 2, 3]"},
    {"config_removed_after_the_last_change", {Stop::after_last_change}, CONFIG, [](UserEdit& f) { f.remove(CONFIG); },
     Outcome::users_version},
    {"skill_removed_after_the_last_change", {Stop::after_last_change}, SKILL, [](UserEdit& f) { f.remove(SKILL); },
     Outcome::users_version},
    // Renamed into place, but stopped before it could see the file there: nothing shows the
    // change landed, so it is made over what the user left, as one not written yet.
    {"config_removed_before_it_was_seen_landed", {Stop::first_renamed}, CONFIG, [](UserEdit& f) { f.remove(CONFIG); }},
    {"config_edited_before_it_was_seen_landed", {Stop::first_renamed}, CONFIG,
     [](UserEdit& f) { f.change(CONFIG, ADD_KEY); }, Outcome::remade, nullptr, nullptr, "editor = \"vi\""},
    {"skill_removed_before_it_was_seen_landed", {Stop::last_renamed}, SKILL, [](UserEdit& f) { f.remove(SKILL); }},
    // Bytes that cannot take the change: named until the user mends them.
    {"hooks_broken_before_it_was_written", NOT_WRITTEN_YET, HOOKS, [](UserEdit& f) { f.change(HOOKS, BREAK_ARRAY); },
     Outcome::remade,
     [](UserEdit& f, const std::string& id) {
         return remade_refusal(f, HOOKS, id, "it is no longer a JSON document setup_hook can be written into");
     },
     [](UserEdit& f) { f.change(HOOKS, MEND_ARRAY); }, "[1, 2, 3]"},
    {"config_broken_before_it_was_written", {Stop::prepared}, CONFIG, [](UserEdit& f) { f.change(CONFIG, BREAK_KEY); },
     Outcome::remade,
     [](UserEdit& f, const std::string& id) {
         return remade_refusal(f, CONFIG, id, "it is no longer a TOML document mcp_servers can be written into");
     },
     [](UserEdit& f) { f.change(CONFIG, MEND_KEY); }, "editor = \"vi\""},
    {"hooks_made_a_directory_before_it_was_written", KILLED_FIRST, HOOKS,
     [](UserEdit& f) {
         f.remove(HOOKS);
         make_dirs(f.path(HOOKS));
     },
     Outcome::remade,
     [](UserEdit& f, const std::string&) {
         return refusal_line("recovery_required",
                             f.path(HOOKS) + " is not a regular file, and forward configuration changes only a "
                                             "regular file there; move it aside, then run the same request again");
     },
     [](UserEdit& f) { f.remove(HOOKS); }},
    {"skill_of_the_users_before_it_was_written", KILLED_FIRST, SKILL,
     [](UserEdit& f) {
         make_dirs(f.path("skills/review"));
         f.edit(SKILL, "My own review.\n");
     },
     Outcome::remade,
     [](UserEdit& f, const std::string& id) {
         return remade_refusal(f, SKILL, id, "it holds bytes this setup does not write");
     },
     [](UserEdit& f) { f.remove(SKILL); }},
};

struct Case {
    const Row* row;
    Stop stop;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.row->name << " " << stop_name(c.stop); }

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Row& row : ROWS) {
        for (Stop stop : row.stops) all.push_back({&row, stop});
    }
    return all;
}

// The kill point just after the change of the stop landed and was recorded as landed, or
// just after its rename.
std::size_t kill_point(Stop stop) {
    switch (stop) {
        case Stop::after_first_change: return install_kill_point_once_landed(CONFIG);
        case Stop::after_last_change: return install_kill_point_once_landed(SKILL);
        case Stop::first_renamed: return install_kill_point_after("renameat", CONFIG);
        case Stop::last_renamed: return install_kill_point_after("renameat", SKILL);
        case Stop::prepared: break;
    }
    ADD_FAILURE() << "a prepared operation is not killed";
    return 0;
}

// The edited path as a forward install planned over the user's files as they are now
// leaves it: what the change made again must equal.
std::optional<std::string> as_planned_over(const UserEdit& f, const std::string& relative) {
    UserEdit twin;
    twin.write_user_files();
    for (const std::string& governed : {CONFIG, HOOKS, SKILL}) {
        std::optional<std::string> now = f.current(governed);
        if (now) {
            twin.edit(governed, *now);
        } else if (exists(twin.path(governed))) {
            remove_tree(twin.path(governed));
        }
    }
    RunResult applied = twin.apply(twin.plan_forward("install", twin.install_recipe()));
    EXPECT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out << applied.err;
    return twin.current(relative);
}

class ForwardUserEdit : public ::testing::TestWithParam<Case> {};

TEST_P(ForwardUserEdit, TheSameRequestFinishesOverTheUsersEdit) {
    const Row& row = *GetParam().row;
    const Stop stop = GetParam().stop;
    UserEdit f;
    f.write_user_files();
    const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
    const std::vector<std::string> same = apply_words(f.t, plan, f.bundle_flags());
    const std::string operation_id = text_member(*core::json::parse(read_file(plan.file)), "operation_id");
    if (stop == Stop::prepared) {
        std::vector<std::string> prepare = same;
        prepare.push_back("--prepare");
        ASSERT_EQ(run_quiet(prepare).out, store_answer("prepared", plan));
    } else {
        ASSERT_TRUE(crashed(run_program_crashing_at(same, kill_point(stop))));
    }
    row.edit(f);
    if (::testing::Test::HasFatalFailure()) return;
    // What the same request must leave at the edited path (taken before it runs).
    std::optional<std::string> expected = f.current(row.edited);
    if (row.outcome == Outcome::remade && !row.refusal) expected = as_planned_over(f, row.edited);

    if (row.refusal) {
        // Named, nothing changed, until the user mends it; the texts of planning and recovery
        // name the same request, which then works.
        const std::string refused = row.refusal(f, operation_id);
        const auto files = target_files(f.t);
        EXPECT_EQ(run_quiet(same).out, refused);
        EXPECT_EQ(target_files(f.t), files);
        EXPECT_EQ(run_quiet(plan_words(f.t, "backup")).out,
                  refusal_line("recovery_required", "operation " + operation_id +
                                                        " is journaled as prepared by forward configuration" +
                                                        GATE_WAY_OUT));
        EXPECT_EQ(run_quiet(recover_words(f.t)).out,
                  refusal_line("recovery_required", "operation " + operation_id + RECOVERY_WAY_OUT));
        if (stop != Stop::prepared) {
            // It has changed the target: only the same request finishes it (a prepared one
            // could be cancelled instead, as the texts say).
            std::vector<std::string> cancel = same;
            cancel.push_back("--cancel");
            EXPECT_EQ(run_quiet(cancel).out, refusal_line("recovery_required", FORWARD_FAILURE));
        }
        EXPECT_EQ(target_files(f.t), files);
        row.mend(f);
        if (::testing::Test::HasFatalFailure()) return;
        expected = as_planned_over(f, row.edited);
    }

    RunResult finished = run_quiet(same);
    ASSERT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
    EXPECT_EQ(f.current(row.edited), expected);
    // The rest is as the install leaves it over the user's own files.
    if (row.edited != CONFIG) {
        EXPECT_EQ(f.current(CONFIG), installed_toml("run"));
    }
    if (row.edited != HOOKS) {
        EXPECT_EQ(f.current(HOOKS), installed_json("run"));
    }
    if (row.edited != SKILL) {
        EXPECT_EQ(f.current(SKILL), "Review run.\n");
    }
    EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/transaction"));
    EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/journal.json"));
    EXPECT_EQ(run_quiet(same).out, finished.out);

    // The next release goes in over what the user left, their bytes whole.
    RunResult next = f.apply(f.plan_forward("install", f.install_recipe("next")));
    ASSERT_EQ(text_member(answer_of(next), "state"), "verified") << next.out << next.err;
    if (!row.kept.empty()) {
        ASSERT_TRUE(f.current(row.edited));
        EXPECT_NE(f.current(row.edited)->find(row.kept), std::string::npos) << *f.current(row.edited);
    }
    EXPECT_NE(f.current(CONFIG).value_or("").find("command = \"next\""), std::string::npos);
    EXPECT_NE(f.current(HOOKS).value_or("").find("\"run\": \"next\""), std::string::npos);
    EXPECT_EQ(f.current(SKILL), "Review next.\n");
    EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/transaction"));
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardUserEdit, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& case_info) {
                             return case_info.param.row->name + "_" + stop_name(case_info.param.stop);
                         });

// A file the operation has written and the user then made into something else (a second
// hard link to it, a directory or a link in its place) stands as the user left it: the
// same request finishes without looking at it, and once the user puts a plain file back the
// next release goes in.
TEST(ForwardUserEditOfAnotherKind, AWrittenFileMadeIntoAnotherKindStands) {
    struct Kind {
        std::string name;
        std::function<void(UserEdit&)> make;  // config.toml becomes it
        mode_t kind;                          // what stands at config.toml then
    };
    const Kind kinds[] = {
        {"a second hard link",
         [](UserEdit& f) { ASSERT_EQ(::link(f.path(CONFIG).c_str(), f.files.join("other.toml").c_str()), 0); },
         S_IFREG},
        {"a directory",
         [](UserEdit& f) {
             f.remove(CONFIG);
             make_dirs(f.path(CONFIG));
         },
         S_IFDIR},
        {"a link",
         [](UserEdit& f) {
             f.remove(CONFIG);
             ASSERT_EQ(::symlink(f.files.join("removed-1").c_str(), f.path(CONFIG).c_str()), 0);
         },
         S_IFLNK},
    };
    for (const Kind& c : kinds) {
        SCOPED_TRACE(c.name);
        UserEdit f;
        f.write_user_files();
        const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
        const std::vector<std::string> same = apply_words(f.t, plan, f.bundle_flags());
        ASSERT_TRUE(crashed(run_program_crashing_at(same, kill_point(Stop::after_first_change))));
        c.make(f);
        if (::testing::Test::HasFatalFailure()) return;

        RunResult finished = run_quiet(same);
        ASSERT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
        struct stat st {};
        ASSERT_EQ(::lstat(f.path(CONFIG).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        EXPECT_EQ(f.current(HOOKS), installed_json("run"));
        EXPECT_EQ(f.current(SKILL), "Review run.\n");
        EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/transaction"));
        EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/journal.json"));
        EXPECT_EQ(run_quiet(same).out, finished.out);

        // The user puts a plain file back: the next release goes in over it.
        remove_tree(f.path(CONFIG));
        std::remove(f.files.join("other.toml").c_str());
        f.edit(CONFIG, installed_toml("run"));
        RunResult next = f.apply(f.plan_forward("install", f.install_recipe("next")));
        ASSERT_EQ(text_member(answer_of(next), "state"), "verified") << next.out << next.err;
        EXPECT_EQ(f.current(CONFIG), std::string(USER_TOML) + "\n[mcp_servers.tool]\ncommand = \"next\"\n");
    }
}

// Prepared again after the user's edit: the change is made over it then and recorded, the
// answer is the prepared one, and the apply that follows finishes with the edit kept.
TEST(ForwardUserEditPrepared, PreparedAgainOverAnEditThenApplied) {
    UserEdit f;
    f.write_user_files();
    const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
    std::vector<std::string> prepare = apply_words(f.t, plan, f.bundle_flags());
    prepare.push_back("--prepare");
    ASSERT_EQ(run_quiet(prepare).out, store_answer("prepared", plan));
    f.change(HOOKS, ADD_ITEM);
    const auto edited = target_files(f.t);
    EXPECT_EQ(run_quiet(prepare).out, store_answer("prepared", plan));
    EXPECT_EQ(target_files(f.t), edited);
    const std::optional<std::string> expected = as_planned_over(f, HOOKS);
    RunResult applied = f.apply(plan);
    ASSERT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out << applied.err;
    EXPECT_EQ(f.current(HOOKS), expected);
    EXPECT_EQ(f.current(CONFIG), installed_toml("run"));
}

}  // namespace
}  // namespace vss::testing::forward_user_edit_test
