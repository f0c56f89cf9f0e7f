#pragma once
// The program's two output channels. A write that fails (a closed pipe, a full disk)
// is remembered, later writes are skipped, and the program ends with status 1.

#include <string_view>

namespace vss::cli {

class Output {
public:
    Output(int out_fd = 1, int err_fd = 2) : out_fd_(out_fd), err_fd_(err_fd) {}

    void out(std::string_view text) { write(out_fd_, text); }
    void err(std::string_view text) { write(err_fd_, text); }
    bool failed() const { return failed_; }

private:
    void write(int fd, std::string_view text);

    int out_fd_;
    int err_fd_;
    bool failed_ = false;
};

}  // namespace vss::cli
