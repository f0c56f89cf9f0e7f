#pragma once
// The actions an apply carries out on a target, by number, with the data each one takes.
// What each does is the apply engine's; the capture before it reads the action to know
// what it may touch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/remembered_files.hpp"
#include "protocol/bundle/bundle_file_set.hpp"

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

// The files of a validated bundle. The file set views into the artifact's bytes, which
// `artifact` keeps alive for as long as the action is held.
struct BundleFiles {
    std::shared_ptr<const std::string> artifact;
    protocol::BundleFileSet files;
};

// A catalog setup laid onto the target: its name and the directory of its home tree,
// with the files of that tree relative to it (as the catalog install collected them).
struct SetupTree {
    std::string name;
    std::string home;
    std::vector<std::string> files;
    // What the catalog listing read of the tree's files, taken by status when laid.
    std::shared_ptr<const core::RememberedFiles> remembered = nullptr;
};

// The instruction file edit a region plan carries: the path relative to the target, the
// complete desired text, and what planning observed there.
struct InstructionEdit {
    std::string path;
    std::string text;
    std::string observed_digest;
    bool observed_present = false;
};

// One action with its data; only the member of the action's kind is filled. Build it
// with the functions below.
struct PlannedAction {
    ApplyAction kind = ApplyAction::backup;
    std::optional<std::string> backup_ref;  // restore: the slot named, or none for the newest
    std::optional<BundleFiles> bundle;      // remove keeping final bytes, install or replace
    std::optional<SetupTree> tree;          // tree copy
    std::optional<std::string> legacy_stamp;  // adopt: the path of the stamp to move
    // adopt: the paths the stamp claims; those standing in the target as regular files are
    // recorded as written, as they are.
    std::vector<std::string> adopted_paths;
    std::optional<InstructionEdit> instruction;  // patch and detach of the region
};

PlannedAction backup_action();
PlannedAction restore_action(std::optional<std::string> backup_ref);
PlannedAction remove_leaving_no_bytes_action();
PlannedAction reset_action();
PlannedAction remove_keeping_final_bytes_action(BundleFiles bundle);
PlannedAction tree_copy_action(SetupTree tree);
PlannedAction adopt_action(std::string legacy_stamp, std::vector<std::string> claimed_paths = {});
PlannedAction install_or_replace_action(BundleFiles bundle);
PlannedAction patch_instruction_region_action(InstructionEdit edit);
PlannedAction detach_instruction_region_action(InstructionEdit edit);

}  // namespace vss::engine
