#pragma once
// Bundles built on the fly for tests. By default build_bundle makes a bundle this provider
// accepts: the four fixed members, a manifest bound to the provider's own projection
// profile, one component adaptation per file owner and the payload files. The hooks let a
// test change the manifest before it is sealed (its bundle_digest computed) or the
// archive before it is written, to break one rule at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "support/zip_writer.hpp"

namespace vss::testing {

struct RecipeFile {
    std::string path;
    std::string content;
    std::string owner;           // the adaptation's stable_id
    std::string component_kind;  // of the owner's adaptation
    std::uint32_t mode = 0644;
    // The file table row's contribution member, when the file contributes keys.
    std::optional<core::json::Value> contribution = std::nullopt;
};

// AGENTS.md (instruction) and skills/review/SKILL.md (skill), valid for the global scope.
std::vector<RecipeFile> default_bundle_files();

struct BundleRecipe {
    std::vector<RecipeFile> files = default_bundle_files();
    std::optional<core::TargetScope> scope;  // the bound scope; none: global
    std::string passport = R"({"stable_id":"setup.example","version":"1.2.0"})";
    std::function<void(core::json::Value&)> edit_manifest;  // before sealing
    bool seal = true;                                       // set bundle_digest
    std::function<void(ZipArchive&)> edit_archive;          // before writing
};

struct BuiltBundle {
    std::string bytes;
    std::string bundle_digest;  // as the manifest declares it
    std::string artifact_digest;
    core::json::Value manifest;
};

BuiltBundle build_bundle(const BundleRecipe& recipe = {});

// The manifest a recipe gives before its hooks run (bundle_digest still empty).
core::json::Value bundle_manifest_of(const BundleRecipe& recipe);
// Sets bundle_digest to the identity of the rest of the manifest.
void seal_manifest(core::json::Value& manifest);

// Writes the bundle to `path` and returns the claim that names exactly it.
protocol::BundleClaim write_bundle(const BuiltBundle& bundle, const std::string& path);
protocol::BundleClaim claim_for(const BuiltBundle& bundle, const std::string& path);

// The five bundle options of a command line that name exactly the claimed bundle.
std::vector<std::string> bundle_claim_words(const protocol::BundleClaim& claim);

}  // namespace vss::testing
