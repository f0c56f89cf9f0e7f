#pragma once
// The two records of a software operation's row in the operations table: the Intent
// (what the approved plan asks for, and the prefix as admission observed it) and, once
// the operation has finished, its Outcome.
//
// Both are written compactly in member order and read strictly; an Intent's `allocation`
// is always written (null when none) and read as null when absent, and its identities
// skip members they do not know. An Outcome is tagged by its member `kind`. Every refusal
// here, unreadable text, failed value check or an outcome that disagrees with its
// intent's kind, is the software inconsistency error without a source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/identity.hpp"
#include "core/software/operation_reference.hpp"

namespace vss::core::software {

enum class IntentKind : std::uint8_t { install = 0, update = 1, remove = 2 };

// "install", "update", "remove".
std::string_view intent_kind_name(IntentKind kind);

struct SoftwareRequest {
    OperationReference binding;  // its id and digest are the row's columns
    std::string command;
    std::string version;
    IntentKind kind = IntentKind::install;

    friend bool operator==(const SoftwareRequest&, const SoftwareRequest&) = default;
};

// The permission bits of the stage a new prefix is made in, private until it has the
// prefix's name.
inline constexpr std::uint32_t PREFIX_STAGE_MODE = 0700;

// Present when the operation itself created the prefix directory.
struct PrefixAllocation {
    Identity parent;    // the directory holding the prefix
    std::string leaf;   // the prefix path's last component
    std::string stage;  // prefix_stage_name(leaf)

    friend bool operator==(const PrefixAllocation&, const PrefixAllocation&) = default;
};

struct Intent {
    std::uint32_t schema_version = 1;
    SoftwareRequest intent;
    Identity root_identity;
    std::string control;  // the target state directory name the scope digests leave out
    std::string member;   // the release's executable member for this platform
    bool bin_was_absent = false;
    std::string initial_digest;  // operation-scope digest of the whole prefix
    std::string outside_digest;  // the same without the operation's own four names
    std::optional<PrefixAllocation> allocation;

    friend bool operator==(const Intent&, const Intent&) = default;
};

struct OutcomeCancelled {
    friend bool operator==(const OutcomeCancelled&, const OutcomeCancelled&) = default;
};
struct OutcomeInstalled {
    std::uint64_t files = 0;  // entries the extraction produced
    friend bool operator==(const OutcomeInstalled&, const OutcomeInstalled&) = default;
};
struct OutcomeRemoved {
    bool removed = false;  // whether a version was taken away
    friend bool operator==(const OutcomeRemoved&, const OutcomeRemoved&) = default;
};
using Outcome = std::variant<OutcomeCancelled, OutcomeInstalled, OutcomeRemoved>;

json::Decoded<void> decode_into(const json::Value& value, IntentKind& out);
json::Decoded<void> decode_into(const json::Value& value, SoftwareRequest& out);
json::Decoded<void> decode_into(const json::Value& value, PrefixAllocation& out);
json::Decoded<void> decode_into(const json::Value& value, Intent& out);

// Any failure of this Part's readers and writers, whatever its wording.
ProviderError operation_decode_error();

std::string encode_software_intent(const Intent& intent);
// Reads the text of an `intent` column; tests no value.
Result<Intent> decode_operation_row(std::string_view bytes);
// The value checks of an intent: reference, names, allocation, schema version, control
// name, member path and the two digests.
Result<void> validate_operation_intent(const Intent& intent);

// {"kind":"cancelled"}, {"kind":"installed","files":N}, {"kind":"removed","removed":B}.
std::string encode_operation_outcome(const Outcome& outcome);
Result<Outcome> decode_operation_outcome(std::string_view bytes);
// cancelled: update or remove; installed: install or update with 1 to 65536 files;
// removed: remove.
Result<void> check_outcome_matches_kind(IntentKind kind, const Outcome& outcome);

}  // namespace vss::core::software
