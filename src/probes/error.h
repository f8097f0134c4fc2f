#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/variant_error.h"

namespace cw::probes {

/// The I/O error a probe carries: its kind and its own text.
struct ProbeIoError {
    enum class Kind : std::uint8_t { InvalidInput, NotFound, Other };
    Kind kind = Kind::Other;
    std::string text;
    friend bool operator==(const ProbeIoError&, const ProbeIoError&) = default;
};

/// The error of a process probe's spawn and task.
struct ProbeError {
    enum class Code : std::uint8_t { Cancelled, Io };
    Code code = Code::Io;
    ProbeIoError io;  ///< for `Io`

    static ProbeError cancelled() { return {Code::Cancelled, {}}; }
    static ProbeError io_error(ProbeIoError::Kind kind, std::string text) {
        return {Code::Io, {kind, std::move(text)}};
    }

    /// "probe was cancelled before the child exited" or "io error: {}".
    std::string display() const;
    friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

/// The error of a file probe's spawn and task.
struct FileProbeError {
    enum class Code : std::uint8_t { Cancelled, Io };
    Code code = Code::Io;
    ProbeIoError io;  ///< for `Io`

    static FileProbeError cancelled() { return {Code::Cancelled, {}}; }
    static FileProbeError io_error(ProbeIoError::Kind kind, std::string text) {
        return {Code::Io, {kind, std::move(text)}};
    }

    /// "probe cancelled" or "io error: {}".
    std::string display() const;
    friend bool operator==(const FileProbeError&, const FileProbeError&) = default;
};

}  // namespace cw::probes

template <>
struct fmt::formatter<cw::probes::ProbeError> : cw::core::DisplayFormatter<cw::probes::ProbeError> {};

template <>
struct fmt::formatter<cw::probes::FileProbeError> : cw::core::DisplayFormatter<cw::probes::FileProbeError> {};
