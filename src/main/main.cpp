#include <exception>

#include "app/runner.h"
#include "platform/console.h"
#include "runtime/runtime.h"

int main() {
    using namespace tesvan;
    platform::prepare_process_console();
    auto runtime = runtime::Runtime::build();
    if (!runtime) {
        print_err("Failed building the Runtime: " + runtime.error().text());
        return 101;
    }
    Result<> result;
    try {
        result = (*runtime)->block_on(app::async_main(**runtime));
    } catch (const std::exception& e) {
        result = fail(fmt::format("internal error: {}", e.what()));
    }
    runtime->reset();
    if (!result) {
        write_err_raw(result.error().report());
        return 1;
    }
    return 0;
}
