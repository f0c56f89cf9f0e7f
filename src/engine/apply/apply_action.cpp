/*
 * Builds the record of each planned action. Each builder starts from of_kind and fills only the
 * data its action takes, leaving the other members at their defaults. Arguments come by value and
 * are moved in, so a caller that hands over a temporary pays for no second copy.
 */
#include "engine/apply/apply_action.hpp"

namespace vss::engine {

namespace {

// A fresh PlannedAction is a backup by default, so a builder that did not set the kind would
// quietly ask for one.
PlannedAction of_kind(ApplyAction kind) {
    PlannedAction action;
    action.kind = kind;
    return action;
}

}  // namespace

PlannedAction backup_action() { return of_kind(ApplyAction::backup); }

PlannedAction restore_action(std::optional<std::string> backup_ref) {
    PlannedAction action = of_kind(ApplyAction::restore);
    action.backup_ref = std::move(backup_ref);
    return action;
}

PlannedAction remove_leaving_no_bytes_action() { return of_kind(ApplyAction::remove_leaving_no_bytes); }

PlannedAction reset_action() { return of_kind(ApplyAction::reset); }

PlannedAction remove_keeping_final_bytes_action(BundleFiles bundle) {
    PlannedAction action = of_kind(ApplyAction::remove_keeping_final_bytes);
    // Moving the shared pointer does not move the artifact's bytes, so the file set's views into
    // them stay valid.
    action.bundle = std::move(bundle);
    return action;
}

PlannedAction tree_copy_action(SetupTree tree) {
    PlannedAction action = of_kind(ApplyAction::tree_copy);
    action.tree = std::move(tree);
    return action;
}

PlannedAction adopt_action(std::string legacy_stamp, std::vector<std::string> claimed_paths) {
    PlannedAction action = of_kind(ApplyAction::adopt);
    action.legacy_stamp = std::move(legacy_stamp);
    action.adopted_paths = std::move(claimed_paths);
    return action;
}

PlannedAction install_or_replace_action(BundleFiles bundle) {
    PlannedAction action = of_kind(ApplyAction::install_or_replace);
    action.bundle = std::move(bundle);
    return action;
}

PlannedAction patch_instruction_region_action(InstructionEdit edit) {
    PlannedAction action = of_kind(ApplyAction::patch_instruction_region);
    action.instruction = std::move(edit);
    return action;
}

PlannedAction detach_instruction_region_action(InstructionEdit edit) {
    PlannedAction action = of_kind(ApplyAction::detach_instruction_region);
    action.instruction = std::move(edit);
    return action;
}

}  // namespace vss::engine
