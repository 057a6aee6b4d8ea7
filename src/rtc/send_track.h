#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "core/error.h"
#include "media/rtp_track.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstCaps GstCaps;
typedef struct _GstBuffer GstBuffer;
typedef struct _GObject GObject;

namespace tesvan::rtc {

// The send tracks' identities in the answer, by which players look them up.
inline constexpr const char* kStreamId = "tesvan-game";
inline constexpr const char* kVideoTrackId = "game-video";
inline constexpr const char* kAudioTrackId = "game-audio";

// True for an RTP packet whose H.264 payload starts with a sequence parameter set (alone or
// first in a STAP-A), the point where a decoder can start.
bool starts_with_sps(std::span<const std::uint8_t> packet);

// Writes a packet with the negotiated payload type and SSRC; webrtcbin checks neither.
void rewrite_rtp_header(std::span<std::uint8_t> packet, unsigned payload_type, std::uint32_t ssrc);

// A send track: a source pad of its own, linked to a sink pad of the peer's webrtcbin. Each packet
// goes down the stack on the writer's thread (the forwarder's), with no queue and no thread hop in
// between: the stack's send path never waits once the peer is connected and the track's transceiver
// sends, and no packet is pushed otherwise (webrtcbin holds back, for good, the packets of a pad
// whose transceiver does not send, which would stall the writer).
class SendTrack final : public media::RtpTrack {
public:
    // `clock_owner`: the element in the pipeline whose running time stamps the packets.
    // `caps` is the track's RTP format; the track takes its own reference.
    SendTrack(GstElement* clock_owner, GstCaps* caps, unsigned payload_type, std::uint32_t ssrc, bool video);
    ~SendTrack() override;
    SendTrack(const SendTrack&) = delete;
    SendTrack& operator=(const SendTrack&) = delete;

    // The source pad, to be linked to the stack. Called from one thread at a time.
    GstPad* pad() const { return pad_; }
    Result<> write_rtp(std::span<const std::uint8_t> packet) override;
    // Pushes the packets down the stack as one buffer list, which its elements handle in one call.
    void write_rtp_batch(std::span<const std::span<const std::uint8_t>> packets) override;

    // The transceiver webrtcbin made for the track (a GstWebRTCRTPTransceiver); the track keeps a
    // reference until it is detached.
    void set_transceiver(GObject* transceiver);
    // Packets flow only while the peer is connected and the transceiver's negotiated direction
    // sends, and video only from a packet with an SPS: before that they would wait in the stack
    // and arrive stale.
    void set_connected(bool connected);
    // Called at the peer's close: nothing flows any more, and the track releases the pipeline and
    // the transceiver, so that the pipeline ends with the peer, not with the last writer of the
    // track.
    void detach();
    std::uint32_t ssrc() const { return ssrc_; }

private:
    // The packet as the stack takes it, or null where it is not to be sent.
    GstBuffer* make_buffer(std::span<const std::uint8_t> packet, std::uint64_t now);
    // The running time to stamp packets with, or none once detached.
    std::uint64_t running_time();
    std::mutex mutex_;
    GstElement* clock_owner_;         // under `mutex_`; null once detached
    GObject* transceiver_ = nullptr;  // under `mutex_`
    GstPad* pad_;
    unsigned payload_type_;
    std::uint32_t ssrc_;
    bool video_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};
};

}  // namespace tesvan::rtc
