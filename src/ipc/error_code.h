#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"

namespace cw::ipc {

/// The closed vocabulary of reply error codes. The order is part of the protocol; the wire form is the
/// snake_case word, the enumerator name is what clients print when they show a code by name.
enum class IpcErrorCode : std::uint8_t {
    FrameTooLarge,
    MalformedJson,
    SchemaMismatch,
    UnknownMethod,
    PolicyDenied,
    Internal,
    PeerCredentialFailure,
    UnsupportedPlatform,
    BucketNotFound,
    EventNotFound,
    InvalidCursor,
    ShellInterpreterDenied,
    ArgvInvalid,
    UnknownJob,
    RuleNotFound,
    RuleInvalid,
    ScopeInvalid,
    PathDenied,
    FileNotFound,
    FileBinary,
    OversizedRequest,
    UnknownWatch,
    SecretInputDenied,
    UnknownProbe,
    RuleNotActive,
    UnknownSubscription,
    SubscriptionLimitExceeded,
    ShuttingDown,
};

inline constexpr std::size_t kIpcErrorCodeCount = 28;

/// Wire words in code order ("frame_too_large" … "shutting_down").
inline constexpr std::array<std::string_view, kIpcErrorCodeCount> kIpcErrorCodeWords = {
    "frame_too_large",
    "malformed_json",
    "schema_mismatch",
    "unknown_method",
    "policy_denied",
    "internal",
    "peer_credential_failure",
    "unsupported_platform",
    "bucket_not_found",
    "event_not_found",
    "invalid_cursor",
    "shell_interpreter_denied",
    "argv_invalid",
    "unknown_job",
    "rule_not_found",
    "rule_invalid",
    "scope_invalid",
    "path_denied",
    "file_not_found",
    "file_binary",
    "oversized_request",
    "unknown_watch",
    "secret_input_denied",
    "unknown_probe",
    "rule_not_active",
    "unknown_subscription",
    "subscription_limit_exceeded",
    "shutting_down",
};

template <std::same_as<IpcErrorCode> R>
constexpr auto json_enum(std::type_identity<R>) {
    return json::EnumDesc<R, kIpcErrorCodeCount>{kIpcErrorCodeWords, -1};
}

/// The snake_case wire word of a code.
std::string_view error_code_word(IpcErrorCode code) noexcept;
/// The CamelCase enumerator name of a code ("FrameTooLarge").
std::string_view error_code_name(IpcErrorCode code) noexcept;
/// The code of a wire word; nothing for a word outside the 28.
std::optional<IpcErrorCode> error_code_from_word(std::string_view word) noexcept;

/// A refused request: one of the 28 codes and a free message that its producer words.
struct IpcError {
    IpcErrorCode code = IpcErrorCode::Internal;
    std::string message;

    friend bool operator==(const IpcError&, const IpcError&) = default;
};

template <std::same_as<IpcError> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("IpcError", json::field<&R::code>("code"), json::field<&R::message>("message"));
}

}  // namespace cw::ipc
