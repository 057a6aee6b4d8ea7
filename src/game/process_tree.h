#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/process_services.h"
#include "platform/window_handle.h"
#include "platform/window_services.h"

namespace tesvan::game {

using platform::ProcessEntry;

using ProcessIdSet = std::unordered_set<std::uint32_t>;
// Process id to creation time.
using CreationTimes = std::unordered_map<std::uint32_t, std::uint64_t>;

// Every process of the system in snapshot order; empty when no snapshot can be taken.
std::vector<ProcessEntry> process_snapshot(platform::ProcessServices& processes);

// The creation time of a process, none when it cannot be opened or its times cannot be read.
using CreationTimeOf = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// A process and its descendants.
struct ProcessTree {
    ProcessIdSet pids;    // the root always, also when it no longer runs
    CreationTimes times;  // the creation time of every member, the root's when it is known

    bool contains(std::uint32_t pid) const { return pids.contains(pid); }
};

// `root_pid` and every process descending from it by parent links within `snapshot`. A parent id may
// be stale (the parent ended and its id passed to a later process), so a child created before its
// parent is not its child; where either time cannot be read, the parent link is taken as it is.
ProcessTree collect_process_tree(std::uint32_t root_pid, std::optional<std::uint64_t> root_ctime,
                                 const std::vector<ProcessEntry>& snapshot, const CreationTimeOf& creation_time_of);
// The same over a fresh snapshot. `root_ctime` is the root's creation time as recorded when it was
// started; without it the time is read from the root, if it still runs.
ProcessTree collect_process_tree(platform::ProcessServices& processes, std::uint32_t root_pid,
                                 std::optional<std::uint64_t> root_ctime = std::nullopt);
ProcessTree collect_process_tree(std::uint32_t root_pid);

// Creation times of those processes that can be opened and whose times can be read.
CreationTimes process_creation_times(platform::ProcessServices& processes, const ProcessIdSet& pids);

// Terminates the process with this id, and waits for it, only while its creation time still equals
// `creation_time`: an id alone may have passed to an unrelated process meanwhile.
void terminate_if_same_process(platform::ProcessServices& processes, std::uint32_t pid, std::uint64_t creation_time);

// Whether the window's owner process is `root_pid` or one of its descendants; false for a window
// that no longer exists. Takes a fresh snapshot on every call.
bool window_belongs_to_process(platform::ProcessServices& processes, platform::WindowServices& windows,
                               std::uint32_t root_pid, platform::WindowHandle window,
                               std::optional<std::uint64_t> root_ctime = std::nullopt);
bool window_belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window);

// Answers repeated questions whether a window's owner is in a root's tree without taking a snapshot
// each time: it remembers the chain by which the owner was last found there (the owner and its
// ancestors below the root, with their creation times). Parent links never change and a creation
// time reveals a reused id, so while each of them still runs as the same process the last answer
// still holds; otherwise, or for another root or owner, it takes a snapshot. Thread-safe.
class WindowOwnerCheck {
public:
    // Whether `owner` (the window's process id, 0 for none) is `root_pid` or one of its descendants.
    bool belongs(platform::ProcessServices& processes, std::uint32_t root_pid, std::uint32_t owner);

private:
    bool chain_still_runs(platform::ProcessServices& processes) const;

    std::mutex mutex_;
    std::uint32_t root_ = 0;
    std::optional<std::uint64_t> root_created_;
    std::uint32_t owner_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> chain_;  // none remembered while empty
};

}  // namespace tesvan::game
