#pragma once
// The provider state file: what the provider remembers about one target, kept as one
// canonical JSON object beside the managed entries (QUARN-VESK-PROVIDER.json).
//
// The file is only ever replaced whole by a durable rename, so a reader sees the old or
// the new state. A file that cannot be read, parsed or decoded is never repaired or
// overwritten here: the caller's operation fails and the file stays as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/provider_error.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::core {

inline constexpr std::uint32_t PROVIDER_STATE_SCHEMA = 4;

enum class DriftState : std::uint8_t { clean = 0, local_drift = 1, unknown = 2 };
// "clean", "local_drift", "unknown".
std::string_view drift_state_name(DriftState drift);
std::optional<DriftState> drift_state_from_name(std::string_view name);

// The 26 members, in their declared order (the order of provider_state_to_json). An
// optional member that is none is absent; it is written as null.
struct ProviderState {
    std::uint32_t state_schema = PROVIDER_STATE_SCHEMA;
    std::uint32_t protocol_version = 3;
    std::string provider_id;
    std::string provider_version;
    std::string provider_build_digest;
    std::optional<std::string> provider_release_digest;
    std::string harness_id;
    std::string canonical_target;
    std::string target_identity_digest;
    std::optional<std::string> setup_stable_id;
    std::optional<std::string> setup_version;
    std::optional<std::string> setup_version_passport_digest;
    std::optional<std::string> setup_definition_digest;
    std::vector<std::string> component_refs;
    std::optional<std::string> bundle_format;
    std::optional<std::string> bundle_digest;
    std::optional<std::string> artifact_digest;
    std::optional<std::string> projection_profile_digest;
    std::optional<std::string> provider_plan_digest;
    std::string operation_id;
    std::string target_precondition_digest;
    // Root names of the native surface the provider owns, for the scope it was written under.
    std::vector<std::string> native_ownership;
    // Relative paths of the files the provider recorded writing.
    std::vector<std::string> written_paths;
    std::optional<std::string> backup_ref;
    std::optional<std::string> previous_verified_identity;
    DriftState drift_state = DriftState::clean;

    friend bool operator==(const ProviderState&, const ProviderState&) = default;
};

// The result of reading the provider state file: exactly one of absent (no file of that
// name), present (decoded, its recorded names checked) or unsupported (the file declares
// another state_schema, carried as read; each caller decides what that means).
class ProviderStateLoad {
public:
    enum class Kind : std::uint8_t { absent, present, unsupported };

    static ProviderStateLoad absent() { return ProviderStateLoad(Kind::absent, {}, 0); }
    static ProviderStateLoad present(ProviderState state) {
        return ProviderStateLoad(Kind::present, std::move(state), PROVIDER_STATE_SCHEMA);
    }
    static ProviderStateLoad unsupported(std::uint64_t state_schema) {
        return ProviderStateLoad(Kind::unsupported, {}, state_schema);
    }

    Kind kind() const { return kind_; }
    bool is_absent() const { return kind_ == Kind::absent; }
    bool is_present() const { return kind_ == Kind::present; }
    bool is_unsupported() const { return kind_ == Kind::unsupported; }
    // Meaningful when present.
    const ProviderState& state() const& { return state_; }
    ProviderState&& state() && { return std::move(state_); }
    // The schema number the file declares; meaningful when unsupported.
    std::uint64_t state_schema() const { return state_schema_; }

private:
    ProviderStateLoad(Kind kind, ProviderState state, std::uint64_t schema)
        : kind_(kind), state_(std::move(state)), state_schema_(schema) {}

    Kind kind_;
    ProviderState state_;
    std::uint64_t state_schema_;
};

// The JSON object of a state: all 26 members in declared order, an absent optional
// member as null, drift_state as its text. Fails (integrity_mismatch, "`key` is not
// valid UTF-8") for a text that JSON cannot carry, which would never read back.
Result<json::Value> provider_state_to_json(const ProviderState& state);

// Decodes a state from a JSON object: the 14 required members must be present;
// state_schema and protocol_version are unsigned 32-bit integers (any schema number is
// taken); texts are strings, optional members strings or null, lists arrays of strings,
// drift_state one of its three texts; members of other names are ignored. A failure is
// state_unavailable with the decoding text as message (see record_fields.hpp), for the
// caller to keep as the source of its own refusal. Recorded names are not checked here.
Result<ProviderState> provider_state_from_json(const json::Value& value);

// The recorded names: every written_paths entry, then every native_ownership entry
// (validate_durable_relative_path), then backup_ref when present (validate_slot_name).
// The first failure is returned unchanged (integrity_mismatch).
Result<void> validate_provider_state_paths(const ProviderState& state);

// Replaces `directory`/QUARN-VESK-PROVIDER.json durably with the canonical JSON of the
// state. The state is not checked. Failures: "cannot encode the provider state"
// (state_unavailable, the encoding failure as source), then those of the canonical
// writer and of the durable replacement unchanged; a failed write leaves the previous
// file (or its absence) in place.
Result<void> write_provider_state(const std::string& directory, const ProviderState& state);

// The same, except that a state file already holding exactly those bytes is left as it is
// (recovery laying back a state the target still has writes nothing where nothing changed).
Result<void> put_back_provider_state(const std::string& directory, const ProviderState& state);

// Reads `directory`/`file_name`, stopping at the first outcome (all state_unavailable
// unless noted, naming the file path):
//   nothing there (a dangling link included)          -> absent
//   a directory, pipe, socket or device                -> "cannot read {}: it is not a regular file"
//   more than 64 MiB                                   -> "cannot read {}: it is larger than 64 MiB"
//   any other failure to read                          -> "cannot read {}" (the failure as source)
//   not one JSON value (nesting of 128 levels refused) -> "{} does not parse as JSON" (parser's text)
//   no non-negative integer state_schema in an object  -> "{} declares no state_schema"
//   a state_schema other than 4                        -> unsupported with that number
//   schema 4 but the members do not decode             -> "{} is schema 4 but does not match it"
//   a recorded name breaks its rule                    -> validate_provider_state_paths' failure
// A repeated member counts with its last value. Links are followed; the open never blocks.
Result<ProviderStateLoad> read_provider_state(const std::string& directory, std::string_view file_name);

// The same reading of bytes already read from the file at `path` (named in the failures),
// from the parse on.
Result<ProviderStateLoad> decode_provider_state(const std::string& path, std::string_view bytes);

// The relative paths the provider recorded writing into the target, in recorded order:
// none without a state file. A read failure becomes its refusal (message kept, kind
// mapped to its code). A state of another schema is refused with unsupported_operation,
// naming the target and the roots the operation would otherwise have to take whole: the
// scope's scoped projection profile roots, or the descriptor's managed names when there
// is no scope or the scope has no scoped profile.
WireResult<std::vector<std::string>> load_recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                 const std::string& target_directory,
                                                                 std::optional<TargetScope> scope);

// The same from a provider state already read from `target_directory`.
WireResult<std::vector<std::string>> recorded_written_paths(const HarnessDescriptor& descriptor,
                                                            const std::string& target_directory,
                                                            std::optional<TargetScope> scope,
                                                            const ProviderStateLoad& load);

}  // namespace vss::core
