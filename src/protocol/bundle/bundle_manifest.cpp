/*
 * Decodes the manifest and the setup passport from JSON text into plain structs. Each record type
 * has a constant table that pairs a JSON key with a function storing one field, and nested records
 * are reached because the parent's table names the child's reader. decode_text parses the document
 * under a limit on values and hands its root to the top reader. Errors travel up as text until the
 * two public functions turn them into a refusal or an empty result. Only structure and types are
 * judged here; order, digests, modes and limits are checked elsewhere.
 */
#include "protocol/bundle/bundle_manifest.hpp"

#include <array>

#include "protocol/bundle/record_reader.hpp"

namespace vss::protocol {

namespace {

using record::Decoded;
using record::FieldRule;
using record::Node;

template <class>
struct member_of;
// Recovers the struct from the pointer's type: &BundleFile::path gives BundleFile as owner.
template <class Owner, class Field>
struct member_of<Field Owner::*> {
    using owner = Owner;
};

// Reads a field with `Read` and stores it in `Member` of the record being built.
template <auto Member, auto Read>
Decoded<void> assign(const Node& node, typename member_of<decltype(Member)>::owner& out) {
    // Member and Read are template arguments, not run-time values, so each pairing is a plain
    // function that a constexpr table can hold. If Read fails, the field keeps its starting value.
    auto value = Read(node);
    if (!value) return std::unexpected(std::move(value).error());
    out.*Member = std::move(*value);
    return {};
}

// Cannot fail, so null is kept as a value here, whereas read_nullable takes null as absence.
Decoded<core::json::Value> read_any(const Node& node) { return node.json(); }

// A record that JSON null leaves out.
template <class T, auto Read>
Decoded<std::optional<T>> read_nullable(const Node& node) {
    // An empty optional is a successful read; a record that is present but malformed still fails
    // below instead of being treated as left out.
    if (node.json().is_null()) return std::optional<T>();
    auto value = Read(node);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
}

// Matching is exact, so "File" becomes other. Reading an unknown name as other lets the manifest
// decode and leaves check_bundle_files to refuse that row by its path.
BundleFileKind kind_named(std::string_view name) {
    if (name == "file") return BundleFileKind::file;
    if (name == "symlink") return BundleFileKind::symlink;
    if (name == "hardlink") return BundleFileKind::hardlink;
    if (name == "special") return BundleFileKind::special;
    return BundleFileKind::other;
}

// A kind name, or a one-member object naming the kind with a null value.
Decoded<BundleFileKind> read_file_kind(const Node& node) {
    if (const std::string* name = node.json().as_string()) return kind_named(*name);
    // {"symlink": null} reads as symlink. An object with no members or with two falls through to
    // the error at the end, as does a number.
    if (node.json().is_object()) {
        auto members = node.document->members(node);
        if (members.size() == 1) {
            if (!members[0].second.json().is_null()) return record::invalid_type(members[0].second, "unit variant");
            return kind_named(members[0].first);
        }
    }
    return record::invalid_type(node, "enum BundleFileKind");
}

Decoded<ProjectionArtifactBinding> read_artifact_binding(const Node& node) {
    using R = ProjectionArtifactBinding;
    // The array length has to follow the number of rows: a row too many does not compile, while a
    // length too large leaves blank rules at the end. The same holds for each table below.
    static constexpr std::array<FieldRule<R>, 2> fields{{
        {"digest", true, assign<&R::digest, record::read_string>},
        {"size_bytes", true, assign<&R::size_bytes, record::read_u64>},
    }};
    return record::read_record(node, "ProjectionArtifactBinding", fields);
}

Decoded<ProjectionProfileBinding> read_profile_binding(const Node& node) {
    using R = ProjectionProfileBinding;
    static constexpr std::array<FieldRule<R>, 3> fields{{
        {"profile_id", true, assign<&R::profile_id, record::read_string>},
        {"profile_digest", true, assign<&R::profile_digest, record::read_string>},
        {"target_scope", true, assign<&R::target_scope, record::read_string>},
    }};
    return record::read_record(node, "ProjectionProfileBinding", fields);
}

Decoded<ComponentAdaptationBinding> read_adaptation(const Node& node) {
    using R = ComponentAdaptationBinding;
    static constexpr std::array<FieldRule<R>, 8> fields{{
        {"stable_id", true, assign<&R::stable_id, record::read_string>},
        {"version", true, assign<&R::version, record::read_string>},
        {"passport_digest", true, assign<&R::passport_digest, record::read_string>},
        {"adaptation_id", true, assign<&R::adaptation_id, record::read_string>},
        {"projection_artifact", true, assign<&R::projection_artifact, read_artifact_binding>},
        {"provider_component_kind", true, assign<&R::provider_component_kind, record::read_string>},
        {"projection_kind", true, assign<&R::projection_kind, record::read_string>},
        {"member_paths", false, assign<&R::member_paths, record::read_strings>},
    }};
    return record::read_record(node, "ComponentAdaptationBinding", fields);
}

// read_sequence takes the element reader as a second argument, while assign calls Read with the
// node alone; this wrapper bridges the two. Sorting is not checked here.
Decoded<std::vector<ComponentAdaptationBinding>> read_adaptations(const Node& node) {
    return record::read_sequence<ComponentAdaptationBinding>(node, read_adaptation);
}

Decoded<Contribution> read_contribution(const Node& node) {
    using R = Contribution;
    static constexpr std::array<FieldRule<R>, 3> fields{{
        {"parser_id", true, assign<&R::parser_id, record::read_string>},
        {"ownership_key", true, assign<&R::ownership_key, record::read_string>},
        {"host_digest", true, assign<&R::host_digest, read_any>},
    }};
    return record::read_record(node, "Contribution", fields);
}

// A row whose owner stays empty matches no adaptation in a v2 bundle, because an empty stable_id
// is refused there. kind starts as file, so a row that does not set it counts as a plain file.
Decoded<BundleFile> read_bundle_file(const Node& node) {
    using R = BundleFile;
    static constexpr std::array<FieldRule<R>, 7> fields{{
        {"path", true, assign<&R::path, record::read_string>},
        {"digest", true, assign<&R::digest, record::read_string>},
        {"byte_length", true, assign<&R::byte_length, record::read_u64>},
        {"mode", true, assign<&R::mode, record::read_u32>},
        {"owner", false, assign<&R::owner, record::read_string>},
        {"kind", false, assign<&R::kind, read_file_kind>},
        {"contribution", false, assign<&R::contribution, read_nullable<Contribution, read_contribution>>},
    }};
    return record::read_record(node, "BundleFile", fields);
}

Decoded<std::vector<BundleFile>> read_bundle_files(const Node& node) {
    return record::read_sequence<BundleFile>(node, read_bundle_file);
}

// A limit that stays empty is replaced by the ceiling in effective_limits; a value above the
// ceiling is kept as read and lowered there.
Decoded<BundleLimits> read_limits(const Node& node) {
    using R = BundleLimits;
    static constexpr std::array<FieldRule<R>, 3> fields{{
        {"max_files", false, assign<&R::max_files, record::read_optional_u64>},
        {"max_file_bytes", false, assign<&R::max_file_bytes, record::read_optional_u64>},
        {"max_bundle_bytes", false, assign<&R::max_bundle_bytes, record::read_optional_u64>},
    }};
    return record::read_record(node, "Limits", fields);
}

Decoded<ConversionEntry> read_conversion_entry(const Node& node) {
    using R = ConversionEntry;
    static constexpr std::array<FieldRule<R>, 3> fields{{
        {"stable_id", false, assign<&R::stable_id, record::read_string>},
        {"component_type", false, assign<&R::component_type, record::read_string>},
        {"native_surface", false, assign<&R::native_surface, record::read_string>},
    }};
    return record::read_record(node, "ConversionEntry", fields);
}

Decoded<std::vector<ConversionEntry>> read_conversion_entries(const Node& node) {
    return record::read_sequence<ConversionEntry>(node, read_conversion_entry);
}

Decoded<ConversionReport> read_conversion_report(const Node& node) {
    using R = ConversionReport;
    static constexpr std::array<FieldRule<R>, 2> fields{{
        {"complete", false, assign<&R::complete, record::read_bool>},
        {"entries", false, assign<&R::entries, read_conversion_entries>},
    }};
    return record::read_record(node, "ConversionReport", fields);
}

// Versions, harness_id and bundle_digest are stored as read, with no comparison. A null
// projection_profile gives the same empty optional as one never set, and a v2 bundle is refused
// for it.
Decoded<BundleManifest> read_manifest(const Node& node) {
    using R = BundleManifest;
    static constexpr std::array<FieldRule<R>, 14> fields{{
        {"schema_version", true, assign<&R::schema_version, record::read_u32>},
        {"bundle_format", true, assign<&R::bundle_format, record::read_string>},
        {"protocol_version", true, assign<&R::protocol_version, record::read_u32>},
        {"harness_id", true, assign<&R::harness_id, record::read_string>},
        {"target_scope", false, assign<&R::target_scope, record::read_optional_string>},
        {"projection_profile", false,
         assign<&R::projection_profile, read_nullable<ProjectionProfileBinding, read_profile_binding>>},
        {"component_adaptations", false, assign<&R::component_adaptations, read_adaptations>},
        {"builder_version", false, assign<&R::builder_version, record::read_string>},
        {"bundle_digest", true, assign<&R::bundle_digest, record::read_string>},
        {"input_digest", false, assign<&R::input_digest, record::read_string>},
        {"conversion_report", false, assign<&R::conversion_report, read_conversion_report>},
        {"managed_paths", false, assign<&R::managed_paths, record::read_strings>},
        {"files", false, assign<&R::files, read_bundle_files>},
        {"limits", false, assign<&R::limits, read_limits>},
    }};
    return record::read_record(node, "Manifest", fields);
}

// Neither string is tested for content, so a passport that decodes may still hold an empty
// stable_id or version.
Decoded<SetupPassport> read_passport(const Node& node) {
    using R = SetupPassport;
    static constexpr std::array<FieldRule<R>, 2> fields{{
        {"stable_id", false, assign<&R::stable_id, record::read_string>},
        {"version", false, assign<&R::version, record::read_string>},
    }};
    return record::read_record(node, "SetupPassport", fields);
}

template <class T, auto Read>
Decoded<T> decode_text(std::string_view bytes) {
    // Nodes lead back into this local document, so the record that Read returns has to own all it
    // holds; the document is gone once this function returns.
    auto document = record::Document::parse(bytes, BUNDLE_MANIFEST_MAX_VALUES);
    if (!document) return std::unexpected(std::move(document).error());
    return Read(document->root());
}

}  // namespace

core::WireResult<BundleManifest> parse_bundle_manifest(std::string_view bytes) {
    auto manifest = decode_text<BundleManifest, read_manifest>(bytes);
    if (!manifest) {
        return core::refuse(core::ProviderErrorCode::unsupported_bundle_format,
                            std::string(BUNDLE_MANIFEST_NAME) + " does not parse: " + manifest.error());
    }
    // The dereferenced result is not a plain local name, so without the move the whole record,
    // file table included, would be copied.
    return std::move(*manifest);
}

std::optional<SetupPassport> parse_setup_passport(std::string_view bytes) {
    auto passport = decode_text<SetupPassport, read_passport>(bytes);
    // The reader's message is dropped, so a caller cannot tell malformed JSON from a field of the
    // wrong type.
    if (!passport) return std::nullopt;
    return std::move(*passport);
}

}  // namespace vss::protocol
