// `install`, `select` and `reinstall`: a setup from the catalog laid onto a target.

#include <utility>
#include <vector>

#include "cli/maintenance_changes.hpp"
#include "cli/report_text.hpp"
#include "core/catalog/catalog_listing.hpp"
#include "core/catalog/catalog_location.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/state/provider_state.hpp"
#include "core/text/terminal_text.hpp"
#include "engine/apply/apply_actions.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "engine/state/target_state_dir.hpp"

namespace vss::cli {

namespace {

using core::to_wire;
using core::text::escaped_for_terminal;
using protocol::OperationKind;

std::unexpected<core::WireRefusal> unavailable(std::string detail) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
}

// The one setup of that id, the rest of the listing and the location released.
core::WireResult<core::CatalogSetup> find_catalog_setup(const std::string& setup_id) {
    std::vector<core::CatalogSetup> setups;
    std::string root;
    bool built_in = false;
    {
        VSS_TRY(core::CatalogLocation location, core::locate_setup_catalog());
        VSS_TRY(setups, core::list_setup_catalog(location));
        root = location.root;
        built_in = location.guard != nullptr;
    }
    for (core::CatalogSetup& setup : setups) {
        if (setup.manifest.id == setup_id) return std::move(setup);
    }
    std::vector<std::string> ids;
    for (const core::CatalogSetup& setup : setups) ids.push_back(setup.manifest.id);
    const std::string listed = ids.empty() ? "no setups" : join_list(ids);
    if (built_in) return unavailable(setup_id + " is not a setup; this build ships " + listed);
    // A catalog found at the variable or beside the program or the working directory is the
    // one in use, in place of what this build ships.
    return unavailable(setup_id + " is not a setup of the catalog in use, " + root +
                       ", which replaces the built-in one; it holds " + listed);
}

// What the new provider state records of a catalog setup: its id (not the manifest's
// stable id), its definition digest, its version and passport digest when it has them,
// and the stable id of each component reference; no bundle.
engine::Applied catalog_setup_record(const core::CatalogSetup& setup) {
    engine::Applied applied;
    applied.setup_id = setup.manifest.id;
    applied.setup_definition_digest = setup.definition_digest;
    applied.setup_version = setup.manifest.setup_version;
    applied.setup_version_passport_digest = setup.manifest.setup_passport_digest;
    for (const core::CatalogComponentRef& ref : setup.manifest.component_refs) {
        applied.component_refs.push_back(ref.stable_id);
    }
    return applied;
}

std::string identity_text(const core::json::Value& result) {
    const core::json::Value* identity = result.find("target_identity_digest");
    if (identity == nullptr || !identity->is_string()) return "(none)";
    return short_digest(*identity->as_string());
}

}  // namespace

core::WireResult<void> install_catalog_setup(const std::string& target_text,
                                             std::optional<core::CanonicalTarget> resolved, const std::string& setup_id,
                                             OperationKind operation, Output& output,
                                             const engine::DecidedOn& decided_on) {
    // Held to the end: a written-out catalog stays on disk until the apply has read it.
    VSS_TRY(core::CatalogSetup setup, find_catalog_setup(setup_id));
    VSS_TRY(std::vector<std::string> files, engine::collect_setup_tree_files(setup.manifest.id, setup.home));
    const engine::PlannedAction action =
        engine::tree_copy_action({setup.manifest.id, setup.home, std::move(files), setup.remembered});
    if (!resolved) {
        VSS_TRY(resolved, engine::resolve_terminal_target(target_text));
    }
    engine::ChangeNotes notes;
    VSS_TRY(core::json::Value result,
            engine::run_maintenance_operation(*resolved, operation, action, catalog_setup_record(setup), target_text,
                                              decided_on, &notes));
    if (notes.unchanged) {
        output.out("Nothing to change: " + escaped_for_terminal(target_text) + " already holds setup " +
                   escaped_for_terminal(setup_id) +
                   " as it would be applied.\n");
        return {};
    }
    output.out("Applied setup " + escaped_for_terminal(setup_id) + " to " + escaped_for_terminal(target_text) + ".\n");
    output.out("  " + std::string(engine::RECORDED_FILES_ONLY) + "\n");
    output.out("  previous state captured as " + backup_ref_text(result) + "\n");
    output.out("  target identity now " + identity_text(result) + "\n");
    print_change_notes(notes, backup_ref_text(result), target_text, output);
    return {};
}

core::WireResult<void> run_install(const protocol::MaintenanceCommand& command, Output& output) {
    return install_catalog_setup(command.target, std::nullopt, command.setup_name, OperationKind::install, output);
}

core::WireResult<void> run_select(const protocol::MaintenanceCommand& command, Output& output) {
    return install_catalog_setup(command.target, std::nullopt, command.setup_name, OperationKind::replace, output);
}

core::WireResult<void> run_reinstall(const protocol::MaintenanceCommand& command, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(core::CanonicalTarget target, engine::resolve_terminal_target(command.target));
    VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(target.path, d.provider_state_file_name)));
    if (load.is_unsupported()) {
        // No change reads such a state, install included: it has to go before one can.
        return unavailable("nothing is recorded here to reinstall: " +
                           core::join_path(target.path, d.provider_state_file_name) + " is of schema " +
                           std::to_string(load.state_schema()) +
                           ", which this build does not read; move it aside and use `install <setup>` to choose one");
    }
    if (!load.is_present()) {
        return unavailable("nothing is recorded here to reinstall; use `install <setup>` to choose one");
    }
    if (!load.state().setup_stable_id) {
        return unavailable("the recorded state names no setup, so there is nothing to re-apply");
    }
    // Laid back only while the state still names it.
    const std::string setup_id = *load.state().setup_stable_id;
    engine::DecidedOn decided_on = engine::recorded_setup_is(target, setup_id);
    return install_catalog_setup(command.target, std::move(target), setup_id, OperationKind::replace, output,
                                 decided_on);
}

}  // namespace vss::cli
