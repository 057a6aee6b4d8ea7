#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "media/rtp_track.h"
#include "rtc/peer_callbacks.h"
#include "signalling/envelope.h"

typedef struct _GstElement GstElement;

namespace tesvan::rtc {

// The ICE servers in the form webrtcbin takes: one STUN server, any number of TURN servers.
struct IceSettings {
    std::optional<std::string> stun_server;  // "stun://host:port"
    std::vector<std::string> turn_servers;   // "turn://user:pass@host:port?transport=udp"
    std::vector<std::string> warnings;       // entries that could not be used, and why
};

// Turns a host name into an address text; an address is returned unchanged.
using HostResolver = std::function<Result<std::string>(const std::string& host)>;
Result<std::string> resolve_host(const std::string& host);

// Every URL of every entry, in order. A URL that does not read as stun:, turn: or turns: fails;
// a STUN URL beyond the first and a host that does not resolve are left out with a warning.
Result<IceSettings> webrtcbin_ice_settings(const std::vector<signalling::IceServer>& servers,
                                           const HostResolver& resolve);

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

// True for an RTP packet whose H.264 payload starts with a sequence parameter set (alone or
// first in a STAP-A), the point where a decoder can start.
bool starts_with_sps(std::span<const std::uint8_t> packet);

// Writes a packet with the negotiated payload type and SSRC; webrtcbin checks neither.
void rewrite_rtp_header(std::span<std::uint8_t> packet, unsigned payload_type, std::uint32_t ssrc);

// Creates a throw-away DTLS element so that the process's certificate is made now and not
// during the first session's set-up.
void warm_up_webrtc();

class Peer;

// A send track: packets go into an appsrc linked to the peer's webrtcbin.
class SendTrack final : public media::RtpTrack {
public:
    SendTrack(GstElement* appsrc, unsigned payload_type, std::uint32_t ssrc, bool video);
    ~SendTrack() override;
    Result<> write_rtp(std::span<const std::uint8_t> packet) override;

    // Packets flow only while the peer is connected, and video only from a packet with an SPS:
    // before that they would wait in the stack's queues and arrive stale.
    void set_connected(bool connected);
    std::uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }

private:
    GstElement* appsrc_;
    unsigned payload_type_;
    std::uint32_t ssrc_;
    bool video_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> started_{false};
    std::atomic<std::uint64_t> pushed_{0};
};

// What the callbacks of a peer own.
struct PeerCallbacks {
    InputChannel input;
    SessionOutbox outbox;
};

// One webrtcbin in a pipeline of its own: the peer connection of one session.
class Peer {
public:
    static Result<std::shared_ptr<Peer>> create(const IceSettings& ice);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Requests the two send pads with the offered payload types.
    Result<> add_tracks(const OfferFormats& formats);
    std::shared_ptr<SendTrack> video_track() const { return video_; }
    std::shared_ptr<SendTrack> audio_track() const { return audio_; }

    void set_callbacks(PeerCallbacks callbacks);
    Result<> start();

    // set-remote-description → create-answer → set-local-description. `done` is called once,
    // from a thread of the stack, with the local description's text or the error.
    void negotiate(const std::string& offer_sdp, const OfferFormats& formats,
                   std::function<void(Result<std::string>)> done);

    // webrtcbin 1.22 gives no result for a remote candidate: what it would refuse is refused here.
    Result<> add_remote_candidate(const RemoteCandidate& candidate);

    // Sets the pipeline to NULL; later calls do nothing.
    void close();

    GstElement* webrtcbin() const { return webrtc_; }

    struct State;

private:
    Peer() = default;

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    void* watch_ = nullptr;  // GstClockID of the silence check
    std::shared_ptr<SendTrack> video_;
    std::shared_ptr<SendTrack> audio_;
    std::shared_ptr<State> state_;
    std::mutex close_mutex_;
    bool closed_ = false;
};

}  // namespace tesvan::rtc
