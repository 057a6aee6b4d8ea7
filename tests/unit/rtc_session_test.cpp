#include "rtc/rtc_session.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "browser_offer.h"
#include "media/gstreamer_setup.h"
#include "rtc/peer.h"
#include "rtc/send_track.h"
#include "rtc/silence_watch.h"

namespace tesvan::rtc {
namespace {

namespace asio = boost::asio;
using signalling::Envelope;
using signalling::MediaStart;
using signalling::RtcStarted;

using Log = std::vector<std::string>;

struct SharedLog {
    std::mutex mutex;
    Log entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    Log get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

class FakeInput final : public SessionInput {
public:
    explicit FakeInput(SharedLog& log) : log_(log) {}
    ~FakeInput() override { log_.add("input stopped"); }
    InputHandoff handoff() const override {
        return [&log = log_](input::InputEvent) {
            log.add("input event");
            return true;
        };
    }

private:
    SharedLog& log_;
};

class FakeMedia final : public SessionMedia {
public:
    explicit FakeMedia(SharedLog& log) : log_(log) {}
    ~FakeMedia() override { log_.add("media released"); }
    asio::awaitable<void> stop() override {
        log_.add("media stopped");
        co_return;
    }

private:
    SharedLog& log_;
};

class FakeParts final : public SessionParts {
public:
    SharedLog log;
    bool media_fails = false;
    // How long the media start takes, as its liveness wait does in the product.
    std::chrono::milliseconds media_wait{0};
    const runtime::Queue<Envelope>* outgoing = nullptr;
    bool outgoing_empty_when_media_ended = false;
    std::shared_ptr<media::RtpTrack> video;
    std::shared_ptr<media::RtpTrack> audio;

    std::unique_ptr<SessionInput> start_input(std::uint32_t pid, platform::WindowHandle window) override {
        log.add(fmt::format("input started {} {}", pid, window));
        return std::make_unique<FakeInput>(log);
    }
    asio::awaitable<Result<std::unique_ptr<SessionMedia>>> start_media(platform::WindowHandle window,
                                                                       const std::shared_ptr<media::RtpTrack>& v,
                                                                       const std::shared_ptr<media::RtpTrack>& a,
                                                                       std::uint32_t pid) override {
        log.add(fmt::format("media started {} {}", window, pid));
        video = v;
        audio = a;
        if (media_wait.count() > 0) {
            asio::steady_timer wait(co_await asio::this_coro::executor, media_wait);
            co_await wait.async_wait(asio::use_awaitable);
        }
        outgoing_empty_when_media_ended = outgoing && outgoing->empty();
        if (media_fails) co_return fail("Game window no longer belongs to the game");
        co_return std::make_unique<FakeMedia>(log);
    }
};

struct Harness {
    asio::io_context io;
    runtime::Queue<Envelope> outgoing;
    runtime::Queue<signalling::SessionEvent> events;
    FakeParts parts;

    Harness() { parts.outgoing = &outgoing; }

    Result<RtcStarted> start(const std::string& offer, std::vector<signalling::IceServer> ice = {}) {
        MediaStart media{"s1", 4242, 0x1234, outgoing.sender(), signalling::SessionEventSender(events.sender(), "s1")};
        auto future = asio::co_spawn(io, start_rtc_session(offer, ice, media, parts), asio::use_future);
        io.run();
        io.restart();
        return future.get();
    }
    void close(RtcStarted& started) {
        auto future = asio::co_spawn(io, started.session->close(), asio::use_future);
        io.run();
        io.restart();
        future.get();
    }
};

TEST(RtcSession, AnswersABrowserOfferAndClosesInOrder) {
    Harness h;
    auto t0 = std::chrono::steady_clock::now();
    auto started = h.start(testing::browser_offer());
    fprintf(stderr, "start %ld ms\n",
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(started) << started.error().chain();
    const std::string& answer = started->answer_sdp;
    EXPECT_NE(answer.find("a=group:BUNDLE"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("a=rtpmap:111 OPUS/48000/2"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
    // Players find the tracks by these ids; each id is in its own media section.
    const auto video_at = answer.find("m=video"), audio_at = answer.find("m=audio");
    ASSERT_TRUE(video_at < audio_at && audio_at != std::string::npos) << answer;
    const std::string video = answer.substr(video_at, audio_at - video_at), audio = answer.substr(audio_at);
    EXPECT_NE(video.find("a=msid:tesvan-game game-video\r\n"), std::string::npos) << answer;
    EXPECT_NE(audio.find("a=msid:tesvan-game game-audio\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=msid-semantic:WMS tesvan-game\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("webrtctransceiver"), std::string::npos) << answer;
    EXPECT_EQ(h.parts.log.get(), (Log{"input started 4242 4660", "media started 4660 4242"}));
    t0 = std::chrono::steady_clock::now();
    h.close(*started);
    fprintf(stderr, "close %ld ms\n",
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(h.parts.log.get(), (Log{"input started 4242 4660", "media started 4660 4242", "media stopped",
                                      "media released", "input stopped"}));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(RtcSession, OfferSizeLimitComesFirst) {
    Harness h;
    std::string offer = testing::browser_offer();
    offer.resize(256001, ' ');
    auto started = h.start(offer);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), "Offer SDP too large");
    EXPECT_TRUE(h.parts.log.get().empty());

    // 256000 bytes pass (white space at the end is still a good offer).
    offer.resize(256000);
    started = h.start(offer);
    ASSERT_TRUE(started) << started.error().chain();
    h.close(*started);
}

TEST(RtcSession, FailingMediaReturnsItsErrorAndStopsTheInputThread) {
    for (auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(400)}) {
        Harness h;
        h.parts.media_fails = true;
        h.parts.media_wait = wait;
        auto started = h.start(testing::browser_offer());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().chain(), "Game window no longer belongs to the game");
        EXPECT_EQ(h.parts.log.get(), (Log{"input started 4242 4660", "media started 4660 4242", "input stopped"}));
        // The peer was negotiated while the media started; nothing of it reaches the service.
        EXPECT_TRUE(h.outgoing.empty());
    }
}

TEST(RtcSession, ThePeersMessagesWaitForTheMedia) {
    Harness h;
    h.parts.media_wait = std::chrono::milliseconds(400);
    auto started = h.start(testing::browser_offer());
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_TRUE(h.parts.outgoing_empty_when_media_ended);
    // Then what was held goes out, candidates (if this machine has an interface ICE takes) and nothing else.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t candidates = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto envelope = h.outgoing.try_pop()) {
            EXPECT_EQ(envelope->type, "ice");
            EXPECT_EQ(envelope->session_id, "s1");
            ++candidates;
        }
        if (candidates > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    h.close(*started);
}

// Offers come from the network: each of these must end in an error, never in an abort.
TEST(RtcSession, OffersThatCannotBeAnsweredFailCleanly) {
    const std::string good = testing::browser_offer();
    const std::string no_opus =
        replaced(replaced(good, "opus/48000/2", "ISAC/16000"), "a=fmtp:111 minptime=10;useinbandfec=1\r\n", "");
    const auto video_at = good.find("m=video"), audio_at = good.find("m=audio"), data_at = good.find("m=application");
    const std::string video = good.substr(video_at, audio_at - video_at);
    const std::string audio = good.substr(audio_at, data_at - audio_at);
    const std::string head = replaced(good.substr(0, video_at), "BUNDLE 0 1 2", "BUNDLE 3 0 1 2");
    const std::string vp8_only =
        replaced(replaced(replaced(video, "96 97 102 103 127", "96"), "a=mid:0", "a=mid:3"), "H264", "H263");
    const std::string vp8_section_first = head + vp8_only + good.substr(video_at);
    const std::string audio_first = good.substr(0, video_at) + audio + video + good.substr(data_at);
    const std::string cases[] = {
        "",
        "hello",
        "v=0\r\n",
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
        replaced(good, "packetization-mode=1", "packetization-mode=0"),
        no_opus,
        replaced(good, "a=recvonly", "a=sendonly"),
        replaced(good, "m=video 9", "m=video 0"),
        replaced(good, "m=audio 9 UDP/TLS/RTP/SAVPF", "m=audio 9 RTP/AVP"),
        replaced(good, "H264/90000", "H264/8000"),
        replaced(good, "a=rtpmap:102 H264/90000\r\n", ""),
        replaced(good, "a=ice-ufrag:Kq7b\r\n", ""),
        replaced(good, "a=fingerprint:sha-256", "a=fingerprint:md5"),
        replaced(good, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 7 8"),
        replaced(good, "a=mid:1", "a=mid:0"),
        replaced(good, "a=setup:actpass", "a=setup:junk"),
        replaced(good, "\r\n", "\n"),
        good.substr(0, good.size() / 2),
        replaced(good, "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127", "m=video 9 UDP/TLS/RTP/SAVPF 300 102"),
        replaced(good, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:111 opus/48000/2"),
        vp8_section_first,
        audio_first,
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Harness h;
        auto started = h.start(cases[i]);
        if (started) {
            // The stack may answer some of them; then the session must close as usual.
            h.close(*started);
            continue;
        }
        EXPECT_FALSE(started.error().chain().empty()) << i;
    }
}

TEST(RtcSession, RemoteCandidatesAreCheckedBeforeTheStackGetsThem) {
    Harness h;
    auto started = h.start(testing::browser_offer());
    ASSERT_TRUE(started) << started.error().chain();
    auto add = [&](nlohmann::json payload) {
        auto future =
            asio::co_spawn(h.io, started->session->add_remote_candidate(std::move(payload)), asio::use_future);
        h.io.run();
        h.io.restart();
        return future.get();
    };
    EXPECT_TRUE(add({{"candidate", "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"},
                     {"sdpMid", "0"},
                     {"sdpMLineIndex", 0}}));
    EXPECT_TRUE(add({{"candidate", "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"}, {"sdpMLineIndex", 9}}));
    EXPECT_TRUE(add({{"candidate", ""}}));
    for (std::string bad : {std::string("candidate:1 1 UDP"), std::string("hello world"),
                            std::string("candidate:1 1 UDP 5 1.2.3.4 9 typ\0host", 37)}) {
        auto added = add({{"candidate", bad}});
        ASSERT_FALSE(added) << bad;
        EXPECT_TRUE(added.error().chain().starts_with("Failed to add remote ICE candidate: ")) << added.error().chain();
    }
    EXPECT_EQ(add({{"candidate", nullptr}}).error().chain(), "ICE candidate missing");
    h.close(*started);
}

TEST(IceSettings, EveryUrlInOrderWithEscapedCredentials) {
    std::vector<std::string> resolved;
    HostResolver resolver = [&](const std::string& host) -> Result<std::string> {
        resolved.push_back(host);
        if (host == "nowhere.invalid") return fail("no such host");
        return host == "turn.example.com" ? std::string("192.0.2.7") : host;
    };
    std::vector<signalling::IceServer> servers = {
        {{"stun:stun.example.com:19302", "stun:second.example.com"}, "", ""},
        {{"turn:turn.example.com:3478?transport=udp", "turns:turn.example.com?transport=tcp", "turn:[2001:db8::1]"},
         "us er",
         "p@ss:w/rd%"},
        {{}, "", ""},
        {{"turn:nowhere.invalid"}, "u", "c"},
    };
    auto settings = webrtcbin_ice_settings(servers, resolver);
    ASSERT_TRUE(settings) << settings.error().chain();
    EXPECT_EQ(settings->stun_server, "stun://stun.example.com:19302");
    EXPECT_EQ(settings->turn_servers,
              (std::vector<std::string>{"turn://us%20er:p%40ss%3Aw%2Frd%25@192.0.2.7:3478?transport=udp",
                                        "turns://us%20er:p%40ss%3Aw%2Frd%25@192.0.2.7:5349?transport=tcp",
                                        "turn://us%20er:p%40ss%3Aw%2Frd%25@[2001:db8::1]:3478"}));
    EXPECT_EQ(settings->warnings.size(), 2u);  // the second STUN server, the host that does not resolve

    for (std::string bad : {"http://x", "stun:", "turn:host:0", "turn:host:99999", "turn:host?transport=sctp", "x"}) {
        auto refused = webrtcbin_ice_settings({{{bad}, "", ""}}, resolver);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().chain(), "Unsupported ICE server URL " + bad);
    }
    EXPECT_TRUE(webrtcbin_ice_settings({}, resolver));
}

TEST(PeerConnection, AsksNoRouterForPortMappings) {
    auto peer = Peer::create(IceSettings{});
    ASSERT_TRUE(peer) << peer.error().chain();
    GObject* ice = nullptr;
    g_object_get((*peer)->webrtcbin(), "ice-agent", &ice, nullptr);
    ASSERT_TRUE(ice);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_TRUE(agent);
    gboolean upnp = TRUE;
    g_object_get(agent, "upnp", &upnp, nullptr);
    EXPECT_FALSE(upnp);
    g_object_unref(agent);
    g_object_unref(ice);
}

// A plugin missing from the program folder: its elements are gone from GStreamer's registry.
// The set-up names the first element of the stack that it lacks, before anything is built.
TEST(PeerConnection, AMissingPluginIsNamedByItsElement) {
    ASSERT_TRUE(media::init_gstreamer());
    GstRegistry* registry = gst_registry_get();
    const std::pair<const char*, const char*> cases[] = {
        {"nice", "nicesrc"}, {"dtls", "dtlssrtpenc"}, {"srtp", "srtpenc"},      {"sctp", "sctpenc"},
        {"app", "appsrc"},   {"rtp", "rtpstorage"},   {"rtpmanager", "rtpbin"}, {"webrtc", "webrtcbin"},
    };
    for (const auto& [plugin, element] : cases) {
        GList* features = gst_registry_get_feature_list_by_plugin(registry, plugin);
        ASSERT_NE(features, nullptr) << plugin;
        for (GList* item = features; item; item = item->next)
            gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(item->data));
        Harness h;
        auto started = h.start(testing::browser_offer());
        for (GList* item = features; item; item = item->next)
            gst_registry_add_feature(registry, GST_PLUGIN_FEATURE(item->data));
        gst_plugin_feature_list_free(features);
        ASSERT_FALSE(started) << plugin;
        EXPECT_EQ(started.error().chain(),
                  fmt::format("Could not make the WebRTC element {}: the GStreamer plugin libgst{}.so is missing or "
                              "does not load",
                              element, plugin));
        EXPECT_TRUE(h.parts.log.get().empty()) << plugin;
        EXPECT_TRUE(h.outgoing.empty()) << plugin;
    }
    // Back in the registry, every element serves a session again.
    Harness h;
    auto started = h.start(testing::browser_offer());
    ASSERT_TRUE(started) << started.error().chain();
    h.close(*started);
}

TEST(IceSettings, HostNamesAreResolvedBesideTheTaskWithABound) {
    std::vector<signalling::IceServer> servers = {
        {{"stun:fast.example", "turn:slow.example?transport=udp", "turn:192.0.2.9", "turns:fast.example"}, "u", "c"}};
    EXPECT_EQ(ice_server_host_names(servers), (std::vector<std::string>{"fast.example", "slow.example"}));

    struct Blocker {
        std::mutex mutex;
        std::condition_variable released_cv;
        bool released = false;
        int finished = 0;
    };
    auto blocker = std::make_shared<Blocker>();
    HostResolver blocking = [blocker](const std::string& host) -> Result<std::string> {
        std::unique_lock lock(blocker->mutex);
        if (host == "slow.example") blocker->released_cv.wait(lock, [&] { return blocker->released; });
        ++blocker->finished;
        return std::string("192.0.2.1");
    };
    asio::io_context io;
    // The task's executor stays free while the names are looked up.
    bool timer_ran = false;
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    timer.async_wait([&](boost::system::error_code) { timer_ran = true; });
    auto future = asio::co_spawn(
        io, resolve_hosts(ice_server_host_names(servers), blocking, std::chrono::milliseconds(300)), asio::use_future);
    io.run();
    HostResolver resolved = future.get();
    EXPECT_TRUE(timer_ran);
    EXPECT_EQ(*resolved("fast.example"), "192.0.2.1");
    EXPECT_EQ(*resolved("192.0.2.9"), "192.0.2.9");
    auto slow = resolved("slow.example");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().chain(), "Could not resolve slow.example: no answer within 0.3 s");
    auto settings = webrtcbin_ice_settings(servers, resolved);
    ASSERT_TRUE(settings) << settings.error().chain();
    EXPECT_EQ(settings->stun_server, "stun://192.0.2.1:3478");
    EXPECT_EQ(settings->turn_servers,
              (std::vector<std::string>{"turn://u:c@192.0.2.9:3478", "turns://u:c@192.0.2.1:5349"}));
    EXPECT_EQ(settings->warnings,
              (std::vector<std::string>{"ICE server turn:slow.example?transport=udp left out: Could not resolve "
                                        "slow.example: no answer within 0.3 s"}));

    // The detached thread ends by itself once the resolver answers.
    {
        std::lock_guard lock(blocker->mutex);
        blocker->released = true;
    }
    blocker->released_cv.notify_all();
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(blocker->mutex);
            if (blocker->finished == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(SilenceWatch, DisconnectedAfter5SecondsBackWhenPacketsReturnFailedAfter25ForGood) {
    using std::chrono::milliseconds;
    struct Step {
        milliseconds silence;
        std::optional<PeerState> change;
    };
    const Step steps[] = {
        {milliseconds(0), std::nullopt},
        {milliseconds(4999), std::nullopt},
        {milliseconds(5000), PeerState::Disconnected},
        {milliseconds(22000), std::nullopt},
        {milliseconds(300), PeerState::Connected},  // the player sends again
        {milliseconds(1000), std::nullopt},
        {milliseconds(6000), PeerState::Disconnected},
        {milliseconds(24999), std::nullopt},
        {milliseconds(25000), PeerState::Failed},
        {milliseconds(0), std::nullopt},  // final
        {milliseconds(30000), std::nullopt},
    };
    SilenceWatch watch;
    for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(watch.check(steps[i].silence), steps[i].change) << i;
    // Silence first looked at when already past the limit: straight to Failed.
    SilenceWatch long_stall;
    EXPECT_EQ(long_stall.check(milliseconds(26000)), PeerState::Failed);
}

TEST(OfferFormats, PicksThePacketizationMode1H264AndOpus) {
    auto formats = read_offer_formats(testing::browser_offer());
    ASSERT_TRUE(formats) << formats.error().chain();
    EXPECT_EQ(formats->video_payload, 102u);
    EXPECT_EQ(formats->video_fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
    EXPECT_EQ(formats->audio_payload, 111u);

    // The first H.264 of mode 1 wins, whatever its profile; mode 0 is passed over.
    std::string offer = replaced(testing::browser_offer(), "96 97 102 103 127", "127 96 97 102 103");
    EXPECT_EQ(read_offer_formats(offer)->video_payload, 102u);

    EXPECT_EQ(read_offer_formats(replaced(testing::browser_offer(), "packetization-mode=1", "packetization-mode=0"))
                  .error()
                  .chain(),
              "Offer has no H.264 video format with packetization-mode=1");
    EXPECT_EQ(read_offer_formats(replaced(testing::browser_offer(), "opus", "ISAC")).error().chain(),
              "Offer has no Opus audio format");
    EXPECT_EQ(read_offer_formats("not sdp").error().chain(), "Offer is not an SDP description");
}

TEST(AnswerFmtp, OfferedLineReplacesTheStacksOne) {
    OfferFormats formats{102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 111};
    const std::string head = "v=0\r\nm=audio 9 X 102\r\na=rtpmap:102 opus/48000/2\r\n";
    auto replacedOne = with_video_fmtp(
        head +
            "m=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=fmtp:102 packetization-mode=1\r\n",
        formats);
    EXPECT_EQ(*replacedOne,
              head +
                  "m=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
                  "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n");
    auto added = with_video_fmtp("v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=sendonly\r\n", formats);
    EXPECT_EQ(*added,
              "v=0\r\nm=video 9 X 102\r\na=rtpmap:102 H264/90000\r\n"
              "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
              "a=sendonly\r\n");
    EXPECT_FALSE(with_video_fmtp(head, formats));
}

TEST(AnswerTrackIds, EverySendingSectionGetsItsTrack) {
    const std::vector<TrackIdentity> tracks = {{11, "st", "tv"}, {22, "st", "ta"}};
    const std::string answer =
        "v=0\r\ns=-\r\na=msid-semantic: WMS other\r\n"
        "m=video 9 X 102\r\na=mid:0\r\na=ssrc-group:FID 11 12\r\na=ssrc:11 msid:st webrtctransceiver0\r\n"
        "a=ssrc:11 cname:c\r\na=ssrc:12 msid:st webrtctransceiver0\r\n"
        "m=audio 9 X 111\r\na=mid:1\r\na=msid:old one\r\na=ssrc:22 cname:c\r\n"
        "m=application 9 Y webrtc-datachannel\r\na=mid:2\r\n";
    EXPECT_EQ(*with_track_ids(answer, tracks),
              "v=0\r\ns=-\r\na=msid-semantic:WMS st\r\n"
              "m=video 9 X 102\r\na=mid:0\r\na=ssrc-group:FID 11 12\r\na=msid:st tv\r\na=ssrc:11 msid:st tv\r\n"
              "a=ssrc:11 cname:c\r\na=ssrc:12 msid:st tv\r\n"
              "m=audio 9 X 111\r\na=mid:1\r\na=msid:st ta\r\na=ssrc:22 cname:c\r\n"
              "m=application 9 Y webrtc-datachannel\r\na=mid:2\r\n");
    auto missing = with_track_ids(answer, {{11, "st", "tv"}, {33, "st", "tx"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "Answer has no section for the track tx");
}

std::vector<std::uint8_t> rtp(std::vector<std::uint8_t> payload, std::uint8_t first = 0x80) {
    std::vector<std::uint8_t> packet = {first, 0xe0, 0, 1, 0, 0, 0, 2, 0xde, 0xad, 0xbe, 0xef};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

TEST(RtpPackets, SpsDetectionAndHeaderRewrite) {
    EXPECT_TRUE(starts_with_sps(rtp({0x67, 0x64})));                    // SPS
    EXPECT_TRUE(starts_with_sps(rtp({0x78, 0x00, 0x10, 0x67, 0x64})));  // STAP-A starting with an SPS
    EXPECT_TRUE(starts_with_sps(rtp({0x7c, 0x87})));                    // FU-A start of an SPS
    EXPECT_FALSE(starts_with_sps(rtp({0x7c, 0x07})));                   // FU-A middle
    EXPECT_FALSE(starts_with_sps(rtp({0x65, 0x88})));                   // IDR slice
    EXPECT_FALSE(starts_with_sps(rtp({0x78, 0x00, 0x10, 0x68})));       // STAP-A with a PPS first
    EXPECT_FALSE(starts_with_sps(rtp({})));
    // A CSRC and a header extension are skipped.
    auto with_extension = rtp({0, 0, 0, 9, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0x67}, 0x91);
    EXPECT_TRUE(starts_with_sps(with_extension));
    with_extension.resize(20);
    EXPECT_FALSE(starts_with_sps(with_extension));

    auto packet = rtp({0x67});
    rewrite_rtp_header(packet, 102, 0x01020304);
    EXPECT_EQ(packet[1], 0x80 | 102);  // the marker bit stays
    EXPECT_EQ((std::vector<std::uint8_t>(packet.begin() + 8, packet.begin() + 12)),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

using Packets = std::vector<std::vector<std::uint8_t>>;

// A send track linked to an appsink, so that a test sees what the track passed on and in which
// form.
struct TrackProbe {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    GstCaps* caps = nullptr;
    std::unique_ptr<SendTrack> track;

    explicit TrackProbe(bool video) {
        gst_init(nullptr, nullptr);
        pipeline = gst_pipeline_new(nullptr);
        sink = GST_ELEMENT(gst_object_ref(gst_element_factory_make("appsink", nullptr)));
        // Playing at once, as the peer's pipeline (no preroll), so every packet has a running time.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
        track = std::make_unique<SendTrack>(pipeline, caps, 102, 0x01020304, video);
        GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
        EXPECT_EQ(gst_pad_link(track->pad(), sink_pad), GST_PAD_LINK_OK);
        gst_object_unref(sink_pad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~TrackProbe() {
        track.reset();
        gst_caps_unref(caps);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }

    // Every packet the track passed on, in order: a write returns once its packet is in the sink.
    Packets passed() {
        Packets packets;
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            // Stamped with the pipeline's running time, which the RTCP sender reports rely on.
            EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                packets.emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        return packets;
    }
};

// `payload` as the track sends it: the negotiated payload type (marker bit kept) and SSRC.
std::vector<std::uint8_t> sent(std::vector<std::uint8_t> payload) {
    auto packet = rtp(std::move(payload));
    rewrite_rtp_header(packet, 102, 0x01020304);
    return packet;
}

TEST(SendTrack, TheSessionsTracksAreSendTracksThatRefuseWhatIsNotRtp) {
    Harness h;
    auto started = h.start(testing::browser_offer());
    ASSERT_TRUE(started) << started.error().chain();
    auto* video = dynamic_cast<SendTrack*>(h.parts.video.get());
    auto* audio = dynamic_cast<SendTrack*>(h.parts.audio.get());
    ASSERT_TRUE(video && audio);
    EXPECT_TRUE(video->write_rtp(rtp({0x67})));
    EXPECT_FALSE(video->write_rtp(std::vector<std::uint8_t>{0x80, 1, 2}));
    EXPECT_FALSE(audio->write_rtp(std::vector<std::uint8_t>{0x80, 1, 2}));
    h.close(*started);
}

TEST(SendTrack, PassesPacketsOnlyWhenConnectedAndVideoFromAnSps) {
    TrackProbe video(true);
    EXPECT_TRUE(video.track->write_rtp(rtp({0x67, 1})));  // not connected yet
    EXPECT_FALSE(video.track->write_rtp(std::vector<std::uint8_t>{0x80, 1, 2}));
    video.track->set_connected(true);
    EXPECT_TRUE(video.track->write_rtp(rtp({0x65, 2})));  // no SPS yet
    EXPECT_TRUE(video.track->write_rtp(rtp({0x67, 3})));
    EXPECT_TRUE(video.track->write_rtp(rtp({0x65, 4})));
    // A new connection starts at an SPS again.
    video.track->set_connected(false);
    EXPECT_TRUE(video.track->write_rtp(rtp({0x67, 5})));
    video.track->set_connected(true);
    EXPECT_TRUE(video.track->write_rtp(rtp({0x65, 6})));
    EXPECT_TRUE(video.track->write_rtp(rtp({0x67, 7})));
    EXPECT_EQ(video.passed(), (Packets{sent({0x67, 3}), sent({0x65, 4}), sent({0x67, 7})}));
    // The track's format reached the element behind it, as webrtcbin needs it to send.
    GstPad* sink_pad = gst_element_get_static_pad(video.sink, "sink");
    GstCaps* received = gst_pad_get_current_caps(sink_pad);
    EXPECT_TRUE(received && gst_caps_is_equal(received, video.caps));
    if (received) gst_caps_unref(received);
    gst_object_unref(sink_pad);
    // A batch goes on as one list, by the same rules: after a reconnection it starts at the SPS
    // in its middle and leaves out what is not RTP.
    video.track->set_connected(false);
    video.track->set_connected(true);
    auto before = rtp({0x65, 8}), sps = rtp({0x67, 9}), junk = std::vector<std::uint8_t>{0x80, 1, 2},
         slice = rtp({0x65, 10});
    const std::span<const std::uint8_t> batch[] = {before, sps, junk, slice};
    video.track->write_rtp_batch(batch);
    EXPECT_EQ(video.passed(), (Packets{sent({0x67, 9}), sent({0x65, 10})}));

    // Once detached (the peer closed), nothing flows again, whatever the connection says.
    video.track->detach();
    video.track->set_connected(true);
    EXPECT_TRUE(video.track->write_rtp(rtp({0x67, 11})));
    EXPECT_EQ(video.passed(), Packets{});

    TrackProbe audio(false);
    EXPECT_TRUE(audio.track->write_rtp(rtp({0xfc, 1})));  // not connected yet
    audio.track->set_connected(true);
    EXPECT_TRUE(audio.track->write_rtp(rtp({0xfc, 2})));
    EXPECT_EQ(audio.passed(), (Packets{sent({0xfc, 2})}));
}

}  // namespace
}  // namespace tesvan::rtc
