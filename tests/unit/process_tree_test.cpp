#include "game/process_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "game_fakes.h"

namespace tesvan::game {
namespace {

using Snapshot = std::vector<ProcessEntry>;

TEST(CollectProcessTree, FollowsParentLinksOverRepeatedPasses) {
    const struct {
        const char* name;
        std::uint32_t root;
        Snapshot snapshot;
        ProcessIdSet expected;
    } cases[] = {
        {"empty snapshot keeps the root", 7, {}, {7}},
        {"root that no longer runs keeps its children", 7, {{8, 7, "a"}, {9, 1, "b"}}, {7, 8}},
        // Listed grandchild first, then child: only a later scan can add the grandchild.
        {"child listed before its parent",
         10,
         {{12, 11, "grandchild"}, {13, 12, "great"}, {11, 10, "child"}, {10, 1, "root"}},
         {10, 11, 12, 13}},
        {"unrelated processes stay out", 10, {{10, 1, "root"}, {20, 1, "x"}, {21, 20, "y"}}, {10}},
        {"parent link cycle ends", 5, {{6, 7, "a"}, {7, 6, "b"}, {8, 5, "c"}}, {5, 8}},
    };
    // Every process created after the roots.
    auto later = [](std::uint32_t pid) -> std::optional<std::uint64_t> { return 5000 + pid; };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_process_tree(c.root, 1000, c.snapshot, later).pids, c.expected) << c.name;
    }
}

TEST(CollectProcessTree, AChildCountsOnlyWhenCreatedNoEarlierThanItsParent) {
    // Root 10 was created at 1000; the others' creation times are listed here (none: unreadable).
    std::map<std::uint32_t, std::optional<std::uint64_t>> created{{11, 1000},         {12, 1500}, {20, 999}, {21, 2000},
                                                                  {30, std::nullopt}, {31, 3000}, {13, 1400}};
    auto time_of = [&](std::uint32_t pid) { return created.at(pid); };
    Snapshot snapshot{{11, 10, "same tick"},
                      {12, 11, "grandchild"},
                      {13, 12, "before its parent"},
                      {20, 10, "older than the root: its parent id is stale"},
                      {21, 20, "child of the stale one"},
                      {30, 10, "unreadable"},
                      {31, 30, "below the unreadable one"}};
    ProcessTree tree = collect_process_tree(10, 1000, snapshot, time_of);
    EXPECT_EQ(tree.pids, (ProcessIdSet{10, 11, 12, 30, 31})) << "times that cannot be read keep the link";
    EXPECT_EQ(tree.times, (CreationTimes{{10, 1000}, {11, 1000}, {12, 1500}, {31, 3000}}));
    // A root whose time is unknown cannot reveal a stale link, but the rest of the tree still can.
    EXPECT_EQ(collect_process_tree(10, std::nullopt, snapshot, time_of).pids,
              (ProcessIdSet{10, 11, 12, 20, 21, 30, 31}));
}

// A launcher (10) started the game (11), whose child (12) owns the window.
void add_launcher_game(testing::FakeProcesses& processes) {
    processes.add(10, testing::FakeProcess(1, "launcher.exe", 1000));
    processes.add(11, testing::FakeProcess(10, "game.exe", 1100));
    processes.add(12, testing::FakeProcess(11, "render.exe", 1200));
}

TEST(WindowOwnerCheck, AsksAgainWithoutASnapshotWhileTheOwnersChainRunsAsTheSameProcesses) {
    testing::FakeProcesses processes;
    add_launcher_game(processes);
    WindowOwnerCheck check;
    EXPECT_FALSE(check.belongs(processes, 10, 0)) << "no window";
    EXPECT_TRUE(check.belongs(processes, 10, 10)) << "the root's own window";
    EXPECT_EQ(processes.snapshots, 0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 1);
    // The launcher ending changes nothing: its children still count.
    processes.processes[10].running = false;
    EXPECT_TRUE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 1);
    // Another owner is looked up afresh.
    EXPECT_TRUE(check.belongs(processes, 10, 11));
    EXPECT_EQ(processes.snapshots, 2);
    EXPECT_TRUE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 3);
    // The game ends: its child no longer belongs.
    processes.processes[11].running = false;
    EXPECT_FALSE(check.belongs(processes, 10, 12));
    EXPECT_FALSE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 5) << "a no is not remembered";
}

TEST(WindowOwnerCheck, AReusedIdInTheChainOrAtTheRootIsAnotherProcess) {
    testing::FakeProcesses processes;
    add_launcher_game(processes);
    WindowOwnerCheck check;
    EXPECT_TRUE(check.belongs(processes, 10, 12));
    // The game ended and a later process took its id: the window's owner was created before it.
    processes.add(11, testing::FakeProcess(10, "other.exe", 5000));
    EXPECT_FALSE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 2);

    processes.add(11, testing::FakeProcess(10, "game.exe", 1100));
    EXPECT_TRUE(check.belongs(processes, 10, 12));
    // Now the root's id goes to a later process, whose tree the owner is not in.
    processes.add(10, testing::FakeProcess(1, "new.exe", 9000));
    EXPECT_FALSE(check.belongs(processes, 10, 12));
    EXPECT_EQ(processes.snapshots, 4);

    // The same when the launcher had already ended at the first check.
    WindowOwnerCheck late;
    processes.processes[10].running = false;
    EXPECT_TRUE(late.belongs(processes, 10, 12));
    processes.add(10, testing::FakeProcess(1, "new.exe", 9000));
    EXPECT_FALSE(late.belongs(processes, 10, 12));
}

}  // namespace
}  // namespace tesvan::game
