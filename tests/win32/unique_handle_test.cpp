#include "platform/win32/unique_handle.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

namespace tesvan::platform {
namespace {

HANDLE new_event() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool is_open(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(UniqueHandle, ClosesOnceWhenTheOwnerGoes) {
    HANDLE raw = new_event();
    ASSERT_TRUE(is_open(raw));
    {
        UniqueHandle owner(raw);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), raw);
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueHandle, MoveHandsOverOwnership) {
    HANDLE raw = new_event();
    UniqueHandle first(raw);
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);

    HANDLE other = new_event();
    UniqueHandle third(other);
    third = std::move(second);  // closes `other`, takes `raw`
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
    third.reset();
    EXPECT_FALSE(is_open(raw));
    EXPECT_FALSE(third);
}

TEST(UniqueHandle, ReleaseKeepsTheHandleOpen) {
    HANDLE raw = new_event();
    {
        UniqueHandle owner(raw);
        EXPECT_EQ(owner.release(), raw);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(raw));
    ::CloseHandle(raw);
}

}  // namespace
}  // namespace tesvan::platform
