#include "audio/game_audio_capture.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/thread_name.h"

namespace tesvan::audio {
namespace {

// The start report: at most one item, success (no text) or a failure text. The thread's send
// never waits; the starter waits with a limit.
class StartReport {
public:
    void send(std::optional<std::string> failure) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || item_) return;
            item_.emplace(std::move(failure));
        }
        ready_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // Outer empty: no report in time, or the thread ended without one.
    std::optional<std::optional<std::string>> receive(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return item_.has_value() || closed_; });
        auto item = std::move(item_);
        // A report sent after the wait is dropped.
        closed_ = true;
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::optional<std::string>> item_;
    bool closed_ = false;
};

Result<> write_block(platform::PipeWriter& pipe, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        auto written = pipe.write({data, size});
        if (!written) {
            if (platform::is_interrupted(written.error())) continue;
            return fail(written.error().text());
        }
        if (*written == 0) return fail("failed to write whole buffer");
        data += *written;
        size -= *written;
    }
    return {};
}

// Every packet that is ready, not just one: the event resets itself, so packets that arrive while
// a write waits share a single signal, and a loop that read one per signal would stay behind.
Result<> read_ready_packets(platform::ProcessLoopbackClient& client, std::vector<std::uint8_t>& queue) {
    while (true) {
        auto frames = client.next_packet_size();
        if (!frames) return fail(frames.error());
        if (*frames == 0) return {};
        auto packet = client.get_buffer();
        if (!packet) return fail(packet.error());
        std::size_t bytes = static_cast<std::size_t>(packet->frames) * kAudioFrameBytes;
        // The audio system marks silence by a flag, not by the bytes, which may hold anything.
        if (packet->silent || packet->data == nullptr) {
            queue.insert(queue.end(), bytes, 0);
        } else {
            queue.insert(queue.end(), packet->data, packet->data + bytes);
        }
        if (auto released = client.release_buffer(packet->frames); !released) return fail(released.error());
    }
}

Result<> capture_process_audio(platform::ProcessLoopbackClient& client, std::uint32_t game_pid,
                               platform::PipeWriter& pipe, const std::atomic<bool>& stop_flag, StartReport& report) {
    std::int32_t hr = client.initialize_com();
    if (hr < 0) {
        std::string text = "COM initialization: " + platform::hresult_text(hr);
        report.send(text);
        return fail(text);
    }
    if (auto activated = client.activate(game_pid); !activated) {
        report.send(activated.error());
        return fail(activated.error());
    }
    if (auto initialized = client.initialize_stream(); !initialized) {
        report.send(initialized.error());
        return fail(initialized.error());
    }
    // These fail without a report: the starter sees the report close.
    if (auto event = client.set_event(); !event) return fail(event.error());
    if (auto capture = client.get_capture_client(); !capture) return fail(capture.error());
    if (auto started = client.start(); !started) return fail(started.error());
    report.send(std::nullopt);

    std::vector<std::uint8_t> queue;
    queue.reserve(kAudioQueueCapacity);
    std::size_t head = 0;  // bytes at the front of `queue` already written
    while (true) {
        if (stop_flag.load()) {
            if (auto stopped = client.stop(); !stopped) return fail(stopped.error());
            return {};
        }
        if (auto read = read_ready_packets(client, queue); !read) return read;
        while (queue.size() - head >= kAudioBlockBytes) {
            if (auto written = write_block(pipe, queue.data() + head, kAudioBlockBytes); !written) return written;
            head += kAudioBlockBytes;
        }
        if (head > 0) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        client.wait_event(static_cast<std::uint32_t>(kAudioEventWaitMs.count()));
    }
}

void game_audio_worker(std::unique_ptr<platform::ProcessLoopbackClient> client, std::uint32_t game_pid,
                       platform::PipeWriter pipe, std::shared_ptr<std::atomic<bool>> stop_flag,
                       std::shared_ptr<StartReport> report) {
    auto captured = capture_process_audio(*client, game_pid, pipe, *stop_flag, *report);
    // On every return path: the audio objects are released first, then the report and then the pipe
    // are closed, so that FFmpeg sees the end of its input.
    client->release();
    report->close();
    pipe.close();
    if (!captured) platform::print_err(fmt::format("Game audio stopped: {:#}", captured.error()));
}

}  // namespace

GameAudioCapture& GameAudioCapture::operator=(GameAudioCapture&& other) noexcept {
    if (this != &other) {
        stop();
        stop_flag = std::move(other.stop_flag);
        thread = std::exchange(other.thread, std::nullopt);
        state = std::move(other.state);
    }
    return *this;
}

GameAudioCapture::~GameAudioCapture() { stop(); }

void GameAudioCapture::stop() {
    if (stop_flag) stop_flag->store(true);
    if (thread) {
        if (thread->joinable()) thread->join();
        thread.reset();
    }
}

bool GameAudioCapture::stop_and_wait(std::chrono::milliseconds limit) {
    if (stop_flag) stop_flag->store(true);
    if (!thread || !thread->joinable() || !state) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state->ended.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Result<GameAudioCapture> start_game_audio_capture(std::uint32_t game_pid, platform::PipeWriter pipe,
                                                  CaptureClientFactory factory,
                                                  std::chrono::milliseconds start_timeout) {
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto report = std::make_shared<StartReport>();
    auto state = std::make_shared<CaptureThreadState>();
    std::thread thread;
    try {
        thread = std::thread(
            [game_pid, pipe = std::move(pipe), stop_flag, report, state, factory = std::move(factory)]() mutable {
                platform::set_current_thread_name("tesvan-game-audio");
                game_audio_worker(factory(), game_pid, std::move(pipe), stop_flag, report);
                state->ended.store(true);
            });
    } catch (const std::system_error& e) {
        return fail(platform::system_error_from_library(e.code()).text());
    }

    auto item = report->receive(start_timeout);
    if (item && !item->has_value()) {
        GameAudioCapture capture;
        capture.stop_flag = std::move(stop_flag);
        capture.thread.emplace(std::move(thread));
        capture.state = std::move(state);
        return capture;
    }
    stop_flag->store(true);
    if (item) {
        thread.join();
        return fail(fmt::format("Per-process audio capture unavailable: {}", **item));
    }
    // Detached: the thread ends by itself the next time it checks the stop flag.
    thread.detach();
    return fail("Per-process audio capture did not start");
}

Result<GameAudioCapture> start_game_audio_capture(std::uint32_t game_pid, platform::PipeWriter pipe) {
    return start_game_audio_capture(game_pid, std::move(pipe), platform::make_process_loopback_client,
                                    kAudioStartTimeout);
}

}  // namespace tesvan::audio
