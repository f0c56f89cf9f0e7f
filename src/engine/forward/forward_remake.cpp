/*
 * Recomputes a single change of an open forward operation when the governed file no longer matches
 * what was recorded. The store calls the remaker callback, which gathers the bundle, ledger,
 * provider state and recorded paths on first use and then derives the path's end from the file as
 * observed now. These inputs are cached for later changes of the same operation. A refusal met
 * while gathering them is kept in met_, so that answer() can return it in place of the store's
 * more general failure.
 */
#include "engine/forward/forward_remake.hpp"

#include <utility>

#include "core/forward/operation_steps.hpp"
#include "core/json/utf8.hpp"
#include "core/state/provider_state.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/forward_end_state.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

using core::forward::ForwardChange;
using core::forward::TargetObservation;

// An absent file becomes an empty optional, which is how the derivation is told there is nothing
// to build on.
std::optional<ContributionFile> file_of(const TargetObservation& seen) {
    if (!seen.file) return std::nullopt;
    return ContributionFile{seen.file->bytes, seen.file->stamp.mode};
}

// Absence is a successful, empty result here; only an observation that fails is a refusal.
core::WireResult<std::optional<ContributionFile>> read_record(core::forward::ForwardSession& session,
                                                              const std::string& path) {
    VSS_TRY(TargetObservation seen, core::to_wire(core::forward::check_forward_target_file(session, path)));
    return file_of(seen);
}

// Why a path the user changed cannot take its change, by what the setup does to it.
std::string why_refused(const EndInputs& in, const std::string& path) {
    // The keyed document is asked about first, as its reason is the most specific; the last reason
    // serves paths that match neither case.
    if (std::optional<std::string> wanted = keyed_document_wanted(in, path)) return "it is no longer " + *wanted;
    if (path == INSTRUCTION_PATH) {
        return "its managed region, or the text around it, is no longer one this setup can write into";
    }
    return "it holds bytes this setup does not write";
}

}  // namespace

// The bundle is filled before `in`, which end_inputs derives from it. Keeping both in one heap
// object leaves their addresses unchanged when the pointer is moved into inputs_.
struct ForwardRemaker::Inputs {
    std::optional<ValidatedBundle> bundle;
    EndInputs in;
};

// Descriptor, session and claim are held by reference and must outlive this object. The callback
// captures `this`, so a copied object would carry a callback into the first one; the class
// therefore forbids copying.
ForwardRemaker::ForwardRemaker(const core::HarnessDescriptor& descriptor, core::forward::ForwardSession& session,
                               const std::optional<protocol::BundleClaim>& claim,
                               std::optional<core::TargetScope> scope, std::string operation_id)
    : descriptor_(descriptor),
      session_(session),
      claim_(claim),
      scope_(scope),
      operation_id_(std::move(operation_id)),
      remaker_([this](const ForwardChange& recorded, const TargetObservation& now) { return remake(recorded, now); }) {
}

// Defined here because the unique_ptr needs the complete Inputs type to destroy it, and the header
// only declares that type.
ForwardRemaker::~ForwardRemaker() = default;

core::WireRefusal ForwardRemaker::answer(core::WireRefusal refusal) const { return met_ ? *met_ : refusal; }

// Fills inputs_ only on success, so after a failure the next call gathers everything again.
core::Result<const ForwardRemaker::Inputs*> ForwardRemaker::inputs() {
    if (inputs_) return inputs_.get();
    auto made = [&]() -> core::WireResult<std::unique_ptr<Inputs>> {
        auto inputs = std::make_unique<Inputs>();
        if (claim_) {
            VSS_TRY(inputs->bundle, validate_bundle_v2(descriptor_, *claim_, requested_scope_of(scope_)));
        }
        // The ledger and the provider state file are as the operation began (the driver
        // checked them), or removed by the user since: then what a plan finds.
        VSS_TRY(std::optional<ContributionFile> ledger,
                read_record(session_, std::string(descriptor_.state_dir_name) + "/" +
                                          std::string(WRITTEN_FIELDS_FILE_NAME)));
        VSS_TRY(std::optional<ContributionFile> state,
                read_record(session_, std::string(descriptor_.provider_state_file_name)));
        VSS_TRY(std::vector<std::string> recorded,
                core::load_recorded_written_paths(descriptor_, session_.target.path, scope_));
        // With the state file gone, the ledger's paths stand in for the written paths it would
        // have listed; the keys are not needed for that. A ledger that does not parse adds no
        // paths here.
        if (!state && ledger) {
            std::optional<WrittenFields> fields = parse_written_fields(ledger->content);
            if (fields) {
                for (const auto& [path, keys] : *fields) recorded.push_back(path);
            }
        }
        VSS_TRY(inputs->in, end_inputs(descriptor_, ledger, state, inputs->bundle, recorded));
        return inputs;
    }();
    // The callback's result carries a provider error, not a wire refusal. The store therefore gets
    // recovery_required with the same detail, while met_ keeps the refusal itself for answer().
    if (!made) {
        met_ = made.error();
        return std::unexpected(core::make_error(core::ProviderErrorKind::recovery_required, made.error().detail()));
    }
    inputs_ = std::move(*made);
    return inputs_.get();
}

core::Result<ForwardChange> ForwardRemaker::remake(const ForwardChange& recorded, const TargetObservation& now) {
    VSS_TRY(const Inputs* inputs, this->inputs());
    const std::optional<ContributionFile> current = file_of(now);
    // No end means that the present content cannot take the change. That refusal does not go into
    // met_, so it reaches the request through the store's own error.
    auto end = derive_path_end(inputs->in, recorded.path, current, HostBinding::current);
    if (!end) {
        return core::fail(core::ProviderErrorKind::recovery_required,
                          core::json::lossy_utf8(session_.target.path + "/" + recorded.path) +
                              " was changed while forward configuration operation " + operation_id_ +
                              " was open, and its change cannot be made over what it holds now: " +
                              why_refused(inputs->in, recorded.path) + "; mend it, then run the same request again");
    }
    // Only the path comes from the recorded change. The starting observation is the one just made,
    // which binds the new change to the bytes there now.
    ForwardChange again{recorded.path, now.observation(), std::move(end->after)};
    // Rebuilding the content from the current bytes and mode makes the change write back what is
    // already there. If the file is gone there is nothing to keep, and the derived content stands.
    if (end->kept && current) {
        // Left as the user has it.
        VSS_TRY(again.after, core::forward::make_change_content(current->content, current->mode));
    }
    return again;
}

}  // namespace vss::engine
