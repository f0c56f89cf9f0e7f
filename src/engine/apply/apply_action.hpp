#pragma once
// The actions an apply carries out on a target, by number. What each takes and does is
// the apply engine's; the capture before it reads the action to know what it may touch.

#include <cstdint>

namespace vss::engine {

enum class ApplyAction : std::uint8_t {
    backup = 0,
    restore = 1,
    remove_leaving_no_bytes = 2,
    reset = 3,
    remove_keeping_final_bytes = 4,
    tree_copy = 5,
    adopt = 6,
    install_or_replace = 7,
    patch_instruction_region = 8,
    detach_instruction_region = 9,
};

}  // namespace vss::engine
