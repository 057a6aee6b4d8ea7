/*
 * Starts an approved game and hands back a GameSession once its window is found. There are two
 * routes: a trusted game runs as a plain child process of the agent, and any other game runs as an
 * isolated process inside a kill-on-close job, with its own profile folders and environment.
 * launch_game resolves the executable's final path and picks the route. Both routes release the
 * process and job handles they opened when a later step fails, and they fill the session only
 * after every step has succeeded. An isolated session holds a shared lock on a file beside the
 * sessions folder for its whole life, and remove_left_session_folders needs that lock exclusively,
 * so leftovers are deleted only when no isolated game runs.
 */
#include "game/game_launch.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/text.h"
#include "core/utf16.h"
#include "game/game_window.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/folder_removal.h"

namespace tesvan::game {
namespace {

// Rights kept on the personal game's process: waiting on it, reading its exit code and creation
// time, and terminating it at the stop.
constexpr std::uint32_t kTrackAccess =
    platform::kSynchronize | platform::kProcessQueryLimitedInformation | platform::kProcessTerminate;

std::filesystem::path sessions_folder(const std::filesystem::path& temp) { return temp / "tesvan-sessions"; }
// The lock file lies beside the sessions folder, not in it, so that no session id can name it.
std::filesystem::path sessions_lock_file(const std::filesystem::path& temp) { return temp / "tesvan-sessions.lock"; }

// The NUL is part of the string's contents, so the text stays terminated wherever only its data
// pointer is passed on.
std::u16string with_nul(std::string_view text) { return utf8_to_utf16(text) + u'\0'; }

std::string path_text(const std::filesystem::path& path) { return path_display(path); }

// The child's own launch handles are exchanged for one holding only kTrackAccess, and that handle
// is the only one the session keeps.
Result<GameSession> personal_launch(GamePlatform& system, const std::filesystem::path& exe,
                                    const std::filesystem::path& folder, const std::vector<std::string>& args,
                                    const std::optional<std::string>& window_process) {
    platform::ProcessServices& p = system.processes;
    CreationTimes before;
    // Only with a separate window process: the creation times of same-named processes that already
    // run, so that new_process_candidates can leave them out later.
    if (window_process) before = matching_processes(p, process_snapshot(p), *window_process);

    auto child = p.start_child(exe, args, folder);
    if (!child) {
        return fail(fmt::format("Could not launch trusted personal game {}", path_text(exe)),
                    Error(child.error().text()));
    }
    // If the tracking handle cannot be opened, the child is terminated and waited for before its
    // handles are closed, so no game is left running without a session.
    auto tracked = p.open_process(kTrackAccess, child->pid);
    if (!tracked) {
        p.terminate(child->process, 1);
        p.wait(child->process, kStopWaitMs);
        p.close(child->thread);
        p.close(child->process);
        return fail(fmt::format("Could not track trusted game process: {}", tracked.error().text()));
    }
    // Once the tracking handle exists, both launch handles are closed.
    p.close(child->thread);
    p.close(child->process);

    GameSession session(system);
    session.process = *tracked;
    session.pid = child->pid;
    // A creation time that cannot be read leaves ctime empty for the later tree collection.
    if (auto time = p.creation_time(*tracked)) session.ctime = *time;
    if (auto waited = wait_for_game_window(session, kPersonalWindowTimeoutS, window_process, before); !waited) {
        return fail(waited.error());  // the session's destruction has stopped the game
    }
    return session;
}

// Runs the game under a job object, with the agent's environment redirected into a per-session
// folder. Window matching by another process name is refused on this route.
Result<GameSession> isolated_launch(GamePlatform& system, const std::filesystem::path& exe,
                                    const std::filesystem::path& folder, const std::vector<std::string>& args,
                                    const std::optional<std::string>& window_process, const std::string& session_id) {
    if (window_process) {
        return fail("Separate-process window matching is available only for owner-approved personal games");
    }
    // The id becomes a path component, so it is checked before any folder is made.
    if (auto checked = check_session_id(session_id); !checked) return fail(checked.error());

    auto temp = system.temp_dir();
    if (!temp) return fail(temp.error().text());
    // Made with the system's own calls (platform::create_directories) rather than the C run time's,
    // so that a failure carries the system's message and code.
    if (auto made = platform::create_directories(sessions_folder(*temp)); !made) return fail(made.error().text());
    // The lock is taken before the session folder is made, so another agent's clean-up cannot
    // remove the folder between its creation and the launch. On any later failure the lock is
    // dropped along with this local.
    auto folder_lock = platform::lock_shared(sessions_lock_file(*temp));
    if (!folder_lock) return fail(folder_lock.error().text());
    // check_session_id keeps the id to a single folder name, so this path sits directly under the
    // sessions folder.
    std::filesystem::path session_dir = sessions_folder(*temp) / path_from_utf8(session_id);
    // The empty entry makes the session folder itself. The three subfolders are the targets of
    // TEMP and TMP, APPDATA and LOCALAPPDATA.
    for (const char* sub : {"", "Temp", "Roaming", "Local"}) {
        auto made = platform::create_directories(*sub == '\0' ? session_dir : session_dir / sub);
        if (!made) return fail(made.error().text());
    }

    platform::ProcessServices& p = system.processes;
    // The agent's own environment, with the profile variables replaced, becomes the new process's
    // environment block.
    std::u16string block = environment_block(isolated_environment(p.environment_strings(), session_dir));
    // The executable's path is handed to windows_command_line ahead of the arguments.
    std::u16string command_line = with_nul(platform::windows_command_line(path_text(exe), args));

    // The job exists before the process so that the process can be assigned to it while still
    // suspended, before any of its code can start children outside the job.
    auto job = p.create_job();
    if (!job) return fail(fmt::format("Could not create session job object: {}", job.error().text()));
    // With kill-on-close, closing the last handle to the job ends every process in it. This is how
    // the stop and the agent's own exit end the whole game.
    if (auto limited = p.set_job_kill_on_close(*job); !limited) {
        std::string text = limited.error().text();
        p.close(*job);
        return fail(fmt::format("Could not set session process limit: {}", text));
    }
    auto created =
        p.create_suspended_process(with_nul(path_text(exe)), command_line, block, with_nul(path_text(folder)));
    if (!created) {
        std::string text = created.error().text();
        p.close(*job);
        return fail(fmt::format("Game launch failed: {}", text));
    }
    // Assignment happens while the main thread is still suspended. If it fails, the process is
    // terminated without a wait, and the job handle is closed last.
    if (auto assigned = p.assign_to_job(*job, created->process); !assigned) {
        std::string text = assigned.error().text();
        p.terminate(created->process, 1);
        p.close(created->thread);
        p.close(created->process);
        p.close(*job);
        return fail(fmt::format("Could not contain game process in job object: {}", text));
    }
    // The game runs only from here on, once it is contained. The thread handle is not kept, and
    // the process handle moves into the session.
    p.resume_thread(created->thread);
    p.close(created->thread);

    GameSession session(system);
    session.job = *job;
    session.session_dir = session_dir;
    // The shared lock now lives as long as the session, which keeps remove_left_session_folders
    // off this folder while the game runs.
    session.folder_lock = std::move(*folder_lock);
    session.process = created->process;
    session.pid = created->pid;
    if (auto time = p.creation_time(created->process)) session.ctime = *time;
    // With no window process and no prior snapshot, the candidates are the launched process's own
    // tree.
    if (auto waited = wait_for_game_window(session, kIsolatedWindowTimeoutS, std::nullopt, {}); !waited) {
        return fail(waited.error());
    }
    return session;
}

// Windows takes these names, with or without an extension, as devices in every folder.
bool is_device_name(std::string_view name) {
    // Only the part before the first dot counts, so "nul.txt" gives "nul". A name without a dot is
    // taken whole, because npos keeps the full length.
    std::string_view base = name.substr(0, name.find('.'));
    // Spaces before the extension are dropped by the same rules.
    while (base.ends_with(' ')) base.remove_suffix(1);
    // Device names match without regard to case, so "Com1" is compared as "COM1".
    std::string upper = ascii_uppered(base);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) return true;
    }
    // COM and LPT need a number after them, so at least four characters are required and "COM"
    // alone returns false here. "COMX1" gets past this test but fails the digit check below.
    if (upper.size() < 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return false;
    // The rest after the three letters must be a single ASCII digit (so "COM0" counts too) or one
    // of the three two-byte sequences.
    std::string_view number = std::string_view(upper).substr(3);
    // A digit, or the superscripts one to three that Windows counts as digits here.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

// Every rule clears one flag, and a single message is returned, so the caller does not learn which
// rule refused the id.
Result<> check_session_id(std::string_view id) {
    bool usable = !id.empty() && id != "." && id != "..";
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        // Separators or a drive colon would leave the sessions folder or name a stream. Control
        // bytes and DEL cannot appear in Windows file names.
        if (c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F) usable = false;
    }
    // The id names a folder in the file system: it must be text that survives the round trip.
    if (!is_valid_utf8(id)) usable = false;
    // Windows drops trailing dots and spaces from a name, so the folder would be another one.
    if (id.ends_with('.') || id.ends_with(' ')) usable = false;
    // This also refuses forms like "nul.x" or "aux ", which would name a device rather than a
    // folder.
    if (is_device_name(id)) usable = false;
    if (!usable) return fail("Session id cannot be used as a folder name");
    return {};
}

// Windows variable names ignore case, so names are upper-cased: a later "Path" overwrites an
// earlier "PATH". The five profile variables are set last and replace any inherited values.
std::map<std::string, std::string> isolated_environment(const std::vector<std::u16string>& agent_environment,
                                                        const std::filesystem::path& session_dir) {
    std::map<std::string, std::string> environment;  // std::string compares byte by byte
    for (const std::u16string& entry : agent_environment) {
        // Unpaired surrogates become U+FFFD, so from here on the entry is UTF-8 text.
        std::string text = utf16_to_utf8_lossy(entry);
        // The per-drive current folders ("=C:=C:\...") have names that begin with "=".
        if (text.empty() || text[0] == '=') continue;
        // An entry without '=' keeps its whole text as the name, with an empty value.
        std::size_t equals = text.find('=');
        std::string name = text.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
        for (char& c : name) c = ascii_upper(c);
        environment.insert_or_assign(std::move(name), std::move(value));
    }
    // Each profile variable points into the session folder or one of the subfolders that
    // isolated_launch made.
    environment["USERPROFILE"] = path_text(session_dir);
    environment["APPDATA"] = path_text(session_dir / "Roaming");
    environment["LOCALAPPDATA"] = path_text(session_dir / "Local");
    environment["TEMP"] = path_text(session_dir / "Temp");
    environment["TMP"] = path_text(session_dir / "Temp");
    return environment;
}

// The map iterates in byte order of the upper-cased names, so the entries come out sorted by name.
// Each entry ends with its own NUL.
std::u16string environment_block(const std::map<std::string, std::string>& environment) {
    std::u16string block;
    for (const auto& [name, value] : environment) {
        block += utf8_to_utf16(fmt::format("{}={}", name, value));
        block += u'\0';
    }
    // This extra NUL, after the last entry's own terminator, ends the block.
    block += u'\0';
    return block;
}

// Both routes receive the path that final_path_of resolved, and they run the game with that file's
// parent folder as its working folder.
Result<GameSession> launch_game(GamePlatform& platform, const std::filesystem::path& executable,
                                const std::vector<std::string>& launch_args,
                                const std::optional<std::string>& window_process, const std::string& session_id,
                                bool trusted) {
    auto canonical = platform::final_path_of(executable);
    if (!canonical) return fail(canonical.error().text());
    std::filesystem::path folder = canonical->parent_path();
    // A root path is its own parent, and a bare name has an empty one; either is refused.
    if (folder.empty() || folder == *canonical) return fail("Executable has no parent directory");
    if (trusted) return personal_launch(platform, *canonical, folder, launch_args, window_process);
    return isolated_launch(platform, *canonical, folder, launch_args, window_process, session_id);
}

// Best effort only: each failure, from reading the temp folder to removing a single folder, ends
// or skips without a report.
void remove_left_session_folders(GamePlatform& platform) {
    auto temp = platform.temp_dir();
    if (!temp) return;
    std::filesystem::path folder = sessions_folder(*temp);
    std::error_code ec;
    // When the sessions folder does not exist, or cannot be checked, there is nothing to remove.
    if (!std::filesystem::is_directory(folder, ec)) return;
    // Every running isolated game holds the lock shared, so while any of them runs the exclusive
    // lock is refused and no folder is removed.
    auto lock = platform::try_lock_exclusively(sessions_lock_file(*temp));
    // Failing to try the lock and being refused it both end the clean-up. The lock is then held
    // until the loop has finished.
    if (!lock || !*lock) return;
    // An iteration error stops the loop. Each removal's result is dropped, so one folder that is
    // still busy does not stop the rest.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        (void)platform::remove_folder_tree(it->path());
    }
}

// Binds the request to the running system's platform.
Result<GameSession> run_session_launch(LaunchRequest request) {
    return launch_game(system_game_platform(), request.executable, request.launch_args, request.window_process,
                       request.session_id, request.trusted);
}

Result<GameSession> run_test_launch(LaunchRequest request) {
    // Replaces whatever id the request carried.
    request.session_id = kTestSessionId;
    return run_session_launch(std::move(request));
}

}  // namespace tesvan::game
