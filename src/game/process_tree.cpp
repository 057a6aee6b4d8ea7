#include "game/process_tree.h"

namespace tesvan::game {
namespace {

constexpr std::uint32_t kQueryAccess = platform::kSynchronize | platform::kProcessQueryLimitedInformation;
constexpr std::uint32_t kTerminateAccess = kQueryAccess | platform::kProcessTerminate;
constexpr std::uint32_t kStopWaitMs = 3000;

}  // namespace

std::vector<ProcessEntry> process_snapshot(platform::ProcessServices& processes) { return processes.snapshot(); }

ProcessIdSet collect_process_tree(std::uint32_t root_pid, const std::vector<ProcessEntry>& snapshot) {
    ProcessIdSet tree{root_pid};
    // Repeated passes over one snapshot: a child listed before its parent joins on a later pass.
    bool grew = true;
    while (grew) {
        grew = false;
        for (const ProcessEntry& entry : snapshot) {
            if (tree.contains(entry.parent_pid) && tree.insert(entry.pid).second) grew = true;
        }
    }
    return tree;
}

ProcessIdSet collect_process_tree(platform::ProcessServices& processes, std::uint32_t root_pid) {
    return collect_process_tree(root_pid, process_snapshot(processes));
}

ProcessIdSet collect_process_tree(std::uint32_t root_pid) {
    return collect_process_tree(platform::system_processes(), root_pid);
}

CreationTimes process_creation_times(platform::ProcessServices& processes, const ProcessIdSet& pids) {
    CreationTimes times;
    for (std::uint32_t pid : pids) {
        auto handle = processes.open_process(kQueryAccess, pid);
        if (!handle) continue;
        auto time = processes.creation_time(*handle);
        processes.close(*handle);
        if (time) times.emplace(pid, *time);
    }
    return times;
}

void terminate_if_same_process(platform::ProcessServices& processes, std::uint32_t pid, std::uint64_t creation_time) {
    auto handle = processes.open_process(kTerminateAccess, pid);
    if (!handle) return;
    auto time = processes.creation_time(*handle);
    if (time && *time == creation_time) {
        processes.terminate(*handle, 0);
        processes.wait(*handle, kStopWaitMs);
    }
    processes.close(*handle);
}

bool window_belongs_to_process(platform::ProcessServices& processes, platform::WindowServices& windows,
                               std::uint32_t root_pid, platform::WindowHandle window) {
    std::uint32_t owner = windows.window_process_id(window);
    if (owner == 0) return false;
    return collect_process_tree(processes, root_pid).contains(owner);
}

bool window_belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) {
    return window_belongs_to_process(platform::system_processes(), platform::system_windows(), root_pid, window);
}

}  // namespace tesvan::game
