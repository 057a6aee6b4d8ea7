#include "platform/console.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"

namespace tesvan::platform {
namespace {

// Points standard output at `handle` for the test's duration.
class StdOutput {
public:
    explicit StdOutput(HANDLE handle) : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
    }
    ~StdOutput() { ::SetStdHandle(STD_OUTPUT_HANDLE, saved_); }

private:
    HANDLE saved_;
};

TEST(Console, UnicodeReachesAConsoleAsItsCharacters) {
    // A console screen buffer of our own: what is written can be read back from its cells.
    // A process started with pipes for its streams may have no console at all: it gets one of its own.
    if (!::AllocConsole()) {
        ::FreeConsole();
        ::AllocConsole();
    }
    UniqueHandle screen(::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                    nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr));
    if (!screen) GTEST_SKIP() << "no console here (error " << ::GetLastError() << ")";
    StdOutput redirected(screen.get());

    // "Café 漢字 😀" in UTF-8 bytes: a code page other than UTF-8 would show other characters.
    ASSERT_TRUE(write_to_console(StdStream::Output, "Caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80"));
    const std::wstring expected = L"Caf\u00e9 \u6f22\u5b57 \U0001F600";
    std::wstring cells(expected.size(), L'\0');
    DWORD read = 0;
    ASSERT_TRUE(
        ::ReadConsoleOutputCharacterW(screen.get(), cells.data(), static_cast<DWORD>(cells.size()), {0, 0}, &read));
    EXPECT_EQ(cells.substr(0, read), expected);
}

TEST(Console, FilesAndPipesAreLeftToTheCaller) {
    test::ScratchFolder scratch;
    UniqueHandle file(::CreateFileW((scratch.path() / L"out.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    {
        StdOutput redirected(file.get());
        EXPECT_FALSE(write_to_console(StdStream::Output, "x"));
    }
    LARGE_INTEGER size{};
    ASSERT_TRUE(::GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 0);
}

}  // namespace
}  // namespace tesvan::platform
