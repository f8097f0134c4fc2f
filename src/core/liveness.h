#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace cw::core {

/// The state of a job's or probe's source as the replies report it; JSON internally tagged by
/// "state" with the words "starting", "running", "exited", "failed", "cancelled", "stopped",
/// "dropped" (written by the protocol records).
struct Liveness {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Exited {
        std::int32_t code = 0;
        friend bool operator==(const Exited&, const Exited&) = default;
    };
    struct Failed {
        std::optional<std::int32_t> code;
        std::optional<std::string> signal;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Dropped {
        std::uint64_t count = 0;
        friend bool operator==(const Dropped&, const Dropped&) = default;
    };
    using State = std::variant<Starting, Running, Exited, Failed, Cancelled, Stopped, Dropped>;

    State state;

    /// The "state" word of the current variant.
    std::string_view word() const noexcept;

    friend bool operator==(const Liveness&, const Liveness&) = default;
};

}  // namespace cw::core
