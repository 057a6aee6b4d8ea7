/*
 * Fakes for input tests. FakeDesktop stands in for both the platform input calls and the
 * game-window queries, so one object backs the Desktop built by desktop(). Tests script it through
 * its public fields and read back the injected records and focus calls it logs. FakePadBus plays a
 * device bus with one interface, counts handles opened and closed, and keeps each report it is
 * sent.
 */
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamepad/vigem_client.h"
#include "input/desktop.h"
#include "input/input_injector.h"

namespace tesvan::input::testing {

// A desktop behind the seams: windows with owners, a foreground that focus calls may move, and a log of
// every injected record in a readable form (a scan code is shown as the virtual key whose US scan code
// it is). Safe to drive from the input thread and a test.
class FakeDesktop final : public platform::InputSystem, public GameWindows {
public:
    // --- script
    std::map<platform::WindowHandle, std::uint32_t> window_pids;  // owner process of each window
    // Client-area size per window; a window not listed has no size.
    std::map<platform::WindowHandle, ClientSize> client_sizes;
    // Screen position of each window's client origin, which client_to_screen adds to a client
    // point; a window not listed cannot be converted.
    std::map<platform::WindowHandle, platform::ScreenPoint> client_origins;
    // Minimised windows; show_window_async takes a window out of this set.
    std::set<platform::WindowHandle> iconic;
    // The virtual-screen rectangle that system_metrics reports.
    int virtual_x = 0, virtual_y = 0, virtual_width = 1920, virtual_height = 1080;
    // Whether SetForegroundWindow brings the window to the front: always, never, or only after an Alt
    // tap (as a background thread finds it on Windows).
    enum class Focus { Always, Never, AfterAltTap } focus_policy = Focus::Always;
    // When false, every ownership check fails whatever the window's owner.
    bool game_window_is_games = true;
    // What foreground_window returns; set_foreground_window moves it only when the focus policy
    // grants the call.
    platform::WindowHandle foreground = 0;
    // SendInput inserts none of the records, as Windows does for a window of a process with higher rights.
    bool refuses_input = false;
    // A SendInput call of this record (in the log's form) throws instead.
    std::string throws_on;

    // --- record
    std::vector<std::string> records;  // one entry per SendInput call
    std::vector<std::string> focus;    // the focus calls, in order
    int ownership_checks = 0;          // calls of belongs_to_process

    // Hands over the logged records and leaves the log empty, so each call sees only what came
    // since the last.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(records, {});
    }

    // Guards the logs and the focus state shared by the input thread and the test.
    std::mutex mutex;
    // Set by an injected batch of exactly the two records compared in send_input; only the policy
    // overload of set_foreground clears it.
    bool alt_tapped = false;

    // The fake serves as both the input system and the game-window source of the Desktop.
    Desktop desktop(platform::DeviceIo& devices) { return Desktop{*this, *this, devices}; }

    // The whole batch becomes one log line, its records joined by " + ". A batch matching
    // throws_on throws before it is logged. With refuses_input the line is still logged, but 0
    // records are reported as inserted.
    std::uint32_t send_input(std::span<const platform::InputRecord> batch) override {
        std::lock_guard lock(mutex);
        std::string line;
        for (const auto& record : batch) {
            if (!line.empty()) line += " + ";
            line += describe(record);
        }
        if (!throws_on.empty() && line == throws_on) throw std::runtime_error("injection failed: " + line);
        // This batch is what Focus::AfterAltTap waits for before granting focus.
        if (line == "vk 0x12 down + vk 0x12 up") alt_tapped = true;
        records.push_back(line);
        return refuses_input ? 0 : static_cast<std::uint32_t>(batch.size());
    }

    platform::WindowHandle foreground_window() override {
        std::lock_guard lock(mutex);
        return foreground;
    }
    // Every call is logged as "set <window>", whether or not it is granted.
    bool set_foreground_window(platform::WindowHandle window) override {
        std::lock_guard lock(mutex);
        focus.push_back(fmt::format("set {}", window));
        bool granted = focus_policy == Focus::Always || (focus_policy == Focus::AfterAltTap && alt_tapped);
        if (granted) foreground = window;
        return granted;
    }
    bool is_iconic(platform::WindowHandle window) override {
        std::lock_guard lock(mutex);
        return iconic.contains(window);
    }
    // Logged, and it un-minimises the window, but it returns false every time.
    bool show_window_async(platform::WindowHandle window, int command) override {
        std::lock_guard lock(mutex);
        focus.push_back(fmt::format("show {} {}", window, command));
        iconic.erase(window);
        return false;
    }
    // Logged as attach or detach with both thread ids; it succeeds every time.
    bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override {
        std::lock_guard lock(mutex);
        focus.push_back(fmt::format("{} {} {}", attach ? "attach" : "detach", from, to));
        return true;
    }
    void switch_to_this_window(platform::WindowHandle window, bool) override {
        std::lock_guard lock(mutex);
        focus.push_back(fmt::format("switch {}", window));
    }
    std::uint32_t current_thread_id() override { return 7; }
    std::optional<platform::ScreenPoint> client_to_screen(platform::WindowHandle window,
                                                          platform::ScreenPoint point) override {
        auto it = client_origins.find(window);
        if (it == client_origins.end()) return std::nullopt;
        return platform::ScreenPoint{it->second.x + point.x, it->second.y + point.y};
    }
    // Only the four virtual-screen indexes are answered; any other index gives 0.
    int system_metrics(int index) override {
        switch (index) {
            case platform::kSmXVirtualScreen:
                return virtual_x;
            case platform::kSmYVirtualScreen:
                return virtual_y;
            case platform::kSmCxVirtualScreen:
                return virtual_width;
            case platform::kSmCyVirtualScreen:
                return virtual_height;
        }
        return 0;
    }

    std::uint32_t window_thread_id(platform::WindowHandle window) override {
        std::lock_guard lock(mutex);
        // A listed window's thread id is its handle plus 1000, e.g. 1003 for window 3; an unlisted
        // window gives 0.
        return window_pids.contains(window) ? static_cast<std::uint32_t>(window + 1000) : 0;
    }
    std::uint32_t window_process_id(platform::WindowHandle window) override {
        std::lock_guard lock(mutex);
        auto it = window_pids.find(window);
        return it == window_pids.end() ? 0 : it->second;
    }
    std::optional<ClientSize> client_size(platform::WindowHandle window) override {
        auto it = client_sizes.find(window);
        if (it == client_sizes.end()) return std::nullopt;
        return it->second;
    }
    // Counts every call, failed ones included. A window matches only when it is listed with
    // root_pid itself as owner.
    bool belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) override {
        std::lock_guard lock(mutex);
        ++ownership_checks;
        auto it = window_pids.find(window);
        return game_window_is_games && it != window_pids.end() && it->second == root_pid;
    }

    // Also resets alt_tapped, so under AfterAltTap a new tap must be injected before focus is
    // granted.
    void set_foreground(platform::WindowHandle window, Focus policy) {
        std::lock_guard lock(mutex);
        foreground = window;
        focus_policy = policy;
        alt_tapped = false;
    }
    // Moves the foreground without touching the policy or the tap state.
    void set_foreground(platform::WindowHandle window) {
        std::lock_guard lock(mutex);
        foreground = window;
    }
    // Returns the number of ownership checks made before the change.
    int set_window_is_games(bool is) {
        std::lock_guard lock(mutex);
        game_window_is_games = is;
        return ownership_checks;
    }
    int ownership_check_count() {
        std::lock_guard lock(mutex);
        return ownership_checks;
    }
    std::vector<std::string> take_focus() {
        std::lock_guard lock(mutex);
        return std::exchange(focus, {});
    }
    std::size_t record_count() {
        std::lock_guard lock(mutex);
        return records.size();
    }

private:
    // Reverses us_scan_code by trying each virtual key from 1 to 0xFF and taking the first match;
    // a scan code that no key maps to shows as 0.
    static std::uint16_t virtual_key_at(std::uint16_t scan) {
        for (std::uint16_t vk = 1; vk < 0x100; ++vk) {
            if (us_scan_code(vk) == scan) return vk;
        }
        return 0;
    }

    // A keyboard record prints as "key" when sent by scan code and as "vk" otherwise. " with-vk"
    // or " with-scan" marks one that also carries the other field, " ext" the extended flag, and "
    // dirty" a nonzero time or extra_info. Any non-keyboard record is read as a mouse record.
    static std::string describe(const platform::InputRecord& record) {
        if (const auto* key = std::get_if<platform::KeyboardRecord>(&record)) {
            std::string flags;
            if (key->flags & platform::kKeyeventfExtendedKey) flags += " ext";
            if (key->time != 0 || key->extra_info != 0) flags += " dirty";
            bool up = key->flags & platform::kKeyeventfKeyUp;
            if (key->flags & platform::kKeyeventfScanCode) {
                if (key->virtual_key != 0) flags += " with-vk";
                return fmt::format("key {:#04x} {}{}", virtual_key_at(key->scan), up ? "up" : "down", flags);
            }
            if (key->scan != 0) flags += " with-scan";
            return fmt::format("vk {:#04x} {}{}", key->virtual_key, up ? "up" : "down", flags);
        }
        const auto& mouse = std::get<platform::MouseRecord>(record);
        std::string dirty = (mouse.time != 0 || mouse.extra_info != 0 || mouse.mouse_data != 0) ? " dirty" : "";
        // Only exact flag values match, so a record that combines a move with a button falls
        // through both switches to the raw form.
        switch (mouse.flags) {
            case platform::kMouseeventfMove:
                return fmt::format("move {} {}{}", mouse.dx, mouse.dy, dirty);
            case 0xC001:
                return fmt::format("abs {} {}{}", mouse.dx, mouse.dy, dirty);
        }
        // A button record with a nonzero offset is marked " moved".
        if (mouse.dx != 0 || mouse.dy != 0) dirty += " moved";
        switch (mouse.flags) {
            case platform::kMouseeventfLeftDown:
                return "left down" + dirty;
            case platform::kMouseeventfLeftUp:
                return "left up" + dirty;
            case platform::kMouseeventfRightDown:
                return "right down" + dirty;
            case platform::kMouseeventfRightUp:
                return "right up" + dirty;
        }
        // Any other flag value is printed raw in hex.
        return fmt::format("mouse flags {:#x}", mouse.flags);
    }
};

// A bus with one interface that accepts everything (or nothing), recording each submitted report.
class FakePadBus final : public platform::DeviceIo {
public:
    // When false, enumeration finds no interface.
    bool present = true;
    // Makes the request checked against it fail with code 1.
    bool refuse_plugin = false;
    std::vector<gamepad::XusbReport> reports;
    std::vector<std::uint32_t> codes;  // every request but the version check
    // Rises on each device or event opened and falls on each close, so it is back at 0 once every
    // handle is closed.
    int open_handles = 0;

    // Any class GUID opens the same set.
    std::expected<platform::InterfaceSet, platform::Win32Code> open_interface_set(const platform::Guid&) override {
        return platform::InterfaceSet(*this, 1);
    }
    std::expected<platform::DeviceInterface, platform::Win32Code> enum_interface(const platform::InterfaceSet&,
                                                                                 const platform::Guid& cls,
                                                                                 std::uint32_t index) override {
        // Only index 0 exists, and only while present; past that, enumeration reports no more
        // items.
        if (!present || index > 0) return std::unexpected(platform::kErrorNoMoreItems);
        return platform::DeviceInterface{cls, 0, 1};
    }
    std::expected<std::wstring, platform::Win32Code> interface_path(const platform::InterfaceSet&,
                                                                    const platform::DeviceInterface&) override {
        return L"\\\\?\\bus";
    }
    std::expected<platform::DeviceHandle, platform::Win32Code> open_device(const std::wstring&) override {
        ++open_handles;
        return platform::DeviceHandle(*this, 10);
    }
    std::expected<platform::EventHandle, platform::Win32Code> create_event() override {
        ++open_handles;
        return platform::EventHandle(*this, 20);
    }
    std::expected<void, platform::Win32Code> io_control(const platform::DeviceHandle&, const platform::EventHandle&,
                                                        std::uint32_t code,
                                                        std::span<const std::uint8_t> input) override {
        // This request succeeds without being recorded in codes.
        if (code == 0x2AA00C) return {};
        codes.push_back(code);
        if (code == 0x2AA004 && refuse_plugin) return std::unexpected(platform::Win32Code{1});
        // A 20-byte request carries a report starting at byte 8, which is copied out and kept in
        // order of arrival.
        if (code == 0x2AA808 && input.size() == 20) {
            gamepad::XusbReport report;
            std::memcpy(&report, input.data() + 8, sizeof report);
            reports.push_back(report);
        }
        return {};
    }
    // The set owns nothing, so there is nothing to free.
    void destroy_interface_set(std::uintptr_t) noexcept override {}
    void close_handle(std::uintptr_t) noexcept override { --open_handles; }
};

}  // namespace tesvan::input::testing
