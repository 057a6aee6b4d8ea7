/*
 * SendTrack feeds RTP packets into webrtcbin through a source pad of its own. Each packet gets the
 * negotiated payload type and SSRC, and the current running time of clock_owner_ as its timestamp.
 * set_transceiver and set_connected decide when packets may flow. Packets become buffers only
 * while connected, and a video track starts with a packet that begins with an SPS. detach drops
 * the references and stops sending. The mutex guards transceiver_ and clock_owner_, while the
 * atomic flags let make_buffer skip the lock.
 */
#include "rtc/send_track.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>

namespace tesvan::rtc {

// For a first byte of 0x90 (version 2, extension bit set, no CSRCs), the NAL header starts at 12.
// It moves past the 4-byte extension header plus 4 bytes per word of its length. Type 7 is an SPS.
// For STAP-A, the first aggregated NAL header follows a 2-byte size. For FU-A, the mask keeps the
// start bit and the type.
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
    // Keeps the marker bit and replaces the payload type. The SSRC is written big-endian, so
    // 0x11223344 fills bytes 8 to 11 with 0x11, 0x22, 0x33, 0x44.
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (payload_type & 0x7f));
    packet[8] = static_cast<std::uint8_t>(ssrc >> 24);
    packet[9] = static_cast<std::uint8_t>(ssrc >> 16);
    packet[10] = static_cast<std::uint8_t>(ssrc >> 8);
    packet[11] = static_cast<std::uint8_t>(ssrc);
}

namespace {

// The track is a live source: nothing to wait for before the first packet.
gboolean answer_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    // Reports a live source with no minimum latency and no maximum.
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return gst_pad_query_default(pad, parent, query);
}

}  // namespace

SendTrack::SendTrack(GstElement* clock_owner, GstCaps* caps, unsigned payload_type, std::uint32_t ssrc, bool video)
    : clock_owner_(GST_ELEMENT(gst_object_ref(clock_owner))),
      pad_(GST_PAD(gst_object_ref_sink(gst_pad_new(video ? "video" : "audio", GST_PAD_SRC)))),
      payload_type_(payload_type),
      ssrc_(ssrc),
      video_(video) {
    gst_pad_set_query_function(pad_, answer_query);
    // Caps queries are answered with the caps sent below, as webrtcbin asks them of its sink pads.
    gst_pad_use_fixed_caps(pad_);
    gst_pad_set_active(pad_, TRUE);
    // Sticky: kept on the pad and sent ahead of the first packet, whenever the link is made.
    gst_pad_push_event(pad_, gst_event_new_stream_start(video ? "tesvan-game-video" : "tesvan-game-audio"));
    gst_pad_push_event(pad_, gst_event_new_caps(caps));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad_, gst_event_new_segment(&segment));
}

// Detaching first stops new buffers. The pad is then deactivated and unlinked from webrtcbin
// before its reference is dropped.
SendTrack::~SendTrack() {
    detach();
    gst_pad_set_active(pad_, FALSE);
    if (GstPad* peer = gst_pad_get_peer(pad_)) {
        gst_pad_unlink(pad_, peer);
        gst_object_unref(peer);
    }
    gst_object_unref(pad_);
}

void SendTrack::set_transceiver(GObject* transceiver) {
    std::lock_guard lock(mutex_);
    // After detach, a new transceiver is ignored so no reference is taken again.
    if (!clock_owner_) return;
    if (transceiver_) g_object_unref(transceiver_);
    transceiver_ = transceiver ? G_OBJECT(g_object_ref(transceiver)) : nullptr;
}

void SendTrack::set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    if (connected) {
        if (!clock_owner_) return;
        if (transceiver_) {
            GstWebRTCRTPTransceiverDirection direction{};
            g_object_get(transceiver_, "current-direction", &direction, nullptr);
            // Connecting is refused while the negotiated direction does not send. With no
            // transceiver set, it is accepted.
            if (direction != GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY &&
                direction != GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV)
                return;
        }
    } else {
        // Clearing started_ makes a video track wait for a fresh SPS on its next connection.
        started_.store(false);
    }
    connected_.store(connected);
}

void SendTrack::detach() {
    std::lock_guard lock(mutex_);
    connected_.store(false);
    started_.store(false);
    if (transceiver_) g_object_unref(transceiver_);
    transceiver_ = nullptr;
    if (clock_owner_) gst_object_unref(clock_owner_);
    clock_owner_ = nullptr;
}

std::uint64_t SendTrack::running_time() {
    std::lock_guard lock(mutex_);
    // What the RTCP sender reports map to the RTP clock.
    return clock_owner_ ? gst_element_get_current_running_time(clock_owner_) : GST_CLOCK_TIME_NONE;
}

GstBuffer* SendTrack::make_buffer(std::span<const std::uint8_t> packet, std::uint64_t now) {
    if (!connected_.load(std::memory_order_acquire)) return nullptr;
    // Only a video track waits: audio starts with any packet.
    if (!started_.load(std::memory_order_relaxed)) {
        if (video_ && !starts_with_sps(packet)) return nullptr;
        started_.store(true, std::memory_order_relaxed);
    }
    // A copy, because the header is rewritten. The wrapped buffer takes this g_malloc memory and
    // frees it.
    auto* data = static_cast<std::uint8_t*>(g_malloc(packet.size()));
    std::memcpy(data, packet.data(), packet.size());
    rewrite_rtp_header(std::span<std::uint8_t>(data, packet.size()), payload_type_, ssrc_);
    GstBuffer* buffer = gst_buffer_new_wrapped(data, packet.size());
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DTS(buffer) = now;
    return buffer;
}

Result<> SendTrack::write_rtp(std::span<const std::uint8_t> packet) {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return fail("not an RTP packet");
    GstBuffer* buffer = make_buffer(packet, running_time());
    // Packets dropped while not connected, or before the first SPS, count as success.
    if (!buffer) return {};
    GstFlowReturn flow = gst_pad_push(pad_, buffer);
    if (flow != GST_FLOW_OK) return fail(fmt::format("push failed: {}", gst_flow_get_name(flow)));
    return {};
}

void SendTrack::write_rtp_batch(std::span<const std::span<const std::uint8_t>> packets) {
    // One timestamp for the whole batch. Packets that are not RTP are skipped without an error.
    GstClockTime now = running_time();
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
    for (auto packet : packets) {
        if (packet.size() < 12 || (packet[0] >> 6) != 2) continue;
        if (GstBuffer* buffer = make_buffer(packet, now)) gst_buffer_list_add(list, buffer);
    }
    // An empty list is freed here, and nothing is pushed.
    if (gst_buffer_list_length(list) == 0) {
        gst_buffer_list_unref(list);
        return;
    }
    (void)gst_pad_push_list(pad_, list);
}

}  // namespace tesvan::rtc
