#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tesvan::rtc {

// What the offer must hold for the two send tracks.
struct OfferFormats {
    unsigned video_payload = 0;
    std::string video_fmtp;  // the offered fmtp of that payload type, copied into the answer
    unsigned audio_payload = 0;
};

// Parses and checks the offer before any pad is linked: a pad whose caps match no m-line of
// the offer makes webrtcbin abort the process.
Result<OfferFormats> read_offer_formats(std::string_view sdp);

// The offered fmtp line of the chosen H.264 format, put back into the answer (webrtcbin drops
// profile-level-id from it).
Result<std::string> with_video_fmtp(std::string_view answer_sdp, const OfferFormats& formats);

// The identity of one send track as players look it up: "a=msid:<stream> <track>".
struct TrackIdentity {
    std::uint32_t ssrc = 0;  // the track's SSRC, which names its media section in the answer
    std::string stream_id;
    std::string track_id;
};

// Gives every media section that sends one of `tracks` that track's "a=msid" (webrtcbin 1.22
// writes none, and names the track after its transceiver in the "a=ssrc" lines), and declares
// the streams in "a=msid-semantic". Fails when a track's section is missing.
Result<std::string> with_track_ids(std::string_view answer_sdp, const std::vector<TrackIdentity>& tracks);

}  // namespace tesvan::rtc
