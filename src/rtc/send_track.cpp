#include "rtc/send_track.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>

namespace tesvan::rtc {

bool starts_with_sps(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return false;
    std::size_t offset = 12 + 4 * (packet[0] & 0x0f);
    if (packet[0] & 0x10) {
        if (packet.size() < offset + 4) return false;
        offset += 4 + 4 * ((std::size_t{packet[offset + 2]} << 8) | packet[offset + 3]);
    }
    if (packet.size() <= offset) return false;
    unsigned type = packet[offset] & 0x1f;
    if (type == 7) return true;
    if (type == 24) return packet.size() > offset + 3 && (packet[offset + 3] & 0x1f) == 7;           // STAP-A
    if (type == 28) return packet.size() > offset + 1 && (packet[offset + 1] & 0x9f) == (0x80 | 7);  // FU-A start
    return false;
}

void rewrite_rtp_header(std::span<std::uint8_t> packet, unsigned payload_type, std::uint32_t ssrc) {
    if (packet.size() < 12) return;
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (payload_type & 0x7f));
    packet[8] = static_cast<std::uint8_t>(ssrc >> 24);
    packet[9] = static_cast<std::uint8_t>(ssrc >> 16);
    packet[10] = static_cast<std::uint8_t>(ssrc >> 8);
    packet[11] = static_cast<std::uint8_t>(ssrc);
}

SendTrack::SendTrack(GstElement* appsrc, unsigned payload_type, std::uint32_t ssrc, bool video)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))), payload_type_(payload_type), ssrc_(ssrc), video_(video) {}

SendTrack::~SendTrack() { gst_object_unref(appsrc_); }

void SendTrack::set_connected(bool connected) {
    if (!connected) started_.store(false);
    connected_.store(connected);
}

Result<> SendTrack::write_rtp(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return fail("not an RTP packet");
    if (!connected_.load(std::memory_order_acquire)) return {};
    if (!started_.load(std::memory_order_relaxed)) {
        if (video_ && !starts_with_sps(packet)) return {};
        started_.store(true, std::memory_order_relaxed);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    if (!buffer) return fail("out of memory");
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return fail("buffer not writable");
    }
    std::memcpy(map.data, packet.data(), packet.size());
    rewrite_rtp_header(std::span<std::uint8_t>(map.data, map.size), payload_type_, ssrc_);
    gst_buffer_unmap(buffer, &map);
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    if (flow != GST_FLOW_OK) return fail(fmt::format("push failed: {}", gst_flow_get_name(flow)));
    return {};
}

}  // namespace tesvan::rtc
