#pragma once
// An exception that ended a step on a worker thread (or a step run beside another), caught
// there so that it becomes that step's failure instead of ending the process. It is kept
// as caught, which allocates nothing, and turned into text by the thread that reports
// the step's failure.

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vss::core {

// How a step ended by an exception; none when it ran to its end. The pointer is empty for
// an exception the C++ runtime cannot hold (one raised by code in another language).
using CaughtException = std::optional<std::exception_ptr>;

// Runs `step` and gives the exception that ended it, if one did.
CaughtException run_caught(const std::function<void()>& step) noexcept;

// What the exception says in a failure message: "out of memory" for a failed allocation,
// the exception's own text otherwise.
std::string exception_text(const std::exception_ptr& caught);
// The same for a step that may have run to its end: none then.
std::optional<std::string> caught_text(const CaughtException& caught);

}  // namespace vss::core
