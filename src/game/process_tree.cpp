/*
 * Builds the set of a root process and its descendants from a process snapshot, and uses it to
 * decide whether a window's owner process belongs to that root. Parent ids in a snapshot may be
 * stale, so a parent link counts only when the child was not created before the parent, using
 * creation times read through ProcessServices. The snapshot-taking overloads and
 * window_belongs_to_process feed into the core collect_process_tree. WindowOwnerCheck keeps the
 * last owner-to-root ancestor chain under its mutex and rechecks it cheaply on each call, taking a
 * new snapshot only when the chain no longer holds. terminate_if_same_process rechecks the
 * creation time on the opened handle before it terminates anything.
 */
#include "game/process_tree.h"

namespace tesvan::game {
namespace {

// Synchronize access is what lets wait() poll a process for its end; limited query access is
// enough to read its creation time.
constexpr std::uint32_t kQueryAccess = platform::kSynchronize | platform::kProcessQueryLimitedInformation;
constexpr std::uint32_t kTerminateAccess = kQueryAccess | platform::kProcessTerminate;
// How long, in milliseconds, a terminated process is waited for.
constexpr std::uint32_t kStopWaitMs = 3000;

// The handle is closed before returning, also when the time cannot be read; none when either the
// open or the read fails.
std::optional<std::uint64_t> read_creation_time(platform::ProcessServices& processes, std::uint32_t pid) {
    auto handle = processes.open_process(kQueryAccess, pid);
    if (!handle) return std::nullopt;
    auto time = processes.creation_time(*handle);
    processes.close(*handle);
    if (!time) return std::nullopt;
    return *time;
}

}  // namespace

std::vector<ProcessEntry> process_snapshot(platform::ProcessServices& processes) { return processes.snapshot(); }

ProcessTree collect_process_tree(std::uint32_t root_pid, std::optional<std::uint64_t> root_ctime,
                                 const std::vector<ProcessEntry>& snapshot, const CreationTimeOf& creation_time_of) {
    ProcessTree tree;
    tree.pids.insert(root_pid);
    if (root_ctime) tree.times.emplace(root_pid, *root_ctime);
    // The snapshot is scanned repeatedly: a child listed before its parent joins the tree in a later
    // scan. Each process is asked for its creation time once, when its parent is found in the tree.
    std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> asked;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const ProcessEntry& entry : snapshot) {
            // Skips entries whose parent has not joined yet and those already in the tree. Since
            // the tree only grows within the snapshot, the outer loop ends.
            if (!tree.pids.contains(entry.parent_pid) || tree.pids.contains(entry.pid)) continue;
            auto [known, fresh] = asked.try_emplace(entry.pid);
            if (fresh) known->second = creation_time_of(entry.pid);
            const std::optional<std::uint64_t>& created = known->second;
            auto parent = tree.times.find(entry.parent_pid);
            // A stale parent id is dropped: a parent created at 500 and an entry created at 300
            // means the entry predates its supposed parent, so it is skipped. With either time
            // unknown, the link is accepted. A skipped entry is rechecked in later passes from its
            // cached time, without a new query.
            if (created && parent != tree.times.end() && *created < parent->second) continue;
            tree.pids.insert(entry.pid);
            if (created) tree.times.emplace(entry.pid, *created);
            // The loop stops after a full pass that adds no process.
            grew = true;
        }
    }
    return tree;
}

ProcessTree collect_process_tree(platform::ProcessServices& processes, std::uint32_t root_pid,
                                 std::optional<std::uint64_t> root_ctime) {
    auto creation_time_of = [&](std::uint32_t pid) { return read_creation_time(processes, pid); };
    // When the root has ended, its time stays none, and its children then pass the time check
    // unconditionally.
    if (!root_ctime) root_ctime = creation_time_of(root_pid);
    return collect_process_tree(root_pid, root_ctime, process_snapshot(processes), creation_time_of);
}

ProcessTree collect_process_tree(std::uint32_t root_pid) {
    return collect_process_tree(platform::system_processes(), root_pid);
}

CreationTimes process_creation_times(platform::ProcessServices& processes, const ProcessIdSet& pids) {
    CreationTimes times;
    for (std::uint32_t pid : pids) {
        auto handle = processes.open_process(kQueryAccess, pid);
        // Processes that cannot be opened are left out without an error.
        if (!handle) continue;
        auto time = processes.creation_time(*handle);
        processes.close(*handle);
        if (time) times.emplace(pid, *time);
    }
    return times;
}

void terminate_if_same_process(platform::ProcessServices& processes, std::uint32_t pid, std::uint64_t creation_time) {
    // Both the creation-time check and the termination go through this one open handle. The check
    // therefore tests exactly the process that would be terminated.
    auto handle = processes.open_process(kTerminateAccess, pid);
    if (!handle) return;
    auto time = processes.creation_time(*handle);
    if (time && *time == creation_time) {
        processes.terminate(*handle, 0);
        // The wait result is ignored: the call returns after at most kStopWaitMs, whether or not
        // the process has ended.
        processes.wait(*handle, kStopWaitMs);
    }
    processes.close(*handle);
}

bool window_belongs_to_process(platform::ProcessServices& processes, platform::WindowServices& windows,
                               std::uint32_t root_pid, platform::WindowHandle window,
                               std::optional<std::uint64_t> root_ctime) {
    std::uint32_t owner = windows.window_process_id(window);
    // An id of 0 means the window no longer exists.
    if (owner == 0) return false;
    return collect_process_tree(processes, root_pid, root_ctime).contains(owner);
}

bool window_belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) {
    return window_belongs_to_process(platform::system_processes(), platform::system_windows(), root_pid, window);
}

bool WindowOwnerCheck::belongs(platform::ProcessServices& processes, std::uint32_t root_pid, std::uint32_t owner) {
    if (owner == 0) return false;
    // These answers need neither the lock nor a snapshot.
    if (owner == root_pid) return true;
    std::lock_guard lock(mutex_);
    // The root may have ended (its tree still counts), but a process that took over its id is another root.
    std::optional<std::uint64_t> root_created = read_creation_time(processes, root_pid);
    // For example, if root 1200 was cached with time T and now reads T2, the remembered chain
    // belongs to another process and is dropped. If the time cannot be read at all, the root has
    // ended and the chain is kept.
    bool same_root = root_ == root_pid && (!root_created || root_created == root_created_);
    if (!chain_.empty() && same_root && owner_ == owner && chain_still_runs(processes)) return true;
    // Cleared first, so every early return below leaves nothing remembered; root_ and owner_ go
    // unused while chain_ is empty.
    chain_.clear();
    auto creation_time_of = [&](std::uint32_t pid) { return read_creation_time(processes, pid); };
    std::vector<ProcessEntry> snapshot = process_snapshot(processes);
    ProcessTree tree = collect_process_tree(root_pid, root_created, snapshot, creation_time_of);
    if (!tree.contains(owner)) return false;
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
    for (const ProcessEntry& entry : snapshot) parent_of.emplace(entry.pid, entry.parent_pid);
    // Walks up from the owner along the parent links the tree was built from. A member without a
    // known creation time cannot be told apart from a reused id later, so then nothing is
    // remembered.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> chain;
    for (std::uint32_t pid = owner; pid != root_pid;) {
        auto time = tree.times.find(pid);
        auto parent = parent_of.find(pid);
        // Returns true without caching when a member's time or parent is unknown. The size bound
        // stops a parent-link cycle from looping forever.
        if (time == tree.times.end() || parent == parent_of.end() || chain.size() > snapshot.size()) return true;
        chain.emplace_back(pid, time->second);
        pid = parent->second;
    }
    // Only a complete chain from owner up to the root is committed; the root itself is not in it.
    root_ = root_pid;
    root_created_ = root_created;
    owner_ = owner;
    chain_ = std::move(chain);
    return true;
}

bool WindowOwnerCheck::chain_still_runs(platform::ProcessServices& processes) const {
    for (const auto& [pid, created] : chain_) {
        auto handle = processes.open_process(kQueryAccess, pid);
        // An unopenable member counts as ended, which forces a new snapshot.
        if (!handle) return false;
        auto time = processes.creation_time(*handle);
        // Signalled once it has ended, whatever its exit code (which may read as "still active").
        bool running = processes.wait(*handle, 0) == platform::WaitResult::timed_out;
        processes.close(*handle);
        if (!time || *time != created || !running) return false;
    }
    return true;
}

}  // namespace tesvan::game
