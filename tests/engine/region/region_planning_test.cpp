/*
 * Checks the plans made for patching and detaching the instruction region of a target's AGENTS.md.
 * Each case lays out a directory through Fixture, asks for a plan, and compares its single effect,
 * the whole text it would leave, and what it records of the file it read. The refusals are
 * compared as complete errors, and those caused by the file itself are asked of both operations.
 * No plan is applied here.
 */
#include "engine/region/region_planning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "engine/region/instruction_region.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::region_planning_test {
namespace {

const std::string B(REGION_BEGIN_MARKER);
const std::string E(REGION_END_MARKER);
const std::string REGION = B + "\nconsumer\n" + E + "\n";
// The blank line at the end counts as part of the front matter, so detaching FRONT + "head\n" +
// REGION leaves "head\n" with no empty line before it.
const std::string FRONT = "---\ntitle: x\n---\n\n";

// Built anew for each case with a directory of its own, which the cases without a file depend on.
struct Fixture {
    testing::TempDir dir;
    core::CanonicalTarget target;
    // The file's bytes, or none for no AGENTS.md.
    explicit Fixture(const std::optional<std::string>& file) {
        if (file) testing::write_file(dir.join("AGENTS.md"), *file);
        auto canonical = core::canonicalize_target(dir.path(), ".vesk-setup-system");
        // A fatal assertion cannot be used in a constructor, so a failure is recorded here and the
        // target falls back to an empty one.
        EXPECT_TRUE(canonical);
        target = canonical.value_or(core::CanonicalTarget{});
    }
};

struct Expected {
    std::string effect;
    std::string text;
    bool present;
};

// The fatal assertion protects the uses of `plan` below; it leaves only this helper, so the
// caller's loop goes on to its next case.
void expect_plan(const core::WireResult<InstructionRegionPlan>& plan, const std::optional<std::string>& file,
                 const Expected& expected) {
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->effects, std::vector<std::string>{expected.effect});
    EXPECT_EQ(plan->instruction_path, "AGENTS.md");
    EXPECT_EQ(plan->instruction_text, expected.text);
    EXPECT_EQ(plan->instruction_observed_present, expected.present);
    // The digest is of the bytes that were read, not of the planned text. A missing file has the
    // digest of an empty one, so only the presence flag checked above tells the two apart.
    EXPECT_EQ(plan->instruction_observed_digest, core::sha256_digest_text(file.value_or("")));
}

TEST(RegionPlanning, PatchPlansTheWholeTextAndBindsWhatItRead) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string section;
        Expected expected;
    };
    const std::string patched = "patch instruction region at AGENTS.md";
    const std::string matches = "instruction region at AGENTS.md already matches";
    const std::string other = B + "\nnew\n" + E + "\n";
    // A missing or empty file takes the section with the bytes around its markers; a file with
    // text takes the marked part alone, so "ignored " and "x " never reach the result. The fifth
    // case adds a line feed to "user text" before the region, and the last adds none because the
    // text already ends in one.
    const std::vector<Case> cases = {
        {"a missing file takes the whole section", std::nullopt, "intro\n" + other + "tail", {patched, "intro\n" + other + "tail", false}},
        {"an empty file takes the whole section", "", "intro\n" + other, {patched, "intro\n" + other, true}},
        {"a region is replaced in place", "head\n" + REGION + "tail\n", "ignored " + other, {patched, "head\n" + other + "tail\n", true}},
        {"an equal region already matches", "head\n" + REGION + "tail\n", "x " + REGION, {matches, "head\n" + REGION + "tail\n", true}},
        {"appended after a line feed", "user text", other, {patched, "user text\n" + other, true}},
        {"appended directly after one", "user text\n", other, {patched, "user text\n" + other, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.file);
        protocol::PlanRequest request;
        request.operation = protocol::OperationKind::patch_instruction_region;
        request.instruction_section = c.section;
        expect_plan(check_patch_instruction_request(f.target, request), c.file, c.expected);
    }
}

TEST(RegionPlanning, DetachPlansTheTextWithoutItsManagedContent) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        Expected expected;
    };
    const std::string detached = "detach instruction region at AGENTS.md";
    const std::string already = "instruction region at AGENTS.md is already detached";
    // Front matter is managed content only when a region follows it. FRONT + REGION therefore
    // leaves an empty text, while FRONT + "head\n" is left whole and counts as already detached.
    const std::vector<Case> cases = {
        {"the region goes", "head\n" + REGION + "tail\n", {detached, "head\ntail\n", true}},
        {"front matter before the region goes with it", FRONT + "head\n" + REGION, {detached, "head\n", true}},
        {"front matter without a region stays", FRONT + "head\n", {already, FRONT + "head\n", true}},
        {"only the managed content leaves an empty text", FRONT + REGION, {detached, "", true}},
        {"no region", "user\n", {already, "user\n", true}},
        {"no file", std::nullopt, {already, "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.file);
        // This call needs no request: it reads the file and returns the detach plan for it.
        expect_plan(read_instruction_file_region(f.target), c.file, c.expected);
    }
}

TEST(RegionPlanning, Refusals) {
    const std::string pair = "instruction_section needs exactly one ordered :::begin-olvo and :::end-olvo pair";
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<std::string> section;
        core::ProviderErrorCode code;
        std::string detail;  // "{}" stands for the file's path
    };
    using Code = core::ProviderErrorCode;
    // What is wrong with the section is an unsupported operation, and what is wrong with the file
    // is an unavailable provider. A section must hold a marker pair, so "plain" is refused here,
    // although a file without markers is acceptable to patch.
    const std::vector<Case> cases = {
        {"no section", std::nullopt, std::nullopt, Code::unsupported_operation,
         "patch_instruction_region needs --instruction-section with marked bytes"},
        {"a section without markers", std::nullopt, "plain", Code::unsupported_operation, pair},
        {"a section with its end first", std::nullopt, E + "\n" + B + "\n", Code::unsupported_operation, pair},
        {"a section with two begin markers", std::nullopt, B + B + E, Code::unsupported_operation, pair},
        {"an ambiguous file", B + "\n" + B + "\n" + E + "\n", REGION, Code::provider_unavailable,
         "instruction surface {} has ambiguous markers"},
        {"a file that is not UTF-8", "bad \xff\n", REGION, Code::provider_unavailable,
         "cannot read instruction surface {}: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.file);
        std::string detail = c.detail;
        // The path is known only once the fixture exists. The npos test is needed because most
        // details have no placeholder, and replace would throw at that position.
        if (auto at = detail.find("{}"); at != std::string::npos) detail.replace(at, 2, f.dir.join("AGENTS.md"));
        protocol::PlanRequest request;
        request.operation = protocol::OperationKind::patch_instruction_region;
        request.instruction_section = c.section;
        auto patch = check_patch_instruction_request(f.target, request);
        // A failure here ends the whole test, so later cases are not run; reading the error of a
        // successful result would be invalid.
        ASSERT_FALSE(patch);
        EXPECT_EQ(patch.error(), core::WireRefusal::refusal(c.code, detail));
        // Detach reads the same file and refuses it the same way.
        if (c.code == Code::provider_unavailable) {
            auto detach = read_instruction_file_region(f.target);
            ASSERT_FALSE(detach);
            EXPECT_EQ(detach.error(), core::WireRefusal::refusal(c.code, detail));
        }
    }
}

}  // namespace
}  // namespace vss::engine::region_planning_test
