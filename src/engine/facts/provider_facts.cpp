/*
 * Gathers the identity of this build from the harness descriptor and derives the build digest from
 * it. build_provider_facts parses the kit identity text, fills the facts, then hashes the
 * canonical form of the object that provider_facts_json makes of them.
 */
#include "engine/facts/provider_facts.hpp"

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

using core::json::Value;

// Leaves out build_digest, which is computed over this very object. Any member added or renamed
// here changes the build digest.
Value provider_facts_json(const ProviderFacts& facts) {
    Value object = Value::object();
    object.insert("provider_id", facts.provider_id);
    object.insert("provider_version", facts.provider_version);
    object.insert("protocol_version", facts.protocol_version);
    object.insert("harness_id", facts.harness_id);
    object.insert("kit_aggregate_digest", facts.kit_aggregate_digest);
    return object;
}

core::WireResult<ProviderFacts> build_provider_facts(const core::HarnessDescriptor& descriptor) {
    auto kit = core::json::parse(descriptor.kit_identity);
    if (!kit) {
        return std::unexpected(
            core::WireRefusal::declaration("the vendored kit identity is unreadable: " + kit.error().message));
    }
    ProviderFacts facts;
    facts.provider_id = descriptor.program_name;
    facts.provider_version = descriptor.program_version;
    facts.protocol_version = protocol::PROTOCOL_VERSION;
    facts.harness_id = descriptor.harness_id;
    // A kit identity without this member is not refused: the value stays as constructed and is
    // hashed that way.
    if (const Value* aggregate = kit->find("aggregate_digest")) facts.kit_aggregate_digest = *aggregate;

    // Every other fact must be set before this step, or the digest would cover its default value.
    auto canonical = core::json::to_canonical(provider_facts_json(facts));
    if (!canonical) return std::unexpected(core::WireRefusal::declaration(canonical.error().message));
    facts.build_digest = core::sha256_digest_text(*canonical);
    return facts;
}

}  // namespace vss::engine
