/*
 * Out-of-line parts of Value: the signed constructor puts integers into their number class, find
 * and the builders search members linearly, and the builders turn a null into an object or array
 * first.
 */
#include "json/value.h"

namespace cw::json {

// A non-negative int64 becomes the unsigned alternative, so Value(std::int64_t{5}) equals
// Value(std::uint64_t{5}); only negative values keep the signed one.
Value::Value(std::int64_t i) {
    if (i >= 0)
        storage_ = static_cast<std::uint64_t>(i);
    else
        storage_ = i;
}

bool Value::is_number() const {
    Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const Member& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Only the first member with the key is replaced; later duplicates keep their values.
Value& Value::set(std::string key, Value value) {
    if (is_null()) storage_ = Object{};
    for (Member& m : as_object()) {
        if (m.key == key) {
            m.value = std::move(value);
            return *this;
        }
    }
    as_object().push_back(Member{std::move(key), std::move(value)});
    return *this;
}

Value& Value::push(std::string key, Value value) {
    if (is_null()) storage_ = Object{};
    as_object().push_back(Member{std::move(key), std::move(value)});
    return *this;
}

Value& Value::push(Value value) {
    if (is_null()) storage_ = Array{};
    as_array().push_back(std::move(value));
    return *this;
}

// Compares the variant's alternative first, then its contents, recursing through arrays and
// members in order.
bool operator==(const Value& a, const Value& b) {
    return a.storage_ == b.storage_;
}

}  // namespace cw::json
