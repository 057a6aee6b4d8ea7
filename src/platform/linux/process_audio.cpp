#include "platform/process_audio.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace tesvan::platform {

std::string hresult_text(std::int32_t hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

namespace {

// Stands in for the audio system: a steady 440 Hz tone in 10 ms packets at the real rate, so that
// the encoder and a player's decoder get something to check. It captures nothing.
class ToneClient final : public ProcessLoopbackClient {
public:
    std::int32_t initialize_com() override { return 0; }
    std::expected<void, std::string> activate(std::uint32_t) override { return {}; }
    std::expected<void, std::string> initialize_stream() override { return {}; }
    std::expected<void, std::string> set_event() override { return {}; }
    std::expected<void, std::string> get_capture_client() override { return {}; }
    std::expected<void, std::string> start() override {
        started_ = Clock::now();
        packets_ = 0;
        return {};
    }
    std::expected<void, std::string> stop() override { return {}; }

    std::expected<std::uint32_t, std::string> next_packet_size() override {
        return Clock::now() >= due(packets_ + 1) ? kPacketFrames : 0;
    }

    std::expected<void, std::string> read_packet(std::vector<std::uint8_t>& queue) override {
        std::size_t at = queue.size();
        queue.resize(at + kPacketFrames * 8);
        for (std::uint32_t i = 0; i < kPacketFrames; ++i) {
            float sample = static_cast<float>(
                0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame_++) / kRate));
            std::memcpy(&queue[at + i * 8], &sample, 4);
            std::memcpy(&queue[at + i * 8 + 4], &sample, 4);
        }
        frame_ %= kRate;  // 440 whole periods a second: the phase goes on unbroken
        ++packets_;
        return {};
    }

    void wait_event(std::uint32_t milliseconds) override {
        auto limit = Clock::now() + std::chrono::milliseconds(milliseconds);
        std::this_thread::sleep_until(std::min(limit, due(packets_ + 1)));
    }

    void release() override {}

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kPacketFrames = 480;

    Clock::time_point due(std::uint64_t packets) const { return started_ + std::chrono::milliseconds(10 * packets); }

    Clock::time_point started_;
    std::uint64_t packets_ = 0;
    std::uint64_t frame_ = 0;
};

}  // namespace

std::unique_ptr<ProcessLoopbackClient> make_process_loopback_client() { return std::make_unique<ToneClient>(); }

}  // namespace tesvan::platform
