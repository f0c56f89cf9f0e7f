// apply-operation's front door and the approved-plan reader, as a consumer program runs
// them: each refusal in its order, none of them touching the target.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::apply_operation_test {
namespace {

// Gives the digest a plan would be approved under: the text is parsed and its canonical form
// hashed with the plan tag, so spacing in the file does not count. Text that cannot be parsed or
// made canonical yields a placeholder instead of failing, because those cases still need some
// digest word on the command line while the program itself reports the real problem.
std::string digest_of(const std::string& plan_text) {
    auto value = core::json::parse(plan_text);
    if (!value) return "sha256:unparsed";
    auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", *value);
    return digest ? *digest : "sha256:uncanonical";
}

// Upper-cases the whole text, prefix included: sha256:ab becomes SHA256:AB. The cast to unsigned
// char is needed because std::toupper is undefined for negative values, which a plain char may
// hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Runs apply-operation once per table row and compares the complete answer, so a row fails if
// another check answers first. A row's plan therefore has to satisfy the checks that come before
// the one it is meant to reach.
TEST(ApplyOperation, FrontDoorRefusalsLeaveTheTargetAlone) {
    TempDir dir;
    // Plans and the bundle live in a second directory, so the target stays empty unless the
    // program itself writes there.
    TempDir plans;
    const std::string t = dir.path();
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // program that opened it that way would hang the test instead of answering.
    ASSERT_EQ(::mkfifo(plans.join("pipe").c_str(), 0600), 0);
    write_file(plans.join("bundle.zip"), "never read");
    // Complete bundle words for two rows, one software install and one remove, that are refused
    // because a bundle is named at all. The digests are not real ones; just the size, 10, agrees
    // with the file.
    const std::vector<std::string> bundle = {"--bundle",          plans.join("bundle.zip"), "--bundle-format",
                                             "olvo-bundle/2",     "--bundle-digest",        "sha256:b",
                                             "--artifact-digest", "sha256:a",               "--bundle-size",
                                             "10"};
    // A bare member without braces or comma, to be spliced into the plan texts below. Plans that
    // must get beyond the expiry check need it; several rows refused earlier leave it out.
    const std::string far = std::string(R"("expires_at":")") + FAR_EXPIRY + "\"";
    const std::string not_json = "{\"operation\": ";
    const std::string with_float = R"({"operation":"backup","weight":1.5})";
    // The expected wording is taken from the parser itself, so this row does not break when the
    // parser's messages change. It relies on the text, cut off after the colon, failing to parse.
    std::string parse_error = core::json::parse(not_json).error().message;
    // This plan is valid JSON, so the parse succeeds, but 1.5 has no canonical form. The refusal
    // is thus a digest_mismatch and not a parse error.
    std::string canonical_error = core::json::to_canonical(*core::json::parse(with_float)).error().message;

    // Which digest goes with the plan: the one digest_of computes, a well-formed one of other
    // text, or the computed one in upper case.
    enum class Digest { right, wrong, upper };
    struct Case {
        std::string name;
        std::string plan;  // the file's text; empty: the file is `path`
        std::string path;
        Digest digest;
        // Words added to the apply command, such as --cancel or --prefix; several rows differ from
        // a plain apply just in these.
        std::vector<std::string> extra;
        std::string code;
        std::string detail;
    };
    // Sound up to its missing operation_id, so it serves four rows: two with a bad digest, one
    // with --cancel, and the last one, which reaches the operation_id check.
    const std::string backup = R"({"operation":"backup",)" + far + "}";
    const std::vector<Case> cases = {
        {"missing", "", plans.join("absent.json"), Digest::right, {}, "provider_unavailable",
         "the approved plan at " + plans.join("absent.json") +
             " cannot be read: No such file or directory (os error 2)"},
        {"pipe", "", plans.join("pipe"), Digest::right, {}, "provider_unavailable",
         "the approved plan at " + plans.join("pipe") + " cannot be read: fifo is not a regular file"},
        {"device", "", "/dev/zero", Digest::right, {}, "provider_unavailable",
         "the approved plan at /dev/zero cannot be read: character-device is not a regular file"},
        {"not json", not_json, "", Digest::right, {}, "provider_unavailable",
         "the approved plan is not JSON: " + parse_error},
        {"float", with_float, "", Digest::right, {}, "digest_mismatch", canonical_error},
        // One member twice, at the root or deep inside: the plan would have two meanings.
        {"repeated operation", R"({"operation":"backup","operation":"reset",)" + far + "}", "", Digest::right, {},
         "provider_unavailable", "the approved plan repeats a member: duplicate field `operation` at line 1 column 22"},
        {"repeated nested member", R"({"operation":"backup","end_state":[{"path":"a",)" "\n" R"("path":"b"}],)" + far + "}",
         "", Digest::right, {}, "provider_unavailable",
         "the approved plan repeats a member: duplicate field `path` at line 2 column 0"},
        {"wrong digest", backup, "", Digest::wrong, {}, "digest_mismatch",
         "the approved plan artifact has another digest; no effect was made"},
        {"upper-case digest", backup, "", Digest::upper, {}, "digest_mismatch",
         "the approved plan artifact has another digest; no effect was made"},
        {"forward with prefix", R"({"recovery_mode":null,"operation":"install"})", "", Digest::right,
         {"--prefix", "/opt/vesk"}, "unsupported_operation", "forward configuration takes no software artifacts or prefix"},
        {"forward with artifact", R"({"recovery_mode":"forward"})", "", Digest::right,
         {"--software-artifact", "/tmp/vesk"}, "unsupported_operation",
         "forward configuration takes no software artifacts or prefix"},
        {"forward cancel of a plan this provider never issued", R"({"recovery_mode":"forward"})", "", Digest::right,
         {"--cancel"}, "stale", "forward configuration requires the original bound plan and unchanged owned state"},
        {"prepare", "{}", "", Digest::right, {"--prepare"}, "unsupported_operation",
         "preparation requires explicit forward configuration"},
        {"array", "[]", "", Digest::right, {}, "provider_unavailable", "the plan artifact has no operation"},
        {"unknown operation", R"({"operation":"Backup"})", "", Digest::right, {}, "unsupported_operation",
         "Backup is not an operation this protocol defines"},
        {"software with bundle", R"({"operation":"software_install"})", "", Digest::right, bundle,
         "unsupported_operation", "software operations take no configuration bundle"},
        {"software", R"({"operation":"software_remove"})", "", Digest::right, {"--cancel"}, "stale",
         "the software plan does not match this provider, release, target, scope or platform; no software effect was "
         "made"},
        {"cancel", backup, "", Digest::right, {"--cancel"}, "unsupported_operation",
         "cancellation requires an forward configuration, software update or removal plan"},
        {"no expiry", R"({"operation":"backup"})", "", Digest::right, {}, "provider_unavailable",
         "the plan artifact has no expires_at"},
        {"expiry shape", R"({"operation":"backup","expires_at":"2999-01-01"})", "", Digest::right, {}, "stale",
         "the plan's expiry 2999-01-01 is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no authorization could be "
         "read from it; no effect was made"},
        {"expired", R"({"operation":"backup","expires_at":"2020-02-29T12:00:00.000Z"})", "", Digest::right, {},
         "stale", "this plan expired before it was applied; no effect was made"},
        {"install with prefix", R"({"operation":"install",)" + far + "}", "", Digest::right,
         {"--prefix", "/opt/vesk"}, "unsupported_operation",
         "install configures a target and installs no program, so --prefix /opt/vesk means nothing to it"},
        {"install without bundle", R"({"operation":"replace",)" + far + "}", "", Digest::right, {},
         "unsupported_bundle_format", "replace arrives as a bundle, and none was named"},
        {"launch", R"({"operation":"launch",)" + far + "}", "", Digest::right, {}, "unsupported_operation",
         "launch is not declared by this provider"},
        {"end_state null", R"({"operation":"remove","end_state":null,)" + far + "}", "", Digest::right, {},
         "provider_unavailable", "the approved plan's end_state member cannot be read: invalid type: null, expected a sequence"},
        {"end_state element", R"({"operation":"remove","end_state":[["a","removed",null]],)" + far + "}", "",
         Digest::right, {}, "provider_unavailable",
         "the approved plan's end_state member cannot be read: invalid length 3, expected struct EndState with 5 "
         "elements"},
        {"end_state duplicate", R"({"operation":"remove","end_state":[{"path":"a","path":"b","end_state":"removed"}],)" + far + "}",
         "", Digest::right, {}, "provider_unavailable",
         "the approved plan repeats a member: duplicate field `path` at line 1 column 47"},
        {"remove with bundle", R"({"operation":"remove",)" + far + "}", "", Digest::right, bundle,
         "unsupported_operation",
         "this remove plan leaves no bytes behind, so a bundle named at apply was never authorized; plan the removal "
         "with the bundle"},
        {"remove keeping bytes", R"({"operation":"remove","end_state":[{"path":"AGENTS.md","end_state":"final_bytes"}],)" + far + "}",
         "", Digest::right, {}, "unsupported_bundle_format",
         "this remove was planned with surviving bytes, and no bundle was named to carry them"},
        {"instruction path", R"({"operation":"patch_instruction_region","instruction_path":"agents.md",)" + far + "}",
         "", Digest::right, {}, "provider_unavailable",
         "the plan artifact names instruction path agents.md, not the AGENTS.md this provider declares"},
        {"instruction present", R"({"operation":"detach_instruction_region","instruction_path":"AGENTS.md","instruction_text":"","instruction_observed_digest":"sha256:x","instruction_observed_present":1,)" + far + "}",
         "", Digest::right, {}, "provider_unavailable", "the plan artifact has no instruction_observed_present"},
        {"no operation id", backup, "", Digest::right, {}, "provider_unavailable", "the plan artifact has no operation_id"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = c.path;
        // Computed for rows without plan text too; there the file cannot be read, so the refusal
        // comes before the digest matters.
        std::string digest = digest_of(c.plan);
        if (!c.plan.empty()) {
            // The counter moves on only for rows that write a plan, giving each its own file:
            // plan-0.json, plan-1.json and so on.
            path = plans.join("plan-" + std::to_string(n++) + ".json");
            write_file(path, c.plan);
        }
        // The same hash in other letters must still be refused, which shows that digests are
        // compared as text, case included.
        if (c.digest == Digest::upper) digest = upper(digest);
        // A properly formed digest of unrelated text, so the row tests the mismatch and not the
        // digest's shape.
        if (c.digest == Digest::wrong) digest = core::sha256_digest_text("another plan");
        RunResult r = run_quiet(apply_words(t, ApprovedPlan{path, digest}, c.extra));
        EXPECT_EQ(r.out, refusal_line(c.code, c.detail)) << c.name;
        // A refusal is an answer on standard output, not a failed run: callers must read the code
        // there, since the exit status stays 0.
        EXPECT_EQ(r.status, 0) << c.name;
    }
    // Checked once after the loop: the target began empty, so anything left by any row, even the
    // provider's own state, fails here, though without naming the row.
    EXPECT_TRUE(snapshot_tree(t).empty());
}

}  // namespace
}  // namespace vss::testing::apply_operation_test
