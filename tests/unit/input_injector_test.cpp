/*
 * Tests how remote input events become desktop input and virtual pad reports. Each case builds an
 * injector against a FakeDesktop and FakePadBus, applies Key, Mouse or Gamepad events, and
 * compares the textual records the desktop collected with the expected ones. Key presses, button
 * presses and pad fallback keys are tracked in the injector's own sets, so release_all_input can
 * undo exactly what is held. Presses reach the desktop only while a window of the game's process
 * is in front, while releases are always sent. Without a pad bus, gamepad events fall back to
 * keys, mouse moves and buttons.
 */
#include "input/input_injector.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_desktop.h"
#include "gamepad/xusb_report.h"

namespace tesvan::input {
namespace {

using testing::FakeDesktop;
using testing::FakePadBus;
using Records = std::vector<std::string>;

// The game's window belongs to process kGamePid and the other window to process 600, so foreground
// checks go by process and not by window handle.
constexpr platform::WindowHandle kGame = 1;
constexpr platform::WindowHandle kOther = 2;
constexpr std::uint32_t kGamePid = 500;

class InjectorTest : public ::testing::Test {
protected:
    // The game starts in front with an 800x600 client area at screen point (100, 50), and no pad
    // bus is present, so injectors use the keyboard fallback unless a test sets bus.present.
    InjectorTest() {
        fake.window_pids = {{kGame, kGamePid}, {kOther, 600}};
        fake.client_sizes[kGame] = {800, 600};
        fake.client_origins[kGame] = {100, 50};
        fake.foreground = kGame;
        bus.present = false;
    }

    // Stderr is captured only while the injector is created, so stderr_text holds just what
    // creation prints, such as the fallback announcement.
    InputInjector make() {
        ::testing::internal::CaptureStderr();
        InputInjector injector = create_input_injector(fake.desktop(bus), kGamePid, kGame);
        stderr_text = ::testing::internal::GetCapturedStderr();
        return injector;
    }

    // take() empties the desktop's records, so each call returns only what this one event
    // produced.
    Records apply(InputInjector& injector, InputEvent event) {
        apply_input_event(injector, std::move(event));
        return fake.take();
    }

    FakeDesktop fake;
    FakePadBus bus;
    std::string stderr_text;
};

// Bit 0 of buttons is the left button and bit 1 the right. x and y, when both are set, ask for an
// absolute position instead of the dx/dy move.
Mouse mouse(double dx, double dy, std::uint8_t buttons = 0, std::optional<double> x = {},
            std::optional<double> y = {}) {
    return Mouse{dx, dy, buttons, x, y};
}

// Only an exact match is accepted: "Key" with one upper-case letter, "Digit" with one digit, or a
// listed name. Left and right Shift map to the same code, and the arrows carry the extended flag.
TEST_F(InjectorTest, KeyCodes) {
    const std::pair<const char*, Records> cases[] = {
        {"KeyQ", {"key 0x51 down"}},
        {"KeyZ", {"key 0x5a down"}},
        {"Digit0", {"key 0x30 down"}},
        {"Digit9", {"key 0x39 down"}},
        {"ShiftRight", {"key 0x10 down"}},
        {"ShiftLeft", {"key 0x10 down"}},
        {"ControlRight", {"key 0x11 down"}},
        {"Tab", {"key 0x09 down"}},
        {"Enter", {"key 0x0d down"}},
        {"Escape", {"key 0x1b down"}},
        {"Space", {"key 0x20 down"}},
        {"ArrowLeft", {"key 0x25 down ext"}},
        {"ArrowUp", {"key 0x26 down ext"}},
        {"ArrowRight", {"key 0x27 down ext"}},
        {"ArrowDown", {"key 0x28 down ext"}},
        {"Keyq", {}},
        {"Key1", {}},
        {"KeyQQ", {}},
        {"Key", {}},
        {"Digit", {}},
        {"DigitA", {}},
        {"Numpad5", {}},
        {"AltLeft", {}},
        {"F1", {}},
        {"Backspace", {}},
        {"arrowleft", {}},
        {"", {}},
    };
    // A fresh injector per case keeps one code's held keys from affecting the next case.
    for (const auto& [code, expected] : cases) {
        InputInjector injector = make();
        EXPECT_EQ(apply(injector, Key{code, true}), expected) << code;
        Records up = expected;
        // The release is expected to match the press with "down" turned into "up", and unknown
        // codes release nothing.
        if (!up.empty()) up[0].replace(up[0].find("down"), 4, "up");
        EXPECT_EQ(apply(injector, Key{code, false}), up) << code;
        EXPECT_TRUE(injector.remote_keys.empty()) << code;
    }
}

// A press made while another window is in front is sent nowhere but still recorded in remote_keys,
// so release_all_input later sends its up.
TEST_F(InjectorTest, KeyPressesNeedTheForegroundReleasesNever) {
    InputInjector injector = make();
    fake.set_foreground(kOther);
    EXPECT_EQ(apply(injector, Key{"KeyW", true}), Records{});
    EXPECT_EQ(injector.remote_keys, (std::set<std::uint16_t>{'W'}));
    // A release needs no foreground and no earlier press.
    EXPECT_EQ(apply(injector, Key{"KeyS", false}), Records{"key 0x53 up"});  // never pressed
    release_all_input(injector);
    EXPECT_EQ(fake.take(), Records{"key 0x57 up"});
    EXPECT_TRUE(injector.remote_keys.empty());

    // No foreground window at all, and a foreground window of no known process.
    fake.set_foreground(0);
    EXPECT_EQ(apply(injector, Key{"KeyW", true}), Records{});
    fake.set_foreground(99);
    EXPECT_EQ(apply(injector, Key{"KeyW", true}), Records{});
    // Nor does such a window count as the game's when the game's process id is unknown too.
    InputInjector unknown = create_input_injector(fake.desktop(bus), 0, kGame);
    EXPECT_EQ(apply(unknown, Key{"KeyW", true}), Records{});
}

// Only refusals while the game is in front count, and one injector reports them just once, however
// many events fail.
TEST_F(InjectorTest, InputThatWindowsRefusesIsToldOnceWhileTheGameIsInFront) {
    const std::string kRefused =
        "Remote input was not accepted by Windows: the game may run with higher rights than TesvanoHost\n";
    InputInjector injector = make();
    fake.refuses_input = true;
    ::testing::internal::CaptureStderr();
    // A refusal while another window is in front says nothing about the game.
    fake.set_foreground(kOther);
    // The release goes out despite the other window, but the refusal is ignored because the game
    // is not in front.
    EXPECT_EQ(apply(injector, Key{"KeyS", false}), Records{"key 0x53 up"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    fake.set_foreground(kGame);
    EXPECT_EQ(apply(injector, Key{"KeyW", true}), Records{"key 0x57 down"});
    EXPECT_EQ(apply(injector, mouse(3, 4, 1)), (Records{"move 3 4", "left down"}));
    // An absolute move plus the left-button release make the two records.
    EXPECT_EQ(apply(injector, mouse(0, 0, 0, 0.0, 0.0)).size(), 2u) << "absolute move and left up";
    release_all_input(injector);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRefused);

    // Input that Windows accepts again prints nothing; a new session's injector reports the refusal
    // once more.
    fake.refuses_input = false;
    ::testing::internal::CaptureStderr();
    // Accepting this press does not re-arm the message; the following refusal on the same injector
    // stays silent.
    apply(injector, Key{"KeyW", true});
    fake.refuses_input = true;
    apply(injector, Key{"KeyW", false});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    InputInjector next = make();
    ::testing::internal::CaptureStderr();
    apply(next, Key{"KeyW", true});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kRefused);
}

// us_scan_code turns a key code into the position of that key on a US keyboard, and 0 means the
// code has no position.
TEST(UsScanCode, KeysArePositionsOfTheUsKeyboardWhateverTheHostLayout) {
    // The codes a game reads as WASD, ZQSD on an AZERTY host, and the rest of the injected keys.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {'Q', 0x10},  {'W', 0x11},  {'A', 0x1E},  {'S', 0x1F},  {'D', 0x20},  {'Z', 0x2C},  {'M', 0x32},  {'Y', 0x15},
        {'1', 0x02},  {'9', 0x0A},  {'0', 0x0B},  {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x1B, 0x01},
        {0x20, 0x39}, {0x25, 0x4B}, {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50}, {0x12, 0},    {'a', 0},
    };
    // 0x12 and lower-case 'a' are outside the key table and yield 0.
    for (auto [vk, scan] : cases) EXPECT_EQ(us_scan_code(vk), scan) << vk;
    // Every code of the key table has its own position.
    std::set<std::uint16_t> seen;
    // All 256 codes are checked so that no two mapped codes share a position.
    for (std::uint16_t vk = 0; vk < 0x100; ++vk) {
        if (std::uint16_t scan = us_scan_code(vk); scan != 0) {
            EXPECT_TRUE(seen.insert(scan).second) << vk;
        }
    }
    // The 46 positions are the 26 letters, the 10 digits, and Tab, Enter, Shift, Control, Escape,
    // Space and the four arrows.
    EXPECT_EQ(seen.size(), 26u + 10u + 10u);
}

TEST_F(InjectorTest, RelativeMouse) {
    // Moves are rounded half away from zero (2.5 becomes 3, -0.5 becomes -1). A move beyond 1000
    // in either direction drops the whole event, buttons included. A nonzero move that rounds to 0
    // is still sent as "move 0 0", while an exact 0,0 sends nothing.
    const std::pair<Mouse, Records> cases[] = {
        {mouse(1000, -1000), {"move 1000 -1000"}},
        {mouse(1000.5, 0, 1), {}},
        {mouse(0, -1000.5, 1), {}},
        {mouse(0.5, -0.5), {"move 1 -1"}},
        {mouse(2.5, -2.5), {"move 3 -3"}},
        {mouse(0.49, -0.49), {"move 0 0"}},
        {mouse(0, 0), {}},
        {mouse(0, 0, 1), {"left down"}},
        {mouse(0, 0, 3), {"left down", "right down"}},
        {mouse(3, 4, 2), {"move 3 4", "right down"}},
        {mouse(0, 0, 4), {}},  // bit 2 alone is no button
        {mouse(0, 0, 0xFE), {"right down"}},
        {mouse(1, 1, 0, 0.5), {"move 1 1"}},  // x without y moves relatively
        {mouse(1, 1, 0, {}, 0.5), {"move 1 1"}},
    };
    // Each case starts from no held buttons, so every set button shows as a press.
    for (const auto& [event, expected] : cases) {
        InputInjector injector = make();
        EXPECT_EQ(apply(injector, event), expected) << event.dx << " " << event.dy << " " << int(event.buttons);
    }
}

// The injector records only button changes: a repeated state sends nothing, and a zero mask
// releases both held buttons.
TEST_F(InjectorTest, MouseButtonsFollowThePlayer) {
    InputInjector injector = make();
    EXPECT_EQ(apply(injector, mouse(0, 0, 3)), (Records{"left down", "right down"}));
    EXPECT_EQ(apply(injector, mouse(0, 0, 3)), Records{});
    EXPECT_EQ(apply(injector, mouse(0, 0, 4)), (Records{"left up", "right up"}));

    // Another window in front: the whole event is dropped, held buttons stay held.
    EXPECT_EQ(apply(injector, mouse(5, 5, 1)), (Records{"move 5 5", "left down"}));
    fake.set_foreground(kOther);
    EXPECT_EQ(apply(injector, mouse(5, 5, 0)), Records{});
    // The dropped event leaves the left button in pressed, so release_all_input still sends its
    // up.
    EXPECT_EQ(injector.pressed, kLeftButton);
    release_all_input(injector);
    EXPECT_EQ(fake.take(), Records{"left up"});
    EXPECT_EQ(injector.pressed, 0);
}

// The pixel is the client origin plus x times (width - 1), rounded, and is scaled by 65535 /
// (desktop width - 1) after subtracting the desktop's left edge. For example, x = 0.5 on a 4-wide
// client gives pixel 1.5, rounded to 2, and 2 * 65535 / 3 = 43690. Points off the desktop clamp to
// 0 or 65535, and x or y outside 0..1 drops the event.
TEST_F(InjectorTest, AbsoluteMouse) {
    struct Case {
        const char* name;
        ClientSize client;
        platform::ScreenPoint origin;
        int vx, vy, vw, vh;
        double x, y;
        Records expected;
    };
    // For the left desktop: (0 + 1920) * 65535 / 3839 = 32776. In the large case, 50000 * 65535 =
    // 3276750000 exceeds the signed 32-bit range, and dividing by 99999 gives 32767. A zero-size
    // client maps to its origin 10, which is the last column of an 11-wide desktop.
    const Case cases[] = {
        // (100 + 799) * 65535 / 1919 and 50 * 65535 / 1079, truncated
        {"last column, first row", {800, 600}, {100, 50}, 0, 0, 1920, 1080, 1, 0, {"abs 30701 3036"}},
        {"first column, last row", {800, 600}, {100, 50}, 0, 0, 1920, 1080, 0, 1, {"abs 3415 39418"}},
        {"desktop corners", {1920, 1080}, {0, 0}, 0, 0, 1920, 1080, 1, 1, {"abs 65535 65535"}},
        {"half pixel rounds away", {4, 4}, {0, 0}, 0, 0, 4, 4, 0.5, 0.5, {"abs 43690 43690"}},
        {"left of the desktop clamps", {100, 100}, {-500, -10}, 0, 0, 1920, 1080, 0, 0, {"abs 0 0"}},
        {"right of the desktop clamps", {100, 100}, {5000, 3000}, 0, 0, 1920, 1080, 1, 1, {"abs 65535 65535"}},
        {"desktop left of the primary", {100, 100}, {0, 0}, -1920, 0, 3840, 1080, 0, 0, {"abs 32776 0"}},
        {"one-pixel desktop", {2, 1}, {0, 0}, 0, 0, 1, 1, 1, 1, {"abs 65535 0"}},
        {"one-pixel desktop, origin", {2, 1}, {0, 0}, 0, 0, 1, 1, 0, 0, {"abs 0 0"}},
        {"empty client area", {0, 0}, {10, 10}, 0, 0, 11, 11, 1, 1, {"abs 65535 65535"}},
        {"products beyond 32 bits", {10, 10}, {50000, 0}, 0, 0, 100000, 10, 0, 0, {"abs 32767 0"}},
        {"x beyond 1", {800, 600}, {0, 0}, 0, 0, 1920, 1080, 1.2, 0, {}},
        {"y below 0", {800, 600}, {0, 0}, 0, 0, 1920, 1080, 0, -0.01, {}},
    };
    // The desktop geometry is set before make(), so each injector sees the case's layout.
    for (const Case& c : cases) {
        fake.client_sizes[kGame] = c.client;
        fake.client_origins[kGame] = c.origin;
        fake.virtual_x = c.vx;
        fake.virtual_y = c.vy;
        fake.virtual_width = c.vw;
        fake.virtual_height = c.vh;
        InputInjector injector = make();
        EXPECT_EQ(apply(injector, mouse(7, 7, 0, c.x, c.y)), c.expected) << c.name;
    }

    // x out of range drops the buttons too; a client area that cannot be read still applies them.
    InputInjector injector = make();
    // An x of 1.2 rejects the whole event, so the left press is not sent.
    EXPECT_EQ(apply(injector, mouse(0, 0, 1, 1.2, 0)), Records{});
    fake.client_sizes.erase(kGame);
    // With no client size the move is skipped, but the button still goes down.
    EXPECT_EQ(apply(injector, mouse(0, 0, 1, 0.5, 0.5)), Records{"left down"});
    fake.client_sizes[kGame] = {10, 10};
    fake.client_origins.erase(kGame);
    // Likewise, with no client origin only the release is sent.
    EXPECT_EQ(apply(injector, mouse(0, 0, 0, 0.5, 0.5)), Records{"left up"});
}

// Triggers are buttons 6 and 7, scaled by 255 after clamping to 0..1 and truncated, so 0.5 gives
// 127 and 0.999 gives 254. Stick axes scale by 32767 with y negated, so 0.5 gives 16383. A button
// counts only above 0.5.
TEST(XusbReportTest, TriggersSticksAndButtons) {
    using gamepad::XusbReport;
    auto report = [](std::vector<double> axes, std::vector<double> buttons) {
        return gamepad::gamepad_to_xusb_report(axes, buttons);
    };
    // No axes and no buttons give the neutral, all-zero report.
    EXPECT_EQ(report({}, {}), XusbReport{});

    const std::pair<double, std::uint8_t> triggers[] = {{0.5, 127}, {1.0, 255}, {2.0, 255}, {-0.5, 0}, {0.999, 254}};
    for (auto [value, expected] : triggers) {
        auto r = report({}, {0, 0, 0, 0, 0, 0, value, value});
        EXPECT_EQ(r.left_trigger, expected) << value;
        EXPECT_EQ(r.right_trigger, expected) << value;
        // The trigger indices never set button bits.
        EXPECT_EQ(r.buttons, 0) << value;
    }
    EXPECT_EQ(report({}, {0, 0, 0, 0, 0, 0, 0, 0.5}).right_trigger, 127);

    // Axis 1 is the left stick's y, so +1 becomes -32767. Axes beyond the first four are ignored.
    const std::pair<std::vector<double>, XusbReport> sticks[] = {
        {{0, 1}, {.left_stick_y = -32767}},
        {{0.5}, {.left_stick_x = 16383}},
        {{-1}, {.left_stick_x = -32767}},
        {{-3, -3, 3, 3},
         {.left_stick_x = -32767, .left_stick_y = 32767, .right_stick_x = 32767, .right_stick_y = -32767}},
        {{0, 0, -0.5, -1, 1, 1, 1, 1}, {.right_stick_x = -16383, .right_stick_y = 32767}},
    };
    for (const auto& [axes, expected] : sticks) EXPECT_EQ(report(axes, {}), expected) << fmt::format("{}", axes);

    std::vector<double> all(32, 1.0);
    EXPECT_EQ(report({}, all).buttons, 0xF3FF);  // no guide bit; 16..31 ignored
    std::vector<double> half(16, 0.5);
    EXPECT_EQ(report({}, half).buttons, 0);
    const std::pair<std::size_t, std::uint16_t> bits[] = {
        {0, 0x1000}, {1, 0x2000},  {2, 0x4000},  {3, 0x8000},  {4, 0x0100},  {5, 0x0200},  {8, 0x0020},
        {9, 0x0010}, {10, 0x0040}, {11, 0x0080}, {12, 0x0001}, {13, 0x0002}, {14, 0x0004}, {15, 0x0008}};
    // Each vector is just long enough to reach its index, and 0.51 is the least value used that is
    // above the threshold.
    for (auto [index, bit] : bits) {
        std::vector<double> buttons(index + 1, 0.0);
        buttons[index] = 0.51;
        EXPECT_EQ(report({}, buttons).buttons, bit) << index;
    }
}

// The bus is opened with two control codes during creation. Events with more than 8 axes, more
// than 32 buttons, or a non-finite axis are dropped without a report. An empty Gamepad and
// release_all_input each send a neutral report, which gives the four reports expected.
TEST_F(InjectorTest, PadTakesReportsAndIsReleasedToNeutral) {
    bus.present = true;
    InputInjector injector = make();
    ASSERT_TRUE(injector.pad);
    EXPECT_EQ(stderr_text, "");
    EXPECT_EQ(bus.codes, (std::vector<std::uint32_t>{0x2AA004, 0x2AA010}));

    apply_input_event(injector, Gamepad{{0.5}, {1}});
    apply_input_event(injector, Gamepad{std::vector<double>(9, 0.0), {}});   // too many axes
    apply_input_event(injector, Gamepad{{}, std::vector<double>(33, 0.0)});  // too many buttons
    apply_input_event(injector, Gamepad{{std::numeric_limits<double>::infinity()}, {}});
    apply_input_event(injector, Gamepad{{}, std::vector<double>(32, 1.0)});
    apply_input_event(injector, Gamepad{});
    release_all_input(injector);
    EXPECT_EQ(bus.reports,
              (std::vector<gamepad::XusbReport>{{.buttons = 0x1000, .left_stick_x = 16383},
                                                {.buttons = 0xF3FF, .left_trigger = 255, .right_trigger = 255},
                                                {},
                                                {}}));
    // With a pad present, gamepad events produce no keyboard or mouse records.
    EXPECT_EQ(fake.take(), Records{});
}

// Creation prints the fallback line once to stderr whenever no pad can be plugged in.
TEST_F(InjectorTest, WithoutAPadTheFallbackIsAnnouncedOnce) {
    InputInjector injector = make();
    EXPECT_FALSE(injector.pad);
    EXPECT_EQ(stderr_text, "ViGEmBus unavailable; gamepad controls use limited keyboard fallback\n");

    // A bus that refuses the plug-in: the same, and both of its handles are closed again.
    bus.present = true;
    bus.refuse_plugin = true;
    InputInjector refused = make();
    EXPECT_FALSE(refused.pad);
    EXPECT_EQ(stderr_text, "ViGEmBus unavailable; gamepad controls use limited keyboard fallback\n");
    EXPECT_EQ(bus.open_handles, 0);
    EXPECT_TRUE(bus.reports.empty());
}

// The left stick presses a letter only past 0.35 in magnitude. The right stick moves the mouse
// past a dead zone of 0.08, and magnitudes clamp at 1, so 7 moves as far as 1.0. Buttons need more
// than 0.5. Keys pressed by one event come out in ascending code order.
TEST_F(InjectorTest, FallbackThresholds) {
    const std::pair<Gamepad, Records> cases[] = {
        {{{-0.35}, {}}, {}},
        {{{-0.36}, {}}, {"key 0x41 down"}},
        {{{0.36, -0.36}, {}}, {"key 0x44 down", "key 0x57 down"}},
        {{{-5, 5}, {}}, {"key 0x41 down", "key 0x53 down"}},
        {{{0, 0, 0.08, -0.08}, {}}, {}},
        {{{0, 0, 0.25}, {}}, {"move 5 0"}},
        {{{0, 0, -0.25, 1.0}, {}}, {"move -5 18"}},
        {{{0, 0, 0, 7}, {}}, {"move 0 18"}},
        {{{}, {0.5, 0.51}}, {"key 0x1b down"}},
        {{{}, {0, 0, 1, 1, 1, 1}}, {"key 0x45 down", "key 0x46 down", "key 0x51 down", "key 0x52 down"}},
        {{{}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
         {"key 0x09 down", "key 0x0d down", "key 0x10 down", "key 0x11 down"}},
        {{{}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
         {"key 0x25 down ext", "key 0x26 down ext", "key 0x27 down ext", "key 0x28 down ext"}},
        {{{}, {0, 0, 0, 0, 0, 0, 1, 0}}, {"right down"}},
        {{{}, {0, 0, 0, 0, 0, 0, 0, 1}}, {"left down"}},
        {{{}, std::vector<double>(16, 0.0)}, {}},
    };
    // A fresh injector per case, so only this event's presses appear.
    for (const auto& [pad, expected] : cases) {
        InputInjector injector = make();
        EXPECT_EQ(apply(injector, pad), expected) << fmt::format("{} {}", pad.axes, pad.buttons);
    }
}

// Space, A and the left button held by the fallback are not pressed again by an identical event.
TEST_F(InjectorTest, FallbackHoldsAndReleasesItsOwnKeys) {
    InputInjector injector = make();
    EXPECT_EQ(apply(injector, Gamepad{{-1}, {1, 0, 0, 0, 0, 0, 0, 1}}),
              (Records{"key 0x20 down", "key 0x41 down", "left down"}));
    EXPECT_EQ(apply(injector, Gamepad{{-1}, {1, 0, 0, 0, 0, 0, 0, 1}}), Records{});
    // Presses need the foreground; the key still counts as held, so it is not pressed later either.
    fake.set_foreground(kOther);
    // S is added to fallback_keys although its press is not sent while another window is in front.
    EXPECT_EQ(apply(injector, Gamepad{{-1, 1}, {1, 0, 0, 0, 0, 0, 0, 1}}), Records{});
    fake.set_foreground(kGame);
    // S already counts as held, so returning to the game does not press it now.
    EXPECT_EQ(apply(injector, Gamepad{{-1, 1}, {1, 0, 0, 0, 0, 0, 0, 1}}), Records{});
    EXPECT_EQ(injector.fallback_keys, (std::set<std::uint16_t>{0x20, 'A', 'S'}));
    // The empty event releases the keys and what only the triggers held.
    EXPECT_EQ(apply(injector, Gamepad{}), (Records{"key 0x20 up", "key 0x41 up", "key 0x53 up", "left up"}));
}

// The fallback and the player keep separate key sets. Each sends its own press and its own
// release, even when both hold the same key.
TEST_F(InjectorTest, FallbackAndPlayerTrackKeysAndButtonsApart) {
    InputInjector injector = make();
    EXPECT_EQ(apply(injector, Gamepad{{}, {0, 0, 1}}), Records{"key 0x52 down"});
    EXPECT_EQ(apply(injector, Key{"KeyR", true}), Records{"key 0x52 down"});
    // The pad's release of R goes out while the player's R stays in remote_keys.
    EXPECT_EQ(apply(injector, Gamepad{{}, {}}), Records{"key 0x52 up"});
    EXPECT_EQ(injector.remote_keys, (std::set<std::uint16_t>{'R'}));

    // Both want the left button: it goes up only when neither does.
    EXPECT_EQ(apply(injector, mouse(0, 0, 1)), Records{"left down"});
    // The left button is already down for the player, so the trigger adds no press.
    EXPECT_EQ(apply(injector, Gamepad{{}, {0, 0, 0, 0, 0, 0, 0, 1}}), Records{});
    EXPECT_EQ(apply(injector, mouse(0, 0, 0)), Records{});
    // The left button goes up only after both the player and the trigger have let go.
    EXPECT_EQ(apply(injector, Gamepad{{}, {}}), Records{"left up"});

    EXPECT_EQ(apply(injector, Gamepad{{}, {0, 0, 0, 1}}), Records{"key 0x46 down"});
    // One call releases the fallback's F and the player's R. A second call finds nothing held and
    // sends nothing.
    release_all_input(injector);
    EXPECT_EQ(fake.take(), (Records{"key 0x46 up", "key 0x52 up"}));
    release_all_input(injector);
    EXPECT_EQ(fake.take(), Records{});
}

}  // namespace
}  // namespace tesvan::input
