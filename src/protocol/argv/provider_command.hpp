#pragma once
// The seven commands of the provider protocol and the parsed request of one of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <vector>

#include "core/error/wire_refusal.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::protocol {

enum class ProviderCommand : std::uint8_t {
    provider_info = 0,
    validate_bundle,
    plan_operation,
    apply_operation,
    recover_operation,
    status,
    launch,
};

std::optional<ProviderCommand> classify_provider_command(std::string_view word);
std::string_view provider_command_word(ProviderCommand command);

struct ValidateBundleRequest {
    std::string target;
    BundleClaim claim;
};

struct PlanOperationRequest {
    std::string target;
    PlanRequest plan;
};

struct ApplyOperationRequest {
    std::string target;
    std::string plan_path;
    std::string plan_digest;
    std::string provider_release_digest;
    bool prepare = false;
    bool cancel = false;
    std::optional<BundleClaim> bundle;
    std::optional<std::string> prefix;
    std::vector<std::string> software_artifacts;  // in the order given
};

struct TargetRequest {  // recover-operation
    std::string target;
};

struct StatusRequest {
    std::string target;
    std::optional<core::TargetScope> target_scope;
};

struct LaunchRequest {
    std::string target;
    std::string prefix;
    std::vector<std::string> forwarded;  // the words after the bare "--", verbatim
};

// One parsed provider command. The target is the text as given; executors resolve it.
struct ProviderRequest {
    ProviderCommand command;
    // provider-info carries nothing; recover-operation a TargetRequest.
    std::variant<std::monostate, ValidateBundleRequest, PlanOperationRequest, ApplyOperationRequest, TargetRequest,
                 StatusRequest, LaunchRequest>
        args;
};

// The per-command help text, printed instead of running the command.
struct ProviderHelp {
    std::string text;
};

using ProviderParse = std::variant<ProviderHelp, ProviderRequest>;

// `words` starts with the command word.
core::WireResult<ProviderParse> parse_provider_command_line(std::span<const std::string> words);

}  // namespace vss::protocol
