#pragma once
// The approved-plan reader: an approved target plan (any plan without recovery_mode whose
// operation is not a software one) read back member by member, checked against what
// only apply time can check (expiry, --prefix, the bundle named now, the per-path end
// states, the instruction members), turned into the apply action the apply engine
// carries out, and handed to perform. Nothing is locked or written before perform runs;
// every refusal here leaves the target untouched.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::engine {

// The plan's `operation` member: "the plan artifact has no operation"
// (provider_unavailable) unless it is a text, "{} is not an operation this protocol
// defines" (unsupported_operation) unless it names one.
core::WireResult<protocol::OperationKind> read_plan_operation_kind(const core::json::Value& plan);

// The plan's target_scope: "user_root" or "project" give theirs; anything else, an absent
// member included, gives none (a target plan is bound by what perform measures, not by
// this member).
std::optional<core::TargetScope> read_plan_target_scope(const core::json::Value& plan);

// Reads and checks a target plan in this order, the first failure being the answer: the
// operation, the expiry against the clock, no --prefix, the action with its data (the
// bundle named now, which must equal the plan's `bundle` member, validated afresh for
// install, replace and a remove that keeps bytes;
// the end states matched against it; the instruction members), operation_id and
// expected_target_digest; then perform, whose result object is returned. Refusals:
// "{} configures a target and installs no program, so --prefix {} means nothing to it",
// "{} is not declared by this provider", "assembled contributions require explicit
// forward configuration recovery" (unsupported_operation); "{} arrives as a bundle, and
// none was named", "this remove was planned with surviving bytes, and no bundle was named
// to carry them" (unsupported_bundle_format); "this remove plan leaves no bytes behind, so
// a bundle named at apply was never authorized; plan the removal with the bundle"
// (unsupported_operation); "the bundle named at apply is not the bundle this plan was made
// for; no effect was made" (stale, before the bundle is read); "the plan leaves {} at bytes the bundle named for apply does
// not carry; no effect was made", "the plan leaves {} files behind and the bundle carries
// {}; no effect was made" (digest_mismatch); "the approved plan's end_state member cannot
// be read: {}", "the plan artifact names instruction path {}, not the AGENTS.md this
// provider declares", "the plan artifact has no {}" (provider_unavailable); and those of
// the expiry, bundle validation and perform.
core::WireResult<core::json::Value> apply_target_plan(const std::string& target_text, const core::json::Value& plan,
                                                      const std::string& plan_digest,
                                                      const std::optional<protocol::BundleClaim>& bundle,
                                                      const std::optional<std::string>& prefix);

}  // namespace vss::engine
