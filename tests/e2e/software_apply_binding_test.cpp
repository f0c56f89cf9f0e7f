// apply-operation of a software plan: the plan is bound to this provider, release, target,
// scope and platform, then to --prefix and its artifacts, each refusal in its order, and
// nothing is written anywhere.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_apply_binding_test {
namespace {

using core::json::Value;

// A target plan of this provider made into a software plan: the provider members are
// exactly what this build writes.
Value software_plan(const std::string& target, const TempDir& plans, const std::string& prefix) {
    // The backup plan is made by the program itself, so the provider, target and platform members
    // hold real values and need not be spelled out here. Its file goes under plans, which keeps
    // the target directory empty for the snapshot at the end of the test.
    ApprovedPlan backup = plan_to_file(plan_words(target, "backup"), plans.join("backup.json"));
    auto plan = core::json::parse(read_file(backup.file));
    EXPECT_TRUE(plan);
    // EXPECT_TRUE records a failure but does not return, so a plan that failed to parse falls back
    // to an empty object instead of being dereferenced.
    Value software = plan ? *plan : Value::object();
    software.set("operation", "software_install");
    software.set("software_prefix", prefix);
    software.set("software_version", "1.0.52");
    software.set("expected_software_digest", core::sha256_digest_text("prefix"));
    // The artifact agrees with itself: byte_length 4 is the length of the text "vesk", whose
    // digest is the sha256 member.
    Value artifact = core::json::make_object({{"platform", "linux/x86_64"},
                                              {"url", "https://example.invalid/vesk"},
                                              {"sha256", core::sha256_digest_text("vesk")},
                                              {"byte_length", 4},
                                              {"entry_point", "bin/vesk"}});
    software.set("software_artifacts", core::json::Array{artifact});
    return software;
}

// Each case makes one change to a copy of a bound plan, or to the options, and expects one exact
// refusal line. A case that ends in the artifact count message has passed the binding checks, so
// that message stands for "accepted so far".
TEST(SoftwareApplyBinding, EveryRefusalInItsOrderAndNothingWritten) {
    // Plans get a directory of their own because the other two must still be empty at the end.
    TempDir dir, plans, prefixes;
    const std::string t = dir.path();
    // Below an existing parent: a prefix that is not there yet is made beside its parent's
    // other entries, so a missing parent is refused before the plan checks.
    const std::string prefix = prefixes.join("vesk");
    const Value base = software_plan(t, plans, prefix);
    const std::string mismatch =
        "the software plan does not match this provider, release, target, scope or platform; no software effect was "
        "made";
    // A bound plan goes on to the admission checks, of which the first here is the artifact count.
    const std::string missing =
        "software_install installs the 1 artifact the plan named, and 0 were given; pass one --software-artifact per "
        "entry, in the plan's order";

    // A null change leaves the plan as it is, so that such a case varies only the options in
    // extra.
    struct Case {
        std::string name;
        std::function<void(Value&)> change;
        std::vector<std::string> extra;
        std::string code;
        std::string detail;
    };
    // The captures are copies, since the returned function runs in the later loop, after the
    // arguments given here are gone.
    auto set = [](std::string member, Value value) {
        return [member, value](Value& plan) { plan.set(member, value); };
    };
    auto erase = [](std::string member) { return [member](Value& plan) { plan.erase(member); }; };
    const std::vector<std::string> at_prefix = {"--prefix", prefix};
    // Absent and null differ for target_scope: a plan without the member is still bound, while an
    // explicit null is a mismatch.
    std::vector<Case> cases = {
        {"bound", nullptr, at_prefix, "provider_unavailable", missing},
        {"scope of another name", set("target_scope", "global"), at_prefix, "stale", mismatch},
        {"scope null", set("target_scope", Value()), at_prefix, "stale", mismatch},
        {"scope absent", erase("target_scope"), at_prefix, "provider_unavailable", missing},
    };
    // Each of these members is tried both missing and changed, 26 cases in all. target_scope is
    // not in the list because its absence is accepted.
    for (const char* member : {"format", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
                               "provider_release_digest", "canonical_target", "projection_profile_digest",
                               "platform", "bundle", "backup_ref", "restore_target_digest", "permission_profile"}) {
        cases.push_back({std::string("without ") + member, erase(member), at_prefix, "stale", mismatch});
        cases.push_back({std::string("another ") + member, set(member, "other"), at_prefix, "stale", mismatch});
    }
    cases.push_back({"protocol version as text", set("protocol_version", "3"), at_prefix, "stale", mismatch});
    cases.push_back({"platform reordered",
                     [](Value& plan) {
                         // find gives a pointer into the plan, so the reversal happens in place.
                         // Member order inside platform must not matter, only the members and
                         // their values.
                         Value* platform = plan.find("platform");
                         std::reverse(platform->as_object()->begin(), platform->as_object()->end());
                     },
                     at_prefix, "provider_unavailable", missing});
    // Here null counts as absent, the reverse of target_scope: an object, even an empty one, is a
    // mismatch, but null passes.
    cases.push_back({"native capture", set("native_capture", Value::object()), at_prefix, "stale", mismatch});
    cases.push_back({"native capture null", set("native_capture", Value()), at_prefix, "provider_unavailable", missing});
    cases.push_back({"no software_prefix", erase("software_prefix"), at_prefix, "provider_unavailable",
                     "the plan artifact has no software_prefix"});
    // The member is present but holds a number, and it is refused with the same words as a missing
    // one.
    cases.push_back({"no software_version", set("software_version", 1), at_prefix, "provider_unavailable",
                     "the plan artifact has no software_version"});
    cases.push_back({"no --prefix", nullptr, {}, "provider_unavailable",
                     "software_install installs a program, which lives under --prefix, not under --target; name an "
                     "absolute --prefix"});
    // The doubled slash, the "." and the trailing slash all name the same directory, so the prefix
    // is compared as a normalized path and not as raw text.
    cases.push_back({"prefix spelled otherwise", nullptr, {"--prefix", prefixes.path() + "//./vesk/"},
                     "provider_unavailable", missing});
    // The bound prefix is a leading part of this one, so a comparison that only looked at the
    // start of the string would wrongly accept it.
    cases.push_back({"another prefix", nullptr, {"--prefix", prefix + "2"}, "stale",
                     "this plan is bound to --prefix " + prefix + "; --prefix " + prefix +
                         "2 is a different resource; no effect was made"});
    // An artifact may also be an array of its five values in member order: platform, url, sha256,
    // byte_length, entry_point. The short url and digest are not refused before the artifact count
    // is.
    cases.push_back({"artifacts as arrays",
                     set("software_artifacts",
                         core::json::Array{core::json::Array{"linux/x86_64", "u", "sha256:x", 4, ""}}),
                     at_prefix, "provider_unavailable", missing});
    // Null is not a malformed list: it reaches the same artifact count message as the bound plan.
    cases.push_back({"artifacts null", set("software_artifacts", Value()), at_prefix, "provider_unavailable", missing});
    cases.push_back({"artifact array short", set("software_artifacts", core::json::Array{core::json::Array{"a"}}),
                     at_prefix, "provider_unavailable",
                     "the plan artifact has no usable software_artifacts: invalid length 1, expected struct "
                     "SoftwareArtifact with 5 elements"});
    // The fourth element is the byte length, which is read as unsigned, so -1 fails while the plan
    // is being read.
    cases.push_back({"artifact length negative",
                     set("software_artifacts", core::json::Array{core::json::Array{"a", "u", "s", -1, ""}}), at_prefix,
                     "provider_unavailable",
                     "the plan artifact has no usable software_artifacts: invalid value: integer `-1`, expected u64"});
    cases.push_back({"artifacts not a list", set("software_artifacts", "x"), at_prefix, "provider_unavailable",
                     "the plan artifact has no usable software_artifacts: invalid type: string \"x\", expected a "
                     "sequence"});
    // The plan is also an install, which the next case shows cannot be cancelled. Getting the
    // expiry message here proves that the expiry is checked first.
    cases.push_back({"cancel with malformed expiry", set("expires_at", "2999-01-01"),
                     {"--prefix", prefix, "--cancel"}, "stale", "the plan expiry is malformed"});
    cases.push_back({"cancel of an install", nullptr, {"--prefix", prefix, "--cancel"}, "unsupported_operation",
                     "software cancellation requires an exact update or removal plan"});

    int n = 0;
    for (const Case& c : cases) {
        Value plan = base;
        // Calling an empty std::function throws, so cases with no change skip the call.
        if (c.change) c.change(plan);
        // The plan is written after the change and under a new number, so each run gets the
        // approval made for its own altered plan.
        ApprovedPlan approved = write_approved_plan(plans.join("plan-" + std::to_string(n++) + ".json"), plan);
        RunResult r = run_quiet(apply_words(t, approved, c.extra));
        EXPECT_EQ(r.out, refusal_line(c.code, c.detail)) << c.name;
        // A refusal is reported in the output line, and the process still exits with 0.
        EXPECT_EQ(r.status, 0) << c.name;
    }
    // Checked once after the loop, this covers all the cases together: neither the prefix nor any
    // entry beside it may remain.
    EXPECT_TRUE(snapshot_tree(prefixes.path()).empty());
    EXPECT_TRUE(snapshot_tree(t).empty());
}

}  // namespace
}  // namespace vss::testing::software_apply_binding_test
