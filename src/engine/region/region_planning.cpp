/*
 * Computes the whole text the instruction file is to hold after a patch or a detach. Both planners
 * observe the file once, derive the new text from that observation, and hand its digest and
 * presence on in the plan, which ties the text to the state it was computed from. A change that
 * turns out to be unnecessary still yields a plan, with the observed text unchanged.
 */
#include "engine/region/region_planning.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

// One observation: the digest covers exactly the bytes in `text`.
struct ObservedInstructionFile {
    bool present = false;  // its status can be read, links followed
    std::string text;
    std::string digest;
};

// Presence comes from a separate status call ahead of the read. The digest is taken before the
// text is moved out; moving first would hash an emptied string.
core::WireResult<ObservedInstructionFile> observe_instruction_file(const core::CanonicalTarget& target) {
    const std::string path = core::join_path(target.path, INSTRUCTION_PATH);
    const bool present = core::sys::stat(path).has_value();
    VSS_TRY(InstructionSurface surface, read_instruction_surface(path));
    std::string digest = core::sha256_digest_text(surface.text);
    return ObservedInstructionFile{present, std::move(surface.text), std::move(digest)};
}

// `text` is what the file is to hold, while `observed` describes what it held; the observed text
// itself does not enter the plan.
InstructionRegionPlan region_plan(std::string effect, std::string text, ObservedInstructionFile observed) {
    return InstructionRegionPlan{{std::move(effect)},
                                 std::string(INSTRUCTION_PATH),
                                 std::move(text),
                                 std::move(observed.digest),
                                 observed.present};
}

}  // namespace

// The request is checked in full before the file is read, so a bad section is refused whatever the
// target holds.
core::WireResult<InstructionRegionPlan> check_patch_instruction_request(const core::CanonicalTarget& target,
                                                                        const protocol::PlanRequest& request) {
    if (!request.instruction_section) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            "patch_instruction_region needs --instruction-section with marked bytes");
    }
    const std::string& section = *request.instruction_section;
    // Both tests are needed: a section without markers is well formed, and only the lookup rejects
    // it.
    if (!region_is_well_formed(section) || !find_instruction_region(section)) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            "instruction_section needs exactly one ordered :::begin-olvo and :::end-olvo pair");
    }
    VSS_TRY(ObservedInstructionFile observed, observe_instruction_file(target));
    // An absent or empty file receives the whole section, with anything around its markers;
    // otherwise only the marked part goes in.
    PatchedText patched = patch_region_text(observed.text, section);
    std::string effect = (patched.changed ? "patch instruction region at " : "instruction region at ") +
                         std::string(INSTRUCTION_PATH) + (patched.changed ? "" : " already matches");
    return region_plan(std::move(effect), std::move(patched.text), std::move(observed));
}

core::WireResult<InstructionRegionPlan> read_instruction_file_region(const core::CanonicalTarget& target) {
    VSS_TRY(ObservedInstructionFile observed, observe_instruction_file(target));
    const std::string path(INSTRUCTION_PATH);
    // An absent file has no region either and takes the path below, with empty text.
    if (std::optional<std::string> detached = locate_instruction_region(observed.text)) {
        return region_plan("detach instruction region at " + path, std::move(*detached), std::move(observed));
    }
    // Copied ahead of the call because `observed` is moved in the same argument list, whose
    // evaluation order is not fixed.
    std::string unchanged = observed.text;
    return region_plan("instruction region at " + path + " is already detached", std::move(unchanged),
                       std::move(observed));
}

}  // namespace vss::engine
