// The API address as typed at connect or stored in host.json, and ids as path segments.
#include "service/api_endpoint.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/console.h"
#include "core/form_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = tesvan::service::api_endpoint(text, "/x");
    // A joined address keeps the base as typed.
    if (url && !url->ends_with("/x")) std::abort();
    std::string segment = tesvan::path_segment_encode(text);
    // A segment never holds a separator, a query or fragment start, or a bare dot segment.
    if (segment.find_first_of("/?#\\") != std::string::npos || segment == "." || segment == "..") std::abort();
    std::string line = tesvan::console_escaped(text);
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    return 0;
}
