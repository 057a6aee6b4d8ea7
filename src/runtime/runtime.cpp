#include "runtime/runtime.h"

#include <system_error>

namespace tesvan::runtime {

std::expected<std::unique_ptr<Runtime>, platform::SystemError> Runtime::build() {
    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        runtime->workers_guard_.emplace(runtime->workers_.get_executor());
        unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            runtime->worker_threads_.emplace_back([io = &runtime->workers_] { io->run(); });
        }
        runtime->blocking_ = std::make_unique<asio::thread_pool>(4);
    } catch (const std::system_error& e) {
        return std::unexpected(platform::system_error_from_code(e.code().value()));
    }
    return runtime;
}

Runtime::~Runtime() {
    // Tasks still alive are cancelled with the runtime.
    workers_guard_.reset();
    workers_.stop();
    for (auto& thread : worker_threads_) thread.join();
    if (blocking_) {
        blocking_->stop();
        blocking_->join();
    }
}

}  // namespace tesvan::runtime
