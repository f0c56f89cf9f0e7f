#pragma once
// A bundle is trusted only as the exact bytes its claim names: validate_bundle_v2 reads
// the named file, holds it against the claim (format, size, SHA-256) before anything in
// it is read, then takes it apart (container, fixed members, manifest, adaptations, file
// table, identity) and checks that it was made for this harness, this provider's
// projection profile and the requested target scope. validate-bundle is this check
// alone; planning and applying run it again on every use.
//
// The validated bundle owns the artifact's bytes; its file set views into them, so copies
// of the bundle share one buffer and stay valid as long as any of them lives.

#include <memory>
#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/bundle/bundle_file_set.hpp"
#include "protocol/bundle/bundle_manifest.hpp"

namespace vss::engine {

// The scope a bundle is validated for: a request's --target-scope (global when it names
// none), the scope bound into a plan, or any (validate-bundle, which has no target).
enum class RequestedScope : std::uint8_t { global = 0, project, user_root, any };

RequestedScope requested_scope_of(std::optional<core::TargetScope> scope);

struct ValidatedBundle {
    std::shared_ptr<const std::string> artifact;  // what `files` points into
    protocol::BundleManifest manifest;
    std::string passport_stable_id;  // empty when setup-passport.json does not parse
    std::string passport_version;
    protocol::BundleFileSet files;
};

core::WireResult<ValidatedBundle> validate_bundle_v2(const core::HarnessDescriptor& descriptor,
                                                     const protocol::BundleClaim& claim, RequestedScope scope);

// A bundle whose file table carries a contribution is assembled into shared files key by
// key, which only forward configuration does: "assembled contributions require explicit
// forward configuration recovery" (unsupported_operation).
core::WireResult<void> reject_assembled_contributions(const protocol::BundleManifest& manifest);

// The validate-bundle answer: the claim's four summary members, then "valid": true, or
// "rejected": true with the refusal's code name as "reason" and its text as "detail".
core::json::Value validate_bundle_answer(const protocol::BundleClaim& claim,
                                         const core::WireResult<ValidatedBundle>& outcome);

}  // namespace vss::engine
