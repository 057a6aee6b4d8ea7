#include "media/rtp_forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/rtp_check.h"

namespace tesvan::media {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds a 12-byte RTP header plus `payload` bytes of 0xAB, so rtp(4) is 16 bytes long. Byte 0
// carries the version bits (0x80 is version 2) and the padding, extension and CSRC-count fields.
// Byte 1 is payload type 96 with no marker, and only the low byte of the sequence number is set,
// which lets tests tell packets apart.
Bytes rtp(std::size_t payload, std::uint8_t first = 0x80, std::uint8_t sequence = 0) {
    Bytes p(12 + payload, 0xAB);
    p[0] = first;
    p[1] = 96;
    p[2] = 0;
    p[3] = sequence;
    return p;
}

// Track that keeps a copy of every packet written and the size of every batch, under a mutex. The
// forwarder writes on the io thread while the test reads from the main thread, so the getters
// return copies taken under the lock.
class RecordingTrack final : public RtpTrack {
public:
    explicit RecordingTrack(bool fail = false) : fail_(fail) {}
    void write_rtp_batch(std::span<const std::span<const std::uint8_t>> packets) override {
        {
            std::lock_guard lock(mutex_);
            batch_sizes_.push_back(packets.size());
        }
        // The size is noted first, then the base class's batch write runs as it would for a real
        // track.
        RtpTrack::write_rtp_batch(packets);
    }
    std::vector<std::size_t> batch_sizes() {
        std::lock_guard lock(mutex_);
        return batch_sizes_;
    }
    Result<> write_rtp(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        packets_.emplace_back(packet.begin(), packet.end());
        // A failing track still keeps the packet, so a test can see that it was offered even
        // though the write reports an error.
        if (fail_) return fail("track closed");
        return {};
    }
    std::vector<Bytes> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    bool fail_;
    std::mutex mutex_;
    std::vector<Bytes> packets_;
    std::vector<std::size_t> batch_sizes_;
};

// One forwarder on a loopback port, run by a thread of its own.
struct Forwarder {
    asio::io_context io;
    // Keeps io.run() from returning while the forwarder has no pending work; the destructor resets
    // it so the runner thread can end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread runner;
    runtime::StopSignal stop;
    PacketCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<RecordingTrack> track;
    ForwarderTask task;
    udp::endpoint target;

    // `before_start` gets the port before the task reads from it.
    explicit Forwarder(bool failing_track = false, std::function<void(const udp::endpoint&)> before_start = {})
        : track(std::make_shared<RecordingTrack>(failing_track)) {
        // Port 0 lets the OS pick a free port, which local_endpoint then reads back into `target`.
        // The socket lives on a strand of `io`.
        udp::socket socket(asio::make_strand(io), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        target = socket.local_endpoint();
        // Runs before the task is spawned, so anything sent here waits in the socket's buffer and
        // is all there at the task's first read.
        if (before_start) before_start(target);
        task = spawn_local_rtp_forwarder(std::move(socket), track, stop.subscribe(), counter);
        runner = std::thread([this] { io.run(); });
    }
    ~Forwarder() {
        // The task is aborted before the guard goes, so run() is left with no work and join
        // returns.
        task.abort();
        work.reset();
        runner.join();
    }
    bool wait_finished() {
        // Polls for up to 2000 steps of 1 ms, about two seconds.
        for (int i = 0; i < 2000 && !task.finished(); ++i) std::this_thread::sleep_for(1ms);
        return task.finished();
    }
    bool wait_count(std::uint64_t n) {
        for (int i = 0; i < 2000 && counter->load() < n; ++i) std::this_thread::sleep_for(1ms);
        // True only on an exact match, so a count that overshoots `n` fails the wait as well.
        return counter->load() == n;
    }
};

// Sends one datagram from an ephemeral port bound to `source`, which lets tests choose the
// sender's loopback address.
void send_from(const char* source, const udp::endpoint& target, const Bytes& datagram) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address(source), 0));
    socket.send_to(asio::buffer(datagram), target);
}

TEST(RtpCheck, AcceptsWhatFitsAndRejectsWhatOverruns) {
    struct Case {
        const char* name;
        Bytes packet;
        bool valid;
    };
    // 0x82 announces two CSRC entries that need 8 bytes after the 12-byte header, and none are
    // there.
    Bytes csrc = rtp(0, 0x82);  // two CSRC entries announced, none present
    Bytes ext = rtp(4, 0x90);   // extension header announcing 255 words
    // Bytes 14-15 of the extension header give its length in 32-bit words. 255 words need 1020
    // bytes after byte 15, but the packet ends there.
    ext[14] = 0;
    ext[15] = 255;
    Bytes ext_ok = rtp(8, 0x90);
    // One word: 4 header bytes plus 4 data bytes fill the 8-byte payload exactly.
    ext_ok[14] = 0;
    ext_ok[15] = 1;
    Bytes padded = rtp(4, 0xA0);
    // The last byte is the padding count. 4 padding bytes fit in the 4-byte payload, but 200 do
    // not.
    padded.back() = 4;
    Bytes overpadded = rtp(4, 0xA0);
    overpadded.back() = 200;
    // "full buffer" is 12 + 2036 = 2048 bytes, the receive-buffer size the forwarder test relies
    // on.
    const Case cases[] = {
        {"empty", {}, false},
        {"one byte", {0x80}, false},
        {"eleven bytes", Bytes(11, 0x80), false},
        {"bare header", rtp(0), true},
        {"full buffer", rtp(2036), true},
        {"version 0", rtp(10, 0x00), false},
        {"version 3", rtp(10, 0xC0), false},
        {"CSRC overrun", csrc, false},
        {"extension overrun", ext, false},
        {"extension fits", ext_ok, true},
        {"padding fits", padded, true},
        {"padding overrun", overpadded, false},
    };
    for (const Case& c : cases) {
        auto result = check_rtp_packet(c.packet);
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        if (!result) {
            // Every rejection must carry a non-empty message, since the forwarder prints it.
            EXPECT_FALSE(result.error().message().empty()) << c.name;
        }
    }
}

TEST(RtpForwarder, LoopbackSourcesAre127Slash8AndExactlyV6Loopback) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.255.255", true},   {"::1", true}, {"128.0.0.1", false},
        {"10.0.0.1", false}, {"0.0.0.0", false},  {"::ffff:127.0.0.1", false}, {"::", false}, {"fe80::1", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(is_loopback_source(asio::ip::make_address(c.address)), c.loopback) << c.address;
    }
}

TEST(RtpForwarder, ForwardsAndCountsOnlyRtpAndGoesOnAfterBadDatagrams) {
    Forwarder f;
    Bytes bad_csrc = rtp(0, 0x8F);
    Bytes bad_ext = rtp(0, 0x90);
    // In order: empty, 1 byte, 11 bytes, version 1, 15 CSRCs (60 bytes) with none present, the
    // extension bit with no room for its header, and 65507 zero bytes whose version is 0.
    const std::vector<Bytes> bad = {{}, {0x80}, Bytes(11, 0x80), rtp(20, 0x40), bad_csrc, bad_ext, Bytes(65507, 0x00)};
    testing::internal::CaptureStderr();
    for (const Bytes& d : bad) send_from("127.0.0.1", f.target, d);
    send_from("127.0.0.2", f.target, rtp(0, 0x80, 1));
    send_from("127.0.0.1", f.target, rtp(1188, 0x80, 2));
    // Longer than the receive buffer: cut to 2048 bytes, which still hold a whole RTP packet.
    send_from("127.0.0.1", f.target, rtp(65507 - 12, 0x80, 3));
    // An exact count of 3 also proves that none of the bad datagrams was counted.
    ASSERT_TRUE(f.wait_count(3));
    std::string printed = testing::internal::GetCapturedStderr();
    auto packets = f.track->packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], rtp(0, 0x80, 1));
    EXPECT_EQ(packets[1], rtp(1188, 0x80, 2));
    EXPECT_EQ(packets[2].size(), 2048u);
    std::size_t lines = 0;
    // Counts occurrences of the prefix; `++at` steps past each match so it is not found again.
    // Each bad datagram must print exactly one line.
    for (std::size_t at = 0; (at = printed.find("Bad local RTP packet: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, bad.size()) << printed;
    // Bad input must not end the task.
    EXPECT_FALSE(f.task.finished());
}

// FFmpeg's RTCP (sender reports, a BYE at its end) reaches the RTP port + 1, often the other
// forwarder's port; it must never enter a track, nor be reported as a bad packet.
TEST(RtpForwarder, DropsRtcpSilently) {
    Forwarder f;
    // Second byte 200 and a 28-byte body of 0x11. The BYE below has second byte 203.
    Bytes sender_report = {0x80, 200, 0, 6, 0, 0, 0, 2};
    sender_report.resize(28, 0x11);
    const Bytes bye = {0x81, 203, 0, 1, 0, 0, 0, 2};
    testing::internal::CaptureStderr();
    send_from("127.0.0.1", f.target, sender_report);
    send_from("127.0.0.1", f.target, bye);
    for (std::uint8_t type = 72; type <= 76; ++type) {
        for (std::uint8_t marker : {0x00, 0x80}) {
            Bytes packet = rtp(20);
            // Second-byte values 72-76 without the marker bit and 200-204 with it, all of which
            // must be dropped.
            packet[1] = static_cast<std::uint8_t>(marker | type);
            send_from("127.0.0.1", f.target, packet);
        }
    }
    // Payload types just outside that range are RTP.
    for (std::uint8_t type : {71, 77}) {
        // The sequence byte is set to the type as well. Byte 1 is then overwritten without the
        // marker, giving 71 and 77.
        Bytes packet = rtp(20, 0x80, type);
        packet[1] = type;
        send_from("127.0.0.1", f.target, packet);
    }
    ASSERT_TRUE(f.wait_count(2));
    // Waits a little after the two RTP packets arrive so that any late write or log line from the
    // dropped packets would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto packets = f.track->packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0][1], 71);
    EXPECT_EQ(packets[1][1], 77);
    EXPECT_EQ(f.counter->load(), 2u);
}

// A frame's packets wait in the socket together when the forwarder wakes: they go to the track as
// batches in arrival order, junk left out, none bigger than the budget between yields.
TEST(RtpForwarder, WaitingDatagramsGoOnAsBatchesInOrder) {
    // Capture starts before the constructor because the datagrams are sent inside it.
    testing::internal::CaptureStderr();
    // Small enough that the hundred fit the socket's buffer before the task sets its own size.
    Forwarder f(false, [](const udp::endpoint& target) {
        for (std::uint8_t i = 0; i < 100; ++i) {
            send_from("127.0.0.1", target, rtp(100, 0x80, i));
            // One 1-byte junk datagram after the eleventh packet must be left out without breaking
            // the order.
            if (i == 10) send_from("127.0.0.1", target, Bytes{0x80});
        }
    });
    bool all = f.wait_count(100);
    // The capture is ended before the ASSERT, so it is released even when the wait fails. It is
    // non-empty because the junk is reported.
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(all);
    auto packets = f.track->packets();
    ASSERT_EQ(packets.size(), 100u);
    for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(packets[i], rtp(100, 0x80, i));
    auto sizes = f.track->batch_sizes();
    // Fewer batches than packets means waiting datagrams were handed over together, and no batch
    // may exceed 64.
    EXPECT_LT(sizes.size(), 100u) << "waiting datagrams go together";
    for (std::size_t size : sizes) EXPECT_LE(size, 64u);
}

TEST(RtpForwarder, CountsAPacketWhoseWriteFails) {
    Forwarder f(true);
    for (std::uint8_t i = 0; i < 5; ++i) send_from("127.0.0.1", f.target, rtp(100, 0x80, i));
    // A write error from the track does not stop the packet being counted.
    EXPECT_TRUE(f.wait_count(5));
}

TEST(RtpForwarder, EndsOnAnyPublishedValueOnTheSendersEndAndOnAbort) {
    enum class End { publish_true, publish_false, drop_sender, abort };
    for (End end : {End::publish_true, End::publish_false, End::drop_sender, End::abort}) {
        Forwarder f;
        send_from("127.0.0.1", f.target, rtp(10));
        ASSERT_TRUE(f.wait_count(1));
        switch (end) {
            case End::publish_true:
                f.stop.publish(true);
                break;
            case End::publish_false:
                f.stop.publish(false);
                break;
            case End::drop_sender:
                // Replacing the StopSignal destroys the one the task subscribed to, so the sending
                // end goes away.
                f.stop = runtime::StopSignal();
                break;
            case End::abort:
                f.task.abort();
                break;
        }
        // Prints which way of ending failed.
        ASSERT_TRUE(f.wait_finished()) << static_cast<int>(end);
        // The port closed with the task: nothing is received or counted any more.
        send_from("127.0.0.1", f.target, rtp(10));
        std::this_thread::sleep_for(20ms);
        // The count stays at the 1 from before the end.
        EXPECT_EQ(f.counter->load(), 1u);
        EXPECT_EQ(f.stop.receiver_count(), 0u) << "the receiver went with the task";
    }
}

TEST(RtpForwarder, AFloodOfJunkNeitherStallsNorCounts) {
    Forwarder f;
    testing::internal::CaptureStderr();
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Bytes junk(300, 0x00);
    // 20000 datagrams of 300 zero bytes, each invalid with version 0. A single RTP packet sent
    // after them must still be counted.
    for (int i = 0; i < 20000; ++i) socket.send_to(asio::buffer(junk), f.target);
    send_from("127.0.0.1", f.target, rtp(10));
    EXPECT_TRUE(f.wait_count(1));
    // Only ends the capture; the junk lines are not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(f.task.finished());
}

}  // namespace
}  // namespace tesvan::media
