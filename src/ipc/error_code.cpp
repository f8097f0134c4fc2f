/*
 * Maps error codes to wire words and enumerator names by indexing two tables in enum order, and
 * maps a word back by a linear search.
 */
#include "ipc/error_code.h"

namespace cw::ipc {

namespace {
// Same order as the enum; an entry out of place would print the wrong name for a code.
constexpr std::array<std::string_view, kIpcErrorCodeCount> kNames = {
    "FrameTooLarge",         "MalformedJson",       "SchemaMismatch",
    "UnknownMethod",         "PolicyDenied",        "Internal",
    "PeerCredentialFailure", "UnsupportedPlatform", "BucketNotFound",
    "EventNotFound",         "InvalidCursor",       "ShellInterpreterDenied",
    "ArgvInvalid",           "UnknownJob",          "RuleNotFound",
    "RuleInvalid",           "ScopeInvalid",        "PathDenied",
    "FileNotFound",          "FileBinary",          "OversizedRequest",
    "UnknownWatch",          "SecretInputDenied",   "UnknownProbe",
    "RuleNotActive",         "UnknownSubscription", "SubscriptionLimitExceeded",
    "ShuttingDown",
};
}  // namespace

std::string_view error_code_word(IpcErrorCode code) noexcept {
    return kIpcErrorCodeWords[static_cast<std::size_t>(code)];
}

std::string_view error_code_name(IpcErrorCode code) noexcept {
    return kNames[static_cast<std::size_t>(code)];
}

// The index of the first equal word is the code: "internal" sits at index 5 and gives Internal. A
// word that differs in any byte, case included, gives nothing.
std::optional<IpcErrorCode> error_code_from_word(std::string_view word) noexcept {
    for (std::size_t i = 0; i < kIpcErrorCodeWords.size(); ++i) {
        if (kIpcErrorCodeWords[i] == word) return static_cast<IpcErrorCode>(i);
    }
    return std::nullopt;
}

}  // namespace cw::ipc
