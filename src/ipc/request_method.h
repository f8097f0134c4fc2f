#pragma once
// The request methods of the daemon's protocol, as the rows of ipc/method_rows.h give them: the
// `Method` enumeration (its value is the row's index), the wire names in index order, the reply words,
// the CamelCase names that messages use, and each method's resend and audit columns. Only the words
// and flags are read here; the records stay in ipc/request.h and ipc/response.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ipc/method_rows.h"

namespace cw::ipc {

#define CW_IPC_METHOD_ENUMERATOR(name, params, response, reply, resend, audit) name,
/// One request method; the value is its row's index (0 to kMethodCount - 1).
enum class Method : std::uint8_t { CW_IPC_METHOD_ROWS(CW_IPC_METHOD_ENUMERATOR) };
#undef CW_IPC_METHOD_ENUMERATOR

/// One method's row without its records.
struct MethodRow {
    /// The wire name.
    std::string_view name;
    /// The "method" word of the reply.
    std::string_view reply;
    /// "ipc_" and the wire name: the action of the request audit row.
    std::string_view audit_action;
    /// Running the request twice does no harm.
    bool resend_safe = false;
    /// The dispatcher writes a request audit row for it.
    bool audited = true;
};

namespace row_words {
// The words of the rows' resend and audit columns.
inline constexpr bool safe = true;
inline constexpr bool once = false;
inline constexpr bool audited = true;
inline constexpr bool unaudited = false;
}  // namespace row_words

#define CW_IPC_METHOD_ROW(name, params, response, reply, resend, audit)                                     \
    MethodRow{#name, sizeof(#reply) > 1 ? std::string_view(#reply) : std::string_view(#name), "ipc_" #name, \
              row_words::resend, row_words::audit},
inline constexpr std::array kMethodRows = {CW_IPC_METHOD_ROWS(CW_IPC_METHOD_ROW)};
#undef CW_IPC_METHOD_ROW

inline constexpr std::size_t kMethodCount = kMethodRows.size();

namespace detail {

/// `std::variant` of the types after the first: a column of records expanded as `void, A, B, ...`.
template <class Lead, class... Alternatives>
struct VariantAfterLead {
    using variant = std::variant<Alternatives...>;
};

template <std::size_t N, class Column>
constexpr std::array<std::string_view, N> column(const std::array<MethodRow, N>& rows, Column of) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = of(rows[i]);
    return out;
}

/// A word of lower-case letters and digits in parts joined by single underscores.
constexpr bool is_snake_case(std::string_view word) {
    if (word.empty() || word.front() == '_' || word.back() == '_') return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '_' && word[i + 1] == '_') return false;
        if (c != '_' && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

template <std::size_t N>
constexpr bool all_distinct(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (words[i] == words[j]) return false;
        }
    }
    return true;
}

constexpr std::size_t letter_count(std::string_view word) {
    std::size_t count = 0;
    for (char c : word) count += c == '_' ? 0 : 1;
    return count;
}

template <std::size_t N>
constexpr std::size_t letter_count(const std::array<std::string_view, N>& words) {
    std::size_t count = 0;
    for (auto word : words) count += letter_count(word);
    return count;
}

/// The CamelCase names of `Words` ("event_context" → "EventContext"), kept in one static text.
template <const auto& Words>
struct CamelCase {
    static constexpr std::size_t N = Words.size();
    static constexpr auto text = [] {
        std::array<char, letter_count(Words) + 1> out{};
        std::size_t at = 0;
        for (auto word : Words) {
            bool upper = true;
            for (char c : word) {
                if (c == '_') {
                    upper = true;
                    continue;
                }
                out[at++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                upper = false;
            }
        }
        return out;
    }();
    static constexpr std::array<std::string_view, N> names = [] {
        std::array<std::string_view, N> out{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::size_t length = letter_count(Words[i]);
            out[i] = std::string_view(text.data() + at, length);
            at += length;
        }
        return out;
    }();
};

}  // namespace detail

/// The wire names in index order (`IpcRequest::variants`, the list `system_discover` answers).
inline constexpr std::array<std::string_view, kMethodCount> kMethodNames =
    detail::column(kMethodRows, [](const MethodRow& row) { return row.name; });
/// The replies' "method" words in index order: the wire names, except "shutdown_ack".
inline constexpr std::array<std::string_view, kMethodCount> kReplyNames =
    detail::column(kMethodRows, [](const MethodRow& row) { return row.reply; });
/// "SystemDiscover", "Health", …: the methods' names in messages.
inline constexpr const auto& kMethodCamelNames = detail::CamelCase<kMethodNames>::names;
/// "SystemDiscover", …, "ShutdownAck": the replies' names in messages.
inline constexpr const auto& kReplyCamelNames = detail::CamelCase<kReplyNames>::names;

static_assert(
    [] {
        for (const auto& row : kMethodRows) {
            if (!detail::is_snake_case(row.name) || !detail::is_snake_case(row.reply)) return false;
        }
        return true;
    }(),
    "a method's wire name and reply word are snake_case words");
static_assert(detail::all_distinct(kMethodNames), "every method has its own wire name");
static_assert(detail::all_distinct(kReplyNames), "every reply has its own method word");

constexpr const MethodRow& method_row(Method m) {
    return kMethodRows[static_cast<std::size_t>(m)];
}

constexpr std::string_view method_name(Method m) {
    return method_row(m).name;
}

/// Whether sending the request twice does no harm: the read, list, status and search methods and
/// `health`. Anything that starts, stops, mutates, commits a cursor or shuts down is not.
constexpr bool is_resend_safe(Method m) {
    return method_row(m).resend_safe;
}

/// Whether the dispatcher writes a request audit row for the method (every method but `health`).
constexpr bool is_audited(Method m) {
    return method_row(m).audited;
}

}  // namespace cw::ipc
