#include "game/process_tree.h"

#include <gtest/gtest.h>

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
        // Listed grandchild first, then child: only a later pass can take the grandchild.
        {"child listed before its parent",
         10,
         {{12, 11, "grandchild"}, {13, 12, "great"}, {11, 10, "child"}, {10, 1, "root"}},
         {10, 11, 12, 13}},
        {"unrelated processes stay out", 10, {{10, 1, "root"}, {20, 1, "x"}, {21, 20, "y"}}, {10}},
        {"parent link cycle ends", 5, {{6, 7, "a"}, {7, 6, "b"}, {8, 5, "c"}}, {5, 8}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect_process_tree(c.root, c.snapshot), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tesvan::game
