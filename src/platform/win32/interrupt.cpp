#include "platform/interrupt.h"

#include <windows.h>

namespace tesvan::platform {

void end_process_as_interrupted() {
    // The exit status of a console program that the default Ctrl+C handler ended.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace tesvan::platform
