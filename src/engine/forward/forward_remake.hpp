#pragma once
// A change of an open forward operation made again over a governed file that the user
// changed or removed before the operation wrote it, as a plan over the file as it is now
// would make it: the bundle's desired file (read again from the request's bundle) and its
// contribution, bound to the bytes there now rather than to those the plan was made
// against; the keys the ledger records and the written paths the provider state records,
// as the operation began. Every other key, comment and byte of the user's is kept; a
// removed file is written anew with only what this setup puts there.
//
// Refusal, when what the file holds cannot take the change: "{target}/{path} was changed
// while forward configuration operation {id} was open, and its change cannot be made over
// what it holds now: {why}; mend it, then run the same request again" (recovery_required).
// A refusal met on the way (reading the bundle or the records) is kept as the one the
// request answers (answer()).

#include <memory>
#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/target_observation.hpp"
#include "protocol/argv/bundle_claim.hpp"

namespace vss::engine {

class ForwardRemaker {
public:
    ForwardRemaker(const core::HarnessDescriptor& descriptor, core::forward::ForwardSession& session,
                   const std::optional<protocol::BundleClaim>& claim, std::optional<core::TargetScope> scope,
                   std::string operation_id);
    ~ForwardRemaker();
    ForwardRemaker(const ForwardRemaker&) = delete;
    ForwardRemaker& operator=(const ForwardRemaker&) = delete;

    // What the forward store calls; valid while this object lives.
    const core::forward::ChangeRemaker* remaker() const { return &remaker_; }

    // The refusal a request answers for a failure of the store's: the one the remaker met
    // reading the bundle or the records, when that is what stopped it, else `refusal`.
    core::WireRefusal answer(core::WireRefusal refusal) const;

    template <class T>
    core::WireResult<T> answer(core::Result<T> result) const {
        if (result) return core::to_wire(std::move(result));
        return std::unexpected(answer(core::refusal_from_provider_error(std::move(result).error())));
    }

private:
    struct Inputs;
    core::Result<const Inputs*> inputs();
    core::Result<core::forward::ForwardChange> remake(const core::forward::ForwardChange& recorded,
                                                      const core::forward::TargetObservation& now);

    const core::HarnessDescriptor& descriptor_;
    core::forward::ForwardSession& session_;
    const std::optional<protocol::BundleClaim>& claim_;
    std::optional<core::TargetScope> scope_;
    std::string operation_id_;
    std::unique_ptr<Inputs> inputs_;
    std::optional<core::WireRefusal> met_;
    core::forward::ChangeRemaker remaker_;
};

}  // namespace vss::engine
