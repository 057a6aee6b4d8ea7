#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tesvan::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// Built with std::filesystem, not with the code under test.
class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<unsigned> counter{0};
        // Wine gives process ids again: a folder that an earlier run left behind is never reused.
        do {
            path_ = std::filesystem::temp_directory_path() /
                    (L"tesvan-win32-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
        } while (!std::filesystem::create_directories(path_));
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path make_folder(const std::filesystem::path& relative) const {
        std::filesystem::path folder = path_ / relative;
        std::filesystem::create_directories(folder);
        return folder;
    }

    std::filesystem::path make_file(const std::filesystem::path& relative, std::string_view contents = "x") const {
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return file;
    }

private:
    std::filesystem::path path_;
};

// Sets the current folder for one scope.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    ~CurrentFolder() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }

private:
    std::filesystem::path saved_;
};

}  // namespace tesvan::test
