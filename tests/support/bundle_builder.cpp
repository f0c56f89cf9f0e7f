/*
 * Turns a recipe into a finished bundle in memory: manifest, edit, seal, archive, edit, bytes.
 * Each stage works on the result of the one before, so the bundle digest covers the edited
 * manifest and the artifact digest covers the edited archive. The claim functions then describe
 * those bytes by path, digests and size. Passport and artifact digests in the adaptations are
 * hashed from seed texts, not from real content.
 */
#include "support/bundle_builder.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "engine/facts/projection_profile.hpp"
#include "support/files.hpp"

namespace vss::testing {

namespace {

using core::json::Value;

// Cuts the first seven characters off the digest text, as many as "sha256:" has, so that an id can
// carry the rest behind its own prefix.
std::string hex64(const std::string& seed) { return core::sha256_digest_text(seed).substr(7); }

Value profile_binding(std::optional<core::TargetScope> scope) {
    auto profile = engine::projection_profile_for_scope(core::harness_descriptor(), scope);
    if (!profile) throw std::runtime_error("no projection profile");
    return core::json::make_object({
        {"profile_id", profile->profile_id},
        {"profile_digest", profile->digest},
        {"target_scope", scope ? core::target_scope_name(*scope) : std::string_view("global")},
    });
}

// Groups the files by owner. The map keeps owners sorted, so the list does not depend on the order
// of the files: the default recipe gives instruction.main, then skill.review.
Value adaptations_of(const std::vector<RecipeFile>& files) {
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> owners;
    for (const RecipeFile& f : files) {
        auto& [kind, paths] = owners[f.owner];
        // The last file of an owner decides the kind for all of its files.
        kind = f.component_kind;
        paths.push_back(f.path);
    }
    Value list = Value::array();
    for (auto& [owner, entry] : owners) {
        auto& [kind, paths] = entry;
        std::sort(paths.begin(), paths.end());
        // std::unique drops only equal neighbours, hence the sort before it. A path an owner lists
        // twice counts once here but keeps both its rows in the file table.
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        list.push(core::json::make_object({
            {"stable_id", owner},
            {"version", "1.0.0"},
            {"passport_digest", core::sha256_digest_text("passport " + owner)},
            {"adaptation_id", "adaptation_" + hex64("adaptation " + owner)},
            {"projection_artifact",
             core::json::make_object({{"digest", core::sha256_digest_text("artifact " + owner)}, {"size_bytes", 1}})},
            {"provider_component_kind", kind},
            {"projection_kind", "native_files"},
            {"member_paths", core::json::string_array(paths)},
        }));
    }
    return list;
}

}  // namespace

std::vector<RecipeFile> default_bundle_files() {
    return {
        {"AGENTS.md", "# Agents\n", "instruction.main", "instruction"},
        {"skills/review/SKILL.md", "---\nname: review\n---\nReview the change.\n", "skill.review", "skill"},
    };
}

Value bundle_manifest_of(const BundleRecipe& recipe) {
    Value manifest = Value::object();
    manifest.insert("schema_version", 1);
    manifest.insert("bundle_format", "olvo-bundle/2");
    manifest.insert("protocol_version", 1);
    manifest.insert("harness_id", core::harness_descriptor().harness_id);
    // The global scope is shown by leaving this member out, while the profile binding spells it as
    // "global".
    if (recipe.scope) manifest.insert("target_scope", core::target_scope_name(*recipe.scope));
    manifest.insert("projection_profile", profile_binding(recipe.scope));
    const Value adaptations = adaptations_of(recipe.files);
    manifest.insert("component_adaptations", adaptations);
    manifest.insert("builder_version", "test-builder 1");
    // Holds the member's place until seal_manifest replaces it; a recipe with seal off keeps it
    // unless its edit changes it.
    manifest.insert("bundle_digest", "");
    Value entries = Value::array();
    Value rows = Value::array();
    std::vector<std::string> managed;
    for (const RecipeFile& f : recipe.files) {
        Value row = core::json::make_object({
            {"path", f.path},
            {"digest", core::sha256_digest_text(f.content)},
            {"byte_length", f.content.size()},
            {"mode", f.mode},
            {"owner", f.owner},
        });
        if (f.contribution) row.insert("contribution", *f.contribution);
        rows.push(std::move(row));
        managed.push_back(f.path);
    }
    // One report entry per adaptation, so an owner of several files appears once.
    for (const Value& a : *adaptations.as_array()) {
        entries.push(core::json::make_object({{"stable_id", *a.find("stable_id")},
                                              {"component_type", *a.find("provider_component_kind")},
                                              {"native_surface", "vesk"}}));
    }
    manifest.insert("conversion_report", core::json::make_object({{"complete", true}, {"entries", entries}}));
    manifest.insert("managed_paths", core::json::string_array(managed));
    manifest.insert("files", rows);
    return manifest;
}

void seal_manifest(Value& manifest) {
    // The digest cannot cover itself, so it is taken over a copy without that member. Sealing an
    // already sealed manifest therefore gives the same digest again.
    Value unsealed = manifest;
    unsealed.erase("bundle_digest");
    auto digest = core::tagged_canonical_digest("olvo:bundle:v1", unsealed);
    if (!digest) throw std::runtime_error("cannot seal the manifest: " + digest.error().message);
    manifest.set("bundle_digest", *digest);
}

BuiltBundle build_bundle(const BundleRecipe& recipe) {
    BuiltBundle built;
    built.manifest = bundle_manifest_of(recipe);
    if (recipe.edit_manifest) recipe.edit_manifest(built.manifest);
    if (recipe.seal) seal_manifest(built.manifest);
    // Read back from the manifest, so that an unsealed bundle reports whatever its edit left
    // there; a missing or non-string member leaves the field empty.
    if (const Value* digest = built.manifest.find("bundle_digest"); digest && digest->is_string()) {
        built.bundle_digest = *digest->as_string();
    }
    std::vector<std::pair<std::string, std::string>> members = {
        {"bundle.json", core::json::to_compact(built.manifest)},
        {"setup-passport.json", recipe.passport},
        {"composition-report.json", "{}"},
        {"conversion-report.json", "{}"},
    };
    // The archive puts payloads under files/, but the manifest names them without it: AGENTS.md is
    // stored as files/AGENTS.md.
    for (const RecipeFile& f : recipe.files) members.emplace_back("files/" + f.path, f.content);
    ZipArchive archive = stored_archive(members);
    // The manifest is already serialized, so this edit can make the archive disagree with it; the
    // artifact digest below still matches the bytes.
    if (recipe.edit_archive) recipe.edit_archive(archive);
    built.bytes = write_zip(archive);
    built.artifact_digest = core::sha256_digest_text(built.bytes);
    return built;
}

// The format is a fixed text, so the claim keeps it even when edit_manifest changed the manifest's
// own.
protocol::BundleClaim claim_for(const BuiltBundle& bundle, const std::string& path) {
    return protocol::BundleClaim{path, "olvo-bundle/2", bundle.bundle_digest, bundle.artifact_digest,
                                 bundle.bytes.size()};
}

protocol::BundleClaim write_bundle(const BuiltBundle& bundle, const std::string& path) {
    write_file(path, bundle.bytes);
    return claim_for(bundle, path);
}

std::vector<std::string> bundle_claim_words(const protocol::BundleClaim& claim) {
    return {"--bundle",        claim.bundle,        "--bundle-format",   claim.bundle_format,
            "--bundle-digest", claim.bundle_digest, "--artifact-digest", claim.artifact_digest,
            "--bundle-size",   std::to_string(claim.bundle_size)};
}

}  // namespace vss::testing
