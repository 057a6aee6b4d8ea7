#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

// How one standard stream of a child is set up.
enum class Stdio {
    null,     // the null device
    inherit,  // the agent's own stream
    pipe,     // a new pipe whose other end the agent keeps
};

struct ChildStdio {
    Stdio input = Stdio::inherit;
    Stdio output = Stdio::inherit;
    Stdio error = Stdio::inherit;
};

// How a child ended. On Windows `code` is the 32-bit exit code (crash codes have the high bit
// set); in the stand-in a child ended by a signal has `signal` set and `code` 0.
struct ExitStatus {
    std::uint32_t code = 0;
    int signal = 0;
};

// The read end of a pipe. Reads block; a read of 0 bytes means every writer has closed its end.
// On Windows the end is an anonymous pipe, which cannot be read overlapped: read it on a thread
// of its own. Closing the end (destroying it) is the way to stop a reader blocked on the other side.
class PipeReader {
public:
    PipeReader() = default;
    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    explicit operator bool() const;
    std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer);
    // The file descriptor or HANDLE, still owned by this value (for an asynchronous wrapper).
    std::intptr_t native_handle() const { return handle_; }
    void close();

private:
    friend struct PipeAccess;
    std::intptr_t handle_ = -1;
};

// The write end of a pipe. A write blocks while the pipe is full and may take fewer bytes than
// offered; a write into a pipe whose reader is gone fails with the system's broken-pipe error
// (it never raises a signal).
class PipeWriter {
public:
    PipeWriter() = default;
    PipeWriter(PipeWriter&& other) noexcept;
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter();

    explicit operator bool() const;
    std::expected<std::size_t, SystemError> write(std::span<const std::uint8_t> data);
    std::intptr_t native_handle() const { return handle_; }
    void close();

private:
    friend struct PipeAccess;
    std::intptr_t handle_ = -1;
};

// True for the error of a write that a signal interrupted before it took anything; such a write
// is simply repeated.
bool is_interrupted(const SystemError& error);

struct Pipe {
    PipeReader read;
    PipeWriter write;
};

// A pipe inside the agent (both ends are kept from children).
std::expected<Pipe, SystemError> create_pipe();

// A running child process, killed when the value is destroyed, and ended with the agent however the
// agent ends: on Windows it runs in the agent's kill-on-close job (it and its own children), on
// Linux it has SIGKILL as its parent-death signal, so start it from a thread that outlives it. It
// starts with the agent's environment and working folder, and inherits no handle of the agent but
// its three standard streams.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // A program named without a folder is looked for as find_program says on Windows (never in the
    // current folder), and through PATH on Linux.
    static std::expected<ChildProcess, SystemError> start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, ChildStdio stdio);

    explicit operator bool() const { return started_; }
    std::uint32_t id() const { return id_; }

    // The agent's ends of the piped streams; each can be taken once.
    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Without waiting: the exit status once the child has ended, nothing while it runs.
    std::expected<std::optional<ExitStatus>, SystemError> try_wait();
    // Ends the child at once; a child that has already ended is no error.
    std::expected<void, SystemError> kill();
    std::expected<ExitStatus, SystemError> wait();
    // Kills the child and reaps it, as destroying the value does, for a caller that needs the child
    // gone at a moment it chooses. A child that has already ended is only reaped.
    std::expected<ExitStatus, SystemError> kill_and_wait();

private:
    friend struct ChildAccess;
    void release();

    bool started_ = false;
    std::uint32_t id_ = 0;
    std::intptr_t process_ = -1;  // HANDLE on Windows; unused in the stand-in
    std::optional<ExitStatus> status_;
    std::optional<PipeWriter> stdin_;
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

}  // namespace tesvan::platform
