#include "engine/forward/toml_document.hpp"

#include <cmath>
#include <cstring>
#include <optional>

// Header-only, with its own error values instead of exceptions. The library asserts some
// expectations about its input that a malformed file can break (a "[[" at a line end, for
// one) and then reports the error itself; its assertions are off, as in a build with
// NDEBUG, so that a user's broken file is refused rather than ending the process.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace vss::engine {

namespace {

std::optional<toml::table> parse_document(std::string_view text) {
    toml::parse_result result = toml::parse(text);
    if (!result) return std::nullopt;
    return std::move(result).table();
}

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_node(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const toml::table& ta = *a.as_table();
            const toml::table& tb = *b.as_table();
            if (ta.size() != tb.size()) return false;
            for (const auto& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (other == nullptr || !same_node(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const toml::array& aa = *a.as_array();
            const toml::array& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same_node(aa[i], ab[i])) return false;
            }
            return true;
        }
        case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::floating_point:
            return same_bits(a.as_floating_point()->get(), b.as_floating_point()->get());
        case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none: return true;
    }
    return false;
}

}  // namespace

bool toml_document_parses(std::string_view text) { return parse_document(text).has_value(); }

bool toml_root_item_is_table(std::string_view text, std::string_view key) {
    std::optional<toml::table> document = parse_document(text);
    if (!document) return false;
    const toml::node* item = document->get(key);
    return item != nullptr && item->is_table();
}

bool toml_edit_matches(std::string_view current, std::string_view result, const std::vector<std::string>& withdrawn,
                       const std::string* owned_key, std::string_view desired) {
    std::optional<toml::table> expected = parse_document(current);
    std::optional<toml::table> edited = parse_document(result);
    if (!expected || !edited) return false;
    for (const std::string& key : withdrawn) expected->erase(key);
    if (owned_key != nullptr) {
        std::optional<toml::table> wanted = parse_document(desired);
        if (!wanted) return false;
        const toml::node* item = wanted->get(*owned_key);
        if (item == nullptr || !item->is_table()) return false;
        expected->insert_or_assign(*owned_key, *item->as_table());
    }
    return same_node(*expected, *edited);
}

}  // namespace vss::engine
