#pragma once
// The preparation record of an exposure switch: stored under (preparation, command)
// before `bin` changes, it binds the switch to the prefix, to `bin`, to the exposure seen
// before (by the digest of its snapshot text) and to the version and member exposed; it
// says what each of the three names must hold afterwards and tracks the temporary of each
// name as it is created (its identity) and completed (its sealed stamp).
//
// Written compactly in member order with every optional member present (null when it has
// no value); read strictly, an absent optional member reading as null and each of the
// three lists holding exactly three elements. The reader checks no values; the switch
// compares them with its own. Every failure is the software inconsistency error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/identity.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

inline constexpr std::uint32_t PREPARATION_SCHEMA_VERSION = 2;

// What one name must hold once the switch is complete.
struct Expected {
    std::uint64_t length = 0;
    std::string content;  // a link's target text, or a file's digest text
    bool link = false;
    std::optional<std::uint32_t> mode;  // none: not prescribed

    friend bool operator==(const Expected&, const Expected&) = default;
};

// The device, inode and mode of a temporary file as created.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct PreparationEntry {
    std::string temporary;                // its name in `bin`
    std::optional<FileIdentity> identity;  // once the temporary file exists
    std::optional<Stamp> sealed;           // once it is complete and agrees with its Expected

    friend bool operator==(const PreparationEntry&, const PreparationEntry&) = default;
};

struct PreparationBinding {
    Identity root_identity;
    Identity bin_identity;
    std::string predecessor_digest;  // digest text of the predecessor snapshot's text
    std::string version;
    std::string member;
    std::array<std::string, 3> names;
    std::array<Expected, 3> expected;

    friend bool operator==(const PreparationBinding&, const PreparationBinding&) = default;
};

struct SoftwarePreparationRecord {
    std::uint32_t schema_version = PREPARATION_SCHEMA_VERSION;
    PreparationBinding binding;
    std::array<PreparationEntry, 3> entries;

    friend bool operator==(const SoftwarePreparationRecord&, const SoftwarePreparationRecord&) = default;
};

std::string encode_preparation_record(const SoftwarePreparationRecord& record);
json::Decoded<SoftwarePreparationRecord> decode_preparation_record(std::string_view bytes);

json::Decoded<void> decode_into(const json::Value& value, Expected& out);
json::Decoded<void> decode_into(const json::Value& value, FileIdentity& out);
json::Decoded<void> decode_into(const json::Value& value, PreparationEntry& out);
json::Decoded<void> decode_into(const json::Value& value, PreparationBinding& out);
json::Decoded<void> decode_into(const json::Value& value, SoftwarePreparationRecord& out);

// The preparation key of a command.
SoftwareRecordKey preparation_key(std::string_view command);

// The prefix path and its `bin` still open to the binding's identities, and the held
// descriptors are those directories.
Result<void> check_bin_binding(const std::string& prefix_path, int prefix_fd, int bin_fd,
                               const PreparationBinding& binding);

// check_bin_binding, then the whole record written under the key (bound 32768 bytes).
Result<void> store_preparation_record(const SoftwarePreparationRecord& record, const SoftwareRecordKey& key,
                                      const std::string& prefix_path, int prefix_fd, int bin_fd);

// The stored record of the key, read strictly; none when the store or the record is absent.
Result<std::optional<SoftwarePreparationRecord>> load_record_payload(int prefix_fd, const SoftwareRecordKey& key);

bool same_exposure_names(const std::array<std::string, 3>& a, const std::array<std::string, 3>& b);
// Position by position: length, link and content equal, and mode null in both or equal.
bool same_expected_entries(const std::array<Expected, 3>& a, const std::array<Expected, 3>& b);

}  // namespace vss::core::software
