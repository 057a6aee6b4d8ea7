/*
 * Supplies the real-system pieces the relay runs against: window ownership from the game's process
 * tree, WebSocket clients on the given executor, scoped game input and an FFmpeg child whose
 * standard output is read. system_relay_environment returns one SystemEnvironment; its methods
 * wrap the input and child-process objects in the adapter classes so the relay only sees its own
 * InputTarget and CaptureChild interfaces.
 */
#include "app/relay_environment.h"

#include <optional>

#include "game/process_tree.h"
#include "input/scoped_input.h"
#include "media/ffmpeg_lookup.h"
#include "platform/child_process.h"
#include "relay/relay.h"

namespace tesvan::app {
namespace {

class ScopedInputTarget final : public relay::InputTarget {
public:
    // input_ is declared before sender_, so the sender is taken from the already moved-in input;
    // swapping the two fields would read from an unconstructed member.
    explicit ScopedInputTarget(input::ScopedInput input) : input_(std::move(input)), sender_(input_.sender()) {}
    bool try_send(input::InputEvent event) override { return sender_.try_send(std::move(event)); }

private:
    // Kept so the scoped input lives exactly as long as this target.
    input::ScopedInput input_;
    input::InputSender sender_;
};

class FfmpegChild final : public relay::CaptureChild {
public:
    // child_ is declared before output_, so the pipe is taken from the child after it has been
    // moved in.
    explicit FfmpegChild(platform::ChildProcess child) : child_(std::move(child)), output_(child_.take_stdout()) {}

    // False when the child gave no stdout reader or the reader tests false.
    bool has_output() const override { return output_.has_value() && static_cast<bool>(*output_); }

    std::expected<std::size_t, platform::SystemError> read(std::span<char> buffer) override {
        std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
        auto got = output_->read(bytes);
        // A signal that lands on this thread (Ctrl+C) interrupts the read, not the capture.
        while (!got && platform::is_interrupted(got.error())) got = output_->read(bytes);
        return got;
    }

    // The mutex and flag make repeated or concurrent calls kill and reap the child once; a second
    // caller blocks until the first has finished. The kill's own result is ignored.
    void kill_and_wait() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        (void)child_.kill_and_wait();
        reaped_ = true;
    }

private:
    std::mutex mutex_;
    bool reaped_ = false;
    platform::ChildProcess child_;
    std::optional<platform::PipeReader> output_;
};

class SystemEnvironment final : public relay::RelayEnvironment {
public:
    explicit SystemEnvironment(boost::asio::any_io_executor io) : io_(std::move(io)) {}

    bool window_belongs_to_process(std::uint32_t pid, platform::WindowHandle window) override {
        return game::window_belongs_to_process(pid, window);
    }

    Result<std::shared_ptr<service::WebSocket>> create_socket(const std::string& url) override {
        // Larger messages are read in pieces and thrown away, never held.
        return service::WebSocket::create(io_, url, 0);
    }

    std::unique_ptr<relay::InputTarget> start_input(std::uint32_t pid, platform::WindowHandle window) override {
        return std::make_unique<ScopedInputTarget>(input::start_scoped_input(pid, window));
    }

    std::expected<std::unique_ptr<relay::CaptureChild>, platform::SystemError> start_capture(
        const std::vector<std::string>& args) override {
        // Only standard output is piped; FFmpeg shares this process's standard input and error, so
        // its diagnostics appear on the agent's console.
        platform::ChildStdio stdio{platform::Stdio::inherit, platform::Stdio::pipe, platform::Stdio::inherit};
        auto child = platform::ChildProcess::start(media::ffmpeg_executable(), args, stdio);
        if (!child) return std::unexpected(std::move(child.error()));
        return std::make_unique<FfmpegChild>(std::move(*child));
    }

private:
    boost::asio::any_io_executor io_;
};

}  // namespace

std::shared_ptr<relay::RelayEnvironment> system_relay_environment(boost::asio::any_io_executor io) {
    return std::make_shared<SystemEnvironment>(std::move(io));
}

}  // namespace tesvan::app
