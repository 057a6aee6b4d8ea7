#include "platform/process_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/process_audio_stand_in.h"

namespace tesvan::platform {

std::string hresult_text(std::int32_t hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

namespace {

// Stands in for the audio system: a steady 440 Hz tone in 10 ms packets at the real rate, so that
// the encoder and a player's decoder get something to check. It captures nothing. Its event
// behaves like the audio system's: set when a packet is due, reset by the wait it ends, so that
// packets which come while nobody waits share one signal.
class ToneClient final : public ProcessLoopbackClient {
public:
    explicit ToneClient(ToneOptions options) : options_(std::move(options)), packet_(kPacketFrames * 8) {}

    std::int32_t initialize_com() override { return 0; }
    std::expected<void, std::string> activate(std::uint32_t) override { return {}; }
    std::expected<void, std::string> initialize_stream() override { return {}; }
    std::expected<void, std::string> set_event() override { return {}; }
    std::expected<void, std::string> get_capture_client() override { return {}; }
    std::expected<void, std::string> start() override {
        started_ = Clock::now();
        packets_ = 0;
        signalled_ = 0;
        return {};
    }
    std::expected<void, std::string> stop() override { return {}; }

    std::expected<std::uint32_t, std::string> next_packet_size() override {
        return packets_due(Clock::now()) > packets_ ? kPacketFrames : 0;
    }

    std::expected<CapturePacket, std::string> get_buffer() override {
        if (packets_due(Clock::now()) <= packets_) return CapturePacket{packet_.data(), 0, false};
        for (std::uint32_t i = 0; i < kPacketFrames; ++i) {
            float sample = static_cast<float>(
                0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>((frame_ + i) % kRate) / kRate));
            std::memcpy(&packet_[i * 8], &sample, 4);
            std::memcpy(&packet_[i * 8 + 4], &sample, 4);
        }
        bool silent = options_.silent_every != 0 && (packets_ + 1) % options_.silent_every == 0;
        return CapturePacket{packet_.data(), kPacketFrames, silent};
    }

    std::expected<void, std::string> release_buffer(std::uint32_t frames) override {
        if (frames == 0) return {};
        frame_ = (frame_ + frames) % kRate;  // 440 whole periods a second: the phase goes on unbroken
        ++packets_;
        return {};
    }

    void wait_event(std::uint32_t milliseconds) override {
        auto now = Clock::now();
        if (options_.on_wait) options_.on_wait(packets_ * kPacketFrames, packets_due(now) * kPacketFrames);
        if (std::uint64_t due = packets_due(now); due > signalled_) {
            signalled_ = due;
            return;
        }
        std::this_thread::sleep_until(std::min(now + std::chrono::milliseconds(milliseconds), due_at(signalled_ + 1)));
        signalled_ = std::max(signalled_, packets_due(Clock::now()));
    }

    void release() override {}

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kPacketFrames = 480;
    static constexpr std::chrono::milliseconds kPacketTime{10};

    Clock::time_point due_at(std::uint64_t packets) const { return started_ + kPacketTime * packets; }
    std::uint64_t packets_due(Clock::time_point now) const {
        return now < started_ ? 0 : static_cast<std::uint64_t>((now - started_) / kPacketTime);
    }

    ToneOptions options_;
    std::vector<std::uint8_t> packet_;
    Clock::time_point started_;
    std::uint64_t packets_ = 0;    // packets read
    std::uint64_t signalled_ = 0;  // packets whose signal a wait has taken
    std::uint64_t frame_ = 0;
};

}  // namespace

std::unique_ptr<ProcessLoopbackClient> make_tone_client(ToneOptions options) {
    return std::make_unique<ToneClient>(std::move(options));
}

std::unique_ptr<ProcessLoopbackClient> make_process_loopback_client() { return make_tone_client({}); }

}  // namespace tesvan::platform
