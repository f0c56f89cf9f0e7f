// `list`: the setups of the catalog with their descriptions, file counts and definition
// digests.

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/catalog/catalog_listing.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/text/terminal_text.hpp"

namespace vss::cli {

namespace {

constexpr std::size_t DESCRIPTION_WIDTH = 72;

}  // namespace

core::WireResult<void> run_list(Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    std::vector<core::CatalogSetup> setups;
    {
        // Released as soon as the listing is read; a written-out catalog goes with it.
        VSS_TRY(core::CatalogLocation location, core::locate_setup_catalog());
        VSS_TRY(setups, core::list_setup_catalog(location));
        for (core::CatalogSetup& setup : setups) setup.guard.reset();
    }
    if (setups.empty()) {
        output.out(std::string(d.program_name) + ": no setups in the catalog.\n");
        return {};
    }
    output.out("Setups for " + std::string(d.display_name) + " (" + std::string(d.vendor) + "):\n\n");
    for (const core::CatalogSetup& setup : setups) {
        output.out("  " + core::text::escaped_for_terminal(setup.manifest.id) + "\n");
        for (const std::string& line : wrap_words(setup.manifest.description, DESCRIPTION_WIDTH)) {
            output.out("      " + core::text::escaped_for_terminal(line) + "\n");
        }
        output.out("      " + std::to_string(setup.file_count) + " files, definition " +
                   short_digest(setup.definition_digest) + "\n");
    }
    output.out("\nInstall one with:  install <id> --target <absolute-directory>\n");
    return {};
}

}  // namespace vss::cli
