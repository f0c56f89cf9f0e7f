#pragma once
// The program's two output channels. A write that fails (a closed pipe, a full disk)
// is remembered, later writes to that channel are skipped, and the program ends with
// status 1. Standard error stays usable when standard output fails: the program says
// there that its report was lost, and what the command changed (its slot), which the
// report would have said.

#include <optional>
#include <string>
#include <string_view>

namespace vss::cli {

class Output {
public:
    Output(int out_fd = 1, int err_fd = 2) : out_fd_(out_fd), err_fd_(err_fd) {}

    void out(std::string_view text);
    void err(std::string_view text);
    bool failed() const { return out_failure_.has_value() || err_failed_; }

    // Text collected instead of written, until end_capture gives it back; a report that
    // may have to open with another line gathers itself this way.
    void begin_capture() { captured_ = std::string(); }
    std::string end_capture();

    // What a change made, said on standard error should its report not reach the reader:
    // "{what}" e.g. "the change to T was made; the state before it is kept in slot-…".
    void change_made(std::string what) { change_made_ = std::move(what); }

    // Said once, when standard output could not be written: why, and what was changed.
    void tell_lost_report();

private:
    int out_fd_;
    int err_fd_;
    std::optional<std::string> out_failure_;  // the system's reason
    bool err_failed_ = false;
    std::optional<std::string> captured_;
    std::optional<std::string> change_made_;
};

}  // namespace vss::cli
