// Output of the graphics-card query and of the filter list: any bytes.
#include "app/doctor_output.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tesvan::app::gpu_name_from_query(0, text);
    // The filter list is read with invalid sequences replaced, as the doctor does.
    (void)tesvan::app::has_word(tesvan::utf8_lossy(text), "gfxcapture");
    return 0;
}
