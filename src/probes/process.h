#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "platform/process.h"
#include "probes/error.h"
#include "probes/outcome.h"
#include "probes/pipeline.h"
#include "probes/probe_handle.h"
#include "sifters/rule_set.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::probes::process {

/// A child's pipes, and the reads over them, start at `READ_BUFFER_BYTES` and double whenever a read takes
/// a whole pipe's worth, up to this (or the system's limit for a pipe, when that is lower): a command that
/// writes fast is read in few large reads, one that writes little costs no more than before.
inline constexpr std::size_t PIPE_MAX_BYTES = 1'048'576;

/// What a process probe is started with, besides its argument list.
struct ProcessProbeOptions {
    /// Set for the child on top of the daemon's environment, in order (a later pair wins).
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;  ///< the daemon's when absent
    /// argv[0]'s file as it was opened and judged; looked up at the spawn when absent.
    std::shared_ptr<const platform::ProgramFile> program;
    core::BucketId bucket_id;
    std::optional<core::ProbeId> probe_id;  ///< a new one when absent
    /// Handed over by the command runtime; unused, since cancellation kills the child at once.
    std::chrono::milliseconds grace{10'000};
};

/// The exit code (128 + signal for a child killed by a signal), or why there is none.
using ProcessOutcome = std::expected<std::uint32_t, ProbeError>;

/// A running command: its counters, ids and outcome. Destroying the handle, like `cancel`, kills the
/// child if it still runs. The outcome can be taken once, by `wait` or `async_wait`; a second attempt
/// gets `Cancelled` at once. Thread-safe.
class ProcessProbeHandle : public ProbeHandle<ProcessOutcome, ProbeCounters> {
  public:
    std::uint32_t pid() const noexcept { return pid_; }

  private:
    friend std::expected<ProcessProbeHandle, ProbeError> spawn(boost::asio::io_context&,
                                                               std::vector<std::string>, ProcessProbeOptions,
                                                               std::shared_ptr<core::ContextRings>,
                                                               std::shared_ptr<sifters::SifterSlot>,
                                                               std::shared_ptr<ProbeSink>);
    ProcessProbeHandle() = default;

    std::uint32_t pid_ = 0;
};

/// Creates the probe's context ring, starts the child (stdin the null device, stdout and stderr piped to
/// the probe, its own process group) and the reading task on `io`, and returns at once.
std::expected<ProcessProbeHandle, ProbeError> spawn(boost::asio::io_context& io,
                                                    std::vector<std::string> argv,
                                                    ProcessProbeOptions options,
                                                    std::shared_ptr<core::ContextRings> rings,
                                                    std::shared_ptr<sifters::SifterSlot> slot,
                                                    std::shared_ptr<ProbeSink> sink);

}  // namespace cw::probes::process
