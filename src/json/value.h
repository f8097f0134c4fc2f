#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cw::json {

class Value;

/// One member of an object: a key and its value.
struct Member;

using Array = std::vector<Value>;
/// An object is the ordered list of its members as given; a repeated key stays in the list every time
/// it occurs (readers decide what a duplicate means).
using Object = std::vector<Member>;

/// The kind of a JSON value. Numbers come in three classes: a non-negative integer that fits 64 bits,
/// a negative integer that fits a signed 64-bit value, and every other number (fraction, exponent, -0,
/// integers beyond both ranges) as a double.
enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    negative_integer,
    floating,
    string,
    array,
    object,
};

/// A complete JSON value held in memory (the buffered form). Owns everything it holds. Equality is deep
/// and ordered: objects compare member by member in order, numbers by class and value.
class Value {
  public:
    using Storage =
        std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    // Defined after Member: the storage must not be instantiated while Member is incomplete.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    /// Integers are stored in their number class: any value >= 0 is an unsigned integer.
    Value(std::uint64_t u);
    Value(std::uint32_t u);
    Value(std::int64_t i);
    Value(std::int32_t i);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const;
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    /// Accessors; each requires the matching kind (checked with assert only).
    bool as_bool() const { return std::get<bool>(storage_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(storage_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(storage_); }
    double as_double() const { return std::get<double>(storage_); }
    const std::string& as_string() const { return std::get<std::string>(storage_); }
    std::string& as_string() { return std::get<std::string>(storage_); }
    const Array& as_array() const { return std::get<Array>(storage_); }
    Array& as_array() { return std::get<Array>(storage_); }
    const Object& as_object() const { return std::get<Object>(storage_); }
    Object& as_object() { return std::get<Object>(storage_); }

    /// The first member with this key, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;
    /// Object builder semantics: replaces the value of the first member with this key, else appends.
    /// Turns a null into an empty object first.
    Value& set(std::string key, Value value);
    /// Appends a member without looking for the key (keeps duplicates).
    Value& push(std::string key, Value value);
    /// Appends an element; turns a null into an empty array first.
    Value& push(Value value);

    const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }

    friend bool operator==(const Value& a, const Value& b);

  private:
    Storage storage_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : storage_(b) {}
inline Value::Value(std::uint64_t u) : storage_(u) {}
inline Value::Value(std::uint32_t u) : storage_(std::uint64_t{u}) {}
inline Value::Value(std::int32_t i) : Value(std::int64_t{i}) {}
inline Value::Value(double d) : storage_(d) {}
inline Value::Value(std::string s) : storage_(std::move(s)) {}
inline Value::Value(std::string_view s) : storage_(std::string(s)) {}
inline Value::Value(const char* s) : storage_(std::string(s)) {}
inline Value::Value(Array a) : storage_(std::move(a)) {}
inline Value::Value(Object o) : storage_(std::move(o)) {}

}  // namespace cw::json
