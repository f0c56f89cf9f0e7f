/*
 * Writes bundles into a temporary directory and checks what validate_bundle_v2 accepts, what it
 * refuses and how the outcome is put into an answer. Most bundles start as a BundleRecipe that
 * validate_written builds, writes and validates for a requested scope; tests that need an odd file
 * or a claim of their own call the validator directly. Refusals are mostly compared as whole
 * values, so both the code and the exact wording of the detail are fixed here. Because a bundle
 * can be wrong in one respect only if it is right in the others, the cases also fix which check
 * answers first.
 */
#include "engine/bundle/bundle_validation.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "support/bundle_builder.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::bundle_validation_test {
namespace {

using core::ProviderErrorCode;
using core::WireRefusal;
using testing::BundleRecipe;

const core::HarnessDescriptor& descriptor() { return core::harness_descriptor(); }

// Changes made through the recipe alter the bundle, and the claim returned by write_bundle
// describes the altered file. Changes made through edit_claim come after the file is written, so
// they make claim and file disagree. Each call writes bundle.zip in the same directory again, so a
// test can run many recipes in turn.
core::WireResult<ValidatedBundle> validate_written(const testing::TempDir& dir, const BundleRecipe& recipe,
                                                   RequestedScope scope,
                                                   const std::function<void(protocol::BundleClaim&)>& edit_claim = {}) {
    const testing::BuiltBundle built = testing::build_bundle(recipe);
    protocol::BundleClaim claim = testing::write_bundle(built, dir.join("bundle.zip"));
    // An empty std::function converts to false, so the default argument leaves the claim as
    // written.
    if (edit_claim) edit_claim(claim);
    return validate_bundle_v2(descriptor(), claim, scope);
}

// The claim is held against the file before a byte of it is trusted: what is not a
// regular file of the claimed size and digest never reaches the archive reader.
TEST(BundleValidation, TheClaimIsCheckedBeforeTheArchive) {
    testing::TempDir dir;
    testing::make_dirs(dir.join("a-directory"));
    // Opening a pipe for reading normally waits until a writer appears, so a validator that opened
    // it without checking its type would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(dir.join("a-pipe").c_str(), 0600), 0);
    testing::write_file(dir.join("garbage"), "not a zip at all");
    // With this digest the last case can pass the size and digest checks, which is the only way
    // for the garbage to reach the archive reader.
    const std::string garbage_digest = core::sha256_digest_text("not a zip at all");

    // The path member is only the label printed on failure; the claim's real path is set by edit.
    // An empty detail is a marker that the loop replaces with a text it can build only later.
    struct Case {
        std::string path;
        std::function<void(protocol::BundleClaim&)> edit;
        ProviderErrorCode code;
        std::string detail;
    };
    // The closure keeps its own copy of the joined path, because it is called in the loop below,
    // long after the name argument is gone.
    const auto at = [&](const std::string& name) { return [p = dir.join(name)](protocol::BundleClaim& c) { c.bundle = p; }; };
    const auto M = ProviderErrorCode::digest_mismatch;
    const std::vector<Case> cases = {
        {"absent", at("absent.zip"), M,
         "cannot read the bundle at " + dir.join("absent.zip") + ": No such file or directory (os error 2)"},
        {"directory", at("a-directory"), M,
         "cannot read the bundle at " + dir.join("a-directory") + ": it is a directory, not a regular file"},
        {"pipe", at("a-pipe"), M, "cannot read the bundle at " + dir.join("a-pipe") + ": it is a fifo, not a regular file"},
        {"device", [](protocol::BundleClaim& c) { c.bundle = "/dev/zero"; }, M,
         "cannot read the bundle at /dev/zero: it is a character-device, not a regular file"},
        {"format", [](protocol::BundleClaim& c) { c.bundle_format = "olvo-bundle/1"; },
         ProviderErrorCode::unsupported_bundle_format, "olvo-bundle/1 is not a supported bundle format"},
        {"one byte short of the file", [](protocol::BundleClaim& c) { c.bundle_size -= 1; }, M, ""},
        {"digest", [](protocol::BundleClaim& c) { c.artifact_digest = core::sha256_digest_text("other"); }, M,
         "the artifact bytes do not hash to the digest that named them"},
        {"garbage under a wrong digest",
         [&](protocol::BundleClaim& c) {
             c.bundle = dir.join("garbage");
             // The garbage text is 16 bytes long, so the size check passes and the digest, still
             // that of the built bundle, decides the case.
             c.bundle_size = 16;
         },
         M, "the artifact bytes do not hash to the digest that named them"},
        {"garbage under its own digest",
         [&](protocol::BundleClaim& c) {
             c.bundle = dir.join("garbage");
             c.bundle_size = 16;
             // Path, size and digest now all agree with the file, so the refusal comes from the
             // archive reader: a ZIP needs at least its 22-byte end record, and 16 bytes cannot
             // hold one.
             c.artifact_digest = garbage_digest;
         },
         ProviderErrorCode::unsupported_bundle_format, "the artifact is too short to be a ZIP"},
    };
    for (const Case& c : cases) {
        // The bundle and its claim are made anew for each case, since edit changes the claim in
        // place.
        const testing::BuiltBundle built = testing::build_bundle();
        protocol::BundleClaim claim = testing::write_bundle(built, dir.join("bundle.zip"));
        c.edit(claim);
        std::string detail = c.detail;
        // Only the size case leaves its detail empty, because the byte count is known once the
        // bundle is built. For a file of n bytes the claim says n - 1, and the message names both
        // numbers.
        if (detail.empty()) {
            detail = "the artifact is " + std::to_string(built.bytes.size()) + " bytes, not " +
                     std::to_string(built.bytes.size() - 1);
        }
        auto result = validate_bundle_v2(descriptor(), claim, RequestedScope::any);
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, detail)) << c.path << ": " << result.error().detail();
    }
}

// A hostile bundle costs little to refuse: a claimed size above the ceiling of any bundle
// is refused before a byte is read (a 3 GiB sparse file, whatever it holds), and a
// bundle.json of nothing but values stops at the value bound instead of building a tree
// many times its size.
TEST(BundleValidation, OversizedInputIsRefusedWithoutReadingOrHoldingIt) {
    testing::TempDir dir;
    const std::string sparse = dir.join("sparse.zip");
    testing::write_file(sparse, "");
    constexpr std::uint64_t THREE_GIB = 3ull << 30;
    // Extending the file by truncate writes no data, so on file systems with sparse files the 3
    // GiB take up almost no disk space.
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(THREE_GIB)), 0);
    // The size matches the file and the digest is that of an empty text. The claim is refused on
    // its size, 3221225472 against 67108864 (64 MiB), before that digest matters.
    protocol::BundleClaim huge{sparse, "olvo-bundle/2", "sha256:b", core::sha256_digest_text(""), THREE_GIB};

    BundleRecipe values;
    values.edit_archive = [](testing::ZipArchive& archive) {
        // The opening "[0" holds one value and each ",0" adds another for two bytes, so 8 MiB
        // (8388608 bytes) of text hold 4194304 values before the closing bracket.
        std::string text = "[0";
        text.reserve(8u << 20);
        while (text.size() < (8u << 20)) text += ",0";
        // Entry 0 is the bundle.json, as the refusal expected below shows. The archive is changed
        // before the claim is made, so size and digest fit and the parser is reached.
        archive.entries[0].data = text + "]";
    };
    const testing::BuiltBundle built = testing::build_bundle(values);
    const protocol::BundleClaim manifest_of_values = testing::write_bundle(built, dir.join("values.zip"));

    // ru_maxrss is the highest memory use of the process so far and does not fall again. It is
    // read after both inputs are built, so the cost of making them lies in the starting figure and
    // only the validations can raise it.
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    std::vector<std::string> reads;
    auto too_large = [&] {
        // The hook returns 0 for every call, so it records reads without making one fail. It lives
        // only inside this lambda, which is called at once; the second validation does read its
        // file, and those reads must not land in the list.
        testing::ScopedFaultHook counting([&](std::string_view op, std::string_view path) {
            if (op == "read") reads.emplace_back(path);
            return 0;
        });
        return validate_bundle_v2(descriptor(), huge, RequestedScope::any);
    }();
    auto too_many = validate_bundle_v2(descriptor(), manifest_of_values, RequestedScope::any);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);

    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), WireRefusal::refusal(ProviderErrorCode::limit_exceeded,
                                                      "the artifact is 3221225472 bytes against a limit of 67108864"));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code(), ProviderErrorCode::unsupported_bundle_format);
    // Only the beginning of the detail is compared, so the test does not depend on the exact
    // position at which the parser gave up.
    EXPECT_TRUE(too_many.error().detail().starts_with("bundle.json does not parse: too many values at line 1"))
        << too_many.error().detail();
    EXPECT_EQ(reads, std::vector<std::string>{});
    // The peak grew by far less than the hundreds of megabytes a tree of four million
    // values takes (ru_maxrss is in KiB).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 150 * 1024);
}

// The code and the detail together form the one refusal expected for the recipe and scope; the
// label only names the case on failure.
struct ManifestCase {
    std::string label;
    BundleRecipe recipe;
    RequestedScope scope;
    ProviderErrorCode code;
    std::string detail;
};

// The builder seals the manifest after this edit unless seal is false, so an edited manifest still
// hashes to the identity it declares. The accepted cases with an added agent entry depend on that.
BundleRecipe with_manifest(std::function<void(core::json::Value&)> edit) {
    BundleRecipe recipe;
    recipe.edit_manifest = std::move(edit);
    return recipe;
}

// The given files replace the recipe's default AGENTS.md and skills/review/SKILL.md, so a case
// carries only the paths it names.
BundleRecipe bound_to(std::optional<core::TargetScope> scope, std::vector<testing::RecipeFile> files) {
    BundleRecipe recipe;
    recipe.scope = scope;
    recipe.files = std::move(files);
    return recipe;
}

// Declares a component of the given kind in the conversion report alone, with no file for it, so
// the kind check is met without touching the surface check. It overwrites any manifest edit
// already in the recipe, so it cannot be combined with with_manifest.
BundleRecipe with_conversion_kind(BundleRecipe recipe, std::string kind) {
    recipe.edit_manifest = [kind](core::json::Value& m) {
        m.find("conversion_report")
            ->find("entries")
            ->push(core::json::make_object({{"stable_id", "tool.x"}, {"component_type", kind}}));
    };
    return recipe;
}

TEST(BundleValidation, TheManifestMustBeForThisProviderAndScope) {
    const std::vector<testing::RecipeFile> skill = {{"skills/a/SKILL.md", "a", "skill.a", "skill"}};
    // The file under agents is declared as a skill, so its kind passes at user_root and its path
    // is what gets refused. AcceptedBundlesForTheirScopes has the same file accepted when any
    // scope is requested.
    const std::vector<testing::RecipeFile> skill_and_agent = {{"skills/a/SKILL.md", "a", "skill.a", "skill"},
                                                                  {"agents/b.md", "b", "skill.b", "skill"}};
    BundleRecipe unsealed;
    // Without sealing, the manifest's content and declared identity do not belong together, while
    // the claim still fits the file's bytes.
    unsealed.seal = false;
    BundleRecipe weird_scope = with_manifest([](core::json::Value& m) {
        m.set("target_scope", "weird");
        // The scope stands in two places, and both get the same unknown name, so the name itself
        // is refused and not a disagreement between the two.
        m.find("projection_profile")->set("target_scope", "weird");
    });
    BundleRecipe undeclared;
    undeclared.edit_archive = [](testing::ZipArchive& a) {
        // Takes the single entry of a throwaway archive and adds it to the built one, leaving the
        // manifest unaware of it. The refusal names the file "extra", without the files/ prefix it
        // has inside the archive.
        a.entries.push_back(testing::stored_archive({{"files/extra", "x"}}).entries[0]);
    };

    const auto P = ProviderErrorCode::projection_profile_mismatch;
    const std::string differs = "bundle v2's bound scope differs from the requested target scope";
    // The common middle of the kind refusals; the ending depends on the requested scope: nothing
    // for any, "at the global profile" for global and "at user_root" for user_root.
    const std::string outside = " does not implement";
    // A project bundle is refused even when project is requested: the scopes agree, so the answer
    // is the profile mismatch and not the text in differs.
    const std::vector<ManifestCase> cases = {
        {"manifest format", with_manifest([](core::json::Value& m) { m.set("bundle_format", "olvo-bundle/3"); }),
         RequestedScope::any, ProviderErrorCode::unsupported_bundle_format, "the manifest declares olvo-bundle/3"},
        {"protocol", with_manifest([](core::json::Value& m) { m.set("protocol_version", 2); }), RequestedScope::any,
         ProviderErrorCode::unsupported_protocol_version,
         "the manifest declares bundle protocol 2, and this reader speaks 1"},
        {"harness", with_manifest([](core::json::Value& m) { m.set("harness_id", "other-harness"); }),
         RequestedScope::any, P, "the bundle is for harness other-harness, and this provider configures vesk-build"},
        {"adaptations", with_manifest([](core::json::Value& m) { m.set("component_adaptations", core::json::Value::array()); }),
         RequestedScope::any, ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no component_adaptations"},
        {"file table", undeclared, RequestedScope::any, ProviderErrorCode::unsupported_native_surface,
         R"(the archive carries "extra", which the manifest does not declare)"},
        {"identity", unsealed, RequestedScope::any, ProviderErrorCode::digest_mismatch,
         "the manifest does not hash to the identity it declares"},
        {"unknown scope", weird_scope, RequestedScope::any, P, "bundle v2 names unknown target scope weird"},
        {"global bundle, user_root request", {}, RequestedScope::user_root, P, differs},
        {"global bundle, project request", {}, RequestedScope::project, P, differs},
        {"user_root bundle, global request", bound_to(core::TargetScope::user_root, skill), RequestedScope::global, P,
         differs},
        {"user_root bundle, project request", bound_to(core::TargetScope::user_root, skill), RequestedScope::project,
         P, differs},
        {"project bundle", bound_to(core::TargetScope::project, skill), RequestedScope::project, P,
         "bundle v2 was compiled for a different provider projection profile"},
        {"agent adaptation at user_root",
         bound_to(core::TargetScope::user_root, {{"skills/a/SKILL.md", "a", "agent.a", "agent"}}),
         RequestedScope::any, ProviderErrorCode::adaptation_binding_mismatch,
         "adaptation for agent.a names a kind outside the selected profile"},
        {"outside the user_root surface", bound_to(core::TargetScope::user_root, skill_and_agent),
         RequestedScope::user_root, ProviderErrorCode::unsupported_native_surface,
         "the bundle writes agents/b.md, which is outside the surface vesk-setup-system owns"},
        {"outside every surface", bound_to(std::nullopt, {{"notes/a.md", "a", "skill.a", "skill"}}),
         RequestedScope::any, ProviderErrorCode::unsupported_native_surface,
         "the bundle writes notes/a.md, which is outside the surface vesk-setup-system owns"},
        {"mcp for any", with_conversion_kind({}, "mcp"), RequestedScope::any, ProviderErrorCode::unsupported_component_kind,
         "the bundle declares component tool.x as kind mcp, which vesk-setup-system" + outside},
        {"mcp for global", with_conversion_kind({}, "mcp"), RequestedScope::global,
         ProviderErrorCode::unsupported_component_kind,
         "the bundle declares component tool.x as kind mcp, which vesk-setup-system" + outside + " at the global profile"},
        {"agent for user_root", with_conversion_kind(bound_to(core::TargetScope::user_root, skill), "agent"),
         RequestedScope::user_root, ProviderErrorCode::unsupported_component_kind,
         "the bundle declares component tool.x as kind agent, which vesk-setup-system" + outside + " at user_root"},
    };
    testing::TempDir dir;
    for (const ManifestCase& c : cases) {
        auto result = validate_written(dir, c.recipe, c.scope);
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, c.detail)) << c.label << ": " << result.error().detail();
    }

    // bundle_digest names the manifest's identity, whereas artifact_digest covers the file's
    // bytes. Changing only the former gets past the byte check and fails where the identity is
    // compared with the caller's.
    auto named_other = validate_written(dir, {}, RequestedScope::any,
                                        [](protocol::BundleClaim& c) { c.bundle_digest = "sha256:other"; });
    EXPECT_EQ(named_other.error(), WireRefusal::refusal(ProviderErrorCode::digest_mismatch,
                                                        "the manifest's identity is not the one the caller named"));
}

TEST(BundleValidation, AcceptedBundlesForTheirScopes) {
    const std::vector<testing::RecipeFile> skill = {{"skills/a/SKILL.md", "a", "skill.a", "skill"}};
    struct Case {
        std::string label;
        BundleRecipe recipe;
        RequestedScope scope;
    };
    // These rows are the counterparts of the refusals above: the same scopes and helpers in
    // combinations that agree, so a check that became too strict would show here.
    const std::vector<Case> cases = {
        {"global for any", {}, RequestedScope::any},
        {"global for global", {}, RequestedScope::global},
        {"user_root for any", bound_to(core::TargetScope::user_root, skill), RequestedScope::any},
        {"user_root for user_root", bound_to(core::TargetScope::user_root, skill), RequestedScope::user_root},
        {"agent kind for any", with_conversion_kind({}, "agent"), RequestedScope::any},
        {"agent kind for global", with_conversion_kind({}, "agent"), RequestedScope::global},
        {"agent files at user_root for any",
         bound_to(core::TargetScope::user_root, {{"agents/b.md", "b", "skill.b", "skill"}}), RequestedScope::any},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        auto result = validate_written(dir, c.recipe, c.scope);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a bundle.
        EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().detail();
    }
}

TEST(BundleValidation, TheValidatedBundleCarriesManifestPassportAndFiles) {
    testing::TempDir dir;
    BundleRecipe recipe;
    // The fifth value is the file's mode, given here so that an executable file can be followed
    // from the recipe to the validated entry.
    recipe.files.push_back({"hooks/run.sh", "#!/bin/sh\n", "hook.run", "hook", 0755});
    auto bundle = validate_written(dir, recipe, RequestedScope::global);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().detail();
    EXPECT_EQ(bundle->passport_stable_id, "setup.example");
    EXPECT_EQ(bundle->passport_version, "1.2.0");
    EXPECT_EQ(bundle->manifest.harness_id, "vesk-build");
    std::vector<std::string> paths;
    for (const auto& [path, entry] : bundle->files) paths.push_back(path);
    // The hook was added last to the recipe but comes second here, because the file set is walked
    // in path order.
    EXPECT_EQ(paths, (std::vector<std::string>{"AGENTS.md", "hooks/run.sh", "skills/review/SKILL.md"}));
    EXPECT_EQ(bundle->files.at("hooks/run.sh").mode, 0755u);
    EXPECT_EQ(bundle->files.at("AGENTS.md").bytes, "# Agents\n");

    // Copies share the one buffer the views point into, and outlive the original.
    ValidatedBundle copy = *bundle;
    // Assigning an error destroys the bundle held by the result, so from here on only the copy can
    // keep the buffer alive.
    bundle = std::unexpected(WireRefusal::refusal(ProviderErrorCode::stale, "dropped"));
    const std::string_view bytes = copy.files.at("skills/review/SKILL.md").bytes;
    // Both ends of the view lie within the artifact's buffer, which shows that the file's bytes
    // were not copied out of it.
    EXPECT_GE(bytes.data(), copy.artifact->data());
    EXPECT_LE(bytes.data() + bytes.size(), copy.artifact->data() + copy.artifact->size());
    EXPECT_EQ(bytes, "---\nname: review\n---\nReview the change.\n");

    // A passport that does not parse is no reason for refusal: the bundle still validates, and its
    // passport fields are left empty.
    recipe.passport = "not json";
    auto lenient = validate_written(dir, recipe, RequestedScope::any);
    ASSERT_TRUE(lenient.has_value()) << lenient.error().detail();
    EXPECT_EQ(lenient->passport_stable_id, "");
    EXPECT_EQ(lenient->passport_version, "");
}

TEST(BundleValidation, TheAnswerOfValidateBundle) {
    const protocol::BundleClaim claim{"/b.zip", "olvo-bundle/2", "sha256:d", "sha256:a", 42};
    // The answer is made from the claim and the outcome alone, so /b.zip need not exist, and its
    // path does not appear in the answer.
    EXPECT_EQ(core::json::to_compact(validate_bundle_answer(claim, ValidatedBundle{})),
              R"({"bundle_format":"olvo-bundle/2","bundle_digest":"sha256:d","artifact_digest":"sha256:a",)"
              R"("bundle_size":42,"valid":true})");
    // A refusal replaces "valid" with "rejected", the code's name and the detail, whose quotation
    // marks are escaped in the JSON; the claim's members stay as they are.
    const core::WireResult<ValidatedBundle> refused =
        std::unexpected(WireRefusal::refusal(ProviderErrorCode::path_duplicate, "member \"x\" appears twice"));
    EXPECT_EQ(core::json::to_compact(validate_bundle_answer(claim, refused)),
              R"({"bundle_format":"olvo-bundle/2","bundle_digest":"sha256:d","artifact_digest":"sha256:a",)"
              R"("bundle_size":42,"rejected":true,"reason":"path_duplicate","detail":"member \"x\" appears twice"})");
    // A refusal of the provider's own declaration is made without a ProviderErrorCode, yet the
    // answer still needs a reason; it reports unsupported_bundle_format and puts a fixed
    // introduction before the detail.
    const core::WireResult<ValidatedBundle> declaration = std::unexpected(WireRefusal::declaration("bad profile"));
    EXPECT_EQ(core::json::to_compact(validate_bundle_answer(claim, declaration)),
              R"({"bundle_format":"olvo-bundle/2","bundle_digest":"sha256:d","artifact_digest":"sha256:a",)"
              R"("bundle_size":42,"rejected":true,"reason":"unsupported_bundle_format",)"
              R"("detail":"provider declaration is invalid: bad profile"})");
}

}  // namespace
}  // namespace vss::engine::bundle_validation_test
