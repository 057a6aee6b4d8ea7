#pragma once

#include <windows.h>

namespace tesvan::platform {

// Waits until the system has written the completion of an overlapped request, or until
// `limit_ms` have passed; true when it completed. The limit is a deadline on the tick count, not
// a number of Sleep(1) calls: each of those lasts a whole timer period, 15.6 ms by default.
inline bool wait_for_overlapped_completion(const OVERLAPPED& overlapped, ULONGLONG limit_ms) {
    const ULONGLONG deadline = ::GetTickCount64() + limit_ms;
    while (!HasOverlappedIoCompleted(&overlapped)) {
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(1);
    }
    return true;
}

}  // namespace tesvan::platform
