#pragma once
// What a change leaves in a target for the user, as the end-to-end sweeps compare it.

#include <map>
#include <string>

#include "support/files.hpp"

namespace vss::testing {

// The target's entries (as snapshot_tree gives them) without the state directory and the
// provider state file, whose contents differ from run to run.
inline std::map<std::string, std::string> target_files(const std::string& target) {
    const std::string state_dir = ".vesk-setup-system";
    std::map<std::string, std::string> tree = snapshot_tree(target);
    std::erase_if(tree, [&](const auto& e) {
        return e.first == state_dir || e.first.starts_with(state_dir + "/") || e.first == "QUARN-VESK-PROVIDER.json";
    });
    return tree;
}

}  // namespace vss::testing
