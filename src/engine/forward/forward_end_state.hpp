#pragma once
// The forward end state: the exact end content of every path a forward operation governs,
// decided against the files as they are now, with the ledger of written keys it leaves,
// the observations of the ledger and of the provider state file it will rewrite last, and
// the applied-setup record. It is derived in one pass and refused, before anything is
// recorded, whenever the files are not in a state the plan can have been made against.
//
// The same derivation serves the apply (reading through the forward store's session,
// under the target lock) and the dry runs of planning (reading each file beneath the
// target with the target directory's identity confirmed around the read, no lock); so a
// plan is refused at planning for exactly what its apply would refuse. Nothing here
// writes.
//
// Refusals: the binding refusal (stale) for a ledger that does not parse or names a path
// the provider state does not record, a governed path outside the scope's surface, a path
// with recorded keys that the bundle would now write whole, and an unusable instruction
// file; "{} already contains unrecorded bytes; explicit adoption is required" (stale) for
// an unrecorded whole file that differs from the bundle's; the merge's own; and "forward
// configuration request, content or physical target changed; recovery requires the
// original request" (recovery_required) for a mode outside 0o400..0o777, content over
// 32 MiB, or a change list beyond the store's admission limits.
//
// Where the record of the keys this provider owns is lost (owned_keys_record_lost: the
// ledger is gone), a recorded file of a kind a contribution can be made to (.toml,
// .json, .jsonc, the instruction file) may hold the user's own keys beside the owned
// ones, and nothing can tell them apart: such a file that would end absent is kept as it
// is (`kept`, no change), and one the bundle writes whole is taken over only as a file
// never recorded (its bytes already the bundle's); a contribution to one is refused,
// naming it and the way out (apply_structured_contribution). Recorded files of other
// kinds go as ever.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_store.hpp"
#include "engine/apply/applied.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "engine/forward/forward_context.hpp"
#include "engine/forward/structured_merge.hpp"
#include "engine/forward/written_fields.hpp"
#include "protocol/argv/bundle_claim.hpp"

namespace vss::engine {

struct ForwardEndState {
    std::vector<core::forward::ForwardChange> changes;  // ascending byte order of path
    // Recorded files the operation leaves in place, unchanged and no longer recorded,
    // because the record of what this provider owns in them is lost (ascending byte order).
    std::vector<std::string> kept;
    WrittenFields written_fields;
    Observation ledger_before;
    Observation state_before;
    Applied applied;

    Context context() const;
};

// What a reading of one path beneath the target gives: its observation (empty parents
// for the dry runs, which record nothing) and its content and permission bits, or none.
struct ObservedTargetFile {
    Observation observation;
    std::optional<ContributionFile> file;
};
using TargetFileReader = std::function<core::WireResult<ObservedTargetFile>(const std::string& relative)>;

// What the end of every governed path is derived from, besides the path's own file: the
// bundle (none for a remove), its contributions by path, the ledger and the recorded
// written paths (each ledger path among them, else the binding refusal), and whether the
// record of the keys owned is lost.
struct EndInputs {
    const std::optional<ValidatedBundle>* bundle = nullptr;
    std::map<std::string, protocol::Contribution> contributions;
    WrittenFields ledger;
    std::set<std::string> recorded;
    bool keys_lost = false;
    mode_t creation_mask = 0;  // the process's umask, read once: a file made anew is within it
};
core::WireResult<EndInputs> end_inputs(const core::HarnessDescriptor& descriptor,
                                       const std::optional<ContributionFile>& ledger_file,
                                       const std::optional<ContributionFile>& state_file,
                                       const std::optional<ValidatedBundle>& bundle,
                                       const std::vector<std::string>& recorded_paths);

// The end of one governed path (its surface already checked).
struct PathEnd {
    std::optional<core::forward::ChangeContent> after;  // none: the path ends without a file
    bool kept = false;                                  // left as it is, no longer recorded
    std::optional<std::string> owned_key;               // the key the new ledger records for it
};
// How a contribution binds the file it is made to: to the bytes the plan was made against
// (its host digest), or to the bytes there now (a change made again over the user's edit).
enum class HostBinding : std::uint8_t { bound, current };
core::WireResult<PathEnd> derive_path_end(const EndInputs& in, const std::string& path,
                                          const std::optional<ContributionFile>& current, HostBinding binding);

// What the setup needs `path` to be where it writes a key into it or takes the keys it
// wrote out of it: "a TOML document vesk can be written into", "a JSON document the keys
// this setup wrote can be taken out of"; none for a path it writes whole or not at all.
std::optional<std::string> keyed_document_wanted(const EndInputs& in, const std::string& path);

// The derivation with the given reader; `bundle` is present exactly when `claim` is. A
// file the setup writes keys into or takes them out of that does not parse as such
// (contribution_host_parses) is refused: "{target}/{path} does not parse as
// {keyed_document_wanted}; mend it, then plan again" (stale).
core::WireResult<ForwardEndState> derive_forward_end_state(const core::HarnessDescriptor& descriptor,
                                                           const std::string& target_root,
                                                           const TargetFileReader& read,
                                                           const std::optional<protocol::BundleClaim>& claim,
                                                           const std::optional<ValidatedBundle>& bundle,
                                                           const std::vector<std::string>& recorded_paths,
                                                           std::optional<core::TargetScope> scope);

// Reading through the forward session (the store's observation of target files).
core::WireResult<ForwardEndState> compute_forward_end_state(const core::HarnessDescriptor& descriptor,
                                                            core::forward::ForwardSession& session,
                                                            const std::optional<protocol::BundleClaim>& claim,
                                                            const std::optional<ValidatedBundle>& bundle,
                                                            const std::vector<std::string>& recorded_paths,
                                                            std::optional<core::TargetScope> scope);

// Reading each file beneath `target` with verify_recorded_target_files: planning's reader.
TargetFileReader planning_file_reader(const std::string& target);

// Whether `relative` may be governed under the scope: inside one of the scope's owned
// names (the scoped profile's roots for a declared scope, else the managed home entries),
// inside none of the harness's runtime names, and neither the provider state file nor the
// state directory or anything beneath it.
bool select_surface_entry(const core::HarnessDescriptor& descriptor, std::string_view relative,
                          std::optional<core::TargetScope> scope);

// The end content of a path that carries no contribution: the instruction file keeps the
// user's text around its managed region; any other path is a whole file. None: the path
// ends without a file.
core::WireResult<std::optional<core::forward::ChangeContent>> forward_instruction_region(
    std::string_view instruction_name, std::string_view relative, const std::optional<ContributionFile>& current,
    const std::optional<ContributionFile>& desired, bool recorded_as_written);

}  // namespace vss::engine
