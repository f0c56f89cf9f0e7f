#include "protocol/argv/provider_command.hpp"

#include <algorithm>
#include <array>

#include "protocol/argv/option_readers.hpp"
#include "protocol/argv/provider_flag_map.hpp"
#include "protocol/argv/provider_help.hpp"

namespace vss::protocol {

namespace {
constexpr std::array<std::string_view, 7> WORDS = {
    "provider-info", "validate-bundle", "plan-operation", "apply-operation", "recover-operation", "status", "launch",
};
}  // namespace

std::optional<ProviderCommand> classify_provider_command(std::string_view word) {
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (WORDS[i] == word) return static_cast<ProviderCommand>(i);
    }
    return std::nullopt;
}

std::string_view provider_command_word(ProviderCommand command) { return WORDS[static_cast<std::size_t>(command)]; }

namespace {

using core::ProviderErrorCode;

std::unexpected<core::WireRefusal> refuse_argument(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

// Every required flag of the command that was not given, reported together so one retry
// can fix them all.
core::WireResult<void> check_required_flags(ProviderCommand command, const ProviderFlagMap& map) {
    std::string missing;
    for (std::string_view flag : provider_command_flags(command).required) {
        if (argv_has_flag(map, flag)) continue;
        if (!missing.empty()) missing += ", ";
        missing += flag;
    }
    if (missing.empty()) return {};
    std::string word(provider_command_word(command));
    return refuse_argument(word + " is missing " + missing + "; run `" + word + " --help` for what it takes");
}

core::WireResult<ApplyOperationRequest> read_apply_request(std::string target, ProviderFlagMap& map) {
    ApplyOperationRequest request;
    request.target = std::move(target);
    VSS_TRY(request.plan_path, require_option(map, "--plan"));
    VSS_TRY(request.plan_digest, require_option(map, "--plan-digest"));
    VSS_TRY(request.provider_release_digest, require_option(map, "--provider-release-digest"));
    request.cancel = argv_remove_option(map, "--cancel");
    request.prepare = argv_remove_option(map, "--prepare");
    VSS_TRY(request.bundle, parse_bundle_options(map));
    VSS_TRY(request.prefix, parse_prefix_option(map));
    request.software_artifacts = argv_take_values(map, "--software-artifact").value_or(std::vector<std::string>{});
    return request;
}

// The command's own options and switches, taken out of the map as they are read.
core::WireResult<decltype(ProviderRequest::args)> read_command_args(ProviderCommand command, std::string target,
                                                                    ProviderFlagMap& map) {
    switch (command) {
        case ProviderCommand::provider_info: break;
        case ProviderCommand::validate_bundle: {
            VSS_TRY(auto claim, parse_bundle_options(map));
            // All five are required flags, so the claim is always there.
            return ValidateBundleRequest{std::move(target), std::move(*claim)};
        }
        case ProviderCommand::plan_operation: {
            VSS_TRY(PlanRequest plan, parse_plan_operation_args(map));
            return PlanOperationRequest{std::move(target), std::move(plan)};
        }
        case ProviderCommand::apply_operation: {
            VSS_TRY(ApplyOperationRequest apply, read_apply_request(std::move(target), map));
            return apply;
        }
        case ProviderCommand::recover_operation: return TargetRequest{std::move(target)};
        case ProviderCommand::status: {
            VSS_TRY(auto scope, parse_target_scope_arg(map));
            return StatusRequest{std::move(target), scope};
        }
        case ProviderCommand::launch: {
            VSS_TRY(auto prefix, parse_prefix_option(map));
            return LaunchRequest{std::move(target), std::move(prefix).value_or(std::string{}),
                                 std::move(map.forwarded)};
        }
    }
    return std::monostate{};
}

// What the command did not take: the option that sorts first, else the first switch.
core::WireResult<void> refuse_leftovers(const ProviderFlagMap& map) {
    if (!map.options.empty()) return refuse_argument(map.options.begin()->first + " is not an argument of this command");
    if (!map.switches.empty()) return refuse_argument(map.switches.front() + " is not an argument of this command");
    return {};
}

}  // namespace

core::WireResult<ProviderParse> parse_provider_command_line(std::span<const std::string> words) {
    const std::string& word = words.front();
    auto command = classify_provider_command(word);
    if (!command) return refuse_argument(word + " is not a provider protocol v3 command");

    // Help wins over everything else on the line, up to the first bare "--": what follows it
    // belongs to the product that launch starts.
    std::span<const std::string> rest = words.subspan(1);
    auto separator = std::find(rest.begin(), rest.end(), "--");
    if (std::find(rest.begin(), separator, "--help") != separator) return ProviderHelp{provider_help_text(*command)};

    if (*command == ProviderCommand::provider_info) {
        if (!rest.empty()) return refuse_argument(word + " takes no arguments");
        return ProviderRequest{*command, std::monostate{}};
    }

    ProviderFlagMap map;
    if (separator != rest.end()) map.forwarded.assign(separator + 1, rest.end());
    if (*command != ProviderCommand::launch && !map.forwarded.empty()) {
        return refuse_argument(word + " takes no arguments after --; only launch forwards them to the product it starts");
    }
    VSS_TRY_VOID(read_provider_flags(std::span(rest.begin(), separator), map));
    VSS_TRY_VOID(check_required_flags(*command, map));
    VSS_TRY(std::string target, require_option(map, "--target"));
    argv_remove_option(map, "--json");

    VSS_TRY(auto args, read_command_args(*command, std::move(target), map));
    VSS_TRY_VOID(refuse_leftovers(map));
    if (auto* apply = std::get_if<ApplyOperationRequest>(&args); apply && apply->prepare && apply->cancel) {
        return refuse_argument("--prepare and --cancel are mutually exclusive");
    }
    return ProviderRequest{*command, std::move(args)};
}

}  // namespace vss::protocol
