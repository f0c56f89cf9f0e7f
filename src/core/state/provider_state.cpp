/*
 * Turns a provider state into canonical JSON and back, and reads or replaces the file that holds
 * it. visit_members walks the fields for both directions: Encoder puts each into a JSON object,
 * Decoder fetches each from one, and the field's type selects the overload that converts it. A
 * file is taken through bytes, parsing, schema number, fields and path checks in that order, and
 * ends as absent, unsupported, present or a failure. The written paths of a present state are then
 * the list an operation acts on.
 */
#include "core/state/provider_state.hpp"

#include <array>
#include <type_traits>

#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/state/record_fields.hpp"
#include "core/state/slot_name.hpp"
#include "core/state/state_file.hpp"

namespace vss::core {

namespace {

// Indexed by the numeric value of DriftState, in both directions, so the order must follow the
// enumerators. These names are also what the state file holds: changing one makes files that carry
// the old name fail to decode.
constexpr std::array<std::string_view, 3> DRIFT_STATE_NAMES = {"clean", "local_drift", "unknown"};

// Calls `member(name, field)` for each of the 26 members in declared order, stopping at
// the first failure. The one list of names that both the encoder and the decoder walk.
template <class State, class Member>
Result<void> visit_members(State& s, Member&& member) {
    // State is deduced const for encoding and mutable for decoding, so the same lines hand out
    // fields to read or to fill. A field added to ProviderState but not listed here would be
    // neither written nor read back, and nothing would report it.
    VSS_TRY_VOID(member("state_schema", s.state_schema));
    VSS_TRY_VOID(member("protocol_version", s.protocol_version));
    VSS_TRY_VOID(member("provider_id", s.provider_id));
    VSS_TRY_VOID(member("provider_version", s.provider_version));
    VSS_TRY_VOID(member("provider_build_digest", s.provider_build_digest));
    VSS_TRY_VOID(member("provider_release_digest", s.provider_release_digest));
    VSS_TRY_VOID(member("harness_id", s.harness_id));
    VSS_TRY_VOID(member("canonical_target", s.canonical_target));
    VSS_TRY_VOID(member("target_identity_digest", s.target_identity_digest));
    VSS_TRY_VOID(member("setup_stable_id", s.setup_stable_id));
    VSS_TRY_VOID(member("setup_version", s.setup_version));
    VSS_TRY_VOID(member("setup_version_passport_digest", s.setup_version_passport_digest));
    VSS_TRY_VOID(member("setup_definition_digest", s.setup_definition_digest));
    VSS_TRY_VOID(member("component_refs", s.component_refs));
    VSS_TRY_VOID(member("bundle_format", s.bundle_format));
    VSS_TRY_VOID(member("bundle_digest", s.bundle_digest));
    VSS_TRY_VOID(member("artifact_digest", s.artifact_digest));
    VSS_TRY_VOID(member("projection_profile_digest", s.projection_profile_digest));
    VSS_TRY_VOID(member("provider_plan_digest", s.provider_plan_digest));
    VSS_TRY_VOID(member("operation_id", s.operation_id));
    VSS_TRY_VOID(member("target_precondition_digest", s.target_precondition_digest));
    VSS_TRY_VOID(member("native_ownership", s.native_ownership));
    VSS_TRY_VOID(member("written_paths", s.written_paths));
    VSS_TRY_VOID(member("backup_ref", s.backup_ref));
    VSS_TRY_VOID(member("previous_verified_identity", s.previous_verified_identity));
    VSS_TRY_VOID(member("drift_state", s.drift_state));
    return {};
}

// Refers to the caller's object, so the members land there although the encoder itself is a
// temporary. The overloads return a Result only to fit visit_members: none of them fails, and
// whether the texts are valid UTF-8 is checked afterwards over the whole object.
struct Encoder {
    json::Value& out;

    Result<void> operator()(std::string_view key, std::uint32_t n) {
        out.insert(std::string(key), n);
        return {};
    }
    Result<void> operator()(std::string_view key, const std::string& text) {
        out.insert(std::string(key), text);
        return {};
    }
    Result<void> operator()(std::string_view key, const std::optional<std::string>& text) {
        // An absent text is written as null, not left out, so an encoded state carries the full
        // set of names whatever its values.
        if (!text) {
            out.insert(std::string(key), nullptr);
            return {};
        }
        return (*this)(key, *text);
    }
    Result<void> operator()(std::string_view key, const std::vector<std::string>& texts) {
        out.insert(std::string(key), json::string_array(texts));
        return {};
    }
    Result<void> operator()(std::string_view key, DriftState drift) {
        out.insert(std::string(key), drift_state_name(drift));
        return {};
    }
};

// `Value` is const to copy the recorded texts, mutable to move the lists out of it.
template <class Value>
struct Decoder {
    Value& in;

    Result<void> operator()(std::string_view key, std::uint32_t& n) {
        VSS_TRY(n, u32_member(in, key));
        return {};
    }
    Result<void> operator()(std::string_view key, std::string& text) {
        VSS_TRY(text, text_member(in, key));
        return {};
    }
    Result<void> operator()(std::string_view key, std::optional<std::string>& text) {
        VSS_TRY(text, optional_text_member(in, key));
        return {};
    }
    Result<void> operator()(std::string_view key, std::vector<std::string>& texts) {
        // Decided at compile time because a const object cannot be handed to a function that moves
        // its list out; an ordinary if would have to compile both branches. Once the mutable
        // branch has run, the list is no longer to be read from the object.
        if constexpr (std::is_const_v<Value>) {
            VSS_TRY(texts, text_list_member(in, key));
        } else {
            VSS_TRY(texts, take_text_list_member(in, key));
        }
        return {};
    }
    Result<void> operator()(std::string_view key, DriftState& drift) {
        VSS_TRY(std::string name, text_member(in, key));
        auto known = drift_state_from_name(name);
        // A name outside the table fails the decoding. It is not turned into the state named
        // "unknown", which is a recorded value in its own right.
        if (!known) {
            return record_decoding_failure("unknown variant `" + name + "` for `" + std::string(key) +
                                           "`, expected one of `clean`, `local_drift`, `unknown`");
        }
        drift = *known;
        return {};
    }
};

// As provider_state_from_json, the recorded lists moved out of `value` rather than copied:
// the state file is read for its decoded form alone.
Result<ProviderState> take_provider_state(json::Value& value) {
    // A failure further down may come after some lists have already been moved out, so the caller
    // must not use the value again, whatever the outcome.
    VSS_TRY_VOID(require_record_object(value));
    ProviderState state;
    VSS_TRY_VOID(visit_members(state, Decoder<json::Value>{value}));
    return state;
}

std::unexpected<ProviderError> unavailable(std::string message, std::optional<std::string> source = std::nullopt) {
    return fail(ProviderErrorKind::state_unavailable, std::move(message), std::move(source));
}

// The file's bytes, or none when nothing is there.
Result<std::optional<std::string>> read_state_bytes(const std::string& path) {
    auto bytes = read_state_file(path);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    StateFileError& err = bytes.error();
    switch (err.reason) {
        // Absence is an ordinary result: read_provider_state reports it as an absent load, and
        // put_back_provider_state then has nothing to compare with. A file that is there but
        // cannot be read stays a failure for both.
        case StateFileError::Reason::absent: return std::optional<std::string>{};
        case StateFileError::Reason::not_regular:
            return unavailable("cannot read " + path + ": it is not a regular file", std::move(err.text));
        case StateFileError::Reason::too_large:
            return unavailable("cannot read " + path + ": it is larger than " + std::string(STATE_FILE_MAX_TEXT));
        case StateFileError::Reason::unreadable: break;
    }
    return unavailable("cannot read " + path + ": " + err.text, err.text);
}

// The recorded names a scope's operation would otherwise take whole.
std::string scope_root_names(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope) {
    // The managed names stand when no scope is given or when no profile row has that scope;
    // otherwise the first matching row supplies the roots. Roots "a" and "b" come out as "a, b",
    // which serves only as text in the refusal of recorded_written_paths.
    std::span<const std::string_view> roots = descriptor.managed_names;
    if (scope) {
        for (const ScopedProfileRow& row : descriptor.scoped_profiles) {
            if (row.scope == *scope) {
                roots = row.roots;
                break;
            }
        }
    }
    std::string joined;
    for (std::string_view root : roots) {
        if (!joined.empty()) joined += ", ";
        joined += root;
    }
    return joined;
}

}  // namespace

std::string_view drift_state_name(DriftState drift) { return DRIFT_STATE_NAMES[static_cast<std::size_t>(drift)]; }

std::optional<DriftState> drift_state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < DRIFT_STATE_NAMES.size(); ++i) {
        if (DRIFT_STATE_NAMES[i] == name) return static_cast<DriftState>(i);
    }
    return std::nullopt;
}

Result<json::Value> provider_state_to_json(const ProviderState& state) {
    json::Value out = json::Value::object();
    VSS_TRY_VOID(visit_members(state, Encoder{out}));
    VSS_TRY_VOID(require_utf8_texts(out));
    return out;
}

// Copies out of `value` and leaves it unchanged. Unlike decode_provider_state, it neither compares
// the schema number with the supported one nor checks the paths, so a caller that will act on them
// has to run validate_provider_state_paths itself.
Result<ProviderState> provider_state_from_json(const json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    ProviderState state;
    VSS_TRY_VOID(visit_members(state, Decoder<const json::Value>{value}));
    return state;
}

// The first bad entry ends the check: a written path "a/../b" is refused for its ".." piece and
// later entries are not looked at. Empty lists and an absent backup reference pass.
Result<void> validate_provider_state_paths(const ProviderState& state) {
    for (const std::string& path : state.written_paths) VSS_TRY_VOID(validate_durable_relative_path(path));
    for (const std::string& root : state.native_ownership) VSS_TRY_VOID(validate_durable_relative_path(root));
    if (state.backup_ref) VSS_TRY_VOID(validate_slot_name(*state.backup_ref));
    return {};
}

namespace {

// Used by both writers, so the text put_back_provider_state compares with the file is exactly the
// text write_provider_state would have stored.
Result<std::string> provider_state_bytes(const ProviderState& state) {
    auto object = provider_state_to_json(state);
    if (!object) return unavailable("cannot encode the provider state", object.error().display());
    return json::to_canonical(*object);
}

}  // namespace

// Replaces whatever the file held without reading it. The state must already satisfy
// validate_provider_state_paths: reading applies that check, writing does not.
Result<void> write_provider_state(const std::string& directory, const ProviderState& state) {
    VSS_TRY(std::string bytes, provider_state_bytes(state));
    return replace_file_durably(join_path(directory, harness_descriptor().provider_state_file_name), bytes);
}

Result<void> put_back_provider_state(const std::string& directory, const ProviderState& state) {
    VSS_TRY(std::string bytes, provider_state_bytes(state));
    const std::string path = join_path(directory, harness_descriptor().provider_state_file_name);
    // A file that exists but cannot be read ends the call here, before anything is replaced; only
    // an absent one goes on to be written.
    VSS_TRY(std::optional<std::string> held, read_state_bytes(path));
    // With equal bytes the file is left untouched, so putting the same state back twice writes at
    // most once. The comparison is of text, not of fields: the same members with other spacing
    // count as different and are replaced by the canonical form.
    if (held && *held == bytes) return {};
    return replace_file_durably(path, bytes);
}

// The file name comes from the caller, while the writers take theirs from harness_descriptor();
// the two must agree for a written state to be found.
Result<ProviderStateLoad> read_provider_state(const std::string& directory, std::string_view file_name) {
    const std::string path = join_path(directory, file_name);
    VSS_TRY(std::optional<std::string> bytes, read_state_bytes(path));
    if (!bytes) return ProviderStateLoad::absent();
    return decode_provider_state(path, *bytes);
}

Result<ProviderStateLoad> decode_provider_state(const std::string& path, std::string_view bytes) {
    json::ReadOptions options;
    // A repeated member counts with its last value here, whereas read_journal refuses a file that
    // has one.
    options.duplicates = json::Duplicates::last_wins;
    auto value = json::parse(bytes, options);
    if (!value) return unavailable(path + " does not parse as JSON", std::move(value.error().message));

    // Looked at before the other members, so that a file of another schema is reported as
    // unsupported and not as a damaged file of this one. A number written as text, such as "1", or
    // a negative one counts as no schema declared.
    const json::Value* schema = value->find("state_schema");
    if (schema == nullptr || schema->kind() != json::Kind::unsigned_integer) {
        return unavailable(path + " declares no state_schema");
    }
    // Returned as a load, not as a failure, so that each caller can decide what such a file means
    // to it; recorded_written_paths refuses it.
    if (schema->unsigned_value() != PROVIDER_STATE_SCHEMA) return ProviderStateLoad::unsupported(schema->unsigned_value());

    auto state = take_provider_state(*value);
    if (!state) {
        return unavailable(path + " is schema " + std::to_string(PROVIDER_STATE_SCHEMA) + " but does not match it",
                           std::move(state.error().message));
    }
    // The record is well formed by now, so a bad path is passed on with the validator's own error
    // instead of the "does not match it" message above.
    VSS_TRY_VOID(validate_provider_state_paths(*state));
    return ProviderStateLoad::present(std::move(*state));
}

// A file that cannot be read or decoded ends here as a wire error, so recorded_written_paths has
// only the three kinds of load to tell apart.
WireResult<std::vector<std::string>> load_recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                 const std::string& target_directory,
                                                                 std::optional<TargetScope> scope) {
    VSS_TRY(ProviderStateLoad load, to_wire(read_provider_state(target_directory, descriptor.provider_state_file_name)));
    return recorded_written_paths(descriptor, target_directory, scope, load);
}

WireResult<std::vector<std::string>> recorded_written_paths(const HarnessDescriptor& descriptor,
                                                            const std::string& target_directory,
                                                            std::optional<TargetScope> scope,
                                                            const ProviderStateLoad& load) {
    switch (load.kind()) {
        // With no state file nothing was recorded as written, so the operation has no files to act
        // on and gets an empty list, not a refusal.
        case ProviderStateLoad::Kind::absent: return std::vector<std::string>{};
        case ProviderStateLoad::Kind::present: return load.state().written_paths;
        // Goes on to the refusal below. An empty list would claim that nothing had been written,
        // and the scope's roots taken whole could reach files this provider never recorded.
        case ProviderStateLoad::Kind::unsupported: break;
    }
    return refuse(ProviderErrorCode::unsupported_operation,
                  "an operation acts on the files this provider recorded writing, and " + target_directory +
                      " holds a state file written before this build recorded them. Refused rather than widened to " +
                      scope_root_names(descriptor, scope) +
                      " whole. Move " + join_path(target_directory, descriptor.provider_state_file_name) +
                      " aside and install again to establish a record (the files stay as they are, and the "
                      "install's backup keeps what it replaces), or point --target at this product's own "
                      "configuration home.");
}

}  // namespace vss::core
