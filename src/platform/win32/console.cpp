#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/text.h"

namespace tesvan::platform {

// The console's code page is left alone: it belongs to the window and outlives the agent. A file or
// pipe gets the lines' bytes as they are: the C run time's text mode would turn each "\n" into "\r\n".
void prepare_process_console() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool write_to_console(StdStream stream, std::string_view utf8) {
    HANDLE handle = ::GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Only a console answers this; the bytes of a file or pipe are the caller's to write.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return false;
    // Written as the console's own UTF-16 characters, so that no code page conversion comes between
    // the UTF-8 text and the screen.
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
