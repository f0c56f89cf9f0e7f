// Where what stands in a target is settled only by a request of the protocol (an
// interrupted change, an incomplete capture, a forward configuration's leftovers, keys that
// only a forward removal withdraws, a state file no change reads), the terminal's texts name
// the whole command line that settles it, and running that line does; no text sends the
// person to a command that is refused in that state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/named_command.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::terminal_way_out_test {
namespace {

// A target whose name a shell would split, so that the lines named must quote it.
class Terminal {
public:
    Terminal() {
        make_dirs(t);
        write_file(t + "/notes.md", "mine\n");
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    RunResult run(std::vector<std::string> words) const {
        words.insert(words.end(), {"--target", t});
        return run_program(words, options);
    }
    std::string ok(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        EXPECT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // A terminal command that must be refused: its error line.
    std::string refused(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        EXPECT_EQ(r.status, 1) << words[0] << ": " << r.out;
        return r.err;
    }
    // Runs a command line a text named, as a person pastes it.
    RunResult run_line(const std::vector<std::string>& words) const { return run_program(words, options); }

    std::string state_dir() const { return t + "/" + STATE_DIR; }
    std::string quoted() const { return "'" + t + "'"; }
    std::string recover_line() const { return "vesk-setup-system recover-operation --target " + quoted() + " --json"; }
    std::string journaled_operation() const {
        auto journal = core::json::parse(read_file(state_dir() + "/journal.json"));
        return journal ? text_member(*journal, "operation_id") : std::string();
    }

    // `words` killed at the call after the first one that names `path`.
    void killed_after(const std::vector<std::string>& words, const std::string& path) const {
        std::vector<std::string> full = words;
        full.insert(full.end(), {"--target", t});
        const std::vector<std::string> calls = calls_of_a_run_put_back(full, t, root.join("saved"), options);
        std::size_t k = 0;
        while (k < calls.size() && calls[k].find(' ' + path) == std::string::npos) ++k;
        ASSERT_LT(k, calls.size()) << "no call names " << path;
        ASSERT_TRUE(crashed(run_program_crashing_at(full, k + 2, options)));
    }

    TempDir root;
    std::string t = root.join("my target");
    RunOptions options;
};

const std::string PREFIX = "vesk-setup-system: ";

// An install killed part way over another setup: status, diff and backups say what is owed
// and name the line that settles it, where they said `reinstall` would put it back; the
// refusal of reinstall names the same line; the line settles it, and reinstall then works.
TEST(TerminalWayOut, AChangeKilledPartWayNamesTheRecoveryLine) {
    Terminal f;
    f.ok({"install", "quarn-builder"});
    f.killed_after({"select", "minimal"}, f.t + "/agents/quarn-builder.md");
    const std::string id = f.journaled_operation();
    ASSERT_FALSE(id.empty());
    const std::string owed = "operation " + id + " stopped part way; it is journaled as prepared";
    const std::string settle = "settle it with:  " + f.recover_line();

    const std::string status = f.ok({"status"});
    EXPECT_NE(status.find("Drift    the target has changed since it was applied\n"
                          "         run `diff` to see where; nothing is changed before what is pending is settled\n"
                          "Pending  " + owed + "\n"
                          "         " + settle + "\n"),
              std::string::npos)
        << status;
    const std::string diff = f.ok({"diff"});
    EXPECT_TRUE(diff.ends_with("\n" + owed + "; " + settle + "\n")) << diff;
    const std::string backups = f.ok({"backups"});
    EXPECT_TRUE(backups.ends_with("\n" + owed + "; " + settle +
                                  "\nOnce it is settled, restore a specific one with:  restore --backup <ref> "
                                  "--target <dir>\n"))
        << backups;
    for (const std::string& text : {status, diff, backups}) EXPECT_EQ(text.find("reinstall"), std::string::npos);

    const std::string refusal = f.refused({"reinstall"});
    EXPECT_EQ(refusal, PREFIX + "recovery_required: operation " + id +
                           " is journaled as prepared; run recovery before planning: " + f.recover_line() + "\n");
    RunResult recovered = f.run_line(command_at_end(refusal));
    EXPECT_EQ(text_member(answer_of(recovered), "phase"), "prepared") << recovered.out << recovered.err;
    f.ok({"reinstall"});
    EXPECT_EQ(f.ok({"status"}).find("Pending"), std::string::npos);
}

// A journal that cannot be read (one that does not parse, one of another account's the
// target's owner may not read) stops recovery as it stops every change: status and diff
// name it, and send nobody to the recovery line, which would only repeat it.
TEST(TerminalWayOut, AJournalThatCannotBeReadNamesNoRecovery) {
    struct Case {
        const char* name;
        bool as_owner;  // the journal is root's alone, the target and the run the account's
        std::string journal;
        std::string reason;
    };
    const Case cases[] = {
        {"does not parse", false, "{", "does not parse"},
        {"unreadable", true, R"({"operation_id":"x"})", "cannot be read: Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal f;
        f.ok({"install", "minimal"});
        const std::string journal = f.state_dir() + "/journal.json";
        write_file(journal, c.journal, 0600);
        if (c.as_owner) {
            const auto account = other_account();
            if (!account) GTEST_SKIP() << other_account_refusal();
            f.options.as_user = account;
            ASSERT_EQ(::lchown(f.root.path().c_str(), account->first, account->second), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(f.root.path())) {
                ASSERT_EQ(::lchown(entry.path().c_str(), account->first, account->second), 0);
            }
            ASSERT_EQ(::lchown(journal.c_str(), 0, 0), 0);
        }
        const std::string named = "a journal exists at " + journal + " but " + c.reason;
        const std::string status = f.ok({"status"});
        const std::size_t pending = status.find("Pending  " + named);
        ASSERT_NE(pending, std::string::npos) << status;
        EXPECT_NE(status.find("\n         no change goes on, recovery included, while it stands\n", pending),
                  std::string::npos)
            << status;
        const std::string diff = f.ok({"diff"});
        EXPECT_NE(diff.find(named), std::string::npos) << diff;
        for (const std::string& text : {status, diff}) EXPECT_EQ(text.find("recover-operation"), std::string::npos);
        RunResult recovered = f.run_line(shell_words(f.recover_line()));
        EXPECT_NE(recovered.out.find(named), std::string::npos) << recovered.out;
    }
}

// A journal that does not parse, over a change cut short: no build can tell which change it
// recorded, so every text that meets it names the way out, and it works: the journal moved
// aside, the restore line named lays the target back, and the setup goes in again.
TEST(TerminalWayOut, AJournalThatDoesNotParseNamesTheWayOut) {
    Terminal f;
    f.ok({"install", "quarn-builder"});
    const auto installed = target_files(f.t);
    f.killed_after({"select", "minimal"}, f.t + "/agents/quarn-builder.md");
    const std::string journal = f.state_dir() + "/journal.json";
    write_file(journal, "{garbage\n", 0600);
    const std::string target = std::filesystem::canonical(f.t).string();
    const std::string restore_line = "vesk-setup-system restore --target '" + target + "'";
    const std::string named = "a journal exists at " + target + "/" + STATE_DIR +
                              "/journal.json but does not parse; move it aside, then, if the change it recorded was "
                              "cut short, lay the target back from its newest backup (" + restore_line +
                              "), and run the request again";
    const std::string stands = "no change goes on, recovery included, while it stands";

    EXPECT_NE(f.ok({"status"}).find("\nPending  " + named + "\n         " + stands + "\n"), std::string::npos);
    EXPECT_TRUE(f.ok({"diff"}).ends_with("\n" + named + "; " + stands + "\n"));
    EXPECT_NE(f.ok({"backups"}).find("\n" + named + "; " + stands + "\n"), std::string::npos);
    EXPECT_EQ(f.run_line(shell_words(f.recover_line())).out, refusal_line("recovery_required", named));
    EXPECT_EQ(f.refused({"reinstall"}), PREFIX + "recovery_required: " + named + "\n");
    EXPECT_EQ(run_program(plan_words(f.t, "backup"), f.options).out, refusal_line("recovery_required", named));
    EXPECT_EQ(read_file(journal), "{garbage\n");

    ASSERT_EQ(std::rename(journal.c_str(), f.root.join("journal.json").c_str()), 0);
    const std::size_t open = named.find('(');
    RunResult restored = f.run_line(shell_words(named.substr(open + 1, named.find(')') - open - 1)));
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(target_files(f.t), installed);
    f.ok({"reinstall"});
    const std::string status = f.ok({"status"});
    EXPECT_NE(status.find("Drift    none\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("Pending"), std::string::npos) << status;
}

// A capture killed part way leaves an incomplete slot: the gate's refusal names the line
// that moves it aside, and the same request then goes through.
TEST(TerminalWayOut, AnIncompleteCaptureNamesTheRecoveryLine) {
    Terminal f;
    f.ok({"install", "minimal"});
    write_file(f.t + "/AGENTS.md", "edited\n");  // so that the reinstall changes something
    const std::string slot = f.state_dir() + "/backups/slot-000000000002";
    f.killed_after({"reinstall"}, slot + "/payload");
    const std::string owed = "backup slot slot-000000000002 was left incomplete by a capture that stopped part way";
    EXPECT_NE(f.ok({"status"}).find("Pending  " + owed + "\n         settle it with:  " + f.recover_line() + "\n"),
              std::string::npos);

    const std::string refusal = f.refused({"reinstall"});
    EXPECT_EQ(refusal, PREFIX + "recovery_required: backup slot slot-000000000002 is incomplete; run recovery before "
                                "planning: " + f.recover_line() + "\n");
    RunResult recovered = f.run_line(command_at_end(refusal));
    EXPECT_EQ(recovered.out,
              R"({"state":"verified","recovered":true,"detail":"incomplete captures of a change that never began )"
              R"(were removed, as they held nothing the target lacks; the target was not changed"})" "\n");
    f.ok({"reinstall"});
}

// A forward configuration's transaction directory with no operation open: the refusal names
// both ways out with their command lines, and the recovery line removes it.
TEST(TerminalWayOut, AForwardTransactionLeftOverNamesBothLines) {
    Terminal f;
    f.ok({"install", "minimal"});
    const std::string transaction = f.state_dir() + "/transaction";
    make_dirs(transaction);
    const std::string refusal = f.refused({"reinstall"});
    EXPECT_EQ(refusal, PREFIX + "recovery_required: a transaction directory remains at " + transaction +
                           "; apply the same forward configuration plan again to finish it, or cancel it if it was "
                           "only prepared (vesk-setup-system apply-operation --target " + f.quoted() +
                           " --json --plan <plan file> --plan-digest <plan digest> --provider-release-digest "
                           "<release digest>, with --cancel to cancel it), or run recovery if no forward "
                           "configuration operation is open (" + f.recover_line() + "), before planning\n");
    RunResult recovered = f.run_line(shell_words(f.recover_line()));
    EXPECT_EQ(text_member(answer_of(recovered), "state"), "verified") << recovered.out;
    EXPECT_FALSE(exists(transaction));
    f.ok({"reinstall"});
}

// A forward install killed part way: status, diff and backups name the apply line that
// finishes it; that line, given the plan the caller holds, does, and nothing is pending then.
TEST(TerminalWayOut, AnOpenForwardOperationNamesItsApplyLine) {
    ForwardTarget target;
    target.write_user_files();
    const ApprovedPlan plan = target.plan_forward("install", target.install_recipe());
    const std::vector<std::string> same = apply_words(target.t, plan, target.bundle_flags());
    ASSERT_TRUE(crashed(run_program_crashing_at(same, install_kill_point_after("renameat", "config.toml"))));
    const std::string id = text_member(*core::json::parse(read_file(plan.file)), "operation_id");
    const std::string apply_line = "vesk-setup-system apply-operation --target " + target.t +
                                   " --json --plan <plan file> --plan-digest <plan digest> --provider-release-digest "
                                   "<release digest>";
    const std::string owed = "forward configuration operation " + id + " was left open";
    const std::string settle = "apply its plan again to finish it, or with --cancel if it was only prepared:  " +
                               apply_line + "; if no operation is open any more, settle it with:  " +
                               "vesk-setup-system recover-operation --target " + target.t + " --json";
    RunOptions options;
    options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    const std::string status = run_program({"status", "--target", target.t}, options).out;
    EXPECT_NE(status.find("Pending  " + owed + "\n         " + settle + "\n"), std::string::npos) << status;
    for (const std::string report : {"diff", "backups"}) {
        const std::string out = run_program({report, "--target", target.t}, options).out;
        EXPECT_NE(out.find("\n" + owed + "; " + settle + "\n"), std::string::npos) << out;
    }

    std::string line = apply_line;
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"<plan file>", plan.file},
                                             {"<plan digest>", plan.digest},
                                             {"<release digest>", RELEASE_DIGEST}}) {
        line.replace(line.find(placeholder), placeholder.size(), value);
    }
    std::vector<std::string> words = shell_words(line);
    for (const std::string& word : target.bundle_flags()) words.push_back(word);
    RunResult finished = run_quiet(words);
    EXPECT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
    EXPECT_EQ(run_program({"status", "--target", target.t}, options).out.find("Pending"), std::string::npos);
}

// Keys that only a forward removal withdraws: the terminal's remove names the two command
// lines of that removal; run as named, they withdraw the keys, keep the user's, and the
// terminal's changes go on.
TEST(TerminalWayOut, StructuredContributionsNameTheForwardRemoval) {
    ForwardTarget target;
    target.write_user_files();
    const ApprovedPlan install = target.plan_forward("install", target.install_recipe());
    ASSERT_EQ(text_member(answer_of(target.apply(install)), "state"), "verified");
    RunOptions options;
    options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    RunResult remove = run_program({"remove", "--target", target.t}, options);
    EXPECT_EQ(remove.status, 1);
    const std::string head = PREFIX + "unsupported_operation: this target has structured contributions that require "
                                      "forward recovery; a forward removal withdraws them, keeping every key of your "
                                      "own: plan it with  vesk-setup-system plan-operation --target " + target.t +
                             " --json --operation remove --recovery-mode forward --provider-release-digest '' "
                             "--operation-id ";
    ASSERT_TRUE(remove.err.starts_with(head)) << remove.err;
    const std::string then = "  then write the \"plan\" member of its answer to a file and apply it with  ";
    const std::size_t split = remove.err.find(then);
    ASSERT_NE(split, std::string::npos) << remove.err;
    const std::string plan_line = remove.err.substr(remove.err.find("vesk-setup-system plan-operation"),
                                                    split - remove.err.find("vesk-setup-system plan-operation"));
    std::string apply_line = remove.err.substr(split + then.size());
    apply_line.pop_back();  // the line break
    EXPECT_EQ(apply_line, "vesk-setup-system apply-operation --target " + target.t +
                              " --json --plan <that file> --plan-digest <its \"plan_digest\"> "
                              "--provider-release-digest ''");

    RunResult planned = run_program(shell_words(plan_line), options);
    const core::json::Value answer = answer_of(planned);
    ASSERT_EQ(text_member(answer, "state"), "planned") << planned.out;
    const std::string plan_file = target.files.join("forward-remove.json");
    write_file(plan_file, core::json::to_pretty(*answer.find("plan")));
    const std::string digest = text_member(answer, "plan_digest");
    apply_line.replace(apply_line.find("<that file>"), std::string("<that file>").size(), plan_file);
    apply_line.replace(apply_line.find("<its \"plan_digest\">"), std::string("<its \"plan_digest\">").size(), digest);
    RunResult applied = run_program(shell_words(apply_line), options);
    EXPECT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out << applied.err;
    EXPECT_EQ(read_file(target.t + "/config.toml"), USER_TOML);
    EXPECT_EQ(read_file(target.t + "/hooks/hooks.json"), USER_JSON);

    RunResult installed = run_program({"install", "minimal", "--target", target.t}, options);
    EXPECT_EQ(installed.status, 0) << installed.err;
}

// A state file of a schema no change reads: every text names moving it aside, and once it
// is aside the install the reinstall's refusal names goes through.
TEST(TerminalWayOut, AStateFileOfAnotherSchemaNamesWhatToMoveAside) {
    Terminal f;
    const std::string state = f.t + "/" + STATE_FILE;
    write_file(state, R"({"state_schema":3,"written_paths":["AGENTS.md"]})");
    EXPECT_EQ(f.refused({"reinstall"}), PREFIX + "provider_unavailable: nothing is recorded here to reinstall: " +
                                            state + " is of schema 3, which this build does not read; move it aside "
                                            "and use `install <setup>` to choose one\n");
    EXPECT_NE(f.refused({"install", "minimal"}).find("Move " + state + " aside and install again"), std::string::npos);
    std::filesystem::rename(state, f.root.join("old-state.json"));
    f.ok({"install", "minimal"});
    EXPECT_EQ(read_file(f.root.join("old-state.json")), R"({"state_schema":3,"written_paths":["AGENTS.md"]})");
}

// A setup that came in a bundle is not one reinstall can lay again: drift is reported
// without sending the person to it.
TEST(TerminalWayOut, DriftOfABundledSetupDoesNotNameReinstall) {
    Terminal f;
    const protocol::BundleClaim claim = write_bundle(build_bundle(), f.root.join("bundle.zip"));
    ApprovedPlan plan = plan_to_file(plan_words(f.t, "install", bundle_claim_words(claim)), f.root.join("plan.json"));
    RunResult installed = run_quiet(apply_words(f.t, plan, bundle_claim_words(claim)));
    ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out;
    write_file(f.t + "/AGENTS.md", "edited\n");

    EXPECT_NE(f.ok({"status"}).find("Drift    the target has changed since it was applied\n"
                                    "         run `diff` to see where\nBackups"),
              std::string::npos);
    const std::string diff = f.ok({"diff"});
    EXPECT_TRUE(diff.ends_with("  absent   roles\n")) << diff;
    EXPECT_EQ(f.run({"reinstall"}).status, 1) << "reinstall lays a bundled setup again after all";
}

}  // namespace
}  // namespace vss::testing::terminal_way_out_test
