#include "rtc/peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cctype>
#include <cstring>
#include <random>

#include "platform/console.h"

namespace tesvan::rtc {
namespace {

namespace asio = boost::asio;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string percent_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct IceUrl {
    std::string scheme;  // "stun", "turn" or "turns"
    std::string host;
    unsigned port = 0;
    std::string query;  // "transport=udp", or empty
};

Result<IceUrl> parse_ice_url(std::string_view url) {
    auto bad = [&] { return fail(fmt::format("Unsupported ICE server URL {}", url)); };
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return bad();
    IceUrl out;
    std::string_view scheme = url.substr(0, colon);
    if (iequals(scheme, "stun") || iequals(scheme, "stuns")) {
        out.scheme = "stun";
    } else if (iequals(scheme, "turn")) {
        out.scheme = "turn";
    } else if (iequals(scheme, "turns")) {
        out.scheme = "turns";
    } else {
        return bad();
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    std::string_view port_text;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return bad();
        out.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad();
            port_text = after.substr(1);
        }
    } else {
        auto c = rest.rfind(':');
        out.host = std::string(rest.substr(0, c));
        if (c != std::string_view::npos) port_text = rest.substr(c + 1);
    }
    if (out.host.empty() || out.host.find_first_of(" \t\r\n/@") != std::string::npos) return bad();
    if (port_text.empty()) {
        out.port = out.scheme == "turns" ? 5349 : 3478;
    } else {
        if (port_text.size() > 5) return bad();
        unsigned port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return bad();
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return bad();
        out.port = port;
    }
    if (!out.query.empty() && out.query != "transport=udp" && out.query != "transport=tcp") return bad();
    return out;
}

std::string host_port(const std::string& address, unsigned port) {
    return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                  : fmt::format("{}:{}", address, port);
}

// --- SDP text helpers ------------------------------------------------------

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// "a=<name>:<pt> <value>" of the given payload type in a media section, if present.
const GstSDPAttribute* payload_attribute(const GstSDPMedia* media, const char* name, std::string_view pt) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
        if (!attr->key || std::strcmp(attr->key, name) != 0 || !attr->value) continue;
        std::string_view value = attr->value;
        if (value.size() > pt.size() && value.starts_with(pt) && (value[pt.size()] == ' ' || value[pt.size()] == '\t'))
            return attr;
    }
    return nullptr;
}

std::string_view after_payload(const GstSDPAttribute* attr, std::string_view pt) {
    std::string_view value = attr->value;
    value.remove_prefix(pt.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value;
}

bool has_parameter(std::string_view fmtp, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= fmtp.size()) {
        auto end = fmtp.find(';', start);
        std::string_view item =
            fmtp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (iequals(item, wanted)) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// The media section receives what the host sends: not rejected, not sendonly or inactive.
bool player_receives(const GstSDPMedia* media) {
    if (gst_sdp_media_get_port(media) == 0) return false;
    const char* proto = gst_sdp_media_get_proto(media);
    if (!proto || !std::strstr(proto, "RTP")) return false;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
        if (attr->key && (std::strcmp(attr->key, "sendonly") == 0 || std::strcmp(attr->key, "inactive") == 0))
            return false;
    }
    return true;
}

bool parse_payload_type(const char* text, unsigned& out) {
    if (!text || !*text) return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 127) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 127) return false;
    out = value;
    return true;
}

struct SdpMessage {
    GstSDPMessage* msg = nullptr;
    ~SdpMessage() {
        if (msg) gst_sdp_message_free(msg);
    }
};

std::once_flag gst_once;
bool gst_ready = false;
std::string gst_failure;

Result<> ensure_gst() {
    std::call_once(gst_once, [] {
        GError* error = nullptr;
        gst_ready = gst_init_check(nullptr, nullptr, &error);
        if (!gst_ready) gst_failure = error ? error->message : "unknown error";
        if (error) g_error_free(error);
    });
    if (!gst_ready) return fail("GStreamer could not be initialised", Error(gst_failure));
    return {};
}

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

// --- ICE servers -----------------------------------------------------------

Result<std::string> resolve_host(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) return host;
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec) return fail(fmt::format("Could not resolve {}", host), Error(ec.message()));
    std::optional<std::string> v6;
    for (const auto& entry : results) {
        auto address = entry.endpoint().address();
        if (address.is_v4()) return address.to_string();
        if (!v6) v6 = address.to_string();
    }
    if (v6) return *v6;
    return fail(fmt::format("Could not resolve {}", host), Error("no address"));
}

Result<IceSettings> webrtcbin_ice_settings(const std::vector<signalling::IceServer>& servers,
                                           const HostResolver& resolve) {
    IceSettings settings;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto parsed = parse_ice_url(url);
            if (!parsed) return fail(std::move(parsed.error()));
            if (parsed->scheme == "stun" && settings.stun_server) {
                settings.warnings.push_back(fmt::format("only one STUN server is used, {} left out", url));
                continue;
            }
            auto address = resolve(parsed->host);
            if (!address) {
                settings.warnings.push_back(fmt::format("ICE server {} left out: {:#}", url, address.error()));
                continue;
            }
            std::string where = host_port(*address, parsed->port);
            if (parsed->scheme == "stun") {
                settings.stun_server = "stun://" + where;
            } else {
                std::string turn = fmt::format("{}://{}:{}@{}", parsed->scheme, percent_escape(server.username),
                                               percent_escape(server.credential), where);
                if (!parsed->query.empty()) turn += "?" + parsed->query;
                settings.turn_servers.push_back(std::move(turn));
            }
        }
    }
    return settings;
}

// --- offer and answer ------------------------------------------------------

Result<OfferFormats> read_offer_formats(std::string_view sdp) {
    if (!sdp.starts_with("v=")) return fail("Offer is not an SDP description");
    std::string text(sdp);
    SdpMessage parsed;
    if (gst_sdp_message_new_from_text(text.c_str(), &parsed.msg) != GST_SDP_OK || !parsed.msg)
        return fail("Offer is not an SDP description");
    std::optional<OfferFormats> formats;
    bool have_video = false;
    bool have_audio = false;
    OfferFormats out;
    for (guint i = 0; i < gst_sdp_message_medias_len(parsed.msg); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(parsed.msg, i);
        const char* kind = gst_sdp_media_get_media(media);
        if (!kind || !player_receives(media)) continue;
        bool video = std::strcmp(kind, "video") == 0;
        bool audio = std::strcmp(kind, "audio") == 0;
        if ((video && have_video) || (audio && have_audio) || (!video && !audio)) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            const char* format = gst_sdp_media_get_format(media, f);
            unsigned pt = 0;
            if (!parse_payload_type(format, pt)) continue;
            const GstSDPAttribute* rtpmap = payload_attribute(media, "rtpmap", format);
            if (!rtpmap) continue;
            std::string_view codec = after_payload(rtpmap, format);
            if (video && iequals(codec.substr(0, codec.find('/')), "H264") && codec.find("/90000") != codec.npos) {
                const GstSDPAttribute* fmtp = payload_attribute(media, "fmtp", format);
                if (!fmtp || !has_parameter(after_payload(fmtp, format), "packetization-mode=1")) continue;
                out.video_payload = pt;
                out.video_fmtp = std::string(after_payload(fmtp, format));
                have_video = true;
                break;
            }
            if (audio && iequals(codec.substr(0, codec.find('/')), "opus") && codec.find("/48000") != codec.npos) {
                out.audio_payload = pt;
                have_audio = true;
                break;
            }
        }
    }
    if (!have_video) return fail("Offer has no H.264 video format with packetization-mode=1");
    if (!have_audio) return fail("Offer has no Opus audio format");
    return out;
}

Result<std::string> with_video_fmtp(std::string_view answer_sdp, const OfferFormats& formats) {
    std::string pt = std::to_string(formats.video_payload);
    std::string fmtp_line = fmt::format("a=fmtp:{} {}", pt, formats.video_fmtp);
    std::string rtpmap_prefix = fmt::format("a=rtpmap:{} ", pt);
    std::string fmtp_prefix = fmt::format("a=fmtp:{} ", pt);
    std::vector<std::string_view> lines = sdp_lines(answer_sdp);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The first video section that carries the payload type; its fmtp is replaced, or added
    // after the rtpmap when there is none.
    std::optional<std::size_t> rtpmap_at;
    std::optional<std::size_t> fmtp_at;
    bool in_video = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("m=")) {
            if (rtpmap_at) break;
            in_video = lines[i].starts_with("m=video ");
        } else if (in_video && lines[i].starts_with(rtpmap_prefix)) {
            rtpmap_at = i;
        } else if (in_video && lines[i].starts_with(fmtp_prefix) && !fmtp_at) {
            fmtp_at = i;
        }
    }
    if (!rtpmap_at) return fail(fmt::format("Answer has no video format {}", pt));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (fmtp_at && i == *fmtp_at) {
            out += fmtp_line + "\r\n";
            continue;
        }
        out += lines[i];
        out += "\r\n";
        if (!fmtp_at && i == *rtpmap_at) out += fmtp_line + "\r\n";
    }
    return out;
}

// --- RTP ---------------------------------------------------------------------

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
    pushed_.fetch_add(1, std::memory_order_relaxed);
    return {};
}

// --- the peer ------------------------------------------------------------------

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

// An error of the transport's elements (a write to a vanished player) stands for the failed
// connection it is.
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
    print_err(fmt::format("WebRTC {}: {}", callbacks->outbox.session_id, why));
    peer->set_connected(false);
    on_peer_state_change(callbacks->outbox, PeerState::Failed);
}

// A live player sends something every few seconds (consent checks, RTCP, SCTP heartbeats);
// webrtcbin 1.22 checks no consent itself, so silence stands for the failed connection.
constexpr GstClockTime kSilenceLimit = 20 * GST_SECOND;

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
    // The tick holds its own share of the state: it may still run while the peer goes away.
    Peer::State* peer = static_cast<std::shared_ptr<Peer::State>*>(data)->get();
    GstClockTime now = g_get_monotonic_time() * GST_USECOND;
    GstClockTime last = peer->last_received.load();
    if (peer->connected.load() && last != 0 && now > last + kSilenceLimit)
        report_failure(peer, "nothing received from the player for 20 s");
    return TRUE;
}

struct NegotiationStep {
    GstElement* webrtc;
    OfferFormats formats;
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

std::uint32_t random_ssrc() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uint32_t value = 0;
    while (value == 0) value = static_cast<std::uint32_t>(generator());
    return value;
}

}  // namespace

void warm_up_webrtc() {
    if (!ensure_gst()) return;
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(gst_object_ref_sink(dtls));
}

Result<std::shared_ptr<Peer>> Peer::create(const IceSettings& ice) {
    if (auto ready = ensure_gst(); !ready) return fail(std::move(ready.error()));
    std::shared_ptr<Peer> peer(new Peer());
    peer->state_ = std::make_shared<State>();
    peer->pipeline_ = gst_pipeline_new(nullptr);
    peer->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipeline_ || !peer->webrtc_) {
        if (peer->webrtc_) gst_object_unref(gst_object_ref_sink(peer->webrtc_));
        peer->webrtc_ = nullptr;
        return fail("Could not create the GStreamer element webrtcbin");
    }
    gst_object_ref(peer->webrtc_);  // kept beside the pipeline's reference
    gst_bin_add(GST_BIN(peer->pipeline_), peer->webrtc_);
    // Without max-bundle the answer carries no BUNDLE group, which browsers refuse.
    gst_util_set_object_arg(G_OBJECT(peer->webrtc_), "bundle-policy", "max-bundle");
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
        GstElement* src = gst_element_factory_make("appsrc", nullptr);
        if (!src) return fail("Could not create the GStreamer element appsrc");
        std::uint32_t ssrc = random_ssrc();
        GstCaps* caps =
            gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, spec.media, "encoding-name", G_TYPE_STRING,
                                spec.encoding, "clock-rate", G_TYPE_INT, spec.clock_rate, "payload", G_TYPE_INT,
                                static_cast<int>(spec.payload), "ssrc", G_TYPE_UINT, ssrc, nullptr);
        g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block",
                     FALSE, "max-bytes", static_cast<guint64>(2 * 1024 * 1024), nullptr);
        gst_caps_unref(caps);
        // A stalled transport drops the oldest packets instead of growing without bound.
        gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
        gst_bin_add(GST_BIN(pipeline_), src);
        GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
        GstPad* source = gst_element_get_static_pad(src, "src");
        GstPadLinkReturn linked = sink ? gst_pad_link(source, sink) : GST_PAD_LINK_REFUSED;
        gst_object_unref(source);
        if (linked != GST_PAD_LINK_OK) {
            if (sink) gst_object_unref(sink);
            return fail(fmt::format("Could not link the {} track", spec.media));
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        gst_object_unref(sink);
        if (transceiver) {
            // Retransmission on NACK: without it a lossy link leaves the player without pictures.
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                         nullptr);
            gst_object_unref(transceiver);
        }
        auto track = std::make_shared<SendTrack>(src, spec.payload, ssrc, spec.video);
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
    // Checked on the system clock's own thread: no thread of ours per session.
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
    auto* step = new NegotiationStep{GST_ELEMENT(gst_object_ref(webrtc_)), formats, std::move(done)};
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
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (start < i) tokens.push_back(text.substr(start, i - start));
    }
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
        if (video_) video_->set_connected(false);
        if (audio_) audio_->set_connected(false);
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
