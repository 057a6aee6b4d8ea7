/*
 * Checks find_program, which builds candidate paths for a program name from three folder sources
 * and returns the first path that an injected existence predicate accepts. Because the predicate
 * is passed in, each case records every path probed without touching the file system.
 * ProgramFolders holds, in probe order, the system folder, the agent's own folder and a PATH
 * string. PATH entries that depend on the current folder are never probed.
 */
#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tesvan::platform {
namespace {

// The PATH string mixes skipped entries (".", the empty one, "bin", "\Rooted" and "C:Drive
// relative") with usable ones. One quoted entry holds a semicolon that must not split it, and
// another is quoted only for part of its length. The own folder ends in a backslash, which adds no
// second separator.
const ProgramFolders kFolders{
    R"(C:\Windows\system32)",
    R"(D:\Downloads\)",
    R"(.;C:\Tools;;bin;\Rooted;C:Drive relative;"C:\My;Tools";"C:\Program Files"\FFmpeg\bin\;\\server\share\bin)",
};

// Every path asked about, in order, for a name that lies nowhere.
std::vector<std::string> asked_for(std::string_view name, const ProgramFolders& folders = kFolders) {
    std::vector<std::string> asked;
    // The predicate always answers no, so find_program walks every candidate and asked ends up
    // holding them in probe order.
    auto found = find_program(name, folders, [&](const std::string& path) {
        asked.push_back(path);
        return false;
    });
    // The streamed *found is evaluated only when the expectation fails, that is when found holds a
    // value, so the dereference is valid there.
    EXPECT_FALSE(found) << *found;
    return asked;
}

TEST(FindProgram, LooksInTheSystemFolderThenBesideTheAgentThenOnPathButNeverFromTheCurrentFolder) {
    // ".", the empty entry, "bin", a path rooted on the current drive and one relative to a drive's
    // current folder all depend on the current folder: none is asked.
    EXPECT_EQ(asked_for("nvidia-smi"), (std::vector<std::string>{
                                           R"(C:\Windows\system32\nvidia-smi.exe)",
                                           R"(D:\Downloads\nvidia-smi.exe)",
                                           R"(C:\Tools\nvidia-smi.exe)",
                                           R"(C:\My;Tools\nvidia-smi.exe)",
                                           R"(C:\Program Files\FFmpeg\bin\nvidia-smi.exe)",
                                           R"(\\server\share\bin\nvidia-smi.exe)",
                                       }));
    // Without a system folder, own folder or PATH there is nowhere to look.
    EXPECT_EQ(asked_for("ffmpeg", ProgramFolders{}), std::vector<std::string>{});
    // Empty system and own folders with a PATH of only "." leave nothing to probe.
    EXPECT_EQ(asked_for("ffmpeg", ProgramFolders{"", "", "."}), std::vector<std::string>{});
}

TEST(FindProgram, AddsExeOnlyToANameWithoutExtension) {
    // Only the system folder is set, so each name yields exactly one probe.
    const ProgramFolders folders{R"(C:\W)", "", ""};
    const struct {
        std::string_view name, asked;
    } cases[] = {
        {"ffmpeg", R"(C:\W\ffmpeg.exe)"},     {"ffmpeg.exe", R"(C:\W\ffmpeg.exe)"}, {"tool.com", R"(C:\W\tool.com)"},
        {"ffmpeg-6.1", R"(C:\W\ffmpeg-6.1)"}, {".hidden", R"(C:\W\.hidden.exe)"},
    };
    // .exe is appended only when the name has no extension. "ffmpeg-6.1" counts as having one
    // (".1"), while "" with only a leading dot, as in ".hidden", does not.
    for (const auto& c : cases) {
        EXPECT_EQ(asked_for(c.name, folders), std::vector<std::string>{std::string(c.asked)}) << c.name;
    }
}

TEST(FindProgram, TheFirstFolderThatHoldsTheProgramWins) {
    const struct {
        const char* name;
        std::set<std::string> files;
        std::optional<std::string> found;
    } cases[] = {
        {"in every folder",
         {R"(C:\Windows\system32\ffmpeg.exe)", R"(D:\Downloads\ffmpeg.exe)", R"(C:\Tools\ffmpeg.exe)"},
         R"(C:\Windows\system32\ffmpeg.exe)"},
        {"beside the agent and on PATH",
         {R"(D:\Downloads\ffmpeg.exe)", R"(C:\Tools\ffmpeg.exe)"},
         R"(D:\Downloads\ffmpeg.exe)"},
        {"in two PATH folders", {R"(C:\My;Tools\ffmpeg.exe)", R"(C:\Tools\ffmpeg.exe)"}, R"(C:\Tools\ffmpeg.exe)"},
        {"only in the current folder and below it",
         {R"(ffmpeg.exe)", R"(.\ffmpeg.exe)", R"(bin\ffmpeg.exe)"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The predicate is set membership, so the result is the first listed path in probe order.
        // system32 comes before the agent's folder, which comes before PATH, and within PATH
        // C:\Tools comes before C:\My;Tools. Files reachable only through the current folder are
        // never found.
        auto found = find_program("ffmpeg", kFolders, [&](const std::string& path) { return c.files.contains(path); });
        EXPECT_EQ(found, c.found) << c.name;
    }
}

}  // namespace
}  // namespace tesvan::platform
