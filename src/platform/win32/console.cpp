#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "core/text.h"

namespace tesvan::platform {

// The console's code page is left alone: it belongs to the window and outlives the agent.
void prepare_process_console() {}

bool write_to_console(StdStream stream, std::string_view utf8) {
    HANDLE handle = ::GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Only a console answers this; the bytes of a file or pipe are the caller's to write.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
    // In the console's own characters, so that no code page stands between UTF-8 and the screen.
    std::wstring wide = wtf8_to_wide(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
        DWORD written = 0;
        if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) break;
        rest.remove_prefix(written);
    }
    return true;
}

}  // namespace tesvan::platform
