/*
 * Fixes the JSON text and digest of a plan, the response built around it, and the reading of
 * string members back out of an artifact. Most plans start as valid_parts for an operation, are
 * adjusted by the test, and must pass validate_plan_invariants before plan_to_json or
 * compute_plan_digest sees them. The golden cases compare whole strings, so member order, null
 * against absent, and escaping are all held fixed.
 */
#include "protocol/plan/plan_artifact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "plan_fixture.hpp"

namespace vss::protocol::plan_artifact_test {
namespace {

using core::json::Value;
using test::digest_of;
using test::valid_parts;

// The members every golden artifact starts with, up to projection_profile_digest.
std::string head(std::string_view operation, std::string_view profile_digest) {
    // Leaves the object open and ends in a comma, so the caller must go straight on with the next
    // member. Only the operation and the profile digest vary; the other values must agree with
    // what valid_parts supplies.
    return R"({"format":"olvo-provider-plan/3","protocol_version":3,"provider_id":"vesk-setup-system",)"
           R"("provider_version":"0.0.94","provider_build_digest":")" +
           test::BUILD_DIGEST + R"(","provider_release_digest":")" + digest_of('1') +
           R"(","operation_id":"operation_0123456789abcdef01234567","operation":")" + std::string(operation) +
           R"(","canonical_target":"/home/ana/.vesk","expected_target_digest":")" + digest_of('a') +
           R"(","projection_profile_digest":")" + std::string(profile_digest) + R"(",)";
}

const std::string PLATFORM_AND_EXPIRY =
    R"("platform":{"os":"linux","arch":"x86_64"},"expires_at":"2026-03-01T12:10:00.000Z",)";
// These four members are written as null when there is nothing to bind. Others, such as
// native_capture, end_state and the software and instruction members, are simply absent from plans
// that do not use them.
const std::string NOTHING_BOUND =
    R"("bundle":null,"backup_ref":null,"restore_target_digest":null,"permission_profile":null,)";

// The two digests differ on purpose, so that swapping the bundle and artifact digests in the
// output would be noticed.
PlanBundle sample_bundle() { return PlanBundle{"olvo-bundle/2", digest_of('b'), digest_of('c'), 4096}; }

struct Golden {
    std::string name;
    OperationKind operation;
    // Applied on top of valid_parts. Values in the expected text that no fill sets, such as the
    // restore target digest or the software prefix, come from that starting point.
    std::function<void(PlanParts&)> fill;
    std::string artifact;
    // The tagged digest of the artifact, computed outside this program over its canonical
    // text (members sorted, no whitespace) behind "olvo:provider-plan:v3" and a zero byte.
    std::string digest;
};

// One plan for each group of optional members: bundle and capture, restore, end states, software,
// instruction patch. A change to the written form alters both the artifact and the digest of a
// row, and the digest must again be computed independently, not copied from the failing output.
std::vector<Golden> golden_plans() {
    return {
        {"install with a bundle and a native capture", OperationKind::install,
         [](PlanParts& p) {
             p.bundle = sample_bundle();
             // The missing restore digest is written as null inside native_capture, unlike an
             // unused native_capture, which is left out whole.
             p.native_capture = NativeCapture{NativeBaseRoot::target, {"AGENTS.md", "skills"}, {"auth.json"},
                                              digest_of('d'), std::nullopt};
             p.permission_profile = "default";
             p.target_scope = core::TargetScope::project;
             p.effects = {"capture the current target into a new backup slot",
                          "write the 2 files the bundle declares"};
         },
         head("install", test::GLOBAL_PROFILE_DIGEST) +
             R"("bundle":{"bundle_format":"olvo-bundle/2","bundle_digest":")" + digest_of('b') +
             R"(","artifact_digest":")" + digest_of('c') +
             R"(","bundle_size":4096},"backup_ref":null,"restore_target_digest":null,)"
             R"("native_capture":{"base_root":"target","roots":["AGENTS.md","skills"],"excluded":["auth.json"],)"
             R"("current_digest":")" + digest_of('d') + R"(","restore_digest":null},)"
             R"("permission_profile":"default","target_scope":"project",)" + PLATFORM_AND_EXPIRY +
             R"("effects":["capture the current target into a new backup slot","write the 2 files the bundle declares"]})",
         "sha256:61066ee07fc3a16c05dfed7dd51a8c8af766ba9f44a4b8f7439181d3772d1650"},
        {"restore of a native slot under user_root", OperationKind::restore,
         [](PlanParts& p) {
             // Replaced together with target_scope below, so that the profile digest and the
             // user_root scope belong to each other; head is given the same digest for the
             // expected text.
             p.projection_profile_digest = test::USER_ROOT_PROFILE_DIGEST;
             p.backup_ref = "slot-000000000007";
             p.native_capture =
                 NativeCapture{NativeBaseRoot::parent, {".vesk"}, {}, digest_of('d'), digest_of('f')};
             p.target_scope = core::TargetScope::user_root;
             p.effects = {"restore the target from slot-000000000007"};
         },
         head("restore", test::USER_ROOT_PROFILE_DIGEST) +
             R"("bundle":null,"backup_ref":"slot-000000000007","restore_target_digest":")" + digest_of('e') +
             R"(","native_capture":{"base_root":"parent","roots":[".vesk"],"excluded":[],"current_digest":")" +
             digest_of('d') + R"(","restore_digest":")" + digest_of('f') +
             R"("},"permission_profile":null,"target_scope":"user_root",)" + PLATFORM_AND_EXPIRY +
             R"("effects":["restore the target from slot-000000000007"]})",
         "sha256:7ca1eb474597e8f173707c86649c13c4c831c125684c30b4283bb75bc0373e0f"},
        {"remove with end states", OperationKind::remove,
         [](PlanParts& p) {
             // The two kinds of end state differ in shape: final bytes carry a member, digest and
             // length, while a removal has only its path and state. The array keeps the order
             // given here, not path order.
             p.end_state = {final_bytes_effect("skills/a/SKILL.md", "home/skills/a/SKILL.md", digest_of('9'), 12),
                            removed_effect("AGENTS.md")};
             p.effects = {"only the files this provider recorded writing go; anything else under the same root is "
                          "left alone"};
         },
         head("remove", test::GLOBAL_PROFILE_DIGEST) + NOTHING_BOUND + PLATFORM_AND_EXPIRY +
             R"("end_state":[{"path":"skills/a/SKILL.md","end_state":"final_bytes","member":"home/skills/a/SKILL.md",)"
             R"("sha256":")" + digest_of('9') +
             R"(","byte_length":12},{"path":"AGENTS.md","end_state":"removed"}],)"
             R"("effects":["only the files this provider recorded writing go; anything else under the same root is left alone"]})",
         "sha256:5d1e3510634e4612759b9f636c1aca79dcc6cfe20fac9d88e290313458774ec8"},
        {"software install", OperationKind::software_install,
         [](PlanParts& p) {
             // The length is written as a bare JSON number, and the platform joins system and
             // architecture with a slash, unlike the two-member platform object of the plan
             // itself.
             p.software_artifacts = {SoftwareArtifact{"linux/x86_64",
                                                      "https://downloads.example/cli/vesk-1.0.52-linux-x86_64",
                                                      digest_of('6'), 123456789, "bin/vesk"}};
             p.effects = {"install vesk 1.0.52 into /opt/vesk"};
         },
         head("software_install", test::GLOBAL_PROFILE_DIGEST) + NOTHING_BOUND + PLATFORM_AND_EXPIRY +
             R"("software_prefix":"/opt/vesk","expected_software_digest":")" + digest_of('7') +
             R"(","software_version":"1.0.52","software_artifacts":[{"platform":"linux/x86_64",)"
             R"("url":"https://downloads.example/cli/vesk-1.0.52-linux-x86_64","sha256":")" + digest_of('6') +
             R"(","byte_length":123456789,"entry_point":"bin/vesk"}],"effects":["install vesk 1.0.52 into /opt/vesk"]})",
         "sha256:130b9b335a7e40a2f442ac198d967095e2a7dccd2a8bb4d7880cbdaa4bed6b2b"},
        {"instruction region patch", OperationKind::patch_instruction_region,
         [](PlanParts& p) {
             // Mixes quotes, newlines and a two-byte é. The writer must escape the first two and
             // pass the é through as raw UTF-8; the expected text leaves its raw literal for those
             // bytes because \x is not processed inside one.
             p.instruction_text = ":::begin-olvo\nSay \"h\xc3\xa9llo\"\n:::end-olvo\n";
             // False is still written out, along with the observed digest, rather than treated as
             // unset.
             p.instruction_observed_present = false;
             p.effects = {"patch instruction region at AGENTS.md"};
         },
         head("patch_instruction_region", test::GLOBAL_PROFILE_DIGEST) + NOTHING_BOUND + PLATFORM_AND_EXPIRY +
             R"("instruction_path":"AGENTS.md","instruction_text":":::begin-olvo\nSay \"h)"
             "\xc3\xa9"
             R"(llo\"\n:::end-olvo\n","instruction_observed_digest":")" + digest_of('5') +
             R"(","instruction_observed_present":false,"effects":["patch instruction region at AGENTS.md"]})",
         "sha256:c3d12a098b38dc71ac95a2ace145b772ddbd1768d303cae376d8258a2789d23a"},
    };
}

TEST(PlanArtifact, GoldenArtifactsAndDigests) {
    for (const Golden& g : golden_plans()) {
        SCOPED_TRACE(g.name);
        PlanParts parts = valid_parts(g.operation);
        g.fill(parts);
        // Consumes the parts, so from here on only the validated plan is used.
        auto plan = validate_plan_invariants(std::move(parts));
        ASSERT_TRUE(plan.has_value()) << plan.error().display();
        EXPECT_EQ(core::json::to_compact(plan_to_json(*plan)), g.artifact);
        EXPECT_EQ(compute_plan_digest(*plan), g.digest);

        // Apply digests the artifact as it reads it back; member order must not matter.
        auto read_back = core::json::parse(g.artifact);
        ASSERT_TRUE(read_back.has_value());
        // Reverses only the outermost members; nested objects and arrays keep their order. The
        // digest must stay the same because the canonical text sorts members before hashing.
        std::reverse(read_back->as_object()->begin(), read_back->as_object()->end());
        EXPECT_EQ(core::tagged_canonical_digest(PLAN_DIGEST_TAG, *read_back), g.digest);
    }
}

// Sorting applies to object members, not to arrays, so the same two effects in another order make
// a different plan.
TEST(PlanArtifact, EffectOrderIsPartOfTheDigest) {
    PlanParts parts = valid_parts(OperationKind::backup);
    parts.effects = {"first", "second"};
    PlanParts swapped = valid_parts(OperationKind::backup);
    swapped.effects = {"second", "first"};
    EXPECT_NE(compute_plan_digest(*validate_plan_invariants(std::move(parts))),
              compute_plan_digest(*validate_plan_invariants(std::move(swapped))));
}

// Keeps the order in which members are stored, so comparing the result checks order as well as
// presence. The value must be an object, as the pointer is dereferenced unchecked.
std::vector<std::string> member_names(const Value& object) {
    std::vector<std::string> names;
    for (const core::json::Member& m : *object.as_object()) names.push_back(m.key);
    return names;
}

// The bundle's members appear directly in the response instead of under a "bundle" key, and
// "valid" comes with them. Without a bundle they are absent, not null.
TEST(PlanOperationResponse, FlattensTheBundleOnlyWhenThereIsOne) {
    for (bool with_bundle : {true, false}) {
        SCOPED_TRACE(with_bundle ? "bundle" : "no bundle");
        PlanParts parts = valid_parts(OperationKind::install);
        if (with_bundle) parts.bundle = sample_bundle();
        // Held in a variable because the response is compared with values worked out again from
        // the same plan.
        Plan plan = *validate_plan_invariants(std::move(parts));
        auto response = plan_operation_response(plan);
        ASSERT_TRUE(response.has_value());

        std::vector<std::string> expected = {"state", "plan_digest", "effects", "expected_target_digest"};
        if (with_bundle) {
            expected.insert(expected.end(),
                            {"bundle_format", "bundle_digest", "artifact_digest", "bundle_size", "valid"});
        }
        // Last in both shapes, so it is added after the optional bundle members.
        expected.push_back("plan");
        EXPECT_EQ(member_names(*response), expected);
        EXPECT_EQ(*response->find("state"), Value("planned"));
        EXPECT_EQ(*response->find("plan_digest"), Value(*compute_plan_digest(plan)));
        EXPECT_EQ(*response->find("expected_target_digest"), Value(plan.expected_target_digest));
        // This effect is not set in the test; it is what valid_parts gives an install.
        EXPECT_EQ(core::json::to_compact(*response->find("effects")), R"(["capture the current target into a new backup slot"])");
        // The embedded plan must match plan_to_json exactly, member order included, as the
        // comparison is made on text.
        EXPECT_EQ(core::json::to_compact(*response->find("plan")), core::json::to_compact(plan_to_json(plan)));
        if (with_bundle) {
            EXPECT_EQ(*response->find("bundle_size"), Value(4096));
            EXPECT_EQ(*response->find("valid"), Value(true));
        }
    }
}

TEST(PlanArtifactReader, StringFieldsMustBeStrings) {
    // Holds one string, one null and one number, so that a member of the wrong type can be told
    // from one that is absent.
    const Value artifact = core::json::make_object({{"operation", "install"}, {"backup_ref", nullptr}, {"size", 3}});
    EXPECT_EQ(json_string_field(artifact, "operation"), std::string("install"));
    // Null, a number and a missing member all get the same refusal, which says the artifact has no
    // such member; the caller cannot tell them apart.
    for (std::string_view member : {"backup_ref", "size", "absent"}) {
        EXPECT_EQ(json_string_field(artifact, member).error(),
                  core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable,
                                             "the plan artifact has no " + std::string(member)));
    }
    // A value that is not an object is refused rather than read, even when it is itself a string.
    EXPECT_FALSE(json_string_field(Value("install"), "operation").has_value());
}

}  // namespace
}  // namespace vss::protocol::plan_artifact_test
