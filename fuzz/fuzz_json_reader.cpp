// Properties of the JSON kit on any bytes (no crash and no sanitizer report besides):
// - a document that reads as a value is also accepted by the skipping reader, and writing the value (in
//   both key orders) and reading it again gives an equal value;
// - a record (with optional, defaulted, enumeration, tagged, adjacently tagged and list fields) that
//   reads from the text also reads, equal, from the held value of the same text when that one reads,
//   and writing it and reading it back gives it again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace fuzz {

namespace json = cw::json;

enum class Level : std::uint8_t { low, mid, high };
constexpr auto json_enum(std::type_identity<Level>) {
    return json::enumeration<Level>("low", "mid", "high");
}
enum class Lane : std::uint8_t { out, err, other };
constexpr auto json_enum(std::type_identity<Lane>) {
    return json::enumeration_with_fallback<Lane>(Lane::other, "out", "err", "other");
}

struct Everywhere {
    friend bool operator==(const Everywhere&, const Everywhere&) = default;
};
struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
};
constexpr auto json_record(std::type_identity<Named>) {
    return json::record<Named>("Named", json::field<&Named::name>("name"));
}
struct Numbers {
    std::vector<std::uint16_t> numbers;
    friend bool operator==(const Numbers&, const Numbers&) = default;
};
constexpr auto json_record(std::type_identity<Numbers>) {
    return json::record<Numbers>("Numbers", json::field<&Numbers::numbers>("numbers"));
}
struct Scope : std::variant<Everywhere, Named, Numbers> {
    using variant::variant;
};
constexpr auto json_tagged(std::type_identity<Scope>) {
    return json::tagged<Scope>("Scope", "kind", json::VariantName{"all", "All"},
                               json::VariantName{"named", "Named"}, json::VariantName{"numbers", "Numbers"});
}

struct Inner {
    std::uint32_t a = 0;
    std::optional<std::string> b;
    friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto json_record(std::type_identity<Inner>) {
    return json::record<Inner>("Inner", json::field<&Inner::a>("a"), json::field<&Inner::b>("b"));
}
struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
};
struct Method : std::variant<Unit, Inner, Unit> {
    using variant::variant;
};
constexpr auto json_adjacent(std::type_identity<Method>) {
    return json::adjacent<Method>("Method", "method", "params", json::unit_method("ping", "Ping"),
                                  json::record_method("inner"), json::unit_method("stop", "Stop"));
}

struct Record {
    std::string id;
    std::optional<std::uint64_t> limit;
    Level level = Level::low;
    std::vector<Lane> lanes;
    std::optional<Scope> scope;
    Method method;
    std::int32_t delta = 0;
    std::optional<double> ratio;
    std::optional<bool> flag;
    friend bool operator==(const Record&, const Record&) = default;
};
constexpr auto json_record(std::type_identity<Record>) {
    return json::record<Record>(
        "Record", json::field<&Record::id>("id"), json::field<&Record::limit>("limit", json::usize),
        json::field<&Record::level>("level", json::defaulted),
        json::field<&Record::lanes>("lanes", json::defaulted), json::field<&Record::scope>("scope"),
        json::field<&Record::method>("method"), json::field<&Record::delta>("delta", json::defaulted),
        json::field<&Record::ratio>("ratio"), json::field<&Record::flag>("flag", json::null_when_none));
}

void check_records(std::string_view text, const std::optional<json::Value>& held) {
    auto from_text = json::decode<Record>(text);
    if (!from_text) return;
    if (held) {
        auto from_value = json::decode_value<Record>(*held);
        if (!from_value || !(*from_value == *from_text)) std::abort();
    }
    auto again = json::decode<Record>(json::encode(*from_text));
    if (!again || !(*again == *from_text)) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto skipped = cw::json::check(text);
    auto value = cw::json::parse(text);
    fuzz::check_records(text, value ? std::optional<cw::json::Value>(*value) : std::nullopt);
    if (!value) return 0;
    if (!skipped) std::abort();

    auto again = cw::json::parse(cw::json::to_text(*value));
    if (!again || !(*again == *value)) std::abort();

    const std::string sorted_text = cw::json::to_text(*value, {.sort_keys = true});
    auto sorted = cw::json::parse(sorted_text);
    if (!sorted || cw::json::to_text(*sorted, {.sort_keys = true}) != sorted_text) std::abort();
    return 0;
}
