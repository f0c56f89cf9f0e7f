/*
 * Implements the lookups, edits and comparison of a JSON value held in one variant, whose
 * alternative index doubles as its Kind. Objects are plain vectors of members, so a lookup scans
 * from the front and the first of several equal keys wins. The editing calls build on one another:
 * set goes through find and falls back to insert, while insert and push first turn a value of
 * another kind into an empty container, dropping what it held. Equality sorts pointers to the
 * members, so neither operand is changed.
 */
#include "core/json/value.hpp"

#include <algorithm>
#include <cmath>

namespace vss::core::json {

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
        // An unsigned 9223372036854775807 still converts; one more gives nullopt instead of
        // wrapping to a negative number.
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

std::optional<double> Value::as_double() const {
    switch (kind()) {
        // A double holds 53 significant bits, so a larger integer may be rounded: 9007199254740993
        // becomes 9007199254740992.
        case Kind::unsigned_integer: return static_cast<double>(unsigned_value());
        case Kind::negative_integer: return static_cast<double>(negative_value());
        case Kind::floating: return float_value();
        default: return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    for (const Member& m : *o) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::insert(std::string key, Value value) {
    if (!is_object()) data_ = Object{};
    Object& o = std::get<Object>(data_);
    o.push_back(Member{std::move(key), std::move(value)});
    // The reference points into the vector, so a later insert, set or erase on this object may
    // invalidate it.
    return o.back().value;
}

Value& Value::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return insert(std::string(key), std::move(value));
}

bool Value::erase(std::string_view key) {
    Object* o = as_object();
    if (!o) return false;
    // remove_if keeps the remaining members in their order, so erasing b from a, b, c, b leaves a,
    // c.
    auto end = std::remove_if(o->begin(), o->end(), [&](const Member& m) { return m.key == key; });
    bool removed = end != o->end();
    o->erase(end, o->end());
    return removed;
}

Value& Value::push(Value value) {
    if (!is_array()) data_ = Array{};
    Array& a = std::get<Array>(data_);
    a.push_back(std::move(value));
    return a.back();
}

namespace {

// Members ordered by key, stable, so repeated keys compare in their own order.
std::vector<const Member*> sorted_members(const Object& o) {
    std::vector<const Member*> out;
    out.reserve(o.size());
    for (const Member& m : o) out.push_back(&m);
    std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    return out;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::object: {
            const Object& x = *a.as_object();
            const Object& y = *b.as_object();
            if (x.size() != y.size()) return false;
            auto sx = sorted_members(x);
            auto sy = sorted_members(y);
            for (std::size_t i = 0; i < sx.size(); ++i) {
                // Repeated keys pair up by position after the sort: a:1, a:2 differs from a:2,
                // a:1, while swapping members with different keys changes nothing.
                if (sx[i]->key != sy[i]->key || !(sx[i]->value == sy[i]->value)) return false;
            }
            return true;
        }
        case Kind::floating:
            // Bitwise-equal numbers; -0 and 0 are different texts and compare unequal.
            return std::signbit(a.float_value()) == std::signbit(b.float_value()) &&
                   a.float_value() == b.float_value();
        default:
            // Arrays recurse into this operator element by element, so the rules for floats and
            // objects hold at every depth.
            return a.data_ == b.data_;
    }
}

Value make_object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    Object o;
    o.reserve(members.size());
    for (const auto& [key, value] : members) o.push_back(Member{std::string(key), value});
    return Value(std::move(o));
}

Value string_array(std::span<const std::string> texts) {
    Array items;
    items.reserve(texts.size());
    for (const std::string& text : texts) items.emplace_back(text);
    return Value(std::move(items));
}

}  // namespace vss::core::json
