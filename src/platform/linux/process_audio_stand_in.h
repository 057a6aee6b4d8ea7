#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/process_audio.h"

namespace tesvan::platform {

// What a test can ask of the stand-in's tone; the program itself uses the defaults.
struct ToneOptions {
    // Every this many packets one is marked silent while its bytes still hold the tone; 0: none.
    std::uint32_t silent_every = 0;
    // Called at every wait for the event with the frames read so far and the frames due by then.
    std::function<void(std::uint64_t read_frames, std::uint64_t due_frames)> on_wait;
};

std::unique_ptr<ProcessLoopbackClient> make_tone_client(ToneOptions options);

}  // namespace tesvan::platform
