#include "rtc/peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <random>

#include "core/console.h"
#include "media/gstreamer_setup.h"
#include "platform/console.h"
#include "rtc/silence_watch.h"

namespace tesvan::rtc {
namespace {

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// The error of a promise reply, when it carries one.
std::optional<std::string> promise_error(GstPromise* promise, const char* what) {
    GstPromiseResult result = gst_promise_wait(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) return fmt::format("{} was interrupted", what);
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = fmt::format("{} failed: {}", what, error_text(error));
    if (error) g_error_free(error);
    return text;
}

IceState ice_state_of(GstWebRTCICEConnectionState state) {
    switch (state) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return IceState::New;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return IceState::Checking;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return IceState::Connected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return IceState::Completed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return IceState::Failed;
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return IceState::Disconnected;
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return IceState::Closed;
    }
    return IceState::Unspecified;
}

PeerState peer_state_of(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::Failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::Closed;
    }
    return PeerState::Unspecified;
}

}  // namespace

// Shared with webrtcbin's signal handlers; lives until the peer is closed and released.
struct Peer::State {
    std::mutex mutex;
    std::optional<PeerCallbacks> callbacks;
    std::shared_ptr<SendTrack> video;
    std::shared_ptr<SendTrack> audio;
    std::atomic<bool> failure_reported{false};
    std::atomic<bool> connected{false};
    // Monotonic time of the last packet from the player, in nanoseconds.
    std::atomic<GstClockTime> last_received{0};
    SilenceWatch silence;  // under `mutex`

    std::optional<PeerCallbacks> get() {
        std::lock_guard lock(mutex);
        return callbacks;
    }
    void set_connected(bool connected) {
        std::lock_guard lock(mutex);
        if (video) video->set_connected(connected);
        if (audio) audio->set_connected(connected);
    }
};

namespace {

struct ChannelHandler {
    InputChannel channel;
};

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    if (!text) return;
    on_input_message(static_cast<ChannelHandler*>(data)->channel, std::string_view(text));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    if (!bytes) return;
    gsize size = 0;
    const void* raw = g_bytes_get_data(bytes, &size);
    on_input_message(static_cast<ChannelHandler*>(data)->channel,
                     std::string_view(static_cast<const char*>(raw ? raw : ""), raw ? size : 0));
}

void free_channel_handler(gpointer data, GClosure*) { delete static_cast<ChannelHandler*>(data); }

void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* state = static_cast<Peer::State*>(data);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    bool input = label && is_input_channel(label);
    g_free(label);
    if (!input) {
        // The close runs as a task of the stack; its outcome does not matter here.
        gst_webrtc_data_channel_close(channel);
        return;
    }
    auto callbacks = state->get();
    if (!callbacks) return;
    auto* handler = new ChannelHandler{callbacks->input};
    g_signal_connect_data(channel, "on-message-string", G_CALLBACK(on_message_string), handler, nullptr,
                          GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(on_message_data), handler, free_channel_handler,
                          GConnectFlags(0));
}

void on_ice_candidate_signal(GstElement*, guint, gchar* candidate, gpointer data) {
    auto callbacks = static_cast<Peer::State*>(data)->get();
    if (!callbacks) return;
    if (!candidate || !*candidate) {
        on_local_ice_candidate(callbacks->outbox, std::nullopt);
        return;
    }
    std::string text = candidate;
    if (text.starts_with("a=")) text.erase(0, 2);
    if (!text.starts_with("candidate:")) text.insert(0, "candidate:");
    // The stack's JSON form of our candidates always names the first media line.
    on_local_ice_candidate(callbacks->outbox, LocalCandidate{std::move(text), std::string(), 0});
}

void on_ice_state_signal(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto callbacks = static_cast<Peer::State*>(data)->get();
    if (!callbacks) return;
    GstWebRTCICEConnectionState state{};
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    on_ice_state_change(callbacks->outbox.session_id, ice_state_of(state));
}

void on_peer_state_signal(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<Peer::State*>(data);
    auto callbacks = peer->get();
    if (!callbacks) return;
    GstWebRTCPeerConnectionState raw{};
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    PeerState state = peer_state_of(raw);
    if (state == PeerState::Connected) {
        if (peer->last_received.load() == 0) peer->last_received.store(g_get_monotonic_time() * GST_USECOND);
        peer->connected.store(true);
        peer->set_connected(true);
    }
    if (state == PeerState::Failed) peer->failure_reported.store(true);
    on_peer_state_change(callbacks->outbox, state);
}

void report_failure(Peer::State* peer, const std::string& why);

// An error from one of the transport's elements (such as a write to a player that has vanished)
// means that the connection has failed, and is reported as that failure.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        report_failure(static_cast<Peer::State*>(data), "transport error: " + error_text(error));
        if (error) g_error_free(error);
    }
    // Nobody reads this bus: every message is dropped here, and a dropped message is ours to free.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void report_failure(Peer::State* peer, const std::string& why) {
    auto callbacks = peer->get();
    if (!callbacks || peer->failure_reported.exchange(true)) return;
    platform::print_err(fmt::format("WebRTC {}: {}", console_escaped(callbacks->outbox.session_id), why));
    peer->set_connected(false);
    on_peer_state_change(callbacks->outbox, PeerState::Failed);
}

GstPadProbeReturn on_packet_received(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Peer::State*>(data)->last_received.store(g_get_monotonic_time() * GST_USECOND);
    return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          on_packet_received, data, nullptr);
        gst_object_unref(pad);
    }
}

gboolean on_watch_tick(GstClock*, GstClockTime, GstClockID, gpointer data) {
    // The tick holds its own reference to the state: it may still run while the peer is being
    // destroyed.
    Peer::State* peer = static_cast<std::shared_ptr<Peer::State>*>(data)->get();
    GstClockTime now = g_get_monotonic_time() * GST_USECOND;
    GstClockTime last = peer->last_received.load();
    if (!peer->connected.load() || last == 0 || peer->failure_reported.load()) return TRUE;
    std::optional<PeerState> change;
    {
        std::lock_guard lock(peer->mutex);
        change = peer->silence.check(std::chrono::nanoseconds(now > last ? now - last : 0));
    }
    if (!change) return TRUE;
    if (*change == PeerState::Failed) {
        report_failure(peer,
                       fmt::format("nothing received from the player for {} s", SilenceWatch::kFailedAfter.count()));
    } else if (auto callbacks = peer->get(); callbacks && !peer->failure_reported.load()) {
        // The tracks keep sending while the peer is Disconnected, so a stall that ends costs the
        // player only the frames sent during it.
        on_peer_state_change(callbacks->outbox, *change);
    }
    return TRUE;
}

struct NegotiationStep {
    GstElement* webrtc;
    OfferFormats formats;
    std::vector<TrackIdentity> tracks;
    std::function<void(Result<std::string>)> done;

    ~NegotiationStep() { gst_object_unref(webrtc); }
    void finish(Result<std::string> result) {
        auto callback = std::move(done);
        done = nullptr;
        if (callback) callback(std::move(result));
    }
};

void on_local_set(GstPromise* promise, gpointer data) {
    std::unique_ptr<NegotiationStep> step(static_cast<NegotiationStep*>(data));
    auto error = promise_error(promise, "set-local-description");
    gst_promise_unref(promise);
    if (error) return step->finish(fail(*error));
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(step->webrtc, "local-description", &local, nullptr);
    if (!local || !local->sdp) {
        if (local) gst_webrtc_session_description_free(local);
        return step->finish(fail("Local answer missing"));
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string answer = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    step->finish(std::move(answer));
}

void on_answer_created(GstPromise* promise, gpointer data) {
    std::unique_ptr<NegotiationStep> step(static_cast<NegotiationStep*>(data));
    auto error = promise_error(promise, "create-answer");
    if (error) {
        gst_promise_unref(promise);
        return step->finish(fail(*error));
    }
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer || !answer->sdp) {
        if (answer) gst_webrtc_session_description_free(answer);
        return step->finish(fail("create-answer gave no answer"));
    }
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string answer_text = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(answer);
    auto fixed = with_video_fmtp(answer_text, step->formats);
    if (fixed) fixed = with_track_ids(*fixed, step->tracks);
    if (!fixed) return step->finish(fail(std::move(fixed.error())));
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(fixed->c_str(), &sdp) != GST_SDP_OK) {
        if (sdp) gst_sdp_message_free(sdp);
        return step->finish(fail("Answer does not parse"));
    }
    GstWebRTCSessionDescription* local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstElement* webrtc = step->webrtc;
    GstPromise* next = gst_promise_new_with_change_func(on_local_set, step.release(), nullptr);
    g_signal_emit_by_name(webrtc, "set-local-description", local, next);
    gst_webrtc_session_description_free(local);
}

void on_remote_set(GstPromise* promise, gpointer data) {
    std::unique_ptr<NegotiationStep> step(static_cast<NegotiationStep*>(data));
    auto error = promise_error(promise, "set-remote-description");
    gst_promise_unref(promise);
    if (error) return step->finish(fail(*error));
    GstElement* webrtc = step->webrtc;
    GstPromise* next = gst_promise_new_with_change_func(on_answer_created, step.release(), nullptr);
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, next);
}

bool disable_upnp(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return false;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return false;
    bool found = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr;
    if (found) g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    return found;
}

struct StackElement {
    const char* name;
    const char* plugin;
};

// The elements a peer is made of, each with the plugin that provides it. webrtcbin makes all of
// them but itself, some only once the player is connected, and reports a missing one only on its
// bus, if at all.
constexpr StackElement kStackElements[] = {
    {"webrtcbin", "webrtc"},
    {"rtpbin", "rtpmanager"},
    {"rtpsession", "rtpmanager"},
    {"rtpssrcdemux", "rtpmanager"},
    {"rtpfunnel", "rtpmanager"},
    {"rtprtxsend", "rtpmanager"},
    {"rtpstorage", "rtp"},
    {"rtpulpfecenc", "rtp"},
    {"rtpredenc", "rtp"},
    {"nicesrc", "nice"},
    {"nicesink", "nice"},
    {"dtlssrtpenc", "dtls"},
    {"dtlssrtpdec", "dtls"},
    {"dtlssrtpdemux", "dtls"},
    {"dtlsenc", "dtls"},
    {"dtlsdec", "dtls"},
    {"srtpenc", "srtp"},
    {"srtpdec", "srtp"},
    {"sctpenc", "sctp"},
    {"sctpdec", "sctp"},
    {"appsrc", "app"},
    {"appsink", "app"},
    {"funnel", "coreelements"},
    {"queue", "coreelements"},
    {"capsfilter", "coreelements"},
    {"clocksync", "coreelements"},
};

std::string plugin_file(const char* plugin) {
#ifdef _WIN32
    return fmt::format("lib\\gstreamer-1.0\\libgst{}.dll", plugin);
#else
    return fmt::format("libgst{}.so", plugin);
#endif
}

// Without this check a damaged program folder looks like a bad offer: webrtcbin gives no pad,
// or fails later in the negotiation or the connection, without naming what it missed.
Result<> check_stack_elements() {
    for (const StackElement& element : kStackElements) {
        GstElementFactory* factory = gst_element_factory_find(element.name);
        GstPluginFeature* loaded = factory ? gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)) : nullptr;
        if (factory) gst_object_unref(factory);
        if (loaded) {
            gst_object_unref(loaded);
            continue;
        }
        return fail(
            fmt::format("Could not make the WebRTC element {}", element.name),
            Error(fmt::format("the GStreamer plugin {} is missing or does not load", plugin_file(element.plugin))));
    }
    return {};
}

std::uint32_t random_ssrc() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uint32_t value = 0;
    while (value == 0) value = static_cast<std::uint32_t>(generator());
    return value;
}

}  // namespace

Result<> load_webrtc_stack() {
    if (auto ready = media::init_gstreamer(); !ready) return ready;
    // Loading the plugins and classes of a peer's elements and making the certificate cost the first
    // session's answer a few hundred milliseconds otherwise. A missing element is named by each
    // peer's own check.
    for (const StackElement& stack_element : kStackElements) {
        if (GstElement* element = gst_element_factory_make(stack_element.name, nullptr))
            gst_object_unref(gst_object_ref_sink(element));
    }
    return {};
}

Result<std::shared_ptr<Peer>> Peer::create(const IceSettings& ice) {
    if (auto ready = media::init_gstreamer(); !ready) return fail(std::move(ready.error()));
    if (auto complete = check_stack_elements(); !complete) return fail(std::move(complete.error()));
    std::shared_ptr<Peer> peer(new Peer());
    peer->state_ = std::make_shared<State>();
    peer->pipeline_ = gst_pipeline_new(nullptr);
    peer->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipeline_ || !peer->webrtc_) {
        if (peer->webrtc_) gst_object_unref(gst_object_ref_sink(peer->webrtc_));
        peer->webrtc_ = nullptr;
        return fail("Could not make the WebRTC element webrtcbin");
    }
    gst_object_ref(peer->webrtc_);  // kept beside the pipeline's reference
    gst_bin_add(GST_BIN(peer->pipeline_), peer->webrtc_);
    // Without max-bundle the answer carries no BUNDLE group, which browsers refuse.
    gst_util_set_object_arg(G_OBJECT(peer->webrtc_), "bundle-policy", "max-bundle");
    // libnice would otherwise ask the router (UPnP IGD) for port mappings on its own.
    if (!disable_upnp(peer->webrtc_)) return fail("Could not turn off UPnP on the ICE agent");
    if (ice.stun_server) g_object_set(peer->webrtc_, "stun-server", ice.stun_server->c_str(), nullptr);
    for (const auto& turn : ice.turn_servers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(peer->webrtc_, "add-turn-server", turn.c_str(), &added);
        if (!added) return fail("webrtcbin refused a TURN server");
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(peer->pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, peer->state_.get(), nullptr);
    gst_object_unref(bus);
    return peer;
}

Result<> Peer::add_tracks(const OfferFormats& formats) {
    struct Spec {
        const char* media;
        const char* encoding;
        int clock_rate;
        unsigned payload;
        bool video;
    };
    const Spec specs[] = {{"video", "H264", 90000, formats.video_payload, true},
                          {"audio", "OPUS", 48000, formats.audio_payload, false}};
    for (const Spec& spec : specs) {
        std::uint32_t ssrc = random_ssrc();
        GstCaps* caps =
            gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, spec.media, "encoding-name", G_TYPE_STRING,
                                spec.encoding, "clock-rate", G_TYPE_INT, spec.clock_rate, "payload", G_TYPE_INT,
                                static_cast<int>(spec.payload), "ssrc", G_TYPE_UINT, ssrc, nullptr);
        auto track = std::make_shared<SendTrack>(pipeline_, caps, spec.payload, ssrc, spec.video);
        gst_caps_unref(caps);
        GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
        if (sink) g_object_set(sink, "msid", kStreamId, nullptr);
        GstPadLinkReturn linked = sink ? gst_pad_link(track->pad(), sink) : GST_PAD_LINK_REFUSED;
        if (linked != GST_PAD_LINK_OK) {
            if (sink) gst_object_unref(sink);
            return fail(fmt::format("Could not link the {} track", spec.media),
                        Error(sink ? fmt::format("webrtcbin refused the link ({})", gst_pad_link_get_name(linked))
                                   : std::string("webrtcbin gave no sink pad")));
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        gst_object_unref(sink);
        if (transceiver) {
            // Retransmission on NACK: without it a lossy link leaves the player without pictures.
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                         nullptr);
            track->set_transceiver(G_OBJECT(transceiver));
            gst_object_unref(transceiver);
        }
        (spec.video ? video_ : audio_) = track;
    }
    std::lock_guard lock(state_->mutex);
    state_->video = video_;
    state_->audio = audio_;
    return {};
}

void Peer::set_callbacks(PeerCallbacks callbacks) {
    {
        std::lock_guard lock(state_->mutex);
        state_->callbacks = std::move(callbacks);
    }
    State* state = state_.get();
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel_signal), state);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate_signal), state);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_state_signal), state);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_peer_state_signal), state);
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(on_element_added), state);
}

Result<> Peer::start() {
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("The WebRTC pipeline did not start");
    // The silence is checked on the system clock's own thread, so no session needs a thread of ours
    // for it.
    GstClock* clock = gst_system_clock_obtain();
    watch_ = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + GST_SECOND, GST_SECOND);
    gst_object_unref(clock);
    if (watch_) {
        gst_clock_id_wait_async(watch_, on_watch_tick, new std::shared_ptr<State>(state_),
                                [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    return {};
}

void Peer::negotiate(const std::string& offer_sdp, const OfferFormats& formats,
                     std::function<void(Result<std::string>)> done) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK) {
        if (sdp) gst_sdp_message_free(sdp);
        done(fail("Offer is not an SDP description"));
        return;
    }
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    std::vector<TrackIdentity> tracks;
    if (video_) tracks.push_back({video_->ssrc(), kStreamId, kVideoTrackId});
    if (audio_) tracks.push_back({audio_->ssrc(), kStreamId, kAudioTrackId});
    auto* step = new NegotiationStep{GST_ELEMENT(gst_object_ref(webrtc_)), formats, std::move(tracks), std::move(done)};
    GstPromise* promise = gst_promise_new_with_change_func(on_remote_set, step, nullptr);
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
}

Result<> Peer::add_remote_candidate(const RemoteCandidate& candidate) {
    std::string_view text = candidate.candidate;
    if (text.starts_with("a=")) text.remove_prefix(2);
    // An empty text ends the player's candidates; libnice needs nothing for it.
    if (text.empty()) return {};
    if (text.find('\0') != std::string_view::npos || !text.starts_with("candidate:"))
        return fail("Failed to add remote ICE candidate", Error("not an ICE candidate attribute"));
    // foundation component transport priority address port "typ" type
    auto tokens = candidate_fields(text);
    if (tokens.size() < 8 || tokens[6] != "typ")
        return fail("Failed to add remote ICE candidate", Error("malformed ICE candidate"));
    std::string line(text);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(candidate.sdp_mline_index.value_or(0)),
                          line.c_str());
    return {};
}

void Peer::close() {
    std::lock_guard lock(close_mutex_);
    if (closed_ || !pipeline_) return;
    closed_ = true;
    {
        std::lock_guard state_lock(state_->mutex);
        if (video_) video_->detach();
        if (audio_) audio_->detach();
    }
    if (watch_) {
        gst_clock_id_unschedule(watch_);
        gst_clock_id_unref(watch_);
        watch_ = nullptr;
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
}

Peer::~Peer() {
    if (pipeline_) {
        close();
        if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, state_.get());
        g_signal_handlers_disconnect_by_data(pipeline_, state_.get());
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(pipeline_);
    }
    if (webrtc_) gst_object_unref(webrtc_);
}

}  // namespace tesvan::rtc
