#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/host_config.h"
#include "input/input_event.h"
#include "platform/system_error.h"
#include "platform/window_handle.h"
#include "runtime/queues.h"
#include "service/websocket.h"
#include "signalling/envelope.h"
#include "signalling/session_services.h"

namespace tesvan::relay {

// One read of FFmpeg's output becomes one binary frame of at most this size.
constexpr std::size_t kRelayChunkBytes = 16384;
// Longer text frames from the service are not parsed.
constexpr std::size_t kRelayInputMaxBytes = 2048;

// The FFmpeg child of a relay. Destroying it kills a child that still runs.
class CaptureChild {
public:
    virtual ~CaptureChild() = default;
    virtual bool has_output() const = 0;
    // Blocks until some of the child's standard output is there; 0 at its end. It runs on a
    // thread of its own and must return once the child has been killed.
    virtual std::expected<std::size_t, platform::SystemError> read(std::span<char> buffer) = 0;
    // Kills the child and waits for its exit, ignoring errors; callable during a read().
    virtual void kill_and_wait() = 0;
};

// The session's input thread as the relay feeds it.
class InputTarget {
public:
    virtual ~InputTarget() = default;  // stops and joins the thread
    // Never waits; false when the event was dropped.
    virtual bool try_send(input::InputEvent event) = 0;
};

// What a relay needs from the game, the network and FFmpeg.
class RelayEnvironment {
public:
    virtual ~RelayEnvironment() = default;
    virtual bool window_belongs_to_process(std::uint32_t pid, platform::WindowHandle window) = 0;
    // The WebSocket opening request for `url`, not connected yet.
    virtual Result<std::shared_ptr<service::WebSocket>> create_socket(const std::string& url) = 0;
    virtual std::unique_ptr<InputTarget> start_input(std::uint32_t pid, platform::WindowHandle window) = 0;
    virtual std::expected<std::unique_ptr<CaptureChild>, platform::SystemError> start_capture(
        const std::vector<std::string>& args) = 0;
};

struct RelayInputs {
    config::HostConfig config;  // the API address and the token
    std::string session_id;
    runtime::Queue<signalling::Envelope>::Sender outgoing;
    signalling::SessionEventSender events;  // tagged with `session_id`
    platform::WindowHandle window = 0;
    std::uint32_t window_pid = 0;  // the process whose tree must own the window
};

// Starts one relay task on `executor`. It reports "player_connected" and "active" once video
// flows, "completed" on the player's stop and "host_fault" on any failure; abort() ends it at
// whatever it waits for and returns once its child and input thread are gone.
std::unique_ptr<signalling::RelayTask> spawn_relay(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<RelayEnvironment> environment, RelayInputs inputs);

}  // namespace tesvan::relay
