// The Linux stand-in of the process services against real processes.
#ifdef __linux__

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/utf16.h"
#include "game/process_tree.h"
#include "platform/child_process.h"
#include "platform/process_services.h"
#include "platform/thread_name.h"
#include "test_home.h"

namespace tesvan::platform {
namespace {

// Access rights for opening a process so the tests can wait on it, query it and terminate it.
constexpr std::uint32_t kAll = kSynchronize | kProcessQueryLimitedInformation | kProcessTerminate;

// The process services take UTF-16 strings that end in a NUL, so every string gets one appended.
std::u16string z(std::string_view text) { return utf8_to_utf16(text) + u'\0'; }

// Signal 0 only checks that the id exists, so a zombie process still counts as alive.
bool pid_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits up to two seconds for the file to hold a line.
std::string read_when_written(const std::filesystem::path& path) {
    // 200 tries 10 ms apart. The trailing newline from pwd marks the file as fully written.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

using LinuxProcesses = testing::TestHome;

TEST_F(LinuxProcesses, SuspendedProcessStartsOnResumeWithItsEnvironmentArgumentsAndFolder) {
    ProcessServices& p = system_processes();
    auto out = root / "out.txt";
    // The line follows Windows-style quoting: four backslashes before a closing quote become two,
    // so $0 reads a "quoted" \\. $1 is the output path. The script prints both arguments and the
    // working folder.
    std::u16string line = z(R"("/bin/sh" "-c" "printf '%s|%s|' \"$0\" \"$GAME_VAR\" >\"$1\"; pwd >>\"$1\"" )"
                            R"("a \"quoted\" \\\\" ")" +
                            out.string() + "\"");
    // The environment block is a list of NUL-ended entries ending in one more NUL.
    auto created = p.create_suspended_process(z("/bin/sh"), line, z("GAME_VAR=x y") + u'\0', z(root.string()));
    ASSERT_TRUE(created) << created.error().text();
    // The pause gives a process that was wrongly started time to write the file before the check
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(out)) << "ran before resume";
    // A process that has not resumed has not exited and reports kStillActive.
    EXPECT_EQ(p.exit_code(created->process).value_or(0), kStillActive);
    p.resume_thread(created->thread);
    EXPECT_EQ(p.wait(created->process, 5000), WaitResult::signaled);
    EXPECT_EQ(p.exit_code(created->process).value_or(99), 0u);
    // The arguments, the variable and the folder given at creation all reach the script.
    EXPECT_EQ(read_when_written(out), "a \"quoted\" \\\\|x y|" + root.string() + "\n");
    p.close(created->thread);
    p.close(created->process);
}

TEST_F(LinuxProcesses, JobTakesChildrenAndGrandchildrenAndTreeFindsThem) {
    ProcessServices& p = system_processes();
    auto pids = root / "pids";
    // The shell starts a child that starts a grandchild, and reports all three ids.
    std::u16string line = z("/bin/sh -c \"sh -c 'sleep 30 & echo $! $$ >>" + pids.string() + "; wait' & echo $$ >>" +
                            pids.string() + "; wait\"");
    // Kill-on-close is set before the process is assigned, so closing the job ends everything the
    // shell started.
    auto job = p.create_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(p.set_job_kill_on_close(*job));
    auto created = p.create_suspended_process(z("/bin/sh"), line, z("PATH=/usr/bin:/bin") + u'\0', z("/"));
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(p.assign_to_job(*job, created->process));
    p.resume_thread(created->thread);
    p.close(created->thread);

    std::vector<std::uint32_t> members;
    // Up to 300 tries 10 ms apart. The file is re-read from the start each time, until the shells
    // have written all three ids.
    for (int i = 0; i < 300 && members.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(pids);
        members.clear();
        for (std::uint32_t pid; in >> pid;) members.push_back(pid);
    }
    ASSERT_EQ(members.size(), 3u);
    auto tree = game::collect_process_tree(created->pid);
    for (std::uint32_t pid : members) EXPECT_TRUE(tree.contains(pid)) << pid;

    auto creation = p.open_process(kAll, members[0]);
    ASSERT_TRUE(creation);
    auto first = p.creation_time(*creation);
    ASSERT_TRUE(first);
    // The batch lookup must give the same creation time as the single handle does.
    auto times = game::process_creation_times(p, {members[0]});
    EXPECT_EQ(times.at(members[0]), *first);
    p.close(*creation);

    p.close(*job);  // kill on close
    EXPECT_EQ(p.wait(created->process, 3000), WaitResult::signaled);
    for (int i = 0; i < 300 && (pid_alive(members[0]) || pid_alive(members[1])); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The grandchild's parent may still be a zombie for a moment; the sleep itself must be gone.
    std::ifstream stat("/proc/" + std::to_string(members[0]) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Empty text means the process is gone, and a ") Z" after the name means it is a zombie.
    EXPECT_TRUE(text.empty() || text.find(") Z") != std::string::npos) << text;
    p.close(created->process);
}

TEST_F(LinuxProcesses, TerminationIsGuardedByCreationTime) {
    ProcessServices& p = system_processes();
    // start_child runs the program without a suspended start, so it is already running.
    auto child = p.start_child("/bin/sleep", {"30"}, root);
    ASSERT_TRUE(child) << child.error().text();
    auto snapshot = p.snapshot();
    auto self = std::find_if(snapshot.begin(), snapshot.end(), [&](auto& e) { return e.pid == child->pid; });
    ASSERT_NE(self, snapshot.end());
    EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(self->exe_name, "sleep");

    auto time = p.creation_time(child->process);
    ASSERT_TRUE(time);
    // A creation time one unit off must leave the process alone, even though the id matches.
    game::terminate_if_same_process(p, child->pid, *time + 1);
    EXPECT_EQ(p.wait(child->process, 200), WaitResult::timed_out) << "another creation time must not be touched";
    game::terminate_if_same_process(p, child->pid, *time);
    // A zero timeout succeeds only if the process has already ended.
    EXPECT_EQ(p.wait(child->process, 0), WaitResult::signaled);
    EXPECT_NE(p.exit_code(child->process).value_or(kStillActive), kStillActive);
    p.close(child->process);
}

TEST_F(LinuxProcesses, FailuresAreSystemErrors) {
    ProcessServices& p = system_processes();
    std::u16string line = z("x");
    // A missing executable fails both ways of starting a process.
    EXPECT_FALSE(p.create_suspended_process(z((root / "missing").string()), line, std::u16string(2, u'\0'), z("/")));
    EXPECT_FALSE(p.start_child(root / "missing", {}, root));
    auto job = p.create_job();
    ASSERT_TRUE(job);
    EXPECT_FALSE(p.terminate_job(*job, 0)) << "no process assigned yet";
    p.close(*job);
}

// The descriptors a process holds, once it runs `program` (its exec has happened).
std::vector<int> descriptors_after_exec(std::uint32_t pid, const std::string& program) {
    // Up to 500 tries 10 ms apart until the process's name equals program, because before the exec
    // it still holds the parent's name.
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 500; ++i) {
        std::ifstream comm(proc + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == program) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
        // Each entry of /proc/<pid>/fd is named by its descriptor number.
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// A descriptor made without close-on-exec just before the start (as a library on another thread
// may) reaches no child: the child holds its standard streams alone, and the pipe's reader sees
// its end as soon as the agent's own write end is closed.
TEST_F(LinuxProcesses, ChildrenHoldOnlyTheirStandardStreams) {
    ProcessServices& p = system_processes();
    struct Start {
        const char* name;
        // A returned id of 0 means the start failed.
        std::function<std::uint32_t()> start;  // starts /bin/sleep and returns its id
        std::function<void()> end;
    };
    std::optional<CreatedProcess> created;
    std::optional<ChildProcess> child;
    std::u16string line = z("/bin/sleep 30");
    // All three ways the agent starts processes are checked against the same leaked pipe.
    const Start starts[] = {
        {"suspended game start",
         [&] {
             auto made = p.create_suspended_process(z("/bin/sleep"), line, z("PATH=/bin") + u'\0', z("/"));
             EXPECT_TRUE(made) << made.error().text();
             if (!made) return 0u;
             created = *made;
             p.resume_thread(created->thread);
             return created->pid;
         },
         [&] {
             p.terminate(created->process, 1);
             p.wait(created->process, 3000);
             p.close(created->thread);
             p.close(created->process);
         }},
        {"child start",
         [&] {
             auto made = p.start_child("/bin/sleep", {"30"}, root);
             EXPECT_TRUE(made) << made.error().text();
             if (!made) return 0u;
             created = *made;
             return created->pid;
         },
         [&] {
             p.terminate(created->process, 1);
             p.wait(created->process, 3000);
             p.close(created->process);
         }},
        {"child ended with the agent",
         [&] {
             // Destroying a ChildProcess ends its process, so the end step only resets it.
             auto made = ChildProcess::start("/bin/sleep", {"30"}, ChildStdio{Stdio::null, Stdio::null, Stdio::null});
             EXPECT_TRUE(made) << made.error().text();
             if (!made) return 0u;
             child = std::move(*made);
             return child->id();
         },
         [&] { child.reset(); }},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        int leaky[2];
        // pipe() gives no close-on-exec flag, so only the starting code can keep these descriptors
        // out of the child.
        ASSERT_EQ(::pipe(leaky), 0);
        // A descriptor above 2 must not be confused with a standard stream.
        ASSERT_GT(leaky[0], 2);
        std::uint32_t pid = start.start();
        if (pid != 0) {
            // Only 0, 1 and 2 may stay open in the child.
            for (int fd : descriptors_after_exec(pid, "sleep")) EXPECT_LE(fd, 2);
            ::close(leaky[1]);
            pollfd ready{leaky[0], POLLIN, 0};
            // The read end becomes readable at end of file only once no process holds the write
            // end.
            EXPECT_EQ(::poll(&ready, 1, 2000), 1) << "a child holds the write end";
            char byte;
            // A read of 0 bytes confirms end of file rather than data.
            EXPECT_EQ(::read(leaky[0], &byte, 1), 0);
            start.end();
        } else {
            ::close(leaky[1]);
        }
        ::close(leaky[0]);
    }
}

TEST(ThreadName, LongNamesAreCutAtACharacterBoundary) {
    // The kernel keeps 15 bytes; in the second name byte 15 is inside the last "\xC3\xA9".
    const std::pair<std::string, std::string> cases[] = {
        {"tesvan-scoped-input", "tesvan-scoped-i"},
        {"tesvan-x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "tesvan-x\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"short", "short"},
    };
    // A new thread is named each time, so the test thread's own name stays unchanged.
    for (const auto& [name, kept] : cases) {
        std::string seen;
        std::thread([&] {
            set_current_thread_name(name);
            // The buffer holds the 15 kept bytes plus the terminating NUL.
            char buffer[16] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            seen = buffer;
        }).join();
        // In the second name, the 8 ASCII bytes and three two-byte characters make 14 bytes, so
        // the split character is dropped whole.
        EXPECT_EQ(seen, kept) << name;
        EXPECT_TRUE(is_valid_utf8(seen)) << name;
    }
}

}  // namespace
}  // namespace tesvan::platform

#endif
