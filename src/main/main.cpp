#include <openssl/crypto.h>

#include <exception>

#include "app/runner.h"
#include "platform/console.h"
#include "platform/process.h"
#include "rtc/webrtc_stack.h"
#include "runtime/runtime.h"

int main() {
    using namespace tesvan;
    // OpenSSL's own exit handler frees its shared state while the WebRTC stack's threads may still
    // use it, and a thread that ends after it leaves its per-thread state behind. The process's
    // end frees everything anyway. Only the first initialisation sets the options, so this call
    // comes first.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    platform::prepare_process_console();
    auto runtime = runtime::Runtime::build();
    if (!runtime) {
        platform::print_err("Failed building the Runtime: " + runtime.error().text());
        return 101;
    }
    Result<> result;
    try {
        result = (*runtime)->block_on(app::async_main(**runtime));
    } catch (const std::exception& e) {
        result = fail(fmt::format("internal error: {}", e.what()));
    }
    runtime->reset();
    int code = 0;
    if (!result) {
        platform::write_err_raw(result.error().report());
        code = 1;
    }
    // Nothing waits for GStreamer's first start, which may still be loading plugins.
    if (rtc::webrtc_stack_starting()) platform::exit_while_libraries_load(code);
    return code;
}
