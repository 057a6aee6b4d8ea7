#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "media/gstreamer_setup.h"
#include "media/rtp_check.h"

namespace tesvan::media {
namespace {

// Why the parser said no, for the console line; the parser itself only says yes or no.
std::string diagnose(std::span<const std::uint8_t> p) {
    const std::size_t n = p.size();
    if (n < 12) return fmt::format("{} bytes are shorter than the 12-byte RTP header", n);
    if ((p[0] >> 6) != 2) return fmt::format("RTP version {} instead of 2", p[0] >> 6);
    std::size_t header = 12 + 4 * static_cast<std::size_t>(p[0] & 0x0f);
    if (header > n) return fmt::format("CSRC list of {} entries overruns the {}-byte packet", p[0] & 0x0f, n);
    if (p[0] & 0x10) {
        if (header + 4 > n) return fmt::format("header extension overruns the {}-byte packet", n);
        std::size_t words = (std::size_t{p[header + 2]} << 8) | p[header + 3];
        header += 4 + 4 * words;
        if (header > n) return fmt::format("header extension of {} words overruns the {}-byte packet", words, n);
    }
    if (p[0] & 0x20) {
        std::size_t padding = p[n - 1];
        if (padding == 0 || header + padding > n) {
            return fmt::format("padding of {} bytes does not fit the {}-byte packet", padding, n);
        }
    }
    return fmt::format("{}-byte datagram is not an RTP packet", n);
}

}  // namespace

void prepare_rtp_check() {
    // When GStreamer cannot start, the failure is reported where a session starts it.
    (void)init_gstreamer();
}

Result<> check_rtp_packet(std::span<const std::uint8_t> packet) {
    prepare_rtp_check();
    // An empty buffer cannot be wrapped; it is no RTP packet either way.
    if (packet.size() < 12) return fail(diagnose(packet));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(packet.data()),
                                                    packet.size(), 0, packet.size(), nullptr, nullptr);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    bool valid = gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp);
    if (valid) gst_rtp_buffer_unmap(&rtp);
    gst_buffer_unref(buffer);
    if (!valid) return fail(diagnose(packet));
    return {};
}

}  // namespace tesvan::media
