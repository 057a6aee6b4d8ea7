#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace tesvan::test {

// A stream of the audio stand-ins' 440 Hz tone (48 kHz, stereo 32-bit float) from its first
// frame, in which every `silent_every`th packet of 480 frames was flagged silent: those frames
// must be zero bytes and every other frame the tone at its place, so that a lost or doubled
// piece shows.
inline testing::AssertionResult is_tone_with_silent_packets(const std::vector<std::uint8_t>& bytes,
                                                            std::size_t silent_every) {
    for (std::size_t frame = 0; frame < bytes.size() / 8; ++frame) {
        const std::uint8_t* at = &bytes[frame * 8];
        if ((frame / 480 + 1) % silent_every == 0) {
            if (!std::all_of(at, at + 8, [](std::uint8_t b) { return b == 0; })) {
                return testing::AssertionFailure() << "frame " << frame << " of a silent packet is not zero";
            }
            continue;
        }
        float left, right;
        std::memcpy(&left, at, 4);
        std::memcpy(&right, at + 4, 4);
        double tone = 0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame % 48000) / 48000);
        if (left != right || std::abs(left - tone) > 1e-6) {
            return testing::AssertionFailure()
                   << "frame " << frame << " is " << left << ", " << right << ", not " << tone;
        }
    }
    return testing::AssertionSuccess();
}

// Reads a capture's pipe to its end on a thread of its own, but stops reading for 300 ms once it
// holds five 20 ms blocks, so that the capture's writes wait.
class StallingReader {
public:
    explicit StallingReader(platform::PipeReader& pipe)
        : thread_([this, &pipe] {
              std::uint8_t buffer[4096];
              while (auto n = pipe.read(buffer)) {
                  if (*n == 0) break;
                  bytes_.insert(bytes_.end(), buffer, buffer + *n);
                  if (!stalled_ && bytes_.size() >= 5 * 7680) {
                      stalled_ = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                      resumed_ = true;
                  }
              }
          }) {}
    StallingReader(const StallingReader&) = delete;
    StallingReader& operator=(const StallingReader&) = delete;
    ~StallingReader() {
        if (thread_.joinable()) thread_.join();
    }

    bool resumed() const { return resumed_; }
    // Everything read, once the pipe's writer has closed it.
    const std::vector<std::uint8_t>& bytes_to_end() {
        thread_.join();
        return bytes_;
    }

private:
    std::vector<std::uint8_t> bytes_;
    bool stalled_ = false;
    std::atomic<bool> resumed_ = false;
    std::thread thread_;
};

}  // namespace tesvan::test
