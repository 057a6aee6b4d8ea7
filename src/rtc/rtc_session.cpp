#include "rtc/rtc_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/console.h"
#include "platform/console.h"
#include "rtc/peer.h"
#include "rtc/webrtc_stack.h"
#include "runtime/handover.h"

namespace tesvan::rtc {
namespace {

namespace asio = boost::asio;
using signalling::Envelope;
using signalling::MediaStart;
using signalling::RtcStarted;

// webrtcbin answers within milliseconds; this bound only keeps a wedged stack from holding
// the connection forever.
constexpr auto kNegotiationLimit = std::chrono::seconds(15);
// GStreamer's first start can outlast this on a busy machine (its plugin registry is built then):
// an offer that comes meanwhile fails after this wait instead of holding the connection, and a
// later one is answered once the stack is ready.
constexpr auto kStackStartLimit = std::chrono::seconds(20);

// Holds the peer's outgoing messages until the set-up releases them, then passes them on in order;
// messages still held when it is destroyed are dropped.
class HeldOutbox : public std::enable_shared_from_this<HeldOutbox> {
public:
    explicit HeldOutbox(runtime::Queue<Envelope>::Sender target) : target_(std::move(target)) {}

    runtime::Queue<Envelope>::Sender sender() const { return held_.sender(); }

    void release() {
        // The hook is installed before the drain below: a message sent while the drain runs is
        // passed on by the call that its send makes, which waits for the drain's lock.
        held_.on_send([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pass_on();
        });
        pass_on();
    }

private:
    void pass_on() {
        std::lock_guard lock(mutex_);
        while (auto envelope = held_.try_pop()) target_.send(std::move(*envelope));
    }

    runtime::Queue<Envelope> held_;
    runtime::Queue<Envelope>::Sender target_;
    std::mutex mutex_;
};

class WebRtcSession final : public signalling::RtcSession {
public:
    WebRtcSession(std::unique_ptr<SessionMedia> media, std::unique_ptr<SessionInput> input, std::shared_ptr<Peer> peer,
                  std::shared_ptr<HeldOutbox> outbox)
        : media_(std::move(media)), input_(std::move(input)), peer_(std::move(peer)), outbox_(std::move(outbox)) {}

    ~WebRtcSession() override {
        // The fields are released in the order of a close: media, then the peer, then the input
        // thread.
        media_.reset();
        peer_.reset();
        input_.reset();
    }

    asio::awaitable<Result<>> add_remote_candidate(nlohmann::json payload) override {
        auto candidate = read_remote_candidate(payload);
        if (!candidate) co_return fail(std::move(candidate.error()));
        if (!peer_) co_return fail("Failed to add remote ICE candidate", Error("the peer connection is closed"));
        if (auto added = peer_->add_remote_candidate(*candidate); !added) co_return added;
        platform::print_err(
            fmt::format("WebRTC: remote ICE candidate {} accepted", console_escaped(candidate->type_word)));
        co_return Result<>{};
    }

    asio::awaitable<void> close() override {
        if (media_) co_await media_->stop();
        if (peer_) peer_->close();
        peer_.reset();
        media_.reset();
        input_.reset();
    }

private:
    std::unique_ptr<SessionMedia> media_;
    std::unique_ptr<SessionInput> input_;
    std::shared_ptr<Peer> peer_;
    std::shared_ptr<HeldOutbox> outbox_;  // after the peer: its callbacks send through it
};

asio::awaitable<Result<std::string>> negotiate(Peer& peer, const std::string& offer, const OfferFormats& formats) {
    // The stack calls back from its own thread, possibly after this wait has given up.
    auto answer = std::make_shared<runtime::Handover<Result<std::string>>>();
    peer.negotiate(offer, formats, [answer](Result<std::string> result) { answer->finish(std::move(result)); });
    if (!co_await answer->wait_until(runtime::Waker::Clock::now() + kNegotiationLimit)) {
        co_return fail("The WebRTC stack did not answer the offer");
    }
    co_return answer->take();
}

}  // namespace

asio::awaitable<Result<RtcStarted>> start_rtc_session(const std::string& offer_sdp,
                                                      const std::vector<signalling::IceServer>& ice_servers,
                                                      const MediaStart& start, SessionParts& parts) {
    if (offer_sdp.size() > kMaxOfferBytes) co_return fail("Offer SDP too large");
    if (auto ready = co_await webrtc_stack_ready(kStackStartLimit); !ready) co_return fail(std::move(ready.error()));
    // A slow resolver must not hold up the connection's task for long: the names are looked up on
    // threads of their own, with a time limit.
    HostResolver resolved = co_await resolve_hosts(ice_server_host_names(ice_servers), resolve_host, kIceHostLimit);
    auto ice = webrtcbin_ice_settings(ice_servers, resolved);
    if (!ice) co_return fail(std::move(ice.error()));
    auto created = Peer::create(*ice);
    if (!created) co_return fail(std::move(created.error()));
    std::shared_ptr<Peer> peer = std::move(*created);
    const std::string shown_id = console_escaped(start.session_id);
    platform::print_err(
        fmt::format("WebRTC {}: peer created with {} ICE server entries", shown_id, ice_servers.size()));
    for (const auto& warning : ice->warnings)
        platform::print_err(fmt::format("WebRTC {}: {}", shown_id, console_escaped(warning)));

    // The offer is checked before any pad exists: a pad that matches no m-line aborts webrtcbin.
    auto formats = read_offer_formats(offer_sdp);
    if (!formats) co_return fail(std::move(formats.error()));
    if (auto tracks = peer->add_tracks(*formats); !tracks) co_return fail(std::move(tracks.error()));

    std::unique_ptr<SessionInput> input = parts.start_input(start.game_pid, start.window);
    // The peer's messages wait until the media is alive: a set-up that fails sends none of them.
    auto outbox = std::make_shared<HeldOutbox>(start.outgoing);
    peer->set_callbacks(
        PeerCallbacks{InputChannel{input->handoff(), start.events}, SessionOutbox{start.session_id, outbox->sender()}});
    if (auto started = peer->start(); !started) co_return fail(std::move(started.error()));

    // The media's start is mostly its liveness wait; the negotiation runs meanwhile.
    auto executor = co_await asio::this_coro::executor;
    auto media_start = std::make_shared<runtime::Handover<Result<std::unique_ptr<SessionMedia>>>>();
    auto media_operation = [&parts, media_start, window = start.window, video = peer->video_track(),
                            audio = peer->audio_track(), pid = start.game_pid]() -> asio::awaitable<void> {
        Result<std::unique_ptr<SessionMedia>> media = fail("The media start ended unexpectedly");
        try {
            media = co_await parts.start_media(window, video, audio, pid);
        } catch (...) {
            // A detached start that throws would leave the set-up waiting for ever.
        }
        media_start->finish(std::move(media));
    };
    asio::co_spawn(executor, std::move(media_operation), asio::detached);

    auto answer = co_await negotiate(*peer, offer_sdp, *formats);
    if (answer) platform::print_err(fmt::format("WebRTC {}: answer created ({} bytes)", shown_id, answer->size()));
    // The media start uses `parts` and the tracks until it has finished, whatever the answer.
    co_await media_start->wait_until(runtime::Waker::Clock::time_point::max());
    auto media = media_start->take();
    if (!answer) co_return fail(std::move(answer.error()));
    if (!media) co_return fail(std::move(media.error()));
    platform::print_err(fmt::format("WebRTC {}: window video and process audio started", shown_id));

    outbox->release();
    auto session = std::make_unique<WebRtcSession>(std::move(*media), std::move(input), std::move(peer), outbox);
    co_return RtcStarted{std::move(session), std::move(*answer)};
}

}  // namespace tesvan::rtc
