#include "platform/linux/spawn.h"

#include <signal.h>

#include <cerrno>

extern char** environ;

namespace tesvan::platform {
namespace {

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

std::expected<pid_t, SystemError> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, SpawnActions& actions) {
    std::string name = program.string();
    if (name.empty()) return std::unexpected(system_error_from_code(ENOENT));
    std::vector<std::string> copies(args);
    std::vector<char*> argv{name.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The agent ignores SIGPIPE, and an ignored signal stays ignored across exec: its children get
    // the default back, as they would from a shell, and start with no signal blocked.
    SpawnAttributes attributes;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = name.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ)
                 : ::posix_spawn(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(system_error_from_code(rc));
    return pid;
}

}  // namespace tesvan::platform
