/*
 * Writes text to two channels, each of which goes silent after its first failed write, while a
 * running capture takes standard output's text before it reaches the descriptor.
 */
#include "cli/output.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/sys/sys.hpp"

namespace vss::cli {

void Output::out(std::string_view text) {
    if (captured_) {
        captured_->append(text);
        return;
    }
    if (out_failure_ || text.empty()) return;
    if (auto written = core::sys::write_all(out_fd_, text, "standard output"); !written) {
        out_failure_ = written.error().text();
    }
}

std::string Output::end_capture() {
    std::string text = std::move(captured_).value_or(std::string());
    // An optional that was moved from still holds a value, so without this reset later calls of
    // out would go on collecting instead of writing.
    captured_.reset();
    return text;
}

void Output::err(std::string_view text) {
    if (err_failed_ || text.empty()) return;
    if (!core::sys::write_all(err_fd_, text, "standard error")) err_failed_ = true;
}

void Output::tell_lost_report() {
    if (!out_failure_) return;
    const std::string program(core::harness_descriptor().program_name);
    err(program + ": the report could not be written to standard output: " + *out_failure_ + "\n");
    if (change_made_) err(program + ": " + *change_made_ + "\n");
}

}  // namespace vss::cli
