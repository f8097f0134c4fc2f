#include "probes/line_reader.h"

#include <cstring>

#include "platform/utf8.h"

namespace cw::probes {

std::string decode_line(std::string_view bytes) {
    std::string text = platform::to_utf8_lossy(bytes);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

namespace {

bool all_ascii(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    std::uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

core::ContextFrame make_frame(std::string_view kept, std::uint64_t line,
                              std::optional<std::uint64_t> byte_offset, core::Stream stream,
                              const core::ProbeId& probe_id, std::uint64_t extra_clipped) {
    core::ContextFrame frame;
    make_frame(frame, kept, line, byte_offset, stream, probe_id, extra_clipped);
    return frame;
}

void make_frame(core::ContextFrame& frame, std::string_view kept, std::uint64_t line,
                std::optional<std::uint64_t> byte_offset, core::Stream stream, const core::ProbeId& probe_id,
                std::uint64_t extra_clipped) {
    frame.line = line;
    frame.byte_offset = byte_offset;
    // ASCII is valid UTF-8 as it stands; anything else goes through the lossy decoder.
    if (all_ascii(kept)) {
        while (!kept.empty() && kept.back() == '\r') kept.remove_suffix(1);
        frame.text.assign(kept);
    } else {
        frame.text = decode_line(kept);
    }
    std::uint32_t clipped = 0;
    if (frame.text.size() > FRAME_TEXT_MAX_BYTES) {
        const std::size_t keep = platform::truncate_at_char_boundary(frame.text, FRAME_TEXT_MAX_BYTES).size();
        clipped = platform::saturating_cast<std::uint32_t>(frame.text.size() - keep);
        frame.text.resize(keep);
    }
    frame.clipped_bytes =
        platform::saturating_add(clipped, platform::saturating_cast<std::uint32_t>(extra_clipped));
    frame.frame_id = core::FrameId::generate();
    frame.captured_at = core::Timestamp::now();
    frame.probe_id = probe_id;
    frame.stream = stream;
}

}  // namespace cw::probes
