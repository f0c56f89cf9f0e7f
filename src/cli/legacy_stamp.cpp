/*
 * Decodes a stamp's bytes into a Predecessor and judges whether a path claimed in it may be
 * treated as owned. Both accepted JSON shapes, object and array, are first reduced to one table of
 * six value pointers, so a single decoder applies the same checks to either. Decoding does not
 * check the paths or digests in managed_files; is_owned_claim is a separate test of one path.
 */
#include "cli/legacy_stamp.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/reader.hpp"

namespace vss::cli {

namespace {

using core::json::Value;

// The order is the contract: an index here is also the slot in the pointer table and the position
// in the array form, and decode reads slots 0 to 5 by number.
constexpr std::array<std::string_view, 6> MEMBERS = {"schema_version", "product_name", "build_version",
                                                     "setup_id",       "canonical_target", "managed_files"};

std::unexpected<std::string> invalid(std::string text) { return std::unexpected(std::move(text)); }

std::expected<std::string, std::string> text_of(const Value& value, std::string_view name) {
    if (!value.is_string()) return invalid("invalid type for `" + std::string(name) + "`: expected a string");
    return *value.as_string();
}

// The pointers refer into the caller's parsed document, which must outlive this call; the result
// holds its own copies. Missing members are reported before any wrong type.
std::expected<Predecessor, std::string> decode(const std::array<const Value*, 6>& values) {
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        if (values[i] == nullptr) return invalid("missing field `" + std::string(MEMBERS[i]) + "`");
    }
    Predecessor stamp;
    // Any number that fits 32 bits passes, so a stamp of another schema, say 2, still decodes with
    // that number kept.
    const std::optional<std::uint64_t> schema = values[0]->is_integer() ? values[0]->as_u64() : std::nullopt;
    if (!schema || *schema > std::numeric_limits<std::uint32_t>::max()) {
        return invalid("invalid type for `schema_version`: expected an unsigned 32-bit integer");
    }
    stamp.schema_version = static_cast<std::uint32_t>(*schema);
    std::string* texts[] = {&stamp.product_name, &stamp.build_version, &stamp.setup_id, &stamp.canonical_target};
    // Text i comes from slot i + 1, since slot 0 is the schema number.
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = text_of(*values[i + 1], MEMBERS[i + 1]);
        if (!text) return std::unexpected(std::move(text).error());
        *texts[i] = std::move(*text);
    }
    const core::json::Object* files = values[5]->as_object();
    if (files == nullptr) return invalid("invalid type for `managed_files`: expected an object");
    for (const core::json::Member& file : *files) {
        if (!file.value.is_string()) return invalid("invalid type for `managed_files." + file.key + "`: expected a string");
        stamp.managed_files.emplace_back(file.key, *file.value.as_string());
    }
    // Sorting puts equal paths side by side, so comparing neighbours finds every duplicate, even
    // when the digests differ.
    std::sort(stamp.managed_files.begin(), stamp.managed_files.end());
    for (std::size_t i = 1; i < stamp.managed_files.size(); ++i) {
        if (stamp.managed_files[i - 1].first == stamp.managed_files[i].first) {
            return invalid("duplicate field `" + stamp.managed_files[i].first + "` in `managed_files`");
        }
    }
    return stamp;
}

}  // namespace

std::expected<Predecessor, std::string> parse_predecessor(std::string_view bytes) {
    auto parsed = core::json::parse(bytes);
    if (!parsed) return invalid(std::move(parsed.error().message));
    std::array<const Value*, 6> values{};
    if (const core::json::Array* array = parsed->as_array()) {
        if (array->size() != MEMBERS.size()) {
            return invalid("invalid length " + std::to_string(array->size()) +
                           ", expected struct Predecessor with 6 elements");
        }
        for (std::size_t i = 0; i < MEMBERS.size(); ++i) values[i] = &(*array)[i];
        return decode(values);
    }
    const core::json::Object* object = parsed->as_object();
    if (object == nullptr) return invalid("invalid type: expected struct Predecessor");
    for (const core::json::Member& member : *object) {
        auto named = std::find(MEMBERS.begin(), MEMBERS.end(), member.key);
        if (named == MEMBERS.end()) continue;
        const std::size_t i = static_cast<std::size_t>(named - MEMBERS.begin());
        // A filled slot means the name came before; even a JSON null fills it, as the pointer is
        // to the value.
        if (values[i] != nullptr) return invalid("duplicate field `" + member.key + "`");
        values[i] = &member.value;
    }
    return decode(values);
}

bool is_owned_claim(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        // "a/b" yields "a", then "b"; "a//b" and "a/" each yield an empty piece and are refused.
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Only the first component is looked up; with ".." already refused, the rest cannot climb out
    // of it by name.
    const std::string_view top = path.substr(0, path.find('/'));
    return core::harness_descriptor().is_managed_name(top);
}

}  // namespace vss::cli
