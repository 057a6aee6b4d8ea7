#include "game/game_session.h"

#include <chrono>
#include <utility>

#include "game/process_tree.h"
#include "platform/folder_removal.h"

namespace tesvan::game {
namespace {

constexpr std::chrono::milliseconds kJobPollMs{20};

// Runs once per session, from its destructor. Every failure is ignored: the handles are closed and
// the folder removal is tried whatever happened before.
void stop_game_session(GameSession& s) {
    platform::ProcessServices& p = s.platform().processes;
    if (s.job) {
        // Terminates the whole job at once, including processes that have left the launched
        // process's tree.
        p.terminate_job(*s.job, 0);
        // That call only starts the termination: the files that a dying process still holds cannot
        // be removed until it has ended, so the folder's removal waits (with a limit) for the job
        // to be empty.
        auto deadline = s.platform().clock.now() + std::chrono::milliseconds(kStopWaitMs);
        while (true) {
            auto active = p.job_active_processes(*s.job);
            if (!active || *active == 0 || s.platform().clock.now() >= deadline) break;
            s.platform().clock.sleep(kJobPollMs);
        }
        p.close(*s.job);
    } else {
        // The tree as it is now, before anything closes and before ids can be reused.
        CreationTimes tree = collect_process_tree(p, s.pid, s.ctime).times;
        if (s.hwnd != 0) {
            s.platform().windows.post_message(s.hwnd, platform::kWmClose, 0, 0);
            p.wait(s.process, kStopWaitMs);
        }
        if (s.owner) {
            p.wait(s.owner->handle, kStopWaitMs);
            auto code = p.exit_code(s.owner->handle);
            auto ctime = p.creation_time(s.owner->handle);
            if (code && *code == platform::kStillActive && ctime && s.owner->ctime_known && *ctime == s.owner->ctime) {
                terminate_if_same_process(p, s.window_pid, s.owner->ctime);
            }
        }
        for (const auto& [pid, ctime] : tree) {
            if (pid != s.pid) terminate_if_same_process(p, pid, ctime);
        }
        auto code = p.exit_code(s.process);
        if (code && *code == platform::kStillActive) {
            p.terminate(s.process, 0);
            p.wait(s.process, kStopWaitMs);
        }
    }
    if (s.owner) p.close(s.owner->handle);
    p.close(s.process);
    // Whatever cannot be removed now is tried again at the next start.
    if (s.session_dir) (void)platform::remove_folder_tree(*s.session_dir);
    s.folder_lock.reset();
}

}  // namespace

GameSession::GameSession(GameSession&& other) noexcept
    : job(std::exchange(other.job, std::nullopt)),
      owner(std::exchange(other.owner, std::nullopt)),
      session_dir(std::exchange(other.session_dir, std::nullopt)),
      folder_lock(std::exchange(other.folder_lock, std::nullopt)),
      process(std::exchange(other.process, 0)),
      hwnd(other.hwnd),
      pid(other.pid),
      window_pid(other.window_pid),
      ctime(other.ctime),
      platform_(std::exchange(other.platform_, nullptr)) {}

GameSession& GameSession::operator=(GameSession&& other) noexcept {
    if (this != &other) {
        if (platform_ != nullptr) stop_game_session(*this);
        job = std::exchange(other.job, std::nullopt);
        owner = std::exchange(other.owner, std::nullopt);
        session_dir = std::exchange(other.session_dir, std::nullopt);
        folder_lock = std::exchange(other.folder_lock, std::nullopt);
        process = std::exchange(other.process, 0);
        hwnd = other.hwnd;
        pid = other.pid;
        window_pid = other.window_pid;
        ctime = other.ctime;
        platform_ = std::exchange(other.platform_, nullptr);
    }
    return *this;
}

GameSession::~GameSession() {
    if (platform_ != nullptr) stop_game_session(*this);
}

platform::Handle watched_process(const GameSession& session) {
    return session.owner ? session.owner->handle : session.process;
}

bool game_still_running(const GameSession& session) {
    auto code = session.platform().processes.exit_code(watched_process(session));
    return code && *code == platform::kStillActive;
}

}  // namespace tesvan::game
