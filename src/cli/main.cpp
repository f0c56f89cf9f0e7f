// Process entry: collects the words after the program name and hands them to the
// dispatcher, whose byte is the exit status.

#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "cli/output.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/utf8.hpp"

int main(int argc, char** argv) {
    // A closed pipe must end the program with a status, not kill it silently: writes then
    // fail with EPIPE and the dispatcher ends with status 1.
    std::signal(SIGPIPE, SIG_IGN);

    vss::cli::Output output;
    std::vector<std::string> words;
    words.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) {
        std::string word(argv[i]);
        if (!vss::core::json::is_valid_utf8(word)) {
            output.err(std::string(vss::core::harness_descriptor().program_name) + ": argument " + std::to_string(i) +
                       " is not valid UTF-8: " + vss::core::json::lossy_utf8(word) + "\n");
            return 1;
        }
        words.push_back(std::move(word));
    }
    return vss::cli::run_command_line(words, output);
}
