/*
 * Checks what a forward change would leave at a target, without touching a disk. Files serves the
 * target from memory and Bundle builds validated content; derive passes both to
 * derive_forward_end_state with the paths recorded as written earlier. The answer holds a change
 * for a path with its content afterwards, or none if the file goes, along with the new records.
 * Whether a file is removed whole, stripped of some keys, kept or refused depends on three things
 * the tests vary: the recorded paths, the ledger of written keys and the provider state file.
 */
#include "engine/forward/forward_end_state.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"

namespace vss::engine::forward_end_state_test {
namespace {

// Refusals are compared as complete display text, code and message together, so a change of
// wording in the engine has to be made here as well.
const std::string BINDING = "stale: forward configuration requires the original bound plan and unchanged owned state";
const std::string CHANGED =
    "recovery_required: forward configuration request, content or physical target changed; recovery requires the "
    "original request";
const std::string LEDGER = ".vesk-setup-system/written-fields.json";
// The part of an instruction file between these markers, markers included, is expected to outlast
// a remove, while the setup's text around it goes.
const std::string REGION = ":::begin-olvo\nhouse rules\n:::end-olvo\n";

// A target held in memory: path to content (mode 0644).
struct Files {
    std::map<std::string, std::string> content;

    TargetFileReader reader() const {
        // The lambda keeps a pointer to this Files, so the object must outlive the reader, and
        // later edits to content are seen by it. A path that is not in the map is a successful
        // answer with no file, not an error.
        return [this](const std::string& relative) -> core::WireResult<ObservedTargetFile> {
            ObservedTargetFile observed;
            if (auto found = content.find(relative); found != content.end()) {
                observed.file = ContributionFile{found->second, 0644};
            }
            return observed;
        };
    }
};

// A bundle of whole files and contributions, its bytes kept alive by the test.
struct Bundle {
    // A deque leaves references to its elements valid when another is appended. The entries in
    // validated rely on these bytes, and growing a vector could move the strings away from under
    // them.
    std::deque<std::string> bytes;
    ValidatedBundle validated;
    protocol::BundleClaim claim{"b.zip", "olvo-bundle/2", "sha256:b", "sha256:a", 1};

    // Adds the bytes and the manifest row together, so the two agree on the path. Without a
    // contribution the row stands for a whole file. Use a path once per bundle: a second call
    // would replace the entry but add another row. The returned reference allows calls to be
    // chained.
    Bundle& file(const std::string& path, std::string content,
                 std::optional<protocol::Contribution> contribution = std::nullopt) {
        bytes.push_back(std::move(content));
        validated.files[path] = protocol::BundleFileEntry{bytes.back(), 0644};
        protocol::BundleFile row;
        row.path = path;
        row.contribution = std::move(contribution);
        validated.manifest.files.push_back(std::move(row));
        return *this;
    }
};

// The third member is the SHA-256 digest of the host text, which in the install test is what
// config.toml holds at that moment. Without a host it is an explicit JSON null.
protocol::Contribution toml_key(const std::string& key, const std::optional<std::string>& host) {
    return {"toml/1", key, host ? core::json::Value(core::sha256_digest_text(*host)) : core::json::Value(nullptr)};
}

// Claim and validated content are passed together or not at all; a null bundle is how the tests
// ask for a remove. The root "/t" is just a name, since content comes from the reader, but it does
// show up in messages such as the one about /t/config.toml. The entries of the copied validated
// bundle still depend on the caller's Bundle, which must live through the call.
core::WireResult<ForwardEndState> derive(const Files& files, const Bundle* bundle, std::vector<std::string> recorded,
                                         std::optional<core::TargetScope> scope = std::nullopt) {
    std::optional<protocol::BundleClaim> claim;
    std::optional<ValidatedBundle> validated;
    if (bundle) {
        claim = bundle->claim;
        validated = bundle->validated;
    }
    return derive_forward_end_state(core::harness_descriptor(), "/t", files.reader(), claim, validated, recorded, scope);
}

// The end of each change: its text, or "(absent)".
std::map<std::string, std::string> ends_of(const ForwardEndState& end) {
    // The map sorts by path and would merge repeated ones, so a test that cares about the order of
    // changes has to look at end.changes itself.
    std::map<std::string, std::string> out;
    for (const auto& change : end.changes) out[change.path] = change.after ? change.after->content() : "(absent)";
    return out;
}

TEST(ForwardEndState, ARemoveWithdrawsWhatWasRecordedAndKeepsTheRest) {
    Files files;
    // The ledger decides how a recorded file is withdrawn. config.toml has the key "owned" listed,
    // so that table and the blank line before it go and "mine = 1" stays. skills/a/SKILL.md has no
    // entry and is removed whole. sandbox.toml is recorded but no longer exists, and is still
    // reported as absent.
    files.content = {{"config.toml", "mine = 1\n\n[owned]\nx = 2\n"},
                     {"skills/a/SKILL.md", "a\n"},
                     {"AGENTS.md", "# the setup's text\n" + REGION},
                     {LEDGER, R"({"config.toml":["owned"],"sandbox.toml":["k"]})"}};
    auto end = derive(files, nullptr, {"AGENTS.md", "config.toml", "sandbox.toml", "skills/a/SKILL.md"});
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(ends_of(*end), (std::map<std::string, std::string>{{"AGENTS.md", REGION},
                                                                 {"config.toml", "mine = 1\n"},
                                                                 {"sandbox.toml", "(absent)"},
                                                                 {"skills/a/SKILL.md", "(absent)"}}));
    EXPECT_TRUE(end->written_fields.empty());
    EXPECT_TRUE(end->applied.written_paths.empty());
    // The changes are in byte order of path.
    std::vector<std::string> paths;
    for (const auto& change : end->changes) paths.push_back(change.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"AGENTS.md", "config.toml", "sandbox.toml", "skills/a/SKILL.md"}));
}

TEST(ForwardEndState, AnInstallContributesAndTakesOverEqualFiles) {
    Files files;
    files.content = {{"config.toml", "mine = 1\n"}, {"skills/b/SKILL.md", "same\n"}, {"skills/old/SKILL.md", "old\n"}};
    Bundle bundle;
    // The contribution is joined to the user's text after a blank line, and its key is what
    // written_fields then records. skills/b/SKILL.md is unrecorded but has the same bytes as the
    // bundle, so it is taken over instead of refused.
    bundle.file("config.toml", "[owned]\nx = 2\n", toml_key("owned", "mine = 1\n"))
        .file("skills/b/SKILL.md", "same\n")
        .file("skills/c/SKILL.md", "new\n");
    auto end = derive(files, &bundle, {"skills/old/SKILL.md"});
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(ends_of(*end), (std::map<std::string, std::string>{{"config.toml", "mine = 1\n\n[owned]\nx = 2\n"},
                                                                 {"skills/b/SKILL.md", "same\n"},
                                                                 {"skills/c/SKILL.md", "new\n"},
                                                                 {"skills/old/SKILL.md", "(absent)"}}));
    EXPECT_EQ(end->written_fields, (WrittenFields{{"config.toml", {"owned"}}}));
    // skills/old/SKILL.md was recorded but is not in the bundle: it is removed above and drops out
    // of the new record.
    EXPECT_EQ(end->applied.written_paths,
              (std::vector<std::string>{"config.toml", "skills/b/SKILL.md", "skills/c/SKILL.md"}));
    EXPECT_EQ(end->applied.bundle_digest, "sha256:b");
}

TEST(ForwardEndState, Refusals) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::string, std::string>> bundle_files;  // whole files
        std::vector<std::string> recorded;
        std::string refusal;
    };
    // The cases pair a target with a record that does not fit it. The ledger text [] is valid JSON
    // but not an object, and a ledger may not name a path that is missing from the recorded ones.
    // The byte \xff cannot occur in UTF-8, so that instruction file cannot be split into the
    // user's text and the setup's.
    const std::vector<Case> cases = {
        {"an unrecorded file with other bytes", {{"config.toml", "a = 1\n"}}, {{"config.toml", "a = 2\n"}}, {},
         "stale: config.toml already contains unrecorded bytes; explicit adoption is required"},
        {"a ledger that does not parse", {{LEDGER, "[]"}}, {}, {"config.toml"}, BINDING},
        {"a ledger naming an unrecorded path", {{LEDGER, R"({"config.toml":["k"]})"}}, {}, {"hooks/h.json"}, BINDING},
        {"a ledger with no recorded path", {{LEDGER, R"({"config.toml":["k"]})"}}, {}, {}, BINDING},
        {"recorded keys of a file now written whole",
         {{LEDGER, R"({"config.toml":["k"]})"}, {"config.toml", "k = 1\n"}},
         {{"config.toml", "k = 1\n"}},
         {"config.toml"},
         BINDING},
        {"a runtime name", {}, {{"plugins/known_marketplaces.json", "{}"}}, {}, BINDING},
        {"beneath the state directory", {}, {}, {".vesk-setup-system/x"}, BINDING},
        {"the provider state file", {}, {}, {"QUARN-VESK-PROVIDER.json"}, BINDING},
        {"outside every managed entry", {}, {}, {"notes.md"}, BINDING},
        {"an instruction file with the user's own line", {{"AGENTS.md", "my line\n"}}, {{"AGENTS.md", "setup line\n"}},
         {}, BINDING},
        {"an ambiguous instruction file", {{"AGENTS.md", ":::end-olvo\n:::begin-olvo\n"}}, {}, {"AGENTS.md"}, BINDING},
        {"an instruction file that is not UTF-8", {{"AGENTS.md", "\xff"}}, {}, {"AGENTS.md"}, BINDING},
        {"recorded keys in a file that does not parse",
         {{LEDGER, R"({"config.toml":["k"]})"}, {"config.toml", "k = \n"}},
         {},
         {"config.toml"},
         "stale: /t/config.toml does not parse as a TOML document the keys this setup wrote can be taken out of; mend "
         "it, then plan again"},
    };
    for (const Case& c : cases) {
        Files files;
        files.content = c.files;
        Bundle bundle;
        for (const auto& [path, content] : c.bundle_files) bundle.file(path, content);
        // A case without bundle files runs as a remove, not as an install of an empty bundle.
        auto end = derive(files, c.bundle_files.empty() ? nullptr : &bundle, c.recorded);
        ASSERT_FALSE(end) << c.name;
        EXPECT_EQ(end.error().display(), c.refusal) << c.name;
    }
}

TEST(ForwardEndState, TheInstructionFileKeepsTheUsersText) {
    struct Case {
        std::string name;
        std::optional<std::string> current;
        std::string desired;
        bool recorded;
        std::string end;
    };
    // In the white space case the target has nothing but blanks around its region and is not
    // recorded. The region is replaced by the new one and the blanks stay, but the "# setup" line
    // of the desired text is not brought in. In the next case the two texts differ only in
    // surrounding white space, so the user's line counts as the same text and the desired form
    // wins.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "# setup\n" + REGION, false, "# setup\n" + REGION},
        {"only white space outside the region", " \n\t\n" + REGION, "# setup\n:::begin-olvo\nnew\n:::end-olvo\n",
         false, " \n\t\n:::begin-olvo\nnew\n:::end-olvo\n"},
        {"the user's line is the desired text", "  same line \n", "same line", false, "same line"},
        {"a recorded file gets the new region", "# setup\n" + REGION, ":::begin-olvo\nnew\n:::end-olvo\n", true,
         "# setup\n:::begin-olvo\nnew\n:::end-olvo\n"},
        {"a desired text without a region is not appended twice", "# setup\n", "# setup\n", true, "# setup\n"},
    };
    for (const Case& c : cases) {
        std::optional<ContributionFile> current;
        if (c.current) current = ContributionFile{*c.current, 0644};
        auto end = forward_instruction_region("AGENTS.md", "AGENTS.md", current, ContributionFile{c.desired, 0644},
                                              c.recorded);
        ASSERT_TRUE(end) << c.name << ": " << end.error().display();
        // The outer result says that the change was not refused, the inner one that a file
        // remains; both must hold before the content is read.
        ASSERT_TRUE(*end) << c.name;
        EXPECT_EQ((*end)->content(), c.end) << c.name;
    }
}

// The same path can be inside one scope and outside another: config.toml belongs to the global
// surface but not to user_root. An entry for a file matches its full name, so config.tomlx is not
// covered by config.toml. known_marketplaces.json is left out although other paths beneath
// plugins/ are accepted.
TEST(ForwardEndState, TheSurfaceOfEachScope) {
    const auto& d = core::harness_descriptor();
    const std::optional<core::TargetScope> global;
    const std::optional<core::TargetScope> user_root = core::TargetScope::user_root;
    EXPECT_TRUE(select_surface_entry(d, "plugins/p/plugin.json", global));
    EXPECT_TRUE(select_surface_entry(d, "config.toml", global));
    EXPECT_FALSE(select_surface_entry(d, "plugins/known_marketplaces.json", global));
    EXPECT_FALSE(select_surface_entry(d, "config.tomlx", global));
    EXPECT_FALSE(select_surface_entry(d, ".vesk-setup-system/forward", global));
    EXPECT_FALSE(select_surface_entry(d, "config.toml", user_root));
    EXPECT_TRUE(select_surface_entry(d, "skills/a/SKILL.md", user_root));
}

TEST(ForwardEndState, MoreChangesThanAdmissionTakesAreRefused) {
    Files files;
    std::vector<std::string> recorded;
    // None of these files exists in the target, yet each recorded path still yields a change to
    // absent, so the number of paths is the number of changes: 8191 are refused, and 8190 pass
    // after one is dropped.
    for (int i = 0; i < 8191; ++i) recorded.push_back("skills/s" + std::to_string(i) + "/SKILL.md");
    auto end = derive(files, nullptr, recorded);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), CHANGED);
    recorded.pop_back();
    EXPECT_TRUE(derive(files, nullptr, recorded));
}

// The provider state file as a road writes it, recording `paths`: the forward road's
// names no backup slot, the setup road's the slot its change was captured into.
std::string state_file(const std::vector<std::string>& paths, std::optional<std::string> backup_ref) {
    // The roads are told apart by backup_ref alone; the remaining fields set here are the same for
    // both.
    core::ProviderState state;
    state.provider_id = "vesk-setup-system";
    state.harness_id = "vesk-build";
    state.written_paths = paths;
    state.backup_ref = std::move(backup_ref);
    return core::json::to_compact(*core::provider_state_to_json(state));
}

// With the ledger gone, a recorded file a contribution can be made to (and only such a
// file) may hold the user's own keys: it is never removed, and never written whole over
// other bytes; a target whose state the setup road wrote is owned as recorded.
TEST(ForwardEndState, ALostRecordOfOwnedKeysKeepsTheFilesThatMayHoldTheUsers) {
    const std::vector<std::string> recorded = {"AGENTS.md", "config.toml", "plugins/p/notes.txt",
                                               "plugins/p/settings.jsonc", "sandbox.toml", "skills/a/SKILL.md"};
    // The target has a state file but no ledger entry, which is how the lost record is set up.
    Files files;
    files.content = {{"AGENTS.md", "# the setup's text\n"},
                     {"config.toml", "mine = 1\n\n[owned]\nx = 2\n"},
                     {"plugins/p/notes.txt", "n\n"},
                     {"plugins/p/settings.jsonc", "{\"mine\": 1, \"owned\": {}}"},
                     {"skills/a/SKILL.md", "a\n"},
                     {"QUARN-VESK-PROVIDER.json", state_file(recorded, std::nullopt)}};
    auto end = derive(files, nullptr, recorded);
    ASSERT_TRUE(end) << end.error().display();
    // sandbox.toml is gone already: there is nothing to keep.
    EXPECT_EQ(ends_of(*end), (std::map<std::string, std::string>{{"plugins/p/notes.txt", "(absent)"},
                                                                 {"sandbox.toml", "(absent)"},
                                                                 {"skills/a/SKILL.md", "(absent)"}}));
    // Kept files are listed apart and do not appear among the changes. The two files under
    // plugins/p show the dividing line: settings.jsonc could have taken a contribution and is
    // kept, notes.txt could not and is removed.
    EXPECT_EQ(end->kept, (std::vector<std::string>{"AGENTS.md", "config.toml", "plugins/p/settings.jsonc"}));

    // A whole config.toml of the bundle takes over only the same bytes.
    Bundle same;
    // Installing identical bytes loses nothing of the user's, so the file can be taken over even
    // though its keys are no longer known.
    same.file("config.toml", files.content["config.toml"]);
    auto taken = derive(files, &same, recorded);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(ends_of(*taken)["config.toml"], files.content["config.toml"]);
    Bundle other;
    // config.toml is among the recorded paths, but with its keys unknown that record does not
    // permit overwriting, and it is refused like an unrecorded file.
    other.file("config.toml", "x = 3\n");
    auto refused = derive(files, &other, recorded);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "stale: config.toml already contains unrecorded bytes; explicit adoption is required");

    // Changes nothing but the backup slot in the state file. That is enough to turn the outcome
    // round: the six recorded paths are withdrawn, config.toml goes whole with its "mine = 1"
    // line, and nothing is kept.
    files.content["QUARN-VESK-PROVIDER.json"] = state_file(recorded, "slot-000000000001");
    auto setup_road = derive(files, nullptr, recorded);
    ASSERT_TRUE(setup_road) << setup_road.error().display();
    EXPECT_TRUE(setup_road->kept.empty());
    EXPECT_EQ(ends_of(*setup_road).size(), recorded.size());
    EXPECT_EQ(ends_of(*setup_road)["config.toml"], "(absent)");
}

}  // namespace
}  // namespace vss::engine::forward_end_state_test
