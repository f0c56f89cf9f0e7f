#include "cli/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/maintenance_executor.hpp"
#include "cli/usage.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/refusal_object.hpp"
#include "core/json/writer.hpp"
#include "core/text/terminal_text.hpp"
#include "engine/executor/provider_executor.hpp"
#include "engine/status/status_report.hpp"
#include "protocol/argv/maintenance_command.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::cli {

namespace {

using core::WireRefusal;

// "status" is not here: it goes to the maintenance route only without "--json".
constexpr std::array<std::string_view, 13> MAINTENANCE_WORDS = {
    "list", "install", "select", "reinstall", "diff", "backups", "restore",
    "hold", "release", "remove", "adopt", "software", "rollback",
};

enum class Route { usage, version, maintenance, provider };

Route route_of(std::span<const std::string> words) {
    if (words.empty() || words[0] == "--help") return Route::usage;
    if (words[0] == "--version") return Route::version;
    if (std::find(MAINTENANCE_WORDS.begin(), MAINTENANCE_WORDS.end(), words[0]) != MAINTENANCE_WORDS.end()) {
        return Route::maintenance;
    }
    if (words[0] == "status") {
        bool json = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--json"; });
        return json ? Route::provider : Route::maintenance;
    }
    return Route::provider;
}

// One error line on standard error: "program: code: detail" or the declaration form. The
// detail carries paths, names and texts from outside, so it is escaped for the terminal.
std::uint8_t print_failure(const WireRefusal& refusal, Output& output) {
    std::string line(core::harness_descriptor().program_name);
    line += ": ";
    line += core::text::escaped_for_terminal(refusal.display());
    line += '\n';
    output.err(line);
    return 1;
}

// A refusal is the command's answer on standard output, a declaration a failure line.
std::uint8_t answer_refusal(const WireRefusal& refusal, Output& output) {
    if (refusal.is_declaration()) return print_failure(refusal, output);
    std::string line;
    core::json::write_compact(core::refusal_object(refusal), line);
    line += '\n';
    output.out(line);
    return 0;
}

// The status answer grows with the setup (a record per written path, thousands of them):
// it goes to the output in pieces as it is encoded, never held whole. A failed output
// ends the program with status 1, as any other.
void print_status_report(const engine::StatusReport& report, Output& output) {
    core::json::CompactStream stream([&output](std::string_view piece) {
        output.out(piece);
        return !output.failed();
    });
    engine::write_status_report(report, stream);
    if (stream.finish()) output.out("\n");
}

std::uint8_t run_provider(std::span<const std::string> words, Output& output) {
    auto parsed = protocol::parse_provider_command_line(words);
    if (!parsed) return print_failure(parsed.error(), output);
    if (auto* help = std::get_if<protocol::ProviderHelp>(&*parsed)) {
        output.out(help->text);
        return 0;
    }
    auto result = engine::execute_provider_request(std::get<protocol::ProviderRequest>(*parsed));
    if (!result) return answer_refusal(result.error(), output);
    if (const auto* report = std::get_if<engine::StatusReport>(&*result)) {
        print_status_report(*report, output);
        return 0;
    }
    std::string line;
    core::json::write_compact(std::get<core::json::Value>(*result), line);
    line += '\n';
    output.out(line);
    return 0;
}

std::uint8_t run_maintenance(std::span<const std::string> words, Output& output) {
    if (protocol::asks_for_maintenance_help(words)) {
        output.out(usage_text(core::harness_descriptor()));
        return 0;
    }
    auto parsed = protocol::parse_maintenance_command_line(words);
    if (!parsed) return print_failure(parsed.error(), output);
    auto result = execute_maintenance_command(*parsed, output);
    if (!result) return print_failure(result.error(), output);
    return 0;
}

}  // namespace

std::uint8_t run_command_line(std::span<const std::string> words, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    std::uint8_t status = 0;
    switch (route_of(words)) {
        case Route::usage: output.out(usage_text(d)); break;
        case Route::version: output.out(version_line(d)); break;
        case Route::maintenance: status = run_maintenance(words, output); break;
        case Route::provider: status = run_provider(words, output); break;
    }
    if (!output.failed()) return status;
    output.tell_lost_report();
    return 1;
}

}  // namespace vss::cli
