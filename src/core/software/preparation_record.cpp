/*
 * Reads and writes the JSON text of a switch's preparation record and moves it in and out of the
 * prefix's records store. Reading is driven by the constexpr field tables, through decode_into
 * overloads that nest from the record down to each name's entry; writing is done by separate
 * functions that build the same objects by hand, so a key changed on one side must change on the
 * other. Storing first checks that the prefix path and the held descriptors still lead to the
 * directories the record is bound to. The two comparisons at the end work position by position.
 */
#include "core/software/preparation_record.hpp"

#include "core/json/writer.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

using json::Presence;

// Exactly three elements, each read with its own decode_into.
template <class T>
json::Decoded<void> decode_three(const json::Value& value, std::array<T, 3>& out) {
    // as_array gives null for a value of another kind, so an object or a string is refused here
    // before anything is indexed.
    const json::Array* array = value.as_array();
    if (array == nullptr) return json::invalid_type(value, "an array of 3 elements");
    // The length is settled before the loop, which indexes the array up to 2 without asking again.
    // A list of two is refused as "invalid length 2, expected an array of 3 elements" and leaves
    // out untouched.
    if (array->size() != 3) {
        return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected an array of 3 elements");
    }
    for (std::size_t i = 0; i < 3; ++i) {
        using json::decode_into;
        // The element's type picks the overload: Expected and PreparationEntry find theirs in this
        // namespace by argument-dependent lookup. Elements are decoded in place, so when the
        // second fails the first has already been overwritten; out is of use only after success.
        if (auto done = decode_into((*array)[i], out[i]); !done) return done;
    }
    return {};
}

// Builds a table field for a member that is an array of three. Member is a template argument, so
// the lambda has nothing to capture and the field can be made at compile time.
template <auto Member>
constexpr auto three_field(std::string_view key) {
    using T = typename json::detail::member_of<Member>::record;
    return json::Field<T>{key, Presence::required, [](const json::Value& value, T& record) -> json::Decoded<void> {
                              return decode_three(value, record.*Member);
                          }};
}

// The keys must stay those that expected_value writes; the same pairing holds between each table
// below and its writer.
constexpr std::array<json::Field<Expected>, 4> EXPECTED_FIELDS = {
    json::field<&Expected::length>("length"),
    json::field<&Expected::content>("content"),
    json::field<&Expected::link>("link"),
    json::field<&Expected::mode>("mode", Presence::optional),
};

constexpr std::array<json::Field<FileIdentity>, 3> FILE_IDENTITY_FIELDS = {
    json::field<&FileIdentity::device>("device"),
    json::field<&FileIdentity::inode>("inode"),
    json::field<&FileIdentity::mode>("mode"),
};

constexpr std::array<json::Field<PreparationEntry>, 3> ENTRY_FIELDS = {
    json::field<&PreparationEntry::temporary>("temporary"),
    json::field<&PreparationEntry::identity>("identity", Presence::optional),
    json::field<&PreparationEntry::sealed>("sealed", Presence::optional),
};

// names and expected go through three_field, so a list of another length fails the whole record
// instead of leaving default elements.
constexpr std::array<json::Field<PreparationBinding>, 7> BINDING_FIELDS = {
    json::field<&PreparationBinding::root_identity>("root_identity"),
    json::field<&PreparationBinding::bin_identity>("bin_identity"),
    json::field<&PreparationBinding::predecessor_digest>("predecessor_digest"),
    json::field<&PreparationBinding::version>("version"),
    json::field<&PreparationBinding::member>("member"),
    three_field<&PreparationBinding::names>("names"),
    three_field<&PreparationBinding::expected>("expected"),
};

constexpr std::array<json::Field<SoftwarePreparationRecord>, 3> RECORD_FIELDS = {
    json::field<&SoftwarePreparationRecord::schema_version>("schema_version"),
    json::field<&SoftwarePreparationRecord::binding>("binding"),
    three_field<&SoftwarePreparationRecord::entries>("entries"),
};

json::Value expected_value(const Expected& expected) {
    return json::make_object({{"length", expected.length},
                              {"content", expected.content},
                              {"link", expected.link},
                              {"mode", expected.mode ? json::Value(*expected.mode) : json::Value()}});
}

json::Value file_identity_value(const FileIdentity& identity) {
    return json::make_object({{"device", identity.device}, {"inode", identity.inode}, {"mode", identity.mode}});
}

// Both optional members are tested before they are dereferenced. An entry that has just been
// planned has neither, one whose temporary exists has an identity, and a completed one has the
// stamp too.
json::Value entry_value(const PreparationEntry& entry) {
    return json::make_object({{"temporary", entry.temporary},
                              {"identity", entry.identity ? file_identity_value(*entry.identity) : json::Value()},
                              {"sealed", entry.sealed ? stamp_value(*entry.sealed) : json::Value()}});
}

// Strings convert to JSON values straight from the range, while each Expected has to pass through
// expected_value. Both lists keep their order, since a position ties a name to what it must hold.
json::Value binding_value(const PreparationBinding& binding) {
    json::Array names(binding.names.begin(), binding.names.end());
    json::Array expected;
    for (const Expected& e : binding.expected) expected.push_back(expected_value(e));
    return json::make_object({{"root_identity", identity_value(binding.root_identity)},
                              {"bin_identity", identity_value(binding.bin_identity)},
                              {"predecessor_digest", binding.predecessor_digest},
                              {"version", binding.version},
                              {"member", binding.member},
                              {"names", std::move(names)},
                              {"expected", std::move(expected)}});
}

}  // namespace

json::Decoded<void> decode_into(const json::Value& value, Expected& out) {
    return json::read_record_into(value, "Expected", EXPECTED_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, FileIdentity& out) {
    return json::read_record_into(value, "FileIdentity", FILE_IDENTITY_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, PreparationEntry& out) {
    return json::read_record_into(value, "PreparationEntry", ENTRY_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, PreparationBinding& out) {
    return json::read_record_into(value, "PreparationBinding", BINDING_FIELDS, out);
}

// The outermost overload: its table leads to the binding's and, by three_field, to that of each of
// the entries.
json::Decoded<void> decode_into(const json::Value& value, SoftwarePreparationRecord& out) {
    return json::read_record_into(value, "SoftwarePreparationRecord", RECORD_FIELDS, out);
}

std::string encode_preparation_record(const SoftwarePreparationRecord& record) {
    json::Array entries;
    for (const PreparationEntry& entry : record.entries) entries.push_back(entry_value(entry));
    return json::to_compact(json::make_object({{"schema_version", record.schema_version},
                                               {"binding", binding_value(record.binding)},
                                               {"entries", std::move(entries)}}));
}

// Only the shape is judged. A text with schema_version 1 and otherwise fitting members decodes
// without error, so a caller that relies on the version has to compare it.
json::Decoded<SoftwarePreparationRecord> decode_preparation_record(std::string_view bytes) {
    return json::decode_record_text<SoftwarePreparationRecord>(bytes);
}

// The version being exposed is no part of the key, so switches of one command to different
// versions share one preparation key.
SoftwareRecordKey preparation_key(std::string_view command) {
    return SoftwareRecordKey{SoftwareRecordKind::preparation, std::string(command), ""};
}

// Opens the path afresh and compares four identities, because the held descriptors alone would not
// show that the path now leads elsewhere. If the prefix was renamed and another directory put at
// its path, the held descriptors still match the binding but the fresh ones do not.
Result<void> check_bin_binding(const std::string& prefix_path, int prefix_fd, int bin_fd,
                               const PreparationBinding& binding) {
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix.get(), "bin"));
    // A bin that is gone cannot be the one in the binding, so its absence is an inconsistency and
    // not an empty answer.
    if (!bin) return software_inconsistency_into();
    // Identities are read from open descriptors, not from paths, so each belongs to the very
    // directory that was opened. The fresh descriptors close on return.
    VSS_TRY(Identity fresh_prefix, read_fd_identity(prefix.get()));
    VSS_TRY(Identity fresh_bin, read_fd_identity(bin->get()));
    VSS_TRY(Identity held_prefix, read_fd_identity(prefix_fd));
    VSS_TRY(Identity held_bin, read_fd_identity(bin_fd));
    // The held identities are compared with the fresh ones, which are themselves compared with the
    // binding, so passing means that all agree.
    if (fresh_prefix != binding.root_identity || fresh_bin != binding.bin_identity || held_prefix != fresh_prefix ||
        held_bin != fresh_bin) {
        return software_inconsistency_into();
    }
    return {};
}

// The check comes first because the write goes through prefix_fd: when the binding no longer
// holds, nothing is stored.
Result<void> store_preparation_record(const SoftwarePreparationRecord& record, const SoftwareRecordKey& key,
                                      const std::string& prefix_path, int prefix_fd, int bin_fd) {
    VSS_TRY_VOID(check_bin_binding(prefix_path, prefix_fd, bin_fd, record.binding));
    return put_software_record(prefix_fd, key, encode_preparation_record(record));
}

// Keeps three results apart: no payload is an empty optional, a payload that does not decode is
// the inconsistency error, and a failure of the fetch is passed on as it is.
Result<std::optional<SoftwarePreparationRecord>> load_record_payload(int prefix_fd, const SoftwareRecordKey& key) {
    VSS_TRY(std::optional<std::string> payload, fetch_software_record(prefix_fd, key));
    if (!payload) return std::optional<SoftwarePreparationRecord>();
    auto decoded = decode_preparation_record(*payload);
    // The decoder's own message is dropped here; callers see only the inconsistency error.
    if (!decoded) return software_inconsistency_into();
    return std::optional<SoftwarePreparationRecord>(std::move(*decoded));
}

// The same names in another order are not equal, as a position stands for a particular name.
bool same_exposure_names(const std::array<std::string, 3>& a, const std::array<std::string, 3>& b) { return a == b; }

bool same_expected_entries(const std::array<Expected, 3>& a, const std::array<Expected, 3>& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        // The number and the flag are compared before the text. For mode, none differs from every
        // value, 0 included.
        if (a[i].length != b[i].length || a[i].link != b[i].link || a[i].content != b[i].content ||
            a[i].mode != b[i].mode) {
            return false;
        }
    }
    return true;
}

}  // namespace vss::core::software
