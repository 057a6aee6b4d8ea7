#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tesvan::test {

// Given as the first argument, each makes the test program act as a child for the process tests
// instead of running tests.

// Writes the arguments after the mode, each followed by a NUL: on standard output as CommandLineToArgvW
// splits the command line, on standard error as the C run time does.
inline constexpr char kPrintArguments[] = "--tesvan-print-arguments";
// Exits with the code that follows (decimal or 0x hexadecimal).
inline constexpr char kExitWith[] = "--tesvan-exit-with";
// Writes output_pattern('e', N) to standard error, then output_pattern('o', N) to standard output.
inline constexpr char kWriteBoth[] = "--tesvan-write-both";
// Reads standard input once and writes "eof", "data" or "error N" to standard output.
inline constexpr char kReadInput[] = "--tesvan-read-input";
// Calls SetEvent on the handle value that follows, whatever that value means in the child.
inline constexpr char kSignalHandle[] = "--tesvan-signal-handle";
// Runs this program again through run_inherited with the arguments that follow and exits with its code.
inline constexpr char kRunInherited[] = "--tesvan-run-inherited";
// Writes current_executable_path() as WTF-8 to standard output.
inline constexpr char kPrintExecutable[] = "--tesvan-print-executable";

// Writes "written" to standard output, starts a thread that loads slow_start.dll (beside this
// program), and once the DLL's start-up runs, ends the process with
// platform::exit_while_libraries_load and the code that follows. An exit handler would write "exit
// handler".
inline constexpr char kExitWhileLoading[] = "--tesvan-exit-while-loading";
// Ends the process with platform::end_process_as_interrupted.
inline constexpr char kEndAsInterrupted[] = "--tesvan-end-as-interrupted";
// Writes its process id to standard output, then sleeps for a minute (a hung outside program).
inline constexpr char kHang[] = "--tesvan-hang";
// Starts this program in kHang mode with the same standard handles and exits at once, so that
// the grandchild keeps the pipes open; it writes "done" after the grandchild's id.
inline constexpr char kLeaveHangingChild[] = "--tesvan-leave-hanging-child";

// Starts this program in kHang mode through ChildProcess::start, writes that child's id as text to
// the file that follows, then sleeps for a minute (an agent that ends before its child).
inline constexpr char kStartChildAndHang[] = "--tesvan-start-child-and-hang";

// The exit code of a child mode that could not do its work.
inline constexpr int kChildModeFailed = 100;

// Runs the child mode the arguments ask for; none when they ask for none.
std::optional<int> run_child_mode(int argc, char** argv);

// Numbered lines, cut to `size` bytes, so that a lost, doubled or misplaced piece shows.
inline std::string output_pattern(char tag, std::size_t size) {
    std::string text;
    text.reserve(size + 16);
    for (unsigned line = 0; text.size() < size; ++line) {
        text += tag;
        text += ' ';
        text += std::to_string(line);
        text += '\n';
    }
    text.resize(size);
    return text;
}

// This test program's file, asked of the system directly rather than of the code under test.
inline std::filesystem::path test_program_path() {
    std::wstring buffer(32'768, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return buffer;
}

}  // namespace tesvan::test
