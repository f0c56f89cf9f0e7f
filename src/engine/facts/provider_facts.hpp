#pragma once
// The provider facts: who this build is (program, version, protocol, harness) and which
// conformance kit it was made against. Their digest, the provider build digest, binds
// every plan to this build. The kit identity text lives only in the harness descriptor.

#include <cstdint>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::engine {

struct ProviderFacts {
    std::string provider_id;
    std::string provider_version;
    std::uint32_t protocol_version = 0;
    std::string harness_id;
    // The kit identity's aggregate_digest value as stored; null when it has none.
    core::json::Value kit_aggregate_digest;
    // SHA-256 digest text of the canonical JSON of provider_facts_json (no tag).
    std::string build_digest;
};

// {"provider_id", "provider_version", "protocol_version", "harness_id",
// "kit_aggregate_digest"}, the object the build digest is computed over.
core::json::Value provider_facts_json(const ProviderFacts& facts);

// Every failure is a declaration failure: the built-in data is at fault, not the caller.
core::WireResult<ProviderFacts> build_provider_facts(const core::HarnessDescriptor& descriptor);

}  // namespace vss::engine
