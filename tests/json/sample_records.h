#pragma once

// Test-only records that exercise every kind of field of the record framework.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/record.h"

namespace cw::json::sample {

enum class Level : std::uint8_t { trace, debug, info, low, medium, high, critical };
constexpr auto json_enum(std::type_identity<Level>) {
    return json::enumeration<Level>("trace", "debug", "info", "low", "medium", "high", "critical");
}

/// Every unknown word reads as `other`.
enum class Channel : std::uint8_t { out, err, other };
constexpr auto json_enum(std::type_identity<Channel>) {
    return json::enumeration_with_fallback<Channel>(Channel::other, "out", "err", "other");
}

/// A text form parsed on reading, like a typed id: "tok_" followed by digits.
struct Token {
    std::uint32_t number = 0;
    friend bool operator==(const Token&, const Token&) = default;
};
struct TokenText {
    static std::expected<Token, std::string> parse(std::string_view text);
    static std::string format(const Token& token);
};
constexpr auto json_codec(std::type_identity<Token>) {
    return json::ParsedTextCodec<Token, TokenText>{};
}

struct Window {
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    friend bool operator==(const Window&, const Window&) = default;
};
constexpr auto json_record(std::type_identity<Window>) {
    return json::record<Window>("Window", json::field<&Window::before>("before"),
                                json::field<&Window::after>("after"));
}

/// Internally tagged: a unit variant and two variants with one field.
struct Everywhere {
    friend bool operator==(const Everywhere&, const Everywhere&) = default;
};
struct OneToken {
    Token token;
    friend bool operator==(const OneToken&, const OneToken&) = default;
};
struct Tokens {
    std::vector<Token> tokens;
    friend bool operator==(const Tokens&, const Tokens&) = default;
};
constexpr auto json_record(std::type_identity<OneToken>) {
    return json::record<OneToken>("OneToken", json::field<&OneToken::token>("token"));
}
constexpr auto json_record(std::type_identity<Tokens>) {
    return json::record<Tokens>("Tokens", json::field<&Tokens::tokens>("tokens"));
}
struct Target : std::variant<Everywhere, OneToken, Tokens> {
    using variant::variant;
};
constexpr auto json_tagged(std::type_identity<Target>) {
    return json::tagged<Target>("Target", "kind", json::VariantName{"everywhere", "Everywhere"},
                                json::VariantName{"one", "One"}, json::VariantName{"many", "Many"});
}

/// The record with every kind of field, in this declaration order.
struct Sample {
    std::string name;                   // required text
    std::uint32_t version = 0;          // required u32
    std::uint64_t limit = 0;            // required, read as "usize"
    Level level = Level::info;          // required enumeration
    bool enabled = false;               // required boolean
    std::optional<std::string> note;    // optional text (left out when none)
    std::optional<std::uint16_t> port;  // optional u16 written as null when none
    std::optional<Channel> channel;     // optional enumeration with a fallback word
    std::vector<std::string> tags;      // defaulted list
    Window window;                      // defaulted nested record
    std::uint32_t count = 1;            // defaulted, left out when 1
    std::optional<Target> target;       // optional internally tagged value
    std::vector<Token> tokens;          // defaulted list of parsed texts
    std::optional<Token> owner;         // optional parsed text
    std::string path;                   // defaulted path text
    std::optional<double> ratio;        // optional float
    std::optional<std::int32_t> code;   // optional signed
    std::optional<Value> extra;         // optional held value of any shape
    friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto json_record(std::type_identity<Sample>) {
    return json::record<Sample>(
        "Sample", json::field<&Sample::name>("name"), json::field<&Sample::version>("version"),
        json::field<&Sample::limit>("limit", json::usize), json::field<&Sample::level>("level"),
        json::field<&Sample::enabled>("enabled"), json::field<&Sample::note>("note"),
        json::field<&Sample::port>("port", json::null_when_none), json::field<&Sample::channel>("channel"),
        json::field<&Sample::tags>("tags", json::defaulted),
        json::field<&Sample::window>("window", json::defaulted),
        json::field<&Sample::count>("count", json::defaulted, json::omit_when_default),
        json::field<&Sample::target>("target"), json::field<&Sample::tokens>("tokens", json::defaulted),
        json::field<&Sample::owner>("owner"),
        json::field<&Sample::path>("path", json::path_text, json::defaulted),
        json::field<&Sample::ratio>("ratio"), json::field<&Sample::code>("code"),
        json::field<&Sample::extra>("extra"));
}

/// First field defaulted, second required: an empty array fails at position 1.
struct Pair {
    std::uint32_t first = 7;
    std::string second;
    friend bool operator==(const Pair&, const Pair&) = default;
};
constexpr auto json_record(std::type_identity<Pair>) {
    return json::record<Pair>("Pair", json::field<&Pair::first>("first", json::defaulted),
                              json::field<&Pair::second>("second"));
}

/// Adjacently tagged, like a request: two unit methods and two record methods (sharing a record type).
struct Limit {
    std::optional<std::uint64_t> limit;
    friend bool operator==(const Limit&, const Limit&) = default;
};
constexpr auto json_record(std::type_identity<Limit>) {
    return json::record<Limit>("Limit", json::field<&Limit::limit>("limit", json::usize));
}
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Call : std::variant<Ping, Pair, Limit, Limit, Ping> {
    using variant::variant;
};
constexpr auto json_adjacent(std::type_identity<Call>) {
    return json::adjacent<Call>("Call", "method", "params", json::unit_method("ping", "Ping"),
                                json::record_method("pair"), json::record_method("list_a"),
                                json::record_method("list_b"), json::unit_method("stop", "Stop"));
}

/// An envelope around a Call, like the request envelope.
struct Envelope {
    std::uint64_t id = 0;
    Call call;
};
constexpr auto json_record(std::type_identity<Envelope>) {
    return json::record<Envelope>("Envelope", json::field<&Envelope::id>("id"),
                                  json::field<&Envelope::call>("call"));
}

}  // namespace cw::json::sample
