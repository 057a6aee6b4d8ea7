// The part of the pipes and child processes that is the same on every system: ownership, moves, and
// the kill and then the wait when a child is released. Each system's own file starts, waits for and
// kills the children.
#include "platform/child_process.h"

#include <utility>

#include "platform/child_process_native.h"

namespace tesvan::platform {

// --- pipes ------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}
PipeReader::~PipeReader() { close(); }
PipeReader::operator bool() const { return handle_ != -1; }
void PipeReader::close() { close_native_handle(handle_); }

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}
PipeWriter::~PipeWriter() { close(); }
PipeWriter::operator bool() const { return handle_ != -1; }
void PipeWriter::close() { close_native_handle(handle_); }

// --- child processes -----------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : started_(std::exchange(other.started_, false)),
      id_(std::exchange(other.id_, 0)),
      process_(std::exchange(other.process_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        started_ = std::exchange(other.started_, false);
        id_ = std::exchange(other.id_, 0);
        process_ = std::exchange(other.process_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::exchange(other.stdin_, std::nullopt);
        stdout_ = std::exchange(other.stdout_, std::nullopt);
        stderr_ = std::exchange(other.stderr_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (started_) (void)kill_and_wait();
    close_native_handle(process_);
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    started_ = false;
}

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<ExitStatus, SystemError> ChildProcess::kill_and_wait() {
    // A failed kill (the child has ended already, say) still leaves the child to be reaped.
    (void)kill();
    return wait();
}

}  // namespace tesvan::platform
