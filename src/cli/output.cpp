#include "cli/output.hpp"

#include "core/sys/sys.hpp"

namespace vss::cli {

void Output::write(int fd, std::string_view text) {
    if (failed_ || text.empty()) return;
    if (!core::sys::write_all(fd, text, fd == out_fd_ ? "standard output" : "standard error")) failed_ = true;
}

}  // namespace vss::cli
