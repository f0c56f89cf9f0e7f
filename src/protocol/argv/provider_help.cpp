#include "protocol/argv/provider_help.hpp"

#include <array>

#include "core/json/utf8.hpp"

namespace vss::protocol {

namespace {

// The flag column of the optional table is this many characters wide.
constexpr std::size_t FLAG_COLUMN = 22;

constexpr std::string_view PREFIX_HELP = "where a program lives; required by every software_* operation";
constexpr OptionalFlag BUNDLE_FLAGS = {"--bundle \u2026", "the five bundle flags, for install and replace"};

constexpr std::array<std::string_view, 7> VALIDATE_REQUIRED = {
    "--target", "--json", "--bundle", "--bundle-format", "--bundle-digest", "--artifact-digest", "--bundle-size",
};
constexpr std::array<std::string_view, 6> PLAN_REQUIRED = {
    "--target", "--json", "--operation", "--provider-release-digest", "--operation-id", "--expires-at",
};
constexpr std::array<std::string_view, 5> APPLY_REQUIRED = {
    "--target", "--json", "--plan", "--plan-digest", "--provider-release-digest",
};
constexpr std::array<std::string_view, 2> TARGET_REQUIRED = {"--target", "--json"};
constexpr std::array<std::string_view, 3> LAUNCH_REQUIRED = {"--target", "--json", "--prefix"};

constexpr std::array<OptionalFlag, 9> PLAN_OPTIONAL = {{
    {"--prefix", PREFIX_HELP},
    {"--backup-ref", "which slot a restore returns to"},
    {"--capture-mode", "complete_native captures the entire declared native surface"},
    {"--recovery-mode", "forward resumes install/replace/remove without configuration backups"},
    {"--permission-profile", "a profile this build declares"},
    {"--software-version", "exactly one pinned version, when not the current one"},
    BUNDLE_FLAGS,
    {"--target-scope", "which scope this target is; the plan binds the profile it selects"},
    {"--instruction-section", "marked user-global instruction bytes for patch_instruction_region"},
}};
constexpr std::array<OptionalFlag, 5> APPLY_OPTIONAL = {{
    {"--prepare", "durably prepare exact forward configuration without publishing it"},
    {"--cancel", "cancel an exact forward configuration, software update or removal before effects start"},
    {"--prefix", PREFIX_HELP},
    {"--software-artifact", "one per software_artifacts entry, in the plan's order"},
    BUNDLE_FLAGS,
}};
constexpr std::array<OptionalFlag, 1> STATUS_OPTIONAL = {{
    {"--target-scope", "which scope to measure the target under; absent, the target's own record decides"},
}};
constexpr std::array<OptionalFlag, 1> LAUNCH_OPTIONAL = {{
    {"-- <args>", "everything after a bare -- goes to the product verbatim"},
}};

// In ProviderCommand order.
const std::array<ProviderCommandFlags, 7> COMMANDS = {{
    {"Report capabilities. Takes no arguments at all, not even --json.", {}, {}},
    {"Check a bundle against the exact claim that named it. Touches nothing.", VALIDATE_REQUIRED, {}},
    {"Produce a plan. Always pure: reads the target and the local disk, opens no socket.", PLAN_REQUIRED,
     PLAN_OPTIONAL},
    {"Apply one exact plan under the target lock. --plan is the plan object, written canonically -- not the "
     "envelope the planner printed around it.",
     APPLY_REQUIRED, APPLY_OPTIONAL},
    {"Resolve an interrupted operation. Reads the journal to know what it is resolving.", TARGET_REQUIRED, {}},
    {"Report the target's current state. Never changes it.", TARGET_REQUIRED, STATUS_OPTIONAL},
    {"Start the exact executable a software install placed. Never a name found on PATH.", LAUNCH_REQUIRED,
     LAUNCH_OPTIONAL},
}};

}  // namespace

const ProviderCommandFlags& provider_command_flags(ProviderCommand command) {
    return COMMANDS[static_cast<std::size_t>(command)];
}

std::string provider_help_text(ProviderCommand command) {
    const ProviderCommandFlags& flags = provider_command_flags(command);
    std::string text(provider_command_word(command));
    text += "\n\n  ";
    text += flags.summary;
    text += '\n';
    if (!flags.required.empty()) {
        text += "\nRequired:\n";
        for (std::string_view flag : flags.required) {
            text += "  ";
            text += flag;
            text += '\n';
        }
    }
    if (!flags.optional.empty()) {
        text += "\nOptional:\n";
        for (const OptionalFlag& row : flags.optional) {
            text += "  ";
            text += row.flag;
            // Pad by characters, not bytes: the ellipsis of "--bundle …" is one character.
            std::size_t width = core::json::utf8_length(row.flag);
            if (width < FLAG_COLUMN) text.append(FLAG_COLUMN - width, ' ');
            text += ' ';
            text += row.help;
            text += '\n';
        }
    }
    return text;
}

}  // namespace vss::protocol
