#include "rtc/peer_callbacks.h"

#include <algorithm>
#include <array>

#include "core/console.h"
#include "platform/console.h"

namespace tesvan::rtc {

using signalling::new_envelope;
using signalling::status_envelope;

std::string_view state_name(IceState state) {
    static constexpr std::array<std::string_view, 8> names = {"Unspecified", "New",          "Checking", "Connected",
                                                              "Completed",   "Disconnected", "Failed",   "Closed"};
    return names.at(static_cast<std::size_t>(state));
}

std::string_view state_name(PeerState state) {
    static constexpr std::array<std::string_view, 7> names = {"Unspecified",  "New",    "Connecting", "Connected",
                                                              "Disconnected", "Failed", "Closed"};
    return names.at(static_cast<std::size_t>(state));
}

std::vector<std::string_view> candidate_fields(std::string_view candidate) {
    // The C library's isspace would follow the locale; these are the six ASCII ones.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < candidate.size();) {
        while (i < candidate.size() && is_space(candidate[i])) ++i;
        std::size_t start = i;
        while (i < candidate.size() && !is_space(candidate[i])) ++i;
        if (start < i) fields.push_back(candidate.substr(start, i - start));
    }
    return fields;
}

std::string candidate_type_word(std::string_view candidate) {
    auto fields = candidate_fields(candidate);
    auto typ = std::find(fields.begin(), fields.end(), "typ");
    if (typ == fields.end() || typ + 1 == fields.end()) return "unknown";
    return std::string(typ[1]);
}

bool is_input_channel(std::string_view label) { return label == "input"; }

void on_input_message(const InputChannel& channel, std::string_view bytes) {
    if (bytes.size() > kMaxInputMessageBytes) return;
    auto event = input::parse_input_event(bytes);
    if (!event) return;
    if (std::holds_alternative<input::Stop>(*event)) {
        channel.events.send("completed");
        return;
    }
    if (channel.input) (void)channel.input(std::move(*event));
}

nlohmann::json ice_payload(const LocalCandidate& candidate) {
    nlohmann::json payload = nlohmann::json::object();
    payload["candidate"] = candidate.candidate;
    payload["sdpMLineIndex"] =
        candidate.sdp_mline_index ? nlohmann::json(*candidate.sdp_mline_index) : nlohmann::json(nullptr);
    payload["sdpMid"] = candidate.sdp_mid ? nlohmann::json(*candidate.sdp_mid) : nlohmann::json(nullptr);
    return payload;
}

void on_local_ice_candidate(const SessionOutbox& outbox, const std::optional<LocalCandidate>& candidate) {
    if (!candidate) return;
    platform::print_err(fmt::format("WebRTC {}: local ICE candidate {}", console_escaped(outbox.session_id),
                                    console_escaped(candidate_type_word(candidate->candidate))));
    outbox.outgoing.send(new_envelope("ice", outbox.session_id, ice_payload(*candidate)));
}

void on_ice_state_change(std::string_view session_id, IceState state) {
    platform::print_err(fmt::format("WebRTC {}: ICE state {}", console_escaped(session_id), state_name(state)));
}

void on_peer_state_change(const SessionOutbox& outbox, PeerState state) {
    platform::print_err(fmt::format("WebRTC {}: peer state {}", console_escaped(outbox.session_id), state_name(state)));
    if (state == PeerState::Connected) {
        outbox.outgoing.send(status_envelope(outbox.session_id, "player_connected"));
        outbox.outgoing.send(status_envelope(outbox.session_id, "active"));
    } else if (state == PeerState::Failed) {
        outbox.outgoing.send(new_envelope("transport_failed", outbox.session_id, {{"reason", "peer_failed"}}));
    }
}

Result<RemoteCandidate> read_remote_candidate(const nlohmann::json& payload) {
    auto lookup = [&](const char* key) -> const nlohmann::json* {
        if (!payload.is_object()) return nullptr;
        auto found = payload.find(key);
        return found == payload.end() ? nullptr : &*found;
    };
    const nlohmann::json* text = lookup("candidate");
    if (!text || !text->is_string()) return fail("ICE candidate missing");
    RemoteCandidate candidate;
    candidate.candidate = text->get<std::string>();
    if (candidate.candidate.size() > kMaxRemoteCandidateBytes) return fail("ICE candidate too large");
    if (const nlohmann::json* mid = lookup("sdpMid"); mid && mid->is_string())
        candidate.sdp_mid = mid->get<std::string>();
    // Only a non-negative integer counts; its low 16 bits are the index.
    if (const nlohmann::json* index = lookup("sdpMLineIndex"); index && index->is_number_integer()) {
        bool negative = !index->is_number_unsigned() && index->get<std::int64_t>() < 0;
        if (!negative) candidate.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>() & 0xffff);
    }
    candidate.type_word = candidate_type_word(candidate.candidate);
    return candidate;
}

}  // namespace tesvan::rtc
