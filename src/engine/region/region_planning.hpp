#pragma once
// Planning of the two operations that change only the managed region of the instruction
// file: patch_instruction_region puts a marked section in place of the file's region (or
// appends it), detach_instruction_region takes the managed content out. Planning reads the
// file and binds what it read (whether it existed, the digest of its bytes); the apply
// refuses when the file no longer matches. Nothing is written here.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

// The instruction members of a region plan.
struct InstructionRegionPlan {
    std::vector<std::string> effects;     // one effect line
    std::string instruction_path;         // always "AGENTS.md"
    std::string instruction_text;         // the whole text the file is to hold after the apply
    std::string instruction_observed_digest;  // of the bytes read; of no bytes when absent
    bool instruction_observed_present = false;
};

// Refusals (unsupported_operation): "patch_instruction_region needs --instruction-section
// with marked bytes", "instruction_section needs exactly one ordered :::begin-olvo and
// :::end-olvo pair"; then those of read_instruction_surface.
core::WireResult<InstructionRegionPlan> check_patch_instruction_request(const core::CanonicalTarget& target,
                                                                        const protocol::PlanRequest& request);

// The plan of detach_instruction_region; the refusals of read_instruction_surface.
core::WireResult<InstructionRegionPlan> read_instruction_file_region(const core::CanonicalTarget& target);

}  // namespace vss::engine
