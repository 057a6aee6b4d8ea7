// The input and focus services against real windows of this process: what SendInput delivers, the
// absolute mapping over the virtual desktop, and focus_game_window bringing a window back to the front.
#include "platform/input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "input/desktop.h"
#include "input/focus.h"
#include "input/input_injector.h"
#include "input/scoped_input.h"
#include "platform/thread_name.h"

namespace tesvan {
namespace {

using platform::InputRecord;
using platform::KeyboardRecord;
using platform::MouseRecord;

struct Message {
    HWND window;
    UINT id;
    WPARAM wparam;
    LPARAM lparam;
};

std::vector<Message> g_messages;

LRESULT CALLBACK record_proc(HWND window, UINT id, WPARAM wparam, LPARAM lparam) {
    switch (id) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MOUSEMOVE:
            g_messages.push_back({window, id, wparam, lparam});
            break;
    }
    return ::DefWindowProcW(window, id, wparam, lparam);
}

// Dispatches this thread's messages until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

int x_of(LPARAM lparam) { return static_cast<short>(LOWORD(lparam)); }
int y_of(LPARAM lparam) { return static_cast<short>(HIWORD(lparam)); }

const Message* find(UINT id, const std::function<bool(const Message&)>& match = {}) {
    for (const Message& m : g_messages) {
        if (m.id == id && (!match || match(m))) return &m;
    }
    return nullptr;
}

// The window queries that the input code needs (input::GameWindows), made here straight from Win32 so
// that this test needs nothing more.
class TestWindows final : public input::GameWindows {
public:
    std::uint32_t window_process_id(platform::WindowHandle window) override {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid);
        return pid;
    }
    std::optional<input::ClientSize> client_size(platform::WindowHandle window) override {
        RECT rect;
        if (!::GetClientRect(reinterpret_cast<HWND>(window), &rect)) return std::nullopt;
        return input::ClientSize{rect.right - rect.left, rect.bottom - rect.top};
    }
    bool belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) override {
        return window_process_id(window) == root_pid;
    }
};

class NoBus final : public platform::DeviceIo {
public:
    std::expected<platform::InterfaceSet, platform::Win32Code> open_interface_set(const platform::Guid&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::DeviceInterface, platform::Win32Code> enum_interface(const platform::InterfaceSet&,
                                                                                 const platform::Guid&,
                                                                                 std::uint32_t) override {
        return std::unexpected(platform::kErrorNoMoreItems);
    }
    std::expected<std::wstring, platform::Win32Code> interface_path(const platform::InterfaceSet&,
                                                                    const platform::DeviceInterface&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::DeviceHandle, platform::Win32Code> open_device(const std::wstring&) override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<platform::EventHandle, platform::Win32Code> create_event() override {
        return std::unexpected(platform::kErrorFileNotFound);
    }
    std::expected<void, platform::Win32Code> io_control(const platform::DeviceHandle&, const platform::EventHandle&,
                                                        std::uint32_t, std::span<const std::uint8_t>) override {
        return std::unexpected(platform::kErrorInvalidHandle);
    }
    void destroy_interface_set(std::uintptr_t) noexcept override {}
    void close_handle(std::uintptr_t) noexcept override {}
};

class InputWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_messages.clear();
        WNDCLASSW wc{};
        wc.lpfnWndProc = record_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TesvanInputTest";
        ::RegisterClassW(&wc);
        game = make_window(L"game", 100, 80);
        other = make_window(L"other", 500, 300);
        ASSERT_TRUE(game && other);
        bring_to_front(game);
    }
    void TearDown() override {
        ::DestroyWindow(game);
        ::DestroyWindow(other);
        pump_until([] { return false; }, std::chrono::milliseconds(20));
    }

    HWND make_window(const wchar_t* title, int x, int y) {
        HWND window = ::CreateWindowExW(0, L"TesvanInputTest", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 400, 300,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (window != nullptr) ::UpdateWindow(window);
        return window;
    }

    void bring_to_front(HWND window) {
        ::SetForegroundWindow(window);
        ::SetFocus(window);
        ASSERT_TRUE(pump_until([&] { return ::GetForegroundWindow() == window; }));
        g_messages.clear();
    }

    static platform::WindowHandle handle(HWND window) { return reinterpret_cast<platform::WindowHandle>(window); }

    platform::InputSystem& system = platform::system_input();
    TestWindows windows;
    NoBus bus;
    input::Desktop desktop{system, windows, bus};
    HWND game = nullptr;
    HWND other = nullptr;
};

TEST_F(InputWindowTest, KeysArriveWithTheirScanCodes) {
    // Wine resolves no virtual key from a scan code alone, so the record here carries both; Windows
    // ignores wVk when KEYEVENTF_SCANCODE is set.
    const std::uint32_t scan_q = input::us_scan_code('Q');
    EXPECT_EQ(scan_q, ::MapVirtualKeyW('Q', MAPVK_VK_TO_VSC)) << "as a US layout maps it";
    const std::uint32_t scan_left = input::us_scan_code(VK_LEFT);
    EXPECT_EQ(scan_left, ::MapVirtualKeyW(VK_LEFT, MAPVK_VK_TO_VSC));

    auto key = [](std::uint16_t vk, std::uint32_t scan, std::uint32_t flags) {
        return InputRecord(KeyboardRecord{.virtual_key = vk,
                                          .scan = static_cast<std::uint16_t>(scan),
                                          .flags = platform::kKeyeventfScanCode | flags});
    };
    EXPECT_EQ(system.send_input(std::vector{key('Q', scan_q, 0)}), 1u);
    EXPECT_EQ(system.send_input(std::vector{key('Q', scan_q, platform::kKeyeventfKeyUp)}), 1u);
    EXPECT_EQ(system.send_input(std::vector{key(VK_LEFT, scan_left, platform::kKeyeventfExtendedKey)}), 1u);
    EXPECT_EQ(system.send_input(
                  std::vector{key(VK_LEFT, scan_left, platform::kKeyeventfExtendedKey | platform::kKeyeventfKeyUp)}),
              1u);
    auto scan_of = [](const Message& m) { return (static_cast<std::uint32_t>(m.lparam) >> 16) & 0xFF; };
    auto extended = [](const Message& m) { return (static_cast<std::uint32_t>(m.lparam) >> 24) & 1; };
    ASSERT_TRUE(pump_until([&] { return find(WM_KEYUP, [](const Message& m) { return m.wparam == VK_LEFT; }); }));
    const Message* down = find(WM_KEYDOWN, [](const Message& m) { return m.wparam == 'Q'; });
    const Message* up = find(WM_KEYUP, [](const Message& m) { return m.wparam == 'Q'; });
    const Message* left = find(WM_KEYDOWN, [](const Message& m) { return m.wparam == VK_LEFT; });
    ASSERT_TRUE(down && up && left);
    EXPECT_EQ(down->window, game);
    EXPECT_EQ(scan_of(*down), scan_q);
    EXPECT_EQ(scan_of(*up), scan_q);
    EXPECT_EQ(extended(*down), 0u);
    EXPECT_EQ(extended(*left), 1u);
}

TEST_F(InputWindowTest, KeysKeepTheirPositionsUnderAnAzertyLayout) {
    HKL before = ::GetKeyboardLayout(0);
    HKL french = ::LoadKeyboardLayoutW(L"0000040C", KLF_ACTIVATE);
    ASSERT_NE(french, nullptr);
    // What the host's own layout makes of the virtual key 'Q' (on Windows: the key right of Caps Lock).
    ::testing::Test::RecordProperty("host_layout_scan_of_q", static_cast<int>(::MapVirtualKeyW('Q', MAPVK_VK_TO_VSC)));
    {
        input::InputInjector injector(desktop, ::GetCurrentProcessId(), handle(game));
        for (const char* code : {"KeyQ", "KeyW", "KeyA", "KeyZ"}) {
            input::apply_input_event(injector, input::Key{code, true});
            input::apply_input_event(injector, input::Key{code, false});
        }
    }
    auto ups = [] {
        return std::count_if(g_messages.begin(), g_messages.end(), [](auto& m) { return m.id == WM_KEYUP; });
    };
    bool arrived = pump_until([&] { return ups() >= 4; });
    if (french != before) {
        ::ActivateKeyboardLayout(before, 0);
        ::UnloadKeyboardLayout(french);
    }
    ASSERT_TRUE(arrived);
    std::vector<std::uint32_t> scans;
    for (const Message& m : g_messages) {
        if (m.id == WM_KEYDOWN) scans.push_back((static_cast<std::uint32_t>(m.lparam) >> 16) & 0xFF);
    }
    EXPECT_EQ(scans, (std::vector<std::uint32_t>{0x10, 0x11, 0x1E, 0x2C})) << "the US positions of Q, W, A and Z";
}

TEST_F(InputWindowTest, MovesAndButtonsOfTheInjector) {
    const std::uint32_t pid = ::GetCurrentProcessId();
    input::InputInjector injector(desktop, pid, handle(game));

    // Absolute: the client area's last column and first row.
    input::move_mouse_absolute(desktop, handle(game), 1, 0);
    RECT client;
    ASSERT_TRUE(::GetClientRect(game, &client));
    POINT target{client.right - 1, 0};
    ::ClientToScreen(game, &target);
    POINT cursor{};
    ASSERT_TRUE(pump_until([&] { return ::GetCursorPos(&cursor) && cursor.x == target.x && cursor.y == target.y; }))
        << cursor.x << "," << cursor.y << " instead of " << target.x << "," << target.y;
    EXPECT_GT(system.system_metrics(platform::kSmCxVirtualScreen), 1);
    EXPECT_GT(system.system_metrics(platform::kSmCyVirtualScreen), 1);

    // Relative, from the middle of the client area.
    input::move_mouse_absolute(desktop, handle(game), 0.5, 0.5);
    POINT middle{};
    ASSERT_TRUE(pump_until([&] { return ::GetCursorPos(&middle) && middle.x != cursor.x; }));
    input::apply_input_event(injector, input::Mouse{10, -6, 1, {}, {}});
    POINT moved{};
    ASSERT_TRUE(pump_until([&] { return ::GetCursorPos(&moved) && moved.x == middle.x + 10; }))
        << moved.x << "," << moved.y << " from " << middle.x << "," << middle.y;
    EXPECT_EQ(moved.y, middle.y - 6);
    ASSERT_TRUE(pump_until([&] { return find(WM_LBUTTONDOWN) != nullptr; }));
    EXPECT_EQ(find(WM_LBUTTONDOWN)->window, game);

    input::apply_input_event(injector, input::Mouse{0, 0, 2, {}, {}});
    ASSERT_TRUE(pump_until([&] { return find(WM_LBUTTONUP) && find(WM_RBUTTONDOWN); }));
    input::release_all_input(injector);
    ASSERT_TRUE(pump_until([&] { return find(WM_RBUTTONUP) != nullptr; }));
}

TEST_F(InputWindowTest, FocusBringsTheGameBackAndRestoresIt) {
    EXPECT_EQ(system.window_thread_id(handle(game)), ::GetCurrentThreadId());
    EXPECT_EQ(system.current_thread_id(), ::GetCurrentThreadId());
    auto origin = system.client_to_screen(handle(game), {0, 0});
    ASSERT_TRUE(origin);
    EXPECT_FALSE(system.client_to_screen(0x7FFF0, {0, 0}));

    bring_to_front(other);
    ::ShowWindow(game, SW_MINIMIZE);
    ASSERT_TRUE(pump_until([&] { return system.is_iconic(handle(game)); }));
    // Both windows are this process's: the game "owns the foreground" only by its own window here, so
    // the test asks through a pid that only the game window answers to.
    class GameOnly final : public input::GameWindows {
    public:
        explicit GameOnly(HWND game) : game_(game) {}
        std::uint32_t window_process_id(platform::WindowHandle window) override {
            return reinterpret_cast<HWND>(window) == game_ ? 42 : 43;
        }
        std::optional<input::ClientSize> client_size(platform::WindowHandle) override { return std::nullopt; }
        bool belongs_to_process(std::uint32_t, platform::WindowHandle) override { return true; }

    private:
        HWND game_;
    } game_only(game);
    input::Desktop split{system, game_only, bus};
    EXPECT_FALSE(input::game_owns_foreground(split, 42));
    input::focus_game_window(split, 42, handle(game), true);
    ASSERT_TRUE(pump_until([&] { return ::GetForegroundWindow() == game; }));
    EXPECT_FALSE(system.is_iconic(handle(game)));
    EXPECT_TRUE(input::game_owns_foreground(split, 42));
}

TEST_F(InputWindowTest, TheInputThreadInjectsIntoTheForegroundGame) {
    // The product's own records: scan codes alone (Wine then reports virtual key 0, Windows the key).
    {
        input::ScopedInput scoped = input::start_scoped_input(::GetCurrentProcessId(), handle(game));
        input::InputSender sender = scoped.sender();
        EXPECT_TRUE(sender.try_send(input::Key{"KeyQ", true}));
        EXPECT_TRUE(sender.try_send(input::Key{"ArrowUp", true}));
        EXPECT_TRUE(sender.try_send(input::Key{"KeyQ", false}));
        EXPECT_TRUE(sender.try_send(input::Mouse{0, 0, 1, 0.25, 0.75}));
        ASSERT_TRUE(pump_until([] { return find(WM_LBUTTONDOWN) != nullptr; }));
    }
    // The thread's end released the arrow and the button.
    auto scan_of = [](const Message& m) { return (static_cast<std::uint32_t>(m.lparam) >> 16) & 0xFF; };
    auto extended = [](const Message& m) { return ((static_cast<std::uint32_t>(m.lparam) >> 24) & 1) != 0; };
    ASSERT_TRUE(pump_until([&] { return find(WM_LBUTTONUP) && find(WM_KEYUP, [&](auto& m) { return extended(m); }); }));
    const Message* q_down = find(WM_KEYDOWN, [&](const Message& m) { return scan_of(m) == 0x10; });
    const Message* q_up = find(WM_KEYUP, [&](const Message& m) { return scan_of(m) == 0x10; });
    const Message* up_down = find(WM_KEYDOWN, [&](const Message& m) { return extended(m); });
    ASSERT_TRUE(q_down && q_up && up_down);
    EXPECT_EQ(q_down->window, game);
    RECT client;
    ASSERT_TRUE(::GetClientRect(game, &client));
    const Message* press = find(WM_LBUTTONDOWN);
    EXPECT_EQ(x_of(press->lparam), static_cast<int>(std::lround(0.25 * (client.right - 1))));
    EXPECT_EQ(y_of(press->lparam), static_cast<int>(std::lround(0.75 * (client.bottom - 1))));
}

TEST(Win32Input, RestoreDoesNotWaitForAWindowThatDoesNotPump) {
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    std::atomic<HWND> shown{nullptr};
    std::atomic<bool> restored{false};
    std::thread owner([&] {
        HWND window = ::CreateWindowExW(0, L"STATIC", L"stalled", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (window != nullptr) ::ShowWindow(window, SW_MINIMIZE);
        shown = window;
        // Busy without pumping until the test lets it go (bounded, so that a restore that waits for
        // this thread fails the test rather than hangs it).
        ::WaitForSingleObject(go, 30000);
        restored = pump_until([&] { return !::IsIconic(window); }, std::chrono::seconds(10));
        ::DestroyWindow(window);
    });
    ASSERT_TRUE(pump_until([&] { return shown.load() != nullptr; }));
    HWND window = shown.load();
    platform::InputSystem& system = platform::system_input();
    EXPECT_TRUE(system.is_iconic(reinterpret_cast<platform::WindowHandle>(window)));

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(system.show_window_async(reinterpret_cast<platform::WindowHandle>(window), SW_RESTORE));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "waited for the thread";
    ::SetEvent(go);
    owner.join();
    ::CloseHandle(go);
    EXPECT_TRUE(restored) << "restored once the thread pumps again";
}

TEST(InputThreadTest, TheThreadIsNamed) {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get_description = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) GTEST_SKIP() << "no thread descriptions on this system";
    struct Case {
        const char* utf8;
        const wchar_t* described;
    };
    // A name beyond ASCII comes out as the same characters, not as one unit per byte.
    const Case cases[] = {{"tesvan-scoped-input", L"tesvan-scoped-input"},
                          {"tesvan-\xc3\xa9t\xc3\xa9-\xe2\x82\xac", L"tesvan-\u00e9t\u00e9-\u20ac"}};
    for (const Case& c : cases) {
        std::wstring name;
        std::thread([&] {
            platform::set_current_thread_name(c.utf8);
            PWSTR text = nullptr;
            if (SUCCEEDED(get_description(::GetCurrentThread(), &text)) && text != nullptr) {
                name = text;
                ::LocalFree(text);
            }
        }).join();
        EXPECT_EQ(name, c.described) << c.utf8;
    }
}

}  // namespace
}  // namespace tesvan
