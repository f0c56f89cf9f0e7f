/*
 * Builds the JSON object with which the provider declares itself, from the harness descriptor and
 * a few fixed word lists. provider_info first derives the provider facts and the global and scoped
 * projection profiles, then checks the scoped ones against each other. It starts the object only
 * once all of that has succeeded, so a refusal never carries a half-built answer. Two local
 * helpers turn text lists and enum ranges into JSON arrays.
 */
#include "engine/executor/provider_info.hpp"

#include <array>

#include "engine/facts/provider_facts.hpp"
#include "protocol/argv/provider_command.hpp"
#include "protocol/plan/operation_kind.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

namespace {

using core::json::Array;
using core::json::Value;

constexpr std::array<std::string_view, 3> SUPPORTED_OS = {"linux", "macos", "windows"};
constexpr std::array<std::string_view, 2> SUPPORTED_ARCH = {"x86_64", "arm64"};
constexpr std::array<std::string_view, 1> STATUS_REQUEST_FIELDS = {"target_scope"};
constexpr std::array<std::string_view, 5> PLAN_REQUEST_FIELDS = {
    "target_scope", "end_state", "capture_mode", "recovery_mode", "instruction_section",
};
// With this count all_names walks the values 0 to 6. Too low a count would drop the last commands
// from the declaration; too high a one would cast to a value with no enumerator.
constexpr std::size_t PROVIDER_COMMAND_COUNT = 7;

Value words(std::span<const std::string_view> texts) {
    Array items;
    items.reserve(texts.size());
    for (std::string_view text : texts) items.emplace_back(text);
    return Value(std::move(items));
}

// Enum must number its values from 0 without gaps, since each index below count is cast straight
// to it: a count of 3 asks name_of for 0, 1 and 2.
template <class Enum, class NameOf>
Value all_names(std::size_t count, NameOf name_of) {
    Array items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(name_of(static_cast<Enum>(i)));
    return Value(std::move(items));
}

}  // namespace

core::WireResult<void> check_scoped_profiles(std::span<const ProjectionProfile> scoped) {
    for (std::size_t i = 0; i < scoped.size(); ++i) {
        if (!scoped[i].target_scope) {
            return std::unexpected(core::WireRefusal::declaration(
                "a scoped projection profile must name the target it owns; the global scope is declared by "
                "projection_profile"));
        }
        // Comparing each profile only with those before it meets every pair once: for scopes A, B,
        // A the clash shows at i = 2, j = 0. The scope is known to be set by now, so the message
        // can dereference it.
        for (std::size_t j = 0; j < i; ++j) {
            if (scoped[j].target_scope == scoped[i].target_scope) {
                std::string text = "two projection profiles claim the ";
                text += core::target_scope_name(*scoped[i].target_scope);
                text += " scope";
                return std::unexpected(core::WireRefusal::declaration(std::move(text)));
            }
        }
    }
    return {};
}

core::WireResult<Value> provider_info(const core::HarnessDescriptor& descriptor) {
    VSS_TRY(ProviderFacts facts, build_provider_facts(descriptor));
    VSS_TRY(ProjectionProfile global, global_projection_profile(descriptor));
    VSS_TRY(std::vector<ProjectionProfile> scoped, scoped_projection_profiles(descriptor));
    VSS_TRY_VOID(check_scoped_profiles(scoped));

    Value info = Value::object();
    info.insert("protocol_version", protocol::PROTOCOL_VERSION);
    info.insert("provider_id", descriptor.program_name);
    info.insert("harness_id", descriptor.harness_id);
    info.insert("provider_version", descriptor.program_version);
    info.insert("provider_build_digest", std::move(facts.build_digest));
    info.insert("supported_commands",
                all_names<protocol::ProviderCommand>(PROVIDER_COMMAND_COUNT, protocol::provider_command_word));
    info.insert("supported_operations",
                all_names<protocol::OperationKind>(protocol::OPERATION_KIND_COUNT, protocol::operation_kind_name));
    info.insert("supported_os", words(SUPPORTED_OS));
    info.insert("supported_arch", words(SUPPORTED_ARCH));
    info.insert("permission_profiles", words(descriptor.permission_profiles));
    write_projection_profile(info, global);
    // With no scoped profile the member is left out altogether, not written as an empty array.
    if (!scoped.empty()) write_scoped_projection_profiles(info, scoped);
    info.insert("status_request_fields", words(STATUS_REQUEST_FIELDS));
    info.insert("plan_request_fields", words(PLAN_REQUEST_FIELDS));
    return info;
}

}  // namespace vss::engine
