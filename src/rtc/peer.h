#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "rtc/ice_servers.h"
#include "rtc/peer_callbacks.h"
#include "rtc/sdp.h"
#include "rtc/send_track.h"

typedef struct _GstElement GstElement;

namespace tesvan::rtc {

// Starts GStreamer, loads the plugins and classes of every element a peer uses and makes the
// process's DTLS certificate (with the first DTLS decoder), which the first peer of a process would
// otherwise do; it fails only when GStreamer itself cannot start. Blocking, and long when
// GStreamer builds its plugin registry (a missing or stale one).
Result<> load_webrtc_stack();

// The state that a peer's callbacks own (see InputChannel and SessionOutbox).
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
