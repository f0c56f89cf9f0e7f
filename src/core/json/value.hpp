#pragma once
// The JSON value of the whole program. Objects keep their members in insertion order and
// may hold repeated keys (readers decide whether to keep, refuse or collapse them).
// Numbers keep the reader's distinction between unsigned integers, negative integers and
// floating-point numbers: canonical JSON depends on it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vss::core::json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    Value() : data_(std::monostate{}) {}
    Value(std::nullptr_t) : data_(std::monostate{}) {}
    Value(bool b) : data_(b) {}
    // Any integer: negative values are negative integers, the rest unsigned integers.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I n) {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                data_ = static_cast<std::int64_t>(n);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(n);
    }
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }
    // A floating-point value, even when it holds an integral number.
    static Value floating(double d) { return Value(d); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_integer() const { return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer; }
    bool is_number() const { return is_integer() || kind() == Kind::floating; }

    std::optional<bool> as_bool() const;
    // The value when it is an integer that fits.
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;
    std::optional<double> as_double() const;  // any number
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    std::string* as_string() { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }
    Object* as_object() { return std::get_if<Object>(&data_); }

    // Raw access to the number forms, for writers.
    std::uint64_t unsigned_value() const { return std::get<std::uint64_t>(data_); }
    std::int64_t negative_value() const { return std::get<std::int64_t>(data_); }
    double float_value() const { return std::get<double>(data_); }

    // Object helpers. `find` returns the first member with the key, or null when there is
    // none or this is not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Appends a member (building an object in member order); a non-object becomes one.
    Value& insert(std::string key, Value value);
    // Replaces the first member with the key, or appends one.
    Value& set(std::string_view key, Value value);
    // Removes every member with the key; true when one was removed.
    bool erase(std::string_view key);
    // Appends an element; a non-array becomes one.
    Value& push(Value value);

    // Structural equality: object members are compared regardless of order, numbers only
    // within the same form (1 and 1.0 differ).
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// Builds an object from members in the given order.
Value make_object(std::initializer_list<std::pair<std::string_view, Value>> members);

// An array of strings, in the given order.
Value string_array(std::span<const std::string> texts);

}  // namespace vss::core::json
