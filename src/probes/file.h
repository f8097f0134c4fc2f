#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/ids.h"
#include "probes/error.h"
#include "probes/file_follower.h"
#include "probes/outcome.h"
#include "probes/pipeline.h"
#include "probes/probe_handle.h"
#include "sifters/rule_set.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace cw::probes::file {

struct FileProbeOptions {
    std::filesystem::path path;
    std::chrono::milliseconds poll_interval{120};
    core::BucketId bucket_id;
    std::optional<core::ProbeId> probe_id;  ///< a new one when absent
    FileStartPosition start = FileStartPosition::End;
    /// How long a file rotated away from the path is still read after it last changed.
    std::chrono::milliseconds rotation_grace = ROTATION_GRACE;
    /// Judges every file the probe opens at the path, the first and each one after a rotation, before a
    /// byte of it is read; none admits every regular file.
    FileAdmission admit;
    /// Told once, on the probe's strand, when a file at the path is not read (not a regular file, or
    /// refused by `admit`); the probe then ends with the refusal's reason as its I/O error.
    std::function<void(const FileRefusal&)> refused;
};

/// A file probe never ends normally: its outcome is always the error that ended it.
using FileOutcome = std::expected<void, FileProbeError>;

/// A followed file: counters, id and outcome. Destroying the handle, like `cancel`, stops the probe at its
/// next check. The outcome can be taken once (`wait` or `async_wait`); a second attempt gets `Cancelled`.
/// Thread-safe.
class FileProbeHandle : public ProbeHandle<FileOutcome, FileProbeCounters> {
  private:
    friend std::expected<FileProbeHandle, FileProbeError> spawn(boost::asio::io_context&, FileProbeOptions,
                                                                std::shared_ptr<core::ContextRings>,
                                                                std::shared_ptr<const sifters::SifterSlot>,
                                                                std::shared_ptr<ProbeSink>);
    FileProbeHandle() = default;
};

/// Creates the probe's context ring and starts polling `options.path` on `io`: each cycle stats the path,
/// opens a file it has not followed yet (without blocking, regular files only, judged by `admit`), notices
/// rotation (another file at the path; the followed one is held open, so its inode is never reused
/// meanwhile, and read on until it has been unchanged for `rotation_grace`), truncation and a rewrite,
/// reads the complete lines added since the last cycle (at most `CYCLE_READ_MAX_BYTES`; a larger backlog
/// goes on at once in the next cycle) and sleeps. The stat, open and reads run on a small pool of blocking
/// threads tied to `io`, the lines on the probe's strand. Does not look at the file itself.
std::expected<FileProbeHandle, FileProbeError> spawn(boost::asio::io_context& io, FileProbeOptions options,
                                                     std::shared_ptr<core::ContextRings> rings,
                                                     std::shared_ptr<const sifters::SifterSlot> slot,
                                                     std::shared_ptr<ProbeSink> sink);

}  // namespace cw::probes::file
