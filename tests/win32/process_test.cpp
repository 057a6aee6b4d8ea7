#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_modes.h"
#include "core/text.h"
#include "environment_override.h"
#include "media/ffmpeg_lookup.h"
#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"

namespace tesvan::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// What a child in print-arguments mode writes for `args` on each stream.
std::string printed(const Args& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += arg;
        text += '\0';
    }
    return text;
}

Args with_mode(const char* mode, Args args) {
    args.insert(args.begin(), mode);
    return args;
}

// Runs `program` in print-arguments mode and checks that both parsers of the child saw exactly `args`.
void expect_arguments_round_trip(const fs::path& program, const Args& args) {
    auto run = run_captured(program, with_mode(test::kPrintArguments, args));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, printed(args)) << "as CommandLineToArgvW splits it";
    EXPECT_EQ(run->err, printed(args)) << "as the C run time splits it";
}

// A copy of this test program under another name, for the searches and the names with a folder.
fs::path copy_of_test_program(const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    fs::copy_file(test::test_program_path(), destination);
    return destination;
}

TEST(RunCaptured, ArgumentsRoundTripExactly) {
    const struct {
        const char* name;
        Args args;
    } cases[] = {
        {"none", {}},
        {"plain", {"plain"}},
        {"empty", {""}},
        {"several empty", {"", "", ""}},
        {"space", {"a b"}},
        {"only spaces", {"  "}},
        {"tab and line break", {"a\tb", "c\nd"}},
        {"quote", {"a\"b"}},
        {"only a quote", {"\""}},
        {"trailing backslash, unquoted", {"a\\"}},
        {"trailing backslashes before the closing quote", {"a b\\\\"}},
        {"backslashes without a quote stay single", {"C:\\Program Files\\x\\", "\\\\server\\share"}},
        {"backslash before a quote", {"a\\\"b"}},
        {"many backslashes before a quote", {"\\\\\\\"", "x\\\\\\\\\"y"}},
        {"option with a quoted value", {"--x=\"y z\""}},
        {"characters of the C run time's escapes", {"^%PATH%&|<>", "*?", "'single'"}},
        {"non-ASCII", {"\xC3\xBC\xC3\xB1\xC3\xAF \xE2\x82\xAC", "\xF0\x9F\x98\x80"}},
        {"unpaired surrogate as WTF-8", {"a\xED\xA0\x80z"}},
        {"ffmpeg-style arguments",
         {"-hide_banner", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=1", "-f", "null", "-"}},
    };
    const fs::path self = test::test_program_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_arguments_round_trip(self, c.args);
    }

    // All at once: no argument may run into its neighbour.
    Args all;
    for (const auto& c : cases) all.insert(all.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE("all together");
    expect_arguments_round_trip(self, all);
}

TEST(RunCaptured, InvalidUtf8ArgumentArrivesWithReplacementCharacters) {
    auto run = run_captured(test::test_program_path(), {test::kPrintArguments, "a\xFF-b"});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, printed({"a\xEF\xBF\xBD-b"}));
}

TEST(RunCaptured, ArgumentWithNulIsRefused) {
    auto run = run_captured(test::test_program_path(), {test::kPrintArguments, std::string("a\0b", 3)});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, ERROR_INVALID_PARAMETER);
}

TEST(RunProcess, ExitCodesComeBack) {
    const struct {
        const char* code;
        int expected;
    } cases[] = {
        {"0", 0},
        {"1", 1},
        {"7", 7},
        {"255", 255},
        {"256", 256},
        {"259", 259},
        // A crash status keeps its bits.
        {"0xC0000005", static_cast<int>(0xC0000005u)},
    };
    const fs::path self = test::test_program_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto captured = run_captured(self, {test::kExitWith, c.code});
        ASSERT_TRUE(captured) << captured.error().text();
        EXPECT_EQ(captured->exit_code, c.expected);
        auto inherited = run_inherited(self, {test::kExitWith, c.code});
        ASSERT_TRUE(inherited) << inherited.error().text();
        EXPECT_EQ(*inherited, c.expected);
    }
}

// The DLL's start-up takes 30 s, and the C runtime's exit would wait for it (or for ever, when the
// start-up needs the runtime's lock): the process ends at once with its code, its output written and
// no exit handler run.
TEST(ExitWhileLibrariesLoad, EndsAtOnceWithItsCode) {
    auto run = run_captured(test::test_program_path(), {test::kExitWhileLoading, "5"}, std::chrono::seconds(25));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 5);
    EXPECT_EQ(run->out, "written\n");
}

// Far more than a pipe holds, on both streams, standard error first: reading one stream to its end
// before the other would hang.
TEST(RunCaptured, LargeOutputOnBothStreamsIsCapturedWhole) {
    constexpr std::size_t kSize = 1 << 20;
    auto run = run_captured(test::test_program_path(), {test::kWriteBoth, std::to_string(kSize)});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0);
    ASSERT_EQ(run->out.size(), kSize);
    ASSERT_EQ(run->err.size(), kSize);
    EXPECT_TRUE(run->out == test::output_pattern('o', kSize)) << "standard output differs";
    EXPECT_TRUE(run->err == test::output_pattern('e', kSize)) << "standard error differs";
}

TEST(RunCaptured, NoOutputGivesEmptyTexts) {
    auto run = run_captured(test::test_program_path(), {test::kExitWith, "0"});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->err, "");
}

TEST(RunCaptured, InputIsAtItsEndAtOnce) {
    auto run = run_captured(test::test_program_path(), {test::kReadInput});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out, "eof");
}

// The ids of the living processes whose parent is this one.
std::vector<DWORD> children_of_this_process() {
    std::vector<DWORD> ids;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID != ::GetCurrentProcessId()) continue;
        UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
        // A process that has just ended may still be listed for a moment.
        if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) ids.push_back(entry.th32ProcessID);
    }
    return ids;
}

TEST(RunCaptured, HungChildIsKilledAtItsLimit) {
    auto start = std::chrono::steady_clock::now();
    auto run = run_captured(test::test_program_path(), {test::kHang}, std::chrono::milliseconds(1000));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, WAIT_TIMEOUT) << run.error().text();
    // Well before the child's own minute is over.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(children_of_this_process(), std::vector<DWORD>());
}

TEST(RunInherited, HungChildIsKilledAtItsLimit) {
    auto start = std::chrono::steady_clock::now();
    auto code = run_inherited(test::test_program_path(), {test::kHang}, std::chrono::milliseconds(1000));
    ASSERT_FALSE(code) << *code;
    EXPECT_EQ(code.error().code, WAIT_TIMEOUT) << code.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(children_of_this_process(), std::vector<DWORD>());
}

TEST(RunCaptured, DescendantsKeepingThePipesOpenDoNotHoldTheRun) {
    auto run = run_captured(test::test_program_path(), {test::kLeaveHangingChild}, std::chrono::milliseconds(3000));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0);
    ASSERT_TRUE(run->out.ends_with("\ndone")) << run->out;
    // The grandchild is this test's to end.
    DWORD grandchild = std::stoul(run->out);
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild));
    ASSERT_TRUE(process);
    EXPECT_EQ(::WaitForSingleObject(process.get(), 0), WAIT_TIMEOUT) << "the grandchild should still run";
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10'000);
}

// An inheritable handle of the agent (here an event) must not reach the child: one that held a pipe end
// of another capture would keep that capture from ending.
TEST(RunProcess, ChildInheritsNoOtherHandle) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    const std::string value = std::to_string(reinterpret_cast<ULONG_PTR>(event.get()));
    const fs::path self = test::test_program_path();

    // The probe works: a child that does inherit the handle signals it.
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring line =
            L"\"" + self.native() + L"\" " + wtf8_to_wide(test::kSignalHandle) + L" " + wtf8_to_wide(value);
        PROCESS_INFORMATION started{};
        ASSERT_TRUE(
            ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started));
        UniqueHandle process(started.hProcess);
        UniqueHandle thread(started.hThread);
        ASSERT_EQ(::WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0);
        ASSERT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "the probe cannot see inheritance";
        ::ResetEvent(event.get());
    }

    auto captured = run_captured(self, {test::kSignalHandle, value});
    ASSERT_TRUE(captured) << captured.error().text();
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT) << "run_captured";
    ::ResetEvent(event.get());

    auto inherited = run_inherited(self, {test::kSignalHandle, value});
    ASSERT_TRUE(inherited) << inherited.error().text();
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT) << "run_inherited";
}

TEST(RunProcess, MissingProgramFailsWithTheSystemsError) {
    test::ScratchFolder scratch;
    const struct {
        const char* name;
        fs::path program;
        int code;
    } cases[] = {
        {"bare name", L"tesvan-no-such-program", ERROR_FILE_NOT_FOUND},
        {"bare name with extension", L"tesvan-no-such-program.exe", ERROR_FILE_NOT_FOUND},
        {"path to a missing file", scratch.path() / L"absent.exe", ERROR_FILE_NOT_FOUND},
        {"path under a missing folder", scratch.path() / L"absent" / L"game.exe", ERROR_PATH_NOT_FOUND},
        {"empty", fs::path(), ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto captured = run_captured(c.program, {});
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().code, c.code) << captured.error().text();
        EXPECT_EQ(captured.error().text(), captured.error().message + " (os error " + std::to_string(c.code) + ")");
        auto inherited = run_inherited(c.program, {});
        ASSERT_FALSE(inherited);
        EXPECT_EQ(inherited.error().code, c.code) << inherited.error().text();
    }
}

TEST(RunProcess, BareNameIsFoundThroughPath) {
    test::ScratchFolder scratch;
    const fs::path folder = scratch.path() / L"on the path";
    copy_of_test_program(folder / L"tesvan-path-probe.exe");

    // Without the folder on PATH the name is unknown, so a run below can only have found it there.
    EXPECT_FALSE(run_captured(L"tesvan-path-probe", {test::kExitWith, "0"}));

    const std::wstring old_path = test::environment_variable(L"PATH").value_or(L"");
    test::EnvironmentOverride path(L"PATH", folder.native() + L";" + old_path);
    for (const wchar_t* name : {L"tesvan-path-probe", L"tesvan-path-probe.exe"}) {
        SCOPED_TRACE(wide_to_wtf8(name));
        expect_arguments_round_trip(name, {"a b", "c"});
        auto inherited = run_inherited(name, {test::kExitWith, "9"});
        ASSERT_TRUE(inherited) << inherited.error().text();
        EXPECT_EQ(*inherited, 9);
    }
}

// Started from a download or shared folder, the agent must not run the ffmpeg.exe or nvidia-smi.exe
// lying there in place of the one on PATH.
TEST(RunProcess, BareNameIsNotTakenFromTheCurrentFolder) {
    test::ScratchFolder scratch;
    const fs::path current = scratch.path() / L"Downloads";
    const fs::path on_path = scratch.path() / L"on the path";
    for (const wchar_t* file : {L"ffmpeg.exe", L"nvidia-smi.exe"}) {
        copy_of_test_program(current / file);
        copy_of_test_program(on_path / file);
    }
    test::CurrentFolder from(current);
    const std::wstring old_path = test::environment_variable(L"PATH").value_or(L"");
    test::EnvironmentOverride path(L"PATH", on_path.native() + L";" + old_path);
    test::EnvironmentOverride no_ffmpeg_setting(L"TESVAN_FFMPEG", std::nullopt);

    // The names as the FFmpeg lookup (nothing beside this program) and the prerequisite checks give them.
    const fs::path ffmpeg = media::ffmpeg_executable();
    ASSERT_EQ(ffmpeg, fs::path(L"ffmpeg"));
    for (const fs::path& name : {ffmpeg, fs::path(L"nvidia-smi")}) {
        SCOPED_TRACE(wide_to_wtf8(name.native()));
        auto run = run_captured(name, {test::kPrintExecutable});
        ASSERT_TRUE(run) << run.error().text();
        EXPECT_EQ(path_from_utf8(run->out), on_path / (name.native() + L".exe"));
    }
}

TEST(RunProcess, SystemProgramIsFoundByBareName) {
    auto run = run_captured(L"cmd", {"/c", "exit", "7"});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 7);
}

TEST(RunProcess, ProgramWithAFolderIsTakenAsItIs) {
    test::ScratchFolder scratch;
    const fs::path folder = scratch.path() / L"Game Files \u00dcml\u00e4ut";
    const fs::path with_spaces = copy_of_test_program(folder / L"probe copy \u20ac.exe");
    // Found only because the name is used as it is: a search would add ".exe".
    const fs::path without_extension = copy_of_test_program(folder / L"probe");
    test::CurrentFolder current(scratch.path());

    const struct {
        const char* name;
        fs::path program;
    } cases[] = {
        {"absolute, spaces and non-ASCII", with_spaces},
        {"relative to the current folder", fs::path(L".") / folder.filename() / with_spaces.filename()},
        {"relative without a dot", folder.filename() / with_spaces.filename()},
        {"no extension", without_extension},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_arguments_round_trip(c.program, {"x y", ""});
    }
    // A name with a folder is not looked for anywhere else.
    auto elsewhere = run_captured(fs::path(L"nowhere") / with_spaces.filename(), {});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code, ERROR_PATH_NOT_FOUND) << elsewhere.error().text();
}

// The middle child runs a grandchild through run_inherited; what the grandchild writes must reach
// the middle child's captured streams, and its input is the middle child's (the null device).
TEST(RunInherited, ChildUsesTheAgentsStandardStreams) {
    const fs::path self = test::test_program_path();
    const Args args = {"a b", "\xC3\xBC", "", "q\"\\"};

    auto printed_run = run_captured(self, with_mode(test::kRunInherited, with_mode(test::kPrintArguments, args)));
    ASSERT_TRUE(printed_run) << printed_run.error().text();
    EXPECT_EQ(printed_run->exit_code, 0) << printed_run->err;
    EXPECT_EQ(printed_run->out, printed(args));
    EXPECT_EQ(printed_run->err, printed(args));

    auto input_run = run_captured(self, {test::kRunInherited, test::kReadInput});
    ASSERT_TRUE(input_run) << input_run.error().text();
    EXPECT_EQ(input_run->out, "eof");

    auto large_run = run_captured(self, {test::kRunInherited, test::kWriteBoth, "200000"});
    ASSERT_TRUE(large_run) << large_run.error().text();
    EXPECT_TRUE(large_run->out == test::output_pattern('o', 200000));
    EXPECT_TRUE(large_run->err == test::output_pattern('e', 200000));
}

TEST(CurrentExecutablePath, IsThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(path->is_absolute()) << *path;
    EXPECT_EQ(path->filename(), fs::path(L"win32_tests.exe"));
    EXPECT_TRUE(fs::is_regular_file(*path)) << *path;
}

TEST(CurrentExecutablePath, NamesTheCopyThatRuns) {
    test::ScratchFolder scratch;
    const fs::path copy =
        copy_of_test_program(scratch.path() / L"\u00e9\u00e8 folder" / L"\u6e38\u620f \U0001F3AE.exe");
    auto run = run_captured(copy, {test::kPrintExecutable});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(path_from_utf8(run->out), copy);
}

}  // namespace
}  // namespace tesvan::platform
