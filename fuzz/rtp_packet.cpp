// The RTP check of the local forwarder, which reads datagrams from any local process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/rtp_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The forwarder hands over at most its 2048-byte receive buffer.
    if (size > 2048) size = 2048;
    auto result = tesvan::media::check_rtp_packet(std::span<const std::uint8_t>(data, size));
    if (result) {
        // Whatever passes has at least the fixed header of version 2 and its CSRC list.
        if (size < 12 || (data[0] >> 6) != 2 || 12 + 4 * std::size_t{data[0] & 0x0fu} > size) std::abort();
    } else if (result.error().message().empty()) {
        std::abort();
    }
    return 0;
}
