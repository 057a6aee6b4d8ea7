// The WebRTC send path: H.264-sized RTP in 60 fps frame bursts (and 20 ms Opus packets) sent to
// the local RTP forwarders, as FFmpeg sends them, which write into the send tracks of a connected
// peer, at 10 and 50 Mbit/s. The player is a second webrtcbin in a child process of its own.
// Reports, per packet of video, the time from its send to the forwarder's port to its arrival at
// the network sink (`wire_*`: the wait behind the earlier packets of its frame included), the
// agent side's CPU as a share of one core (the process less the sending thread, which plays the part
// of FFmpeg), and the set-up's figures: offer to answer (the peer alone, no media wait), offer to
// connected, and connected to the first video packet reaching the player's network source
// (before its jitter buffer), which waits for the next frame with an SPS (every 30th frame here,
// as the encoder's GOP: at most 0.5 s).
//
// Needs root: the program moves itself into a network namespace of its own that holds only
// loopback-range addresses (lo, and 127.0.0.2 on a veth pair, which ICE can use).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/rtp_forwarder.h"
#include "rtc/peer.h"
#include "rtc/sdp.h"

// Passed to posix_spawn, so the player process gets this process's environment.
extern char** environ;

namespace {

using namespace tesvan;

constexpr std::size_t kPacketBytes = 1200;
// Warm-up after connecting is left out of the measurement.
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(5);
// At 60 fps an SPS every 30 frames comes every 0.5 s.
constexpr int kGopFrames = 30;

// CLOCK_MONOTONIC is shared by both processes on one machine, so the player's "first" stamp can be
// subtracted from the agent's t_connected.
std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t cpu_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// --- framing between the two processes: "<kind> <mline> <length>\n" and the bytes.
struct Message {
    std::string kind;
    unsigned mline = 0;
    std::string body;
};

// Loops over partial writes; false on an error or a zero-byte write.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Serialises whole messages so the header and body written by one thread are never interleaved
// with another thread's; in the player GStreamer callbacks on different threads all write to fd 1.
std::mutex write_mutex;
bool send_message(int fd, const Message& m) {
    std::lock_guard lock(write_mutex);
    return write_all(fd, m.kind + " " + std::to_string(m.mline) + " " + std::to_string(m.body.size()) + "\n" + m.body);
}

// Reads a header line of up to 127 characters, then exactly length body bytes; for example "cand 1
// 24\n" is followed by 24 bytes. End of input, a malformed header or a short body gives nullopt,
// which ends the readers' loops.
std::optional<Message> read_message(FILE* in) {
    char head[128];
    if (!std::fgets(head, sizeof head, in)) return std::nullopt;
    char kind[32];
    unsigned mline = 0;
    std::size_t length = 0;
    if (std::sscanf(head, "%31s %u %zu", kind, &mline, &length) != 3) return std::nullopt;
    Message m{kind, mline, std::string(length, '\0')};
    if (length > 0 && std::fread(m.body.data(), 1, length, in) != length) return std::nullopt;
    return m;
}

// --- the player: a receiving webrtcbin, run as `bench_webrtc_send --receiver`.
struct Receiver {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    // Set once the first video packet is reported, so later packets return at once.
    std::atomic<bool> first_seen{false};
};

// The first video packet as it comes off the network, before the player's jitter buffer.
GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* r = static_cast<Receiver*>(data);
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) || r->first_seen.load()) return GST_PAD_PROBE_OK;
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    // RTP version 2 (top two bits of byte 0) and payload type 102, the video type the player's
    // caps offer.
    bool video = map.size >= 12 && (map.data[0] >> 6) == 2 && (map.data[1] & 0x7f) == 102;
    gst_buffer_unmap(buffer, &map);
    // exchange makes the report happen once even if two streaming threads race past the earlier
    // load.
    if (video && !r->first_seen.exchange(true)) send_message(1, {"first", 0, std::to_string(now_ns())});
    return GST_PAD_PROBE_OK;
}

// deep-element-added fires for elements added anywhere inside the pipeline; a probe goes on the
// src pad of each nicesrc, where packets leave the ICE transport.
void on_receiver_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_received, data, nullptr);
        gst_object_unref(pad);
    }
}

// Each src pad webrtcbin adds is linked to a fakesink that neither syncs to the clock nor waits to
// preroll.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* r = static_cast<Receiver*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(r->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
}

void on_receiver_candidate(GstElement*, guint mline, gchar* candidate, gpointer) {
    // A null candidate is sent with an empty body, which the agent's reader skips.
    send_message(1, {"cand", mline, candidate ? candidate : ""});
}

void on_offer_set(GstPromise* promise, gpointer) { gst_promise_unref(promise); }

// The player is the offerer: it waits for the offer, sets it as its local description and sends
// its SDP text to the agent over stdout.
void on_offer_created(GstPromise* promise, gpointer data) {
    auto* r = static_cast<Receiver*>(data);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(r->webrtc, "set-local-description", offer,
                          gst_promise_new_with_change_func(on_offer_set, nullptr, nullptr));
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    send_message(1, {"offer", 0, text});
    g_free(text);
    gst_webrtc_session_description_free(offer);
}

// The player process: stdin carries the agent's messages, stdout carries its own. It adds a
// receive-only video and audio transceiver, each with NACK on, starts the pipeline, creates the
// offer, then handles answer, cand and quit messages until quit or end of input.
int run_receiver() {
    gst_init(nullptr, nullptr);
    Receiver r;
    r.pipeline = gst_pipeline_new(nullptr);
    r.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(r.pipeline), r.webrtc);
    // Every m-line with a port of its own, as a browser offers them (max-bundle would give "bundle-only").
    gst_util_set_object_arg(G_OBJECT(r.webrtc), "bundle-policy", "max-compat");
    g_signal_connect(r.webrtc, "pad-added", G_CALLBACK(on_pad_added), &r);
    g_signal_connect(r.webrtc, "on-ice-candidate", G_CALLBACK(on_receiver_candidate), &r);
    g_signal_connect(r.pipeline, "deep-element-added", G_CALLBACK(on_receiver_element), &r);
    const char* formats[] = {
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1",
        "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2"};
    for (const char* text : formats) {
        GstCaps* caps = gst_caps_from_string(text);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(r.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                              &transceiver);
        if (transceiver) {
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
            gst_object_unref(transceiver);
        }
        gst_caps_unref(caps);
    }
    gst_element_set_state(r.pipeline, GST_STATE_PLAYING);
    // The offer is created after the pipeline is set to PLAYING.
    g_signal_emit_by_name(r.webrtc, "create-offer", nullptr,
                          gst_promise_new_with_change_func(on_offer_created, &r, nullptr));
    while (auto m = read_message(stdin)) {
        if (m->kind == "answer") {
            GstSDPMessage* sdp = nullptr;
            gst_sdp_message_new_from_text(m->body.c_str(), &sdp);
            auto* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
            g_signal_emit_by_name(r.webrtc, "set-remote-description", answer, nullptr);
            gst_webrtc_session_description_free(answer);
        } else if (m->kind == "cand") {
            g_signal_emit_by_name(r.webrtc, "add-ice-candidate", m->mline, m->body.c_str());
        } else if (m->kind == "quit") {
            break;
        }
    }
    gst_element_set_state(r.pipeline, GST_STATE_NULL);
    gst_object_unref(r.pipeline);
    return 0;
}

// --- the agent's side.

// A network namespace of the process's own; every thread started later is in it.
bool enter_private_network() {
    // Needs root and a new network namespace; any failing ip command makes the whole set-up false,
    // and BM_WebRtcSend then skips.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const char* commands[] = {"ip link set lo up", "ip link add tv0 type veth peer name tv1", "ip link set tv0 up",
                              "ip link set tv1 up", "ip addr add 127.0.0.2/32 dev tv0"};
    for (const char* command : commands) {
        if (std::system(command) != 0) return false;
    }
    return true;
}

// to writes to the player's stdin; from reads its stdout.
struct Player {
    pid_t pid = -1;
    int to = -1;
    FILE* from = nullptr;

    // O_CLOEXEC keeps the pipe ends out of the child except for the dup2'd copies on fds 0 and 1;
    // /proc/self/exe runs this same binary with --receiver. The parent closes the child's ends so
    // that end of input can reach each side.
    bool start() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char self[] = "/proc/self/exe";
        char flag[] = "--receiver";
        char* argv[] = {self, flag, nullptr};
        int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = ::fdopen(out[0], "r");
        return spawned == 0;
    }
    // Sends quit, closes the player's stdin, polls for exit every 20 ms up to 100 times (two
    // seconds), and only then kills and reaps it.
    void stop() {
        if (to >= 0) {
            send_message(to, {"quit", 0, ""});
            ::close(to);
        }
        if (pid > 0) {
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (from) std::fclose(from);
    }
};

// Push and wire times of video packets by sequence number.
struct Timing {
    // The payload type the negotiation chose for video; video_seq matches only packets carrying
    // it.
    unsigned video_pt = 0;
    // One slot per 16-bit sequence number; at 50 Mbit/s (87 packets a frame, 5220 a second) the
    // numbers wrap about every 12.5 s. The two arrays take about 1 MiB, which is why Timing is
    // created with make_unique.
    std::array<std::atomic<std::int64_t>, 65536> pushed{};
    std::array<std::atomic<std::int64_t>, 65536> wired{};
};

// Sequence number from bytes 2-3, big-endian, for RTP version 2 packets of the given payload type
// only.
std::optional<std::uint16_t> video_seq(GstBuffer* buffer, unsigned pt) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
    std::optional<std::uint16_t> seq;
    if (map.size >= 12 && (map.data[0] >> 6) == 2 && (map.data[1] & 0x7f) == pt)
        seq = static_cast<std::uint16_t>((map.data[2] << 8) | map.data[3]);
    gst_buffer_unmap(buffer, &map);
    return seq;
}

// Carries one time stamp to stamp_one, so every buffer of a buffer list gets the same time.
struct Stamp {
    Timing* timing;
    std::array<std::atomic<std::int64_t>, 65536>* field;
    std::int64_t at;
};

// Returns TRUE so gst_buffer_list_foreach goes on to the next buffer.
gboolean stamp_one(GstBuffer** buffer, guint, gpointer data) {
    auto* s = static_cast<Stamp*>(data);
    if (auto seq = video_seq(*buffer, s->timing->video_pt)) (*s->field)[*seq].store(s->at);
    return TRUE;
}

// The pointer to member picks which array is stamped; handles a probe on a single buffer and on a
// buffer list alike.
template <std::array<std::atomic<std::int64_t>, 65536> Timing::*Field>
GstPadProbeReturn stamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* timing = static_cast<Timing*>(data);
    Stamp s{timing, &(timing->*Field), now_ns()};
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        stamp_one(&buffer, 0, &s);
    }
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), stamp_one, &s);
    return GST_PAD_PROBE_OK;
}

// The elements of the factory inside `bin`, at any depth.
std::vector<GstElement*> find_elements(GstElement* bin, const char* factory) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    std::vector<GstElement*> found;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0) found.push_back(GST_ELEMENT(gst_object_ref(element)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// Probes a pad of every element of the factory inside `bin`; how many were found.
std::size_t add_probes(GstElement* bin, const char* factory, const char* pad_name, GstPadProbeCallback callback,
                       Timing* timing) {
    auto elements = find_elements(bin, factory);
    for (GstElement* element : elements) {
        if (GstPad* pad = gst_element_get_static_pad(element, pad_name)) {
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              callback, timing, nullptr);
            gst_object_unref(pad);
        }
        gst_object_unref(element);
    }
    return elements.size();
}

// A 12-byte RTP header, version 2, payload type 96, marker bit on the last packet of a frame,
// big-endian sequence and timestamp; byte 12, the first payload byte, is the NAL header.
std::vector<std::uint8_t> rtp_packet(std::size_t size, std::uint16_t seq, std::uint32_t ts, bool marker,
                                     std::uint8_t nal) {
    std::vector<std::uint8_t> p(size, 0x5A);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    p[12] = nal;
    return p;
}

// Index q*(n-1) of the sorted copy: q = 1.0 gives the maximum, and with 5000 samples p99 is
// element 4949.
double percentile_us(std::vector<std::int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) / 1e3;
}

// Set in main before any benchmark runs.
bool network_ready = false;

// The runtime's part: a forwarder per track on a strand of a pool of two threads.
struct Forwarders {
    boost::asio::io_context io;
    // Optional so the destructor can drop the work guard and let io.run() return.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    runtime::StopSignal stop;
    std::vector<media::ForwarderTask> tasks;
    std::vector<boost::asio::ip::udp::endpoint> ports;
    std::vector<std::thread> threads;

    explicit Forwarders(const std::vector<std::shared_ptr<media::RtpTrack>>& tracks) {
        namespace asio = boost::asio;
        for (const auto& track : tracks) {
            asio::ip::udp::socket socket(asio::make_strand(io),
                                         asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            // ports[i] belongs to tracks[i]: 0 is video, 1 is audio, as the pusher sends them.
            ports.push_back(socket.local_endpoint());
            tasks.push_back(media::spawn_local_rtp_forwarder(std::move(socket), track, stop.subscribe(),
                                                             std::make_shared<std::atomic<std::uint64_t>>(0)));
        }
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    // Tasks are aborted first, then the guard is dropped, then both threads are joined.
    ~Forwarders() {
        for (auto& task : tasks) task.abort();
        work.reset();
        for (auto& thread : threads) thread.join();
    }
};

// FFmpeg's side of the local RTP: a plain socket.
struct LocalSender {
    // A send that fails is ignored; its packet keeps wired at 0 and is counted in not_on_wire.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~LocalSender() { ::close(fd); }
    void send(const std::vector<std::uint8_t>& packet, const boost::asio::ip::udp::endpoint& to) const {
        (void)::sendto(fd, packet.data(), packet.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
};

void BM_WebRtcSend(benchmark::State& state) {
    if (!network_ready) {
        state.SkipWithError("needs root: a network namespace of its own with 127.0.0.2 on a veth pair");
        return;
    }
    const double mbit = static_cast<double>(state.range(0));
    // Packets per frame, rounded: 10 Mbit/s gives 17.4 -> 17, 50 Mbit/s gives 86.8 -> 87.
    const int per_frame = static_cast<int>(mbit * 1e6 / 8 / kPacketBytes / 60 + 0.5);

    for (auto _ : state) {
        Player player;
        if (!player.start()) {
            state.SkipWithError("could not start the player");
            return;
        }
        auto offer = read_message(player.from);
        if (!offer || offer->kind != "offer") {
            state.SkipWithError("the player sent no offer");
            player.stop();
            return;
        }
        // Taken once the offer has arrived, so offer_answer_ms is the agent's negotiation alone.
        std::int64_t t_offer = now_ns();

        auto peer = rtc::Peer::create(rtc::IceSettings{});
        auto formats = rtc::read_offer_formats(offer->body);
        // add_tracks runs only when both the peer and the offer's formats exist.
        Result<> tracks = peer && formats ? (*peer)->add_tracks(*formats) : fail("no peer or no formats");
        if (!tracks) {
            std::string why = !formats ? formats.error().chain() : tracks.error().chain();
            std::fprintf(stderr, "%s\n%s\n", why.c_str(), offer->body.c_str());
            state.SkipWithError("peer set-up failed");
            player.stop();
            return;
        }
        runtime::Queue<signalling::Envelope> outgoing;
        runtime::Queue<signalling::SessionEvent> events;
        (*peer)->set_callbacks(
            rtc::PeerCallbacks{rtc::InputChannel{{}, signalling::SessionEventSender(events.sender(), "bench")},
                               rtc::SessionOutbox{"bench", outgoing.sender()}});
        (void)(*peer)->start();

        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<std::string>> answer;
        (*peer)->negotiate(offer->body, *formats, [&](Result<std::string> result) {
            std::lock_guard lock(mutex);
            answer = std::move(result);
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // The answer comes on another thread; the wait gives up after 15 s.
            changed.wait_for(lock, std::chrono::seconds(15), [&] { return answer.has_value(); });
        }
        if (!answer || !*answer) {
            state.SkipWithError("no answer");
            player.stop();
            return;
        }
        std::int64_t t_answer = now_ns();
        send_message(player.to, {"answer", 0, **answer});

        // The player's messages: its candidates, and when its first video packet arrived.
        std::atomic<std::int64_t> t_first{0};
        // The thread holds its own copy of the peer pointer and runs until the player's stdout
        // reaches end of input.
        std::thread from_player([&, p = *peer] {
            while (auto m = read_message(player.from)) {
                if (m->kind == "cand" && !m->body.empty()) {
                    (void)p->add_remote_candidate(rtc::RemoteCandidate{m->body, std::nullopt, m->mline, ""});
                } else if (m->kind == "first") {
                    t_first.store(std::stoll(m->body));
                }
            }
        });

        auto timing = std::make_unique<Timing>();
        timing->video_pt = formats->video_payload;
        std::shared_ptr<rtc::SendTrack> video = (*peer)->video_track();
        std::shared_ptr<rtc::SendTrack> audio = (*peer)->audio_track();

        // The encoder runs from the moment the answer exists, as the media does in the agent.
        Forwarders forwarders({video, audio});
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> sender_cpu{0};
        // Frames follow an absolute 60 fps schedule; the RTP timestamp advances 1500 per frame,
        // the 90 kHz clock divided by 60.
        std::thread pusher([&] {
            LocalSender sender;
            std::uint16_t seq = 0, audio_seq = 0;
            auto start = std::chrono::steady_clock::now();
            for (std::int64_t frame = 0; !stop.load(); ++frame) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1'000'000 / 60));
                auto ts = static_cast<std::uint32_t>(frame * 1500);
                for (int i = 0; i < per_frame; ++i, ++seq) {
                    std::uint8_t nal = (i == 0 && frame % kGopFrames == 0) ? 0x67 : 0x41;  // SPS, else a slice
                    auto packet = rtp_packet(kPacketBytes, seq, ts, i == per_frame - 1, nal);
                    // pushed is stamped before the send and wired cleared, so a stamp left from
                    // 65536 packets earlier is never read as this packet's arrival.
                    timing->pushed[seq].store(now_ns());
                    timing->wired[seq].store(0);
                    sender.send(packet, forwarders.ports[0]);
                }
                if (frame % 3 != 2) {  // 20 ms Opus packets: 50 a second
                    auto packet = rtp_packet(160, audio_seq++, static_cast<std::uint32_t>(frame * 800), false, 0);
                    sender.send(packet, forwarders.ports[1]);
                }
                sender_cpu.store(cpu_ns(CLOCK_THREAD_CPUTIME_ID));
            }
        });

        // Connected: the peer's status message.
        std::int64_t t_connected = 0;
        // Polls every 1 ms for up to 20 s, forwarding the agent's ICE candidates to the player
        // until the player_connected status arrives.
        for (auto deadline = now_ns() + 20'000'000'000; now_ns() < deadline && t_connected == 0;) {
            while (auto envelope = outgoing.try_pop()) {
                if (envelope->type == "ice") {
                    const auto& c = envelope->payload["candidate"].get_ref<const std::string&>();
                    send_message(player.to, {"cand", 0, c});
                } else if (envelope->type == "status" && envelope->payload["status"] == "player_connected") {
                    t_connected = now_ns();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (t_connected == 0) {
            stop.store(true);
            pusher.join();
            player.stop();
            from_player.join();
            state.SkipWithError("the peers did not connect");
            return;
        }
        // Installed after connecting: each video packet handed to a nicesink gets its wire time.
        add_probes((*peer)->webrtcbin(), "nicesink", "sink", stamp<&Timing::wired>, timing.get());
        std::this_thread::sleep_for(kWarmUp);
        std::int64_t cpu_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - sender_cpu.load();
        std::int64_t wall_start = now_ns();
        // Latencies of the packets pushed in the window, collected as they go (sequence numbers wrap).
        std::vector<std::int64_t> to_wire;
        std::size_t pushed = 0, lost = 0;
        std::uint16_t next = 0;
        bool seeded = false;
        // Every 100 ms, walks forward from next over packets pushed at least 50 ms ago and inside
        // the window.
        while (now_ns() - wall_start < std::chrono::nanoseconds(kMeasured).count()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::int64_t settled = now_ns() - 50'000'000;  // packets pushed before this have had 50 ms
            if (!seeded) {
                // The first packet pushed in the window.
                for (std::uint32_t s = 0; s < 65536; ++s) {
                    std::int64_t p = timing->pushed[s].load();
                    if (p >= wall_start && (s == 0 || timing->pushed[s - 1].load() < wall_start)) {
                        next = static_cast<std::uint16_t>(s);
                        seeded = true;
                        break;
                    }
                }
                if (!seeded) continue;
            }
            while (true) {
                std::int64_t p = timing->pushed[next].load();
                // Stops at a slot pushed before the window, one not yet rewritten after a wrap, or
                // one pushed within the last 50 ms.
                if (p < wall_start || p > settled) break;
                ++pushed;
                std::int64_t w = timing->wired[next].load();
                // No wire stamp after 50 ms counts the packet as not on the wire.
                if (w == 0) {
                    ++lost;
                } else {
                    to_wire.push_back(w - p);
                }
                // Wraps from 65535 to 0, as the pusher's sequence counter does.
                ++next;
            }
        }
        // The same subtraction as at the start, so only the agent side's CPU over the window
        // remains.
        std::int64_t cpu = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - sender_cpu.load() - cpu_start;
        std::int64_t wall = now_ns() - wall_start;

        // The pusher stops first, then the peer closes and the player exits, which ends the reader
        // thread's input before it is joined.
        stop.store(true);
        pusher.join();
        (*peer)->close();
        player.stop();
        from_player.join();

        state.counters["packets"] = static_cast<double>(pushed);
        state.counters["not_on_wire"] = static_cast<double>(lost);
        state.counters["wire_p50_us"] = percentile_us(to_wire, 0.50);
        state.counters["wire_p99_us"] = percentile_us(to_wire, 0.99);
        state.counters["wire_max_us"] = percentile_us(to_wire, 1.0);
        // For example 250 ms of CPU over a 5 s window gives 5%.
        state.counters["core_pct"] = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
        state.counters["offer_answer_ms"] = static_cast<double>(t_answer - t_offer) / 1e6;
        state.counters["offer_connected_ms"] = static_cast<double>(t_connected - t_offer) / 1e6;
        std::int64_t first = t_first.load();
        // -1 when the player never reported a first video packet.
        state.counters["connected_first_ms"] = first ? static_cast<double>(first - t_connected) / 1e6 : -1;
    }
}

BENCHMARK(BM_WebRtcSend)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The player branch returns before any namespace set-up or benchmark start; the child, spawned
    // later, already runs in the parent's namespace.
    if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return run_receiver();
    // A failed set-up does not stop the program; BM_WebRtcSend skips on it.
    network_ready = enter_private_network();
    gst_init(nullptr, nullptr);
    (void)tesvan::rtc::load_webrtc_stack();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
