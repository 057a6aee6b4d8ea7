// Control-API answers and heartbeat replies as the service may send them: any bytes.
#include "service/control_answers.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_reader.h"
#include "service/heartbeat_reply.h"

// Only bytes that parse as one JSON document reach the answer readers. Each reader must then cope
// with any value shape without crashing, and their results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tesvan::json::Reader::document<nlohmann::json>(text, [](tesvan::json::Reader& r) { return r.any(); });
    // Unparseable input is not a failure here; it just ends the run.
    if (!value) return 0;
    (void)tesvan::service::installation_id_from_answer(*value);
    (void)tesvan::service::hosting_enabled_from_answer(*value);
    (void)tesvan::service::read_heartbeat_reply(*value);
    return 0;
}
