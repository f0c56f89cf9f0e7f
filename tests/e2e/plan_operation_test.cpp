// plan-operation on temporary targets, as a consumer program runs it: refusals in their
// order, the plan of each target operation, and nothing written, not even the state
// directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state/journal.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::plan_operation_test {
namespace {

// The digest of no content. A plan that binds no recorded paths carries it, so the remove plan
// below must equal it, while the backup plan, which binds files that exist, must differ.
const std::string EMPTY_DIGEST = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each row changes the default request just enough to reach one refusal, and the whole printed
// line is compared. All rows run against one directory, so the single tree comparison at the end
// covers every run: a file written by any of them would show up there.
TEST(PlanOperation, RefusalsOnAnEmptyTargetWriteNothing) {
    TempDir dir;
    const std::string t = dir.path();
    // The content is eight bytes long, the same as the --bundle-size claim below, so the size
    // agrees and the rows that read the bundle are refused for the digest instead.
    write_file(dir.join("bundle.zip"), "not read");
    // Flags and values alternate, because with_options walks the list in steps of two. An odd word
    // would shift every later pair.
    const std::vector<std::string> bundle = {"--bundle",          dir.join("bundle.zip"), "--bundle-format",
                                             "olvo-bundle/2",     "--bundle-digest",      "sha256:b",
                                             "--artifact-digest", "sha256:a",             "--bundle-size",
                                             "8"};
    // Takes the row's own options by value and puts the bundle flags after them, so the shared
    // list stays unchanged from one row to the next.
    auto with_bundle = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), bundle.begin(), bundle.end());
        return extra;
    };
    // One request and its expected refusal: extra holds flag and value pairs laid over the default
    // words, while code and detail become the reason and detail members of the printed line.
    struct Case {
        std::string operation;
        std::vector<std::string> extra;
        std::string code;
        std::string detail;
    };
    // Shared by the rows that name a recovery mode. Backward gets the same answer as forward, and
    // a forward remove is refused even when it names a backup slot.
    const std::string forward = "forward configuration requires the original bound plan and unchanged owned state";
    // Neighbouring rows show which check answers first. Launch with a software version is refused
    // for that flag, and only a bare launch is told that the operation is not declared. Reset with
    // a bundle is refused for naming one, while replace and remove get as far as hashing it. For
    // restore, a well-formed slot that does not exist is provider_unavailable, but the malformed
    // reference latest is digest_mismatch. The expiry row differs from FAR_EXPIRY only in lacking
    // milliseconds. The table is local to the test because the reset detail contains the target's
    // path.
    const std::vector<Case> cases = {
        {"remove", {"--recovery-mode", "backward"}, "stale", forward},
        {"remove", {"--recovery-mode", "forward", "--backup-ref", "slot-000000000001"}, "stale", forward},
        {"backup", {"--recovery-mode", "forward"}, "stale", forward},
        {"install", {"--recovery-mode", "forward"}, "stale", forward},
        {"backup", {"--target-scope", "project"}, "unsupported_operation",
         "--target-scope project names a target this provider publishes no projection profile for; it declares "
         "user_root"},
        {"backup", {"--prefix", "/opt/vesk"}, "unsupported_operation",
         "backup: configures a target and installs no program, so --prefix /opt/vesk means nothing to it"},
        {"launch", {"--software-version", "1.0.52"}, "unsupported_operation",
         "launch, installs no program, so --software-version 1.0.52 means nothing to it"},
        {"remove", {"--instruction-section", "x"}, "unsupported_operation",
         "remove takes no instruction section; patch_instruction_region is the operation that reads "
         "--instruction-section"},
        {"patch_instruction_region", {"--instruction-section", ""}, "unsupported_operation",
         "patch_instruction_region needs --instruction-section with marked bytes"},
        {"detach_instruction_region", {"--target-scope", "user_root"}, "unsupported_operation",
         "detach_instruction_region acts on the user-global instruction surface; --target-scope user_root names a "
         "scoped target where this provider declares none"},
        {"reset", with_bundle({}), "unsupported_operation",
         "reset reads no bundle, so one named for it would be echoed into the plan and never read; install, replace "
         "and remove are the operations that take one"},
        {"backup", {"--permission-profile", "Default"}, "unsupported_permission_profile",
         "Default is not a permission profile vesk-setup-system declares; it offers [\"default\"]"},
        {"backup", {"--expires-at", "2999-01-01T00:00:00Z"}, "stale",
         "the expiry 2999-01-01T00:00:00Z is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no plan made from it "
         "could ever be applied"},
        {"backup", {"--capture-mode", "complete"}, "unsupported_operation",
         "capture-mode complete_native is supported only for native configuration mutations"},
        {"restore", {"--capture-mode", "complete_native"}, "unsupported_operation",
         "capture-mode complete_native is supported only for native configuration mutations"},
        {"restore", {}, "provider_unavailable", "this target has no backup to restore"},
        {"restore", {"--backup-ref", "slot-000000000007"}, "provider_unavailable",
         "slot-000000000007 is not a completed backup of this target"},
        {"restore", {"--backup-ref", "latest"}, "digest_mismatch", "latest is not a backup reference"},
        {"install", {}, "unsupported_bundle_format", "install arrives as a bundle, and none was named"},
        // The bundle is held against its claim by every planner that reads one.
        {"replace", with_bundle({}), "digest_mismatch", "the artifact bytes do not hash to the digest that named them"},
        {"remove", with_bundle({}), "digest_mismatch", "the artifact bytes do not hash to the digest that named them"},
        {"reset", {}, "unsupported_operation",
         "reset empties declared namespaces whole, and " + t +
             " holds no record of this provider writing here; refused rather than guessing whose files those are"},
        {"software_update", {}, "provider_unavailable",
         "software operations require an absolute --prefix, separate from --target"},
        {"launch", {}, "unsupported_operation", "launch is not declared by this provider"},
        {"patch_instruction_region", {"--instruction-section", ":::end-olvo\n:::begin-olvo\n"}, "unsupported_operation",
         "instruction_section needs exactly one ordered :::begin-olvo and :::end-olvo pair"},
    };
    // The operation is streamed into each expectation because several rows share a code and
    // detail, and a failure would otherwise not tell which request caused it.
    for (const Case& c : cases) {
        // The case's options replace the defaults.
        const std::vector<std::string> words = with_options(plan_words(t, c.operation), c.extra);
        RunResult r = run_quiet(words);
        // Equality on the full output, final newline included, also proves that nothing else was
        // printed to standard output.
        EXPECT_EQ(r.out, refusal_line(c.code, c.detail)) << c.operation;
        // A refusal still exits with 0, so a caller has to read the state member of the answer
        // rather than the exit status to learn that no plan was made.
        EXPECT_EQ(r.status, 0) << c.operation;
    }
    // This case stands outside the table because every row there plans against the absolute path
    // of the temporary directory.
    EXPECT_EQ(run_quiet(plan_words("relative/target", "backup")).out,
              refusal_line("provider_unavailable", "target must be absolute, got relative/target"));
    // Not even the state directory was made.
    EXPECT_EQ(snapshot_tree(t), (std::map<std::string, std::string>{{"bundle.zip", "file 0644 not read"}}));
}

// The recovery mode is judged before the target is resolved; the gate before any flag.
TEST(PlanOperation, TheGateRefusesBeforeTheFlagsAreJudged) {
    TempDir dir;
    const std::string t = dir.path();
    // Only the operation id shows up in the expected refusal. No phase is set here, yet the
    // message says prepared, so that is what a journal reads as by default.
    core::Journal journal;
    journal.operation_id = "operation_interrupted";
    journal.operation = "backup";
    journal.plan_digest = "sha256:p";
    journal.target_precondition_digest = "sha256:t";
    journal.backup_ref = "slot-000000000001";
    // The state directory has to exist before the journal is published into it. Nothing else here
    // creates it, since planning writes nothing.
    make_dirs(dir.join(".vesk-setup-system"), 0700);
    ASSERT_TRUE(core::publish_journal(dir.join(".vesk-setup-system"), journal));

    // The journal is already in place, yet the answer is stale rather than recovery_required: the
    // recovery mode is checked ahead of the gate.
    EXPECT_EQ(run_quiet(plan_words(t, "backup", {"--recovery-mode", "later"})).out,
              refusal_line("stale", "forward configuration requires the original bound plan and unchanged owned state"));
    // The same answer for a path that does not exist shows that the target has not been looked at
    // by then.
    EXPECT_EQ(run_quiet(plan_words("/nonexistent-vss-target", "backup", {"--recovery-mode", "later"})).out,
              refusal_line("stale", "forward configuration requires the original bound plan and unchanged owned state"));
    // Both requests below carry a flag that is refused on a target with no journal, as the first
    // test shows for --prefix and --target-scope on a backup. Getting this line instead proves
    // that the gate comes first.
    const std::string journaled = refusal_line(
        "recovery_required", "operation operation_interrupted is journaled as prepared; run recovery before planning");
    EXPECT_EQ(run_quiet(plan_words(t, "launch", {"--prefix", "/opt/vesk"})).out, journaled);
    EXPECT_EQ(run_quiet(plan_words(t, "backup", {"--target-scope", "project"})).out, journaled);

    // A forward transaction left behind and an incomplete slot refuse alike.
    ASSERT_TRUE(core::clear_journal(dir.join(".vesk-setup-system")));
    // With the journal cleared, the bare directory is the only trace left, and an empty one is
    // enough to refuse. It is removed again before the slot case, so that each refusal has a
    // single cause.
    make_dirs(dir.join(".vesk-setup-system/transaction"));
    EXPECT_EQ(run_quiet(plan_words(t, "backup")).out,
              refusal_line("recovery_required", "a transaction directory remains at " +
                                                    dir.join(".vesk-setup-system/transaction") +
                                                    "; apply the same forward configuration plan again to finish it, "
                                                    "or cancel it if it was only prepared, or run recovery if no "
                                                    "forward configuration operation is open, before planning"));
    ::rmdir(dir.join(".vesk-setup-system/transaction").c_str());
    // The slot has a payload directory but no record beside it, which is what makes it incomplete.
    // The backup request itself is otherwise plain and valid.
    make_dirs(dir.join(".vesk-setup-system/backups/slot-000000000003/payload"));
    EXPECT_EQ(run_quiet(plan_words(t, "backup")).out,
              refusal_line("recovery_required",
                           "backup slot slot-000000000003 is incomplete; run recovery before planning"));
}

// Four plans are made of one target: backup, remove, backup with native capture, and detach. The
// tree is compared once after the last, so a write by any of them fails the test.
TEST(PlanOperation, PlansOfTheTargetOperationsBindTheTargetAndWriteNothing) {
    TempDir dir;
    const std::string t = dir.path();
    write_file(dir.join("AGENTS.md"), "# mine\n");
    write_file(dir.join("skills/review/SKILL.md"), "review\n");
    write_file(dir.join("sessions/now.json"), "{}");
    // Taken after the fixture files are written and before the first plan, so that only changes
    // made by planning can differ.
    const auto before = snapshot_tree(t);

    // A backup of a target this provider never wrote binds the native surface.
    core::json::Value backup = answer_of(run_quiet(plan_words(t, "backup")));
    EXPECT_EQ(text_member(backup, "state"), "planned");
    // The pointer leads into backup, so that answer is kept in a named variable for as long as its
    // members are read.
    const core::json::Value* effects = backup.find("effects");
    ASSERT_NE(effects, nullptr);
    EXPECT_EQ(core::json::to_compact(*effects), "[\"capture " + t + " into a new backup slot\"]");
    EXPECT_NE(text_member(backup, "expected_target_digest"), EMPTY_DIGEST);
    const core::json::Value* plan = backup.find("plan");
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(text_member(*plan, "operation"), "backup");
    EXPECT_EQ(text_member(*plan, "canonical_target"), t);
    EXPECT_EQ(text_member(*plan, "operation_id"), "operation_test");
    EXPECT_EQ(text_member(*plan, "expires_at"), FAR_EXPIRY);
    // The digest stands both beside the plan and inside it. The copies must agree, because
    // apply-operation is handed the plan member alone.
    EXPECT_EQ(text_member(*plan, "expected_target_digest"), text_member(backup, "expected_target_digest"));

    // A remove of the same target binds the recorded paths: none.
    core::json::Value remove = answer_of(run_quiet(plan_words(t, "remove")));
    // The effects are compared as compact JSON, which fixes their wording, number and order in one
    // check.
    EXPECT_EQ(core::json::to_compact(*remove.find("effects")),
              "[\"capture the current target before removing\",\"only the files this provider recorded writing go; "
              "anything else under the same root is left alone\"]");
    EXPECT_EQ(text_member(remove, "expected_target_digest"), EMPTY_DIGEST);

    // A complete native capture adds its line and binds the native surface.
    core::json::Value native = answer_of(run_quiet(plan_words(t, "backup", {"--capture-mode", "complete_native"})));
    EXPECT_EQ(core::json::to_compact(*native.find("effects")),
              "[\"capture " + t + " into a new backup slot\",\"preserve complete native configuration under " + t +
                  "\"]");
    // The binding sits inside the plan rather than beside it, so it is part of what the caller
    // hands back. Only its presence and kind are checked here.
    const core::json::Value* binding = native.find("plan")->find("native_capture");
    ASSERT_NE(binding, nullptr);
    EXPECT_TRUE(binding->is_object());

    // No --target-scope is given, since this operation refuses one. The instruction path in the
    // plan is relative to the target.
    core::json::Value detach = answer_of(run_quiet(plan_words(t, "detach_instruction_region")));
    EXPECT_EQ(text_member(*detach.find("plan"), "instruction_path"), "AGENTS.md");

    EXPECT_EQ(snapshot_tree(t), before);
}

// A link among the paths a backup would capture refuses the plan, before the planner runs.
TEST(PlanOperation, LinkedOwnedPathsAreRefused) {
    TempDir dir;
    // The link has to lie below a namespace the provider owns, and skills is one; the refusal
    // speaks of owned paths only.
    make_dirs(dir.join("skills"));
    // The link points at a directory that exists, so it is refused for being a link and not for
    // being broken.
    make_symlink("/etc", dir.join("skills/elsewhere"));
    // The detail names the link by its path relative to the target, not by what it points at.
    EXPECT_EQ(run_quiet(plan_words(dir.path(), "backup")).out,
              refusal_line("unsupported_native_surface",
                           "a backup captures content, and these owned paths are links rather than content: "
                           "skills/elsewhere. Nothing has been changed. Replace them with what they point at, or "
                           "move them out of the namespaces this provider owns."));
}

}  // namespace
}  // namespace vss::testing::plan_operation_test
