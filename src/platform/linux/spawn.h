#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_error.h"

namespace tesvan::platform {

// The file actions of one spawn (standard streams, working folder).
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Called by a forked child before its exec: every descriptor above the standard streams gets
// close-on-exec, so the program holds none of the agent's, also those a library made without the
// flag on another thread at the time of the fork (GLib's pipes to GStreamer's plugin scanner). The
// child's own pipes keep working until the exec. Async-signal-safe.
void close_inherited_at_exec();

// How the agent starts a program on Linux besides the two forks (the suspended game start and
// spawn_program_ended_with_agent): with the agent's environment, the given file actions, and the
// default handling of every signal, whatever the agent ignores (SIGPIPE) or blocks. A bare name goes
// through the search path, a name with a folder is taken as it is. The child keeps only its
// standard streams. Returns the child's id; the caller reaps it.
std::expected<pid_t, SystemError> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, SpawnActions& actions);

// The same for a child that must not outlive the agent (a fork): it gets SIGKILL as its parent-death
// signal.
// That signal follows the thread that starts the child, so start it from a thread that lives as long
// as the child may run (the runtime's threads and the main thread do). `stdio` names the descriptor
// each of the standard streams becomes, -1 to inherit the agent's.
std::expected<pid_t, SystemError> spawn_program_ended_with_agent(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args,
                                                                 const int (&stdio)[3]);

}  // namespace tesvan::platform
