/*
 * Reads and writes the JSON of signalling envelopes and reads ICE server lists. Field tables tell
 * the shared json Reader which keys an object may hold. The readers fill a struct through a
 * callback indexed by table position, and write_envelope builds its text by hand in a fixed key
 * order.
 */
#include "signalling/envelope.h"

#include <array>

#include "core/json_reader.h"

namespace tesvan::signalling {
namespace {

using json::assign;
using json::FieldSpec;
using json::Reader;
using json::ReadResult;

// Each entry's index is its case number in read_envelope's switch, so reordering the table changes
// which member a key fills.
constexpr std::array<FieldSpec, 3> kEnvelopeFields{{
    {"type", true, true},
    {"sessionId", false, true},
    {"payload", false, false},
}};

// Indexed the same way by read_ice_server: 0 fills urls, 1 username and anything later credential.
constexpr std::array<FieldSpec, 3> kIceServerFields{{
    {"urls", true, true},
    {"username", false, false},
    {"credential", false, false},
}};

ReadResult<Envelope> read_envelope(Reader& r) {
    Envelope out;
    auto ok = r.structure("Envelope", kEnvelopeFields, [&](std::size_t field) -> ReadResult<> {
        switch (field) {
            case 0:
                return assign(r.string(), out.type);
            case 1:
                return assign(r.optional<std::string>([](Reader& in) { return in.string(); }), out.session_id);
            default:
                // payload takes any JSON value; when the key is absent it stays the default null.
                return assign(r.any(), out.payload);
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

ReadResult<IceServer> read_ice_server(Reader& r) {
    IceServer out;
    auto ok = r.structure("IceServer", kIceServerFields, [&](std::size_t field) -> ReadResult<> {
        switch (field) {
            case 0:
                return assign(r.string_list(), out.urls);
            case 1:
                return assign(r.string(), out.username);
            default:
                return assign(r.string(), out.credential);
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace

Result<Envelope> parse_envelope(std::string_view text) { return Reader::document<Envelope>(text, read_envelope); }

std::string write_envelope(const Envelope& envelope) {
    std::string out;
    out.reserve(128);
    out += "{\"type\":";
    // Dumping through nlohmann::json writes the string as a quoted, escaped JSON literal.
    out += nlohmann::json(envelope.type).dump();
    // Only a missing id leaves the key out; new_envelope always sets one, so its envelopes always
    // carry "sessionId", even when empty.
    if (envelope.session_id) {
        out += ",\"sessionId\":";
        out += nlohmann::json(*envelope.session_id).dump();
    }
    out += ",\"payload\":";
    // Invalid UTF-8 cannot reach here from the reader; replace rather than throw if it ever does.
    out += envelope.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
    return out;
}

Envelope new_envelope(std::string_view type, std::string_view session_id, nlohmann::json payload) {
    return Envelope{std::string(type), std::string(session_id), std::move(payload)};
}

Envelope stop_envelope(std::string_view session_id, std::string_view reason) {
    return new_envelope("stop", session_id, {{"reason", reason}});
}

Envelope status_envelope(std::string_view session_id, std::string_view status) {
    return new_envelope("status", session_id, {{"status", status}});
}

Result<std::vector<IceServer>> read_ice_servers(const nlohmann::json& value) {
    if (!value.is_array()) return fail("iceServers is not a list");
    // The entries are read by the same rules as from text: an element is an object or an array.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Reader::document<std::vector<IceServer>>(text, [](Reader& r) -> ReadResult<std::vector<IceServer>> {
        std::vector<IceServer> servers;
        // The first entry that fails to read fails the whole list, and the servers read so far are
        // discarded.
        auto ok = r.list([&]() -> ReadResult<> {
            auto server = read_ice_server(r);
            if (!server) return std::unexpected(server.error());
            servers.push_back(std::move(*server));
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return servers;
    });
}

}  // namespace tesvan::signalling
