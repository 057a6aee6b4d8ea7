#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "media/rtp_track.h"

typedef struct _GstElement GstElement;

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

// A send track: packets go into an appsrc linked to the peer's webrtcbin.
class SendTrack final : public media::RtpTrack {
public:
    SendTrack(GstElement* appsrc, unsigned payload_type, std::uint32_t ssrc, bool video);
    ~SendTrack() override;
    Result<> write_rtp(std::span<const std::uint8_t> packet) override;

    // Packets flow only while the peer is connected, and video only from a packet with an SPS:
    // before that they would wait in the stack's queues and arrive stale.
    void set_connected(bool connected);
    std::uint32_t ssrc() const { return ssrc_; }

private:
    GstElement* appsrc_;
    unsigned payload_type_;
    std::uint32_t ssrc_;
    bool video_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};
};

}  // namespace tesvan::rtc
