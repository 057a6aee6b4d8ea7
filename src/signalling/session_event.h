#pragma once

#include <optional>
#include <string>
#include <utility>

#include "runtime/queues.h"

namespace tesvan::signalling {

// A text on the session event queue: an end reason of the session `session_id`, or, without an
// id, "stop_hosting". A reason of a session that has already ended must not end the next one.
struct SessionEvent {
    std::optional<std::string> session_id;
    std::string text;
};

// The sending end of the session event queue, handed to one session's callbacks and tasks: every
// reason they send is tagged with that session's id.
class SessionEventSender {
public:
    SessionEventSender() = default;
    SessionEventSender(runtime::Queue<SessionEvent>::Sender queue, std::string session_id)
        : queue_(std::move(queue)), session_id_(std::move(session_id)) {}

    // Never waits; false when the queue is closed.
    bool send(std::string reason) const { return queue_.send(SessionEvent{session_id_, std::move(reason)}); }

private:
    runtime::Queue<SessionEvent>::Sender queue_;
    std::string session_id_;
};

}  // namespace tesvan::signalling
