/*
 * Dispatches the test program's first argument to a child behaviour used by the process tests.
 * Each behaviour is a small function that writes to the standard handles, reads input, starts
 * further copies of this program or ends itself in a particular way. run_child_mode compares
 * argv[1] against the mode constants and returns nullopt when none matches, so the caller can go
 * on to run the tests. Output goes through write_all so the parent sees the raw bytes, and most
 * modes that cannot do their work return kChildModeFailed.
 */
#include "child_modes.h"

#include <shellapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/child_process.h"
#include "platform/interrupt.h"
#include "platform/process.h"

// The C run time's own parser of the wide command line (exported by msvcrt); the program's startup code
// only runs the narrow one, whose code-page conversion would lose characters.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, int* startup_info);

namespace tesvan::test {
namespace {

// Writes the bytes exactly, with no text-mode translation.
bool write_all(DWORD stream, std::string_view bytes) {
    HANDLE handle = ::GetStdHandle(stream);
    // WriteFile may accept fewer bytes than asked, so the loop drops what was written and retries
    // with the rest; an empty view writes nothing and succeeds.
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// Arguments after the mode, each followed by a NUL.
std::string joined_after_mode(int count, wchar_t** words) {
    std::string text;
    // Index 2 skips the program name and the mode word, so two or fewer words give an empty
    // string. The NUL after each word lets the parent tell an empty argument from none: words
    // {"a", ""} give "a\0\0".
    for (int i = 2; i < count; ++i) {
        text += wide_to_wtf8(words[i]);
        text += '\0';
    }
    return text;
}

int print_arguments() {
    int shell_count = 0;
    // The shell's split of the raw wide command line; the array is one LocalFree allocation,
    // released once its words are converted.
    wchar_t** shell_words = ::CommandLineToArgvW(::GetCommandLineW(), &shell_count);
    if (shell_words == nullptr) return kChildModeFailed;
    std::string shell = joined_after_mode(shell_count, shell_words);
    ::LocalFree(shell_words);

    int crt_count = 0;
    wchar_t** crt_words = nullptr;
    wchar_t** crt_env = nullptr;
    int startup_info = 0;
    // Wildcard expansion is off (0) so the run time's split is compared as given; a negative
    // result means it could not build its argument array.
    if (__wgetmainargs(&crt_count, &crt_words, &crt_env, 0, &startup_info) < 0) return kChildModeFailed;
    std::string crt = joined_after_mode(crt_count, crt_words);

    // The two splits go to separate streams so the parent can compare them; with && standard error
    // is not written if standard output fails.
    return write_all(STD_OUTPUT_HANDLE, shell) && write_all(STD_ERROR_HANDLE, crt) ? 0 : kChildModeFailed;
}

int write_both(std::size_t size) {
    // Standard error first: a parent that drained standard output alone would never see the end.
    bool written = write_all(STD_ERROR_HANDLE, output_pattern('e', size)) &&
                   write_all(STD_OUTPUT_HANDLE, output_pattern('o', size));
    return written ? 0 : kChildModeFailed;
}

int read_input() {
    char byte = 0;
    DWORD got = 0;
    std::string result;
    // Only one byte is read: success with zero bytes is end of file, and a byte means the input
    // was open with data.
    if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr)) {
        result = got == 0 ? "eof" : "data";
    } else {
        // A closed pipe reports ERROR_BROKEN_PIPE rather than a zero-byte read, so it counts as
        // end of file too; any other code is written by number, so code 5 gives "error 5".
        DWORD code = ::GetLastError();
        result = code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF ? "eof" : "error " + std::to_string(code);
    }
    return write_all(STD_OUTPUT_HANDLE, result) ? 0 : kChildModeFailed;
}

int run_inherited_again() {
    auto self = platform::current_executable_path();
    if (!self) return kChildModeFailed;
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return kChildModeFailed;
    std::vector<std::string> args;
    // The words after the mode become the arguments of the new run, so a nested mode and its value
    // pass through unchanged.
    for (int i = 2; i < count; ++i) args.push_back(wide_to_wtf8(words[i]));
    ::LocalFree(words);
    auto code = platform::run_inherited(*self, args);
    // A failure to start or wait is written as text on standard error and becomes
    // kChildModeFailed; otherwise the nested program's own exit code is returned.
    if (!code) {
        write_all(STD_ERROR_HANDLE, code.error().text());
        return kChildModeFailed;
    }
    return *code;
}

int hang() {
    // The id line is written before the sleep so the parent can find this process while it still
    // runs.
    if (!write_all(STD_OUTPUT_HANDLE, std::to_string(::GetCurrentProcessId()) + "\n")) return kChildModeFailed;
    ::Sleep(60'000);
    return 0;
}

int leave_hanging_child() {
    // The program path is quoted so a path with spaces stays one word.
    std::wstring line = L"\"" + test_program_path().native() + L"\" " + wtf8_to_wide(kHang);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    // Handle inheritance is on so the grandchild gets the same standard handles and keeps the
    // parent's pipes open after this process exits; its process and thread handles are closed at
    // once since nothing here waits on it.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        return kChildModeFailed;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    // After the grandchild's own line, so that a reader that got "done" has both.
    ::Sleep(500);
    return write_all(STD_OUTPUT_HANDLE, "done") ? 0 : kChildModeFailed;
}

int start_child_and_hang(const std::string& id_file) {
    // All three standard streams are null, so the hanging child holds none of this process's
    // handles.
    auto child = platform::ChildProcess::start(test_program_path(), {kHang},
                                               {platform::Stdio::null, platform::Stdio::null, platform::Stdio::null});
    if (!child) return kChildModeFailed;
    std::string id = std::to_string(child->id());
    // The id goes to a .tmp file that is then renamed over the target, so a poller of the target
    // sees either nothing or the whole id.
    std::wstring temp = wtf8_to_wide(id_file) + L".tmp";
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kChildModeFailed;
    DWORD written = 0;
    ::WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
    ::CloseHandle(file);
    // After the rename this process sleeps, so the test can end it first and check whether its
    // child ends with it.
    if (!::MoveFileExW(temp.c_str(), wtf8_to_wide(id_file).c_str(), MOVEFILE_REPLACE_EXISTING)) return kChildModeFailed;
    ::Sleep(60'000);
    return 0;
}

int exit_while_loading(int code) {
    if (!write_all(STD_OUTPUT_HANDLE, "written\n")) return kChildModeFailed;
    // The exit handler writes a marker, so the parent can tell from the output whether exit
    // handlers ran.
    std::atexit([] { write_all(STD_OUTPUT_HANDLE, "exit handler\n"); });
    std::wstring name = L"Local\\tesvan-slow-start-" + std::to_wstring(::GetCurrentProcessId());
    // A manual-reset event, initially unset, named with this process id so each run has its own;
    // the main thread waits up to ten seconds for it to be set once slow_start.dll starts.
    HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (started == nullptr) return kChildModeFailed;
    // The thread is detached so the library load can still be under way when
    // exit_while_libraries_load runs.
    std::thread([] { ::LoadLibraryW((test_program_path().parent_path() / "slow_start.dll").c_str()); }).detach();
    if (::WaitForSingleObject(started, 10'000) != WAIT_OBJECT_0) return kChildModeFailed;
    platform::exit_while_libraries_load(code);
}

}  // namespace

// Modes that take a value also require argc == 3, so a missing or extra argument falls through to
// nullopt like an unknown mode.
std::optional<int> run_child_mode(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view mode = argv[1];
    if (mode == kPrintArguments) return print_arguments();
    if (mode == kExitWith && argc == 3) {
        ::ExitProcess(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
    }
    if (mode == kEndAsInterrupted) platform::end_process_as_interrupted();
    if (mode == kExitWhileLoading && argc == 3) return exit_while_loading(std::atoi(argv[2]));
    // Only base 10 is accepted; a non-number gives size 0 and empty output on both streams.
    if (mode == kWriteBoth && argc == 3) return write_both(std::strtoul(argv[2], nullptr, 10));
    if (mode == kReadInput) return read_input();
    if (mode == kSignalHandle && argc == 3) {
        // The number is taken as a raw handle value in this process's handle table: "420" becomes
        // handle 0x1A4. SetEvent's result is ignored and 0 is returned.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(argv[2], nullptr, 10)));
        ::SetEvent(handle);
        return 0;
    }
    if (mode == kRunInherited) return run_inherited_again();
    if (mode == kHang) return hang();
    if (mode == kLeaveHangingChild) return leave_hanging_child();
    if (mode == kStartChildAndHang && argc == 3) return start_child_and_hang(argv[2]);
    if (mode == kPrintExecutable) {
        auto self = platform::current_executable_path();
        if (!self) return kChildModeFailed;
        // The path is written as WTF-8 so that unpaired surrogates in it survive the conversion.
        return write_all(STD_OUTPUT_HANDLE, wide_to_wtf8(self->native())) ? 0 : kChildModeFailed;
    }
    return std::nullopt;
}

}  // namespace tesvan::test
