#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "input/input_event.h"
#include "runtime/queues.h"
#include "signalling/envelope.h"
#include "signalling/session_event.h"

namespace tesvan::rtc {

constexpr std::size_t kMaxInputMessageBytes = 2048;
constexpr std::size_t kMaxRemoteCandidateBytes = 8000;

// Hands one event to the session's input thread without waiting; false when it was dropped.
using InputHandoff = std::function<bool(input::InputEvent)>;

// The states in the order of their numbering, as printed.
enum class IceState { Unspecified, New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view state_name(IceState state);
std::string_view state_name(PeerState state);

// The fields of a candidate text, split at runs of ASCII white space.
std::vector<std::string_view> candidate_fields(std::string_view candidate);

// The word after the first "typ" field of a candidate text, "unknown" without one.
std::string candidate_type_word(std::string_view candidate);

// The state that the handler of the "input" channel owns.
struct InputChannel {
    InputHandoff input;
    signalling::SessionEventSender events;  // tagged with the session id
};

// The state that the candidate and peer-state callbacks own.
struct SessionOutbox {
    std::string session_id;
    runtime::Queue<signalling::Envelope>::Sender outgoing;
};

// A local candidate in its JSON form.
struct LocalCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
};

// A remote candidate read from the payload of an incoming "ice" message.
struct RemoteCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::string type_word;
};

// Only a channel labelled exactly "input" carries input; the others are closed.
bool is_input_channel(std::string_view label);

// The callback bodies. They never wait: every send is a try-send that drops on a full or
// closed queue, so they may run on the WebRTC stack's own threads.
void on_input_message(const InputChannel& channel, std::string_view bytes);
void on_local_ice_candidate(const SessionOutbox& outbox, const std::optional<LocalCandidate>& candidate);
void on_ice_state_change(std::string_view session_id, IceState state);
void on_peer_state_change(const SessionOutbox& outbox, PeerState state);

// The "ice" payload of a local candidate, keys in byte order.
nlohmann::json ice_payload(const LocalCandidate& candidate);

// Reads the payload of an incoming "ice" message; fails with "ICE candidate missing" or
// "ICE candidate too large".
Result<RemoteCandidate> read_remote_candidate(const nlohmann::json& payload);

}  // namespace tesvan::rtc
