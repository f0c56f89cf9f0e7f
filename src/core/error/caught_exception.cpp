/*
 * Captures whatever a step throws as an exception_ptr, and later recovers its text by rethrowing
 * it and matching on its type.
 */
#include "core/error/caught_exception.hpp"

#include <new>

namespace vss::core {

CaughtException run_caught(const std::function<void()>& step) noexcept {
    try {
        step();
    } catch (...) {
        return std::current_exception();
    }
    return std::nullopt;
}

std::string exception_text(const std::exception_ptr& caught) {
    // std::rethrow_exception needs a non-null pointer, so an empty one is answered before the try.
    if (!caught) return "an exception of an unknown kind";
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc&) {
        // Must precede the std::exception handler, its base class, which would otherwise take it.
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "an exception of an unknown kind";
}

std::optional<std::string> caught_text(const CaughtException& caught) {
    if (!caught) return std::nullopt;
    return exception_text(*caught);
}

}  // namespace vss::core
