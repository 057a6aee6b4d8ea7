#pragma once

#include <string>
#include <string_view>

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

}  // namespace tesvan::rtc
