/*
 * Turns a line's kept bytes into a `ContextFrame`. The text is made valid UTF-8, loses its
 * trailing carriage returns and is cut to `FRAME_TEXT_MAX_BYTES` at a character boundary, with the
 * cut counted in `clipped_bytes`. The `make_frame` overloads share `fill_frame` and differ only in
 * where the frame id and capture time come from: fresh for each frame, or from the read's
 * `ReadStamp`.
 */
#include "probes/line_reader.h"

#include "platform/utf8.h"

namespace cw::probes {

std::string decode_line(std::string_view bytes) {
    // Carriage returns are stripped after decoding, from the decoded text.
    std::string text = platform::to_utf8_lossy(bytes);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

core::ContextFrame make_frame(std::string_view kept, std::uint64_t line,
                              std::optional<std::uint64_t> byte_offset, core::Stream stream,
                              const core::ProbeId& probe_id, std::uint64_t extra_clipped) {
    core::ContextFrame frame;
    make_frame(frame, kept, line, byte_offset, stream, probe_id, extra_clipped);
    return frame;
}

namespace {

void fill_frame(core::ContextFrame& frame, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped) {
    frame.line = line;
    frame.byte_offset = byte_offset;
    // ASCII is valid UTF-8 as it stands; anything else goes through the lossy decoder.
    if (platform::is_ascii(kept)) {
        while (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
        // Trailing carriage returns are dropped from the view before the copy, and `assign` reuses
        // the text's storage.
        frame.text.assign(kept);
    } else {
        frame.text = decode_line(kept);
    }
    std::uint32_t clipped = 0;
    if (frame.text.size() > FRAME_TEXT_MAX_BYTES) {
        // For example, 8195 ASCII bytes keep 8192, with 3 clipped.
        const std::size_t keep = platform::truncate_at_char_boundary(frame.text, FRAME_TEXT_MAX_BYTES).size();
        clipped = platform::saturating_cast<std::uint32_t>(frame.text.size() - keep);
        frame.text.resize(keep);
    }
    // Bytes cut before this point (`extra_clipped`) are added, saturating at the 32-bit maximum.
    frame.clipped_bytes =
        platform::saturating_add(clipped, platform::saturating_cast<std::uint32_t>(extra_clipped));
    frame.probe_id = probe_id;
    frame.stream = stream;
}

}  // namespace

void make_frame(core::ContextFrame& frame, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped) {
    fill_frame(frame, kept, line, byte_offset, stream, probe_id, extra_clipped);
    frame.frame_id = core::FrameId::generate();
    frame.captured_at = core::Timestamp::now();
}

void make_frame(core::ContextFrame& frame, ReadStamp& stamp, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped) {
    fill_frame(frame, kept, line, byte_offset, stream, probe_id, extra_clipped);
    // The id comes from the read's block and the time from when the read was stamped, not from
    // now.
    frame.frame_id = stamp.next_frame_id();
    frame.captured_at = stamp.at();
}

}  // namespace cw::probes
