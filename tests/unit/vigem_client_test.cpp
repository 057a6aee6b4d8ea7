#include "gamepad/vigem_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tesvan::gamepad {

// Defined in the error's own namespace so that gtest finds it by argument-dependent lookup and
// prints errors through describe in failure messages.
void PrintTo(const GamepadBusError& error, std::ostream* out) { *out << describe(error); }

namespace {

using platform::DeviceHandle;
using platform::DeviceInterface;
using platform::EventHandle;
using platform::Guid;
using platform::HandleKind;
using platform::InterfaceSet;
using platform::Win32Code;
using Bytes = std::vector<std::uint8_t>;

// Written out here rather than taken from the header, so that a wrong constant there shows.
const Guid kBusClass{0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};
constexpr std::uint32_t kPlugin = 0x2AA004;
constexpr std::uint32_t kUnplug = 0x2AA008;
constexpr std::uint32_t kCheckVersion = 0x2AA00C;
constexpr std::uint32_t kWaitReady = 0x2AA010;
constexpr std::uint32_t kSubmit = 0x2AA808;

// An empty optional stands for success when compared with error_of.
const std::optional<GamepadBusError> kOk;

// Turns a result into an optional error, so success and failure cases are compared by one
// EXPECT_EQ and printed through PrintTo.
template <class T>
std::optional<GamepadBusError> error_of(const std::expected<T, GamepadBusError>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// detail_error fails interface_path, open_error fails open_device, and accepts_version false makes
// the version check fail with code 1.
struct FakeInterface {
    std::wstring path;
    std::optional<Win32Code> detail_error{};
    std::optional<Win32Code> open_error{};
    bool accepts_version = true;
};

struct Request {
    std::string device, event;  // names of the handles it was made on
    std::uint32_t code = 0;
    Bytes input{};

    // Bytes 4 to 7 are read as a little-endian serial, for example {8,0,0,0,0x02,0x01,0,0} gives
    // 0x0102; a shorter input gives 0. The last byte is widened before the shift by 24 because the
    // promoted int could overflow for values of 0x80 and above.
    std::uint32_t serial() const {
        return input.size() < 8 ? 0 : input[4] | input[5] << 8 | input[6] << 16 | std::uint32_t{input[7]} << 24;
    }
};

// A bus behind the seam: scripted interfaces and answers, a log of every call, and handle accounting
// that fails the test on a double close, a close of a foreign handle or a request on a closed handle.
class FakeBus final : public platform::DeviceIo {
public:
    // --- script
    std::vector<FakeInterface> interfaces;
    // When set, opening the interface set fails with this code before any handle is made.
    std::optional<Win32Code> set_error;
    // Enumeration ends past the last interface with ERROR_NO_MORE_ITEMS, or earlier with this.
    std::optional<std::pair<std::uint32_t, Win32Code>> enum_failure;
    int event_failures = 0;  // so many of the next events fail to be created
    // The answer to every request but the version check: a code refuses it.
    std::function<std::optional<Win32Code>(const Request&)> refuse = [](const Request&) { return std::nullopt; };

    // --- record
    std::vector<std::string> calls;
    std::vector<Request> requests;  // every request but the version checks

    // Only the call and request logs are cleared; handle accounting runs across the whole test.
    void clear_log() {
        calls.clear();
        requests.clear();
    }

    // A handle counts as open while it has never been released; released handles stay in the map.
    std::size_t open_handles(HandleKind kind) const {
        std::size_t count = 0;
        for (const auto& [raw, handle] : handles_) count += handle.kind == kind && handle.closes == 0;
        return count;
    }

    std::size_t open_handles() const {
        return open_handles(HandleKind::InterfaceSet) + open_handles(HandleKind::Device) +
               open_handles(HandleKind::Event);
    }

    // Raw values this bus never gave out still get a printable name for failure messages.
    std::string name(std::uintptr_t raw) const {
        auto found = handles_.find(raw);
        return found == handles_.end() ? fmt::format("unknown {}", raw) : found->second.name;
    }

    // --- the seam
    std::expected<InterfaceSet, Win32Code> open_interface_set(const Guid& interface_class) override {
        EXPECT_EQ(interface_class, kBusClass);
        calls.push_back("open set");
        if (set_error) return std::unexpected(*set_error);
        // The set wrapper gets this bus and the new raw value; its release shows up in the log as
        // "destroy set".
        return InterfaceSet(*this, add(HandleKind::InterfaceSet, "set"));
    }

    std::expected<DeviceInterface, Win32Code> enum_interface(const InterfaceSet& set, const Guid& interface_class,
                                                             std::uint32_t index) override {
        expect_open(set.get(), HandleKind::InterfaceSet);
        EXPECT_EQ(interface_class, kBusClass);
        calls.push_back(fmt::format("enum {}", index));
        // The scripted failure is checked before the end of the list, so it can stop the
        // enumeration at an index that still has an interface.
        if (enum_failure && enum_failure->first == index) return std::unexpected(enum_failure->second);
        if (index >= interfaces.size()) return std::unexpected(platform::kErrorNoMoreItems);
        // The index goes into the descriptor, and interface_path reads it back as the reserved
        // field to find the scripted interface.
        return DeviceInterface{kBusClass, 1, index};
    }

    std::expected<std::wstring, Win32Code> interface_path(const InterfaceSet& set,
                                                          const DeviceInterface& member) override {
        expect_open(set.get(), HandleKind::InterfaceSet);
        calls.push_back(fmt::format("path {}", member.reserved));
        // at() throws for a descriptor whose index is outside the script.
        const FakeInterface& fake = interfaces.at(member.reserved);
        if (fake.detail_error) return std::unexpected(*fake.detail_error);
        return fake.path;
    }

    std::expected<DeviceHandle, Win32Code> open_device(const std::wstring& path) override {
        // Each wide character is copied into a char, which keeps the test's plain ASCII paths
        // readable.
        std::string narrow(path.begin(), path.end());
        calls.push_back("open " + narrow);
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (interfaces[i].path != path) continue;
            if (interfaces[i].open_error) return std::unexpected(*interfaces[i].open_error);
            std::uintptr_t raw = add(HandleKind::Device, narrow);
            // Recording which interface the handle came from lets the version check use that
            // interface's accepts_version.
            device_interface_[raw] = i;
            return DeviceHandle(*this, raw);
        }
        return std::unexpected(platform::kErrorFileNotFound);
    }

    // Events are numbered across the whole bus, so the event made during connect is event1 and the
    // pad's own event in new_pad is event2.
    std::expected<EventHandle, Win32Code> create_event() override {
        if (event_failures > 0) {
            --event_failures;
            calls.push_back("event failed");
            return std::unexpected(Win32Code{1450});
        }
        std::uintptr_t raw = add(HandleKind::Event, fmt::format("event{}", ++events_));
        calls.push_back("create " + name(raw));
        return EventHandle(*this, raw);
    }

    // Both handles must be open and of the right kind. Version checks are answered from the
    // interface's script and are never recorded in requests or passed to refuse.
    std::expected<void, Win32Code> io_control(const DeviceHandle& device, const EventHandle& event, std::uint32_t code,
                                              std::span<const std::uint8_t> input) override {
        expect_open(device.get(), HandleKind::Device);
        expect_open(event.get(), HandleKind::Event);
        Request request{name(device.get()), name(event.get()), code, Bytes(input.begin(), input.end())};
        calls.push_back(fmt::format("request {:X} on {} with {}", code, request.device, request.event));
        if (code == kCheckVersion) {
            EXPECT_EQ(request.input, (Bytes{8, 0, 0, 0, 1, 0, 0, 0}));
            if (interfaces.at(device_interface_.at(device.get())).accepts_version) return {};
            return std::unexpected(Win32Code{1});
        }
        requests.push_back(request);
        if (auto refusal = refuse(request)) return std::unexpected(*refusal);
        return {};
    }

    // Interface sets and other handles have separate release calls; close_handle on a set is
    // flagged, and an unknown raw value is treated as a device so that release reports it as
    // foreign.
    void destroy_interface_set(std::uintptr_t set) noexcept override { release(set, HandleKind::InterfaceSet); }
    void close_handle(std::uintptr_t handle) noexcept override {
        auto found = handles_.find(handle);
        EXPECT_TRUE(found == handles_.end() || found->second.kind != HandleKind::InterfaceSet)
            << "CloseHandle on " << name(handle);
        release(handle, found == handles_.end() ? HandleKind::Device : found->second.kind);
    }

private:
    // closes counts releases; a second release fails the test, and any non-zero count makes the
    // handle unusable.
    struct Handle {
        HandleKind kind;
        std::string name;
        int closes = 0;
    };

    std::uintptr_t add(HandleKind kind, std::string name) {
        // Raw values start at 0x100 and grow with the map, which never shrinks, so values are
        // unique and never 0.
        std::uintptr_t raw = 0x100 + handles_.size();
        handles_[raw] = Handle{kind, std::move(name)};
        return raw;
    }

    // The ASSERT returns only from this helper; the calling seam method then goes on.
    void expect_open(std::uintptr_t raw, HandleKind kind) const {
        auto found = handles_.find(raw);
        ASSERT_NE(found, handles_.end()) << "not a handle of this bus: " << raw;
        EXPECT_EQ(found->second.kind, kind) << found->second.name;
        EXPECT_EQ(found->second.closes, 0) << found->second.name << " used after closing";
    }

    // A repeated release is still counted and logged, so the failure and the extra log entry both
    // show.
    void release(std::uintptr_t raw, HandleKind kind) {
        auto found = handles_.find(raw);
        if (found == handles_.end()) {
            ADD_FAILURE() << "closing a handle this bus never gave out: " << raw;
            return;
        }
        EXPECT_EQ(found->second.kind, kind) << found->second.name;
        EXPECT_EQ(++found->second.closes, 1) << found->second.name << " closed again";
        calls.push_back((kind == HandleKind::InterfaceSet ? "destroy " : "close ") + found->second.name);
    }

    std::map<std::uintptr_t, Handle> handles_;
    std::map<std::uintptr_t, std::size_t> device_interface_;
    int events_ = 0;
};

// Every handle the fake bus gave out must be released exactly once by the end of the test.
class Vigem : public ::testing::Test {
protected:
    // Every pad made by new_pad is destroyed before TearDown, so any handle still open here was
    // leaked.
    void TearDown() override { EXPECT_EQ(bus.open_handles(), 0u) << "handles left open"; }

    // A pad over a bus with one good interface, as its user builds it; the log starts after.
    VirtualPad new_pad() {
        // The only interface, bus0, accepts the version. Connecting creates and closes event1, and
        // the pad gets event2. The log is cleared, so a test sees only its own calls.
        bus.interfaces = {{L"bus0"}};
        DeviceHandle device = vigem_connect_bus(bus).value();
        EventHandle event = bus.create_event().value();
        bus.clear_log();
        return VirtualPad(std::move(device), std::move(event));
    }

    // The default refuse accepts every request, so the pad takes serial 1.
    VirtualPad plugged_pad() {
        VirtualPad pad = new_pad();
        EXPECT_EQ(error_of(vigem_plugin_target(pad)), kOk);
        bus.clear_log();
        return pad;
    }

    FakeBus bus;
};

// --- records ---------------------------------------------------------------------------------------

TEST_F(Vigem, EveryRequestCarriesItsLittleEndianRecord) {
    // Serials below 0x0102 are refused, so the plug-in search walks up to 0x0102. The records'
    // first four bytes hold each record's own length (16, 8 or 20, matching their byte counts),
    // followed by the serial as 0x02, 0x01.
    VirtualPad pad = new_pad();
    // Serial 0x0102 puts different values in the low bytes of every serial field.
    bus.refuse = [](const Request& r) -> std::optional<Win32Code> {
        if (r.code == kPlugin && r.serial() < 0x0102) return Win32Code{87};
        return std::nullopt;
    };
    // The submit record shows each field in little-endian order after the serial: buttons 0xA1B2
    // as B2 A1, the triggers C3 D4, -2 as FE FF, 0x0102 as 02 01, -32768 as 00 80 and 32767 as FF
    // 7F.
    const XusbReport report{.buttons = 0xA1B2,
                            .left_trigger = 0xC3,
                            .right_trigger = 0xD4,
                            .left_stick_x = -2,
                            .left_stick_y = 0x0102,
                            .right_stick_x = -32768,
                            .right_stick_y = 32767};

    const struct {
        const char* name;
        std::function<std::expected<void, GamepadBusError>()> call;
        std::uint32_t code;
        Bytes record;
    } cases[] = {
        {"plug in",
         [&] { return vigem_plugin_target(pad); },
         kPlugin,
         {16, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}},
        {"wait until ready", [&] { return vigem_wait_device_ready(pad); }, kWaitReady, {8, 0, 0, 0, 0x02, 0x01, 0, 0}},
        {"submit", [&] { return vigem_submit_report(pad, report); }, kSubmit, {20,   0,    0,    0,    0x02, 0x01, 0,
                                                                               0,    0xB2, 0xA1, 0xC3, 0xD4, 0xFE, 0xFF,
                                                                               0x02, 0x01, 0x00, 0x80, 0xFF, 0x7F}},
        {"submit a neutral report",
         [&] { return vigem_submit_report(pad, XusbReport{}); },
         kSubmit,
         {20, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"unplug", [&] { return vigem_unplug_target(pad); }, kUnplug, {8, 0, 0, 0, 0x02, 0x01, 0, 0}},
    };
    // Only the last request is checked, because plugging in first makes the refused attempts below
    // 0x0102.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.clear_log();
        EXPECT_EQ(error_of(c.call()), kOk);
        ASSERT_FALSE(bus.requests.empty());
        const Request& last = bus.requests.back();
        EXPECT_EQ(last.code, c.code);
        EXPECT_EQ(last.input, c.record);
        // Every request of a pad goes to its own bus handle and waits on its own event.
        EXPECT_EQ(last.device, "bus0");
        EXPECT_EQ(last.event, "event2");
    }
}

// --- connecting ------------------------------------------------------------------------------------

TEST(VigemConnect, RemembersTheLastFailureAndReturnsTheFirstGoodBus) {
    // Each fake fails at a different step: no_detail at the path (122), unopenable and gone at
    // opening (5 and 2), and refusing at the version check.
    const FakeInterface good{L"good"};
    const FakeInterface good_too{L"good too"};
    const FakeInterface no_detail{L"no detail", 122};
    const FakeInterface unopenable{L"unopenable", std::nullopt, 5};
    const FakeInterface gone{L"gone", std::nullopt, 2};
    const FakeInterface refusing{L"refusing", std::nullopt, std::nullopt, false};
    using Outcome = std::expected<std::string, GamepadBusError>;  // the path of the returned bus
    const auto error = [](GamepadBusError e) { return Outcome(std::unexpected(e)); };

    // The rule these cases pin down is that a failing interface does not stop the search, and when
    // none accepts, the failure of the last one tried is returned. No interface at all, or a
    // failure on index 0, gives NoBusInterface. A failed event counts as a system error for that
    // interface.
    const struct {
        const char* name;
        std::vector<FakeInterface> interfaces;
        Outcome expected;
        std::optional<Win32Code> set_error{};
        std::optional<std::pair<std::uint32_t, Win32Code>> enum_failure{};
        int event_failures = 0;
    } cases[] = {
        {"no bus installed", {}, error(GamepadBusError::NoBusInterface)},
        {"the class cannot be listed", {good}, error({GamepadBusError::SystemError, 13}), 13},
        {"one interface that does not open", {unopenable}, error({GamepadBusError::OpenFailed, 5})},
        {"one interface without details", {no_detail}, error({GamepadBusError::SystemError, 122})},
        {"one interface that refuses the version", {refusing}, error(GamepadBusError::VersionRefused)},
        {"refusing, then accepting", {refusing, good}, "good"},
        {"every failure, then accepting", {no_detail, unopenable, refusing, good}, "good"},
        {"the first good one wins", {good, good_too}, "good"},
        {"refusing, then not opening", {refusing, gone}, error({GamepadBusError::OpenFailed, 2})},
        {"not opening, then without details", {gone, no_detail}, error({GamepadBusError::SystemError, 122})},
        {"without details, then refusing", {no_detail, refusing}, error(GamepadBusError::VersionRefused)},
        {"index 0 fails with another code", {good}, error(GamepadBusError::NoBusInterface), {}, {{0, 13}}},
        {"the enumeration ends early", {refusing, good}, error(GamepadBusError::VersionRefused), {}, {{1, 13}}},
        {"no event for the version check", {good}, error({GamepadBusError::SystemError, 1450}), {}, {}, 1},
        {"no event, then a good one", {good, good_too}, "good too", {}, {}, 1},
    };
    // Each case gets a fresh bus, so handle counts and the event numbering start over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus bus;
        bus.interfaces = c.interfaces;
        bus.set_error = c.set_error;
        bus.enum_failure = c.enum_failure;
        bus.event_failures = c.event_failures;

        auto connected = vigem_connect_bus(bus);
        ASSERT_EQ(connected.has_value(), c.expected.has_value()) << ::testing::PrintToString(error_of(connected));
        // Whatever the outcome, nothing but the returned bus is left open.
        EXPECT_EQ(bus.open_handles(HandleKind::InterfaceSet), 0u);
        EXPECT_EQ(bus.open_handles(HandleKind::Event), 0u);
        if (c.expected) {
            EXPECT_EQ(bus.name(connected->get()), *c.expected);
            EXPECT_EQ(bus.open_handles(HandleKind::Device), 1u);
            // Releasing the returned bus lets the final check expect no handle at all.
            connected->reset();
        } else {
            EXPECT_EQ(connected.error(), c.expected.error());
            EXPECT_EQ(bus.open_handles(HandleKind::Device), 0u);
        }
        EXPECT_EQ(bus.open_handles(), 0u);
    }
}

// The refused bus's event and device are closed before the next interface is listed. The set is
// destroyed last, and the accepted bus's event is closed while its device stays open for the
// caller.
TEST(VigemConnect, ClosesARefusedBusBeforeTryingTheNext) {
    FakeBus bus;
    bus.interfaces = {{L"first", std::nullopt, std::nullopt, false}, {L"second"}};
    auto connected = vigem_connect_bus(bus);
    ASSERT_TRUE(connected) << ::testing::PrintToString(error_of(connected));
    const std::vector<std::string> expected{
        "open set",
        "enum 0",
        "path 0",
        "open first",
        "create event1",
        "request 2AA00C on first with event1",
        "close event1",
        "close first",
        "enum 1",
        "path 1",
        "open second",
        "create event2",
        "request 2AA00C on second with event2",
        "close event2",
        "destroy set",
    };
    EXPECT_EQ(bus.calls, expected);
}

// The overload without a bus argument finds no bus on Linux.
TEST(VigemConnect, NoBusOnLinux) {
    EXPECT_EQ(error_of(vigem_connect_bus()), GamepadBusError(GamepadBusError::NoBusInterface));
}

// --- plugging in -----------------------------------------------------------------------------------

TEST_F(Vigem, PlugInTakesTheFirstSerialTheBusAccepts) {
    // Only serial 1 is refused, so the pad keeps 2, and its later requests carry that serial.
    VirtualPad pad = new_pad();
    bus.refuse = [](const Request& r) -> std::optional<Win32Code> {
        if (r.code == kPlugin && r.serial() == 1) return Win32Code{87};
        return std::nullopt;
    };
    ASSERT_EQ(error_of(vigem_plugin_target(pad)), kOk);
    EXPECT_EQ(pad.serial(), 2u);
    ASSERT_EQ(bus.requests.size(), 2u);
    EXPECT_EQ(bus.requests[0].serial(), 1u);
    EXPECT_EQ(bus.requests[1].serial(), 2u);

    bus.clear_log();
    EXPECT_EQ(error_of(vigem_wait_device_ready(pad)), kOk);
    ASSERT_EQ(bus.requests.size(), 1u);
    EXPECT_EQ(bus.requests[0].serial(), 2u);
}

TEST_F(Vigem, PlugInGivesUpAfterSerial65534) {
    VirtualPad pad = new_pad();
    // Refused with all kinds of codes: none of them ends the search early.
    const Win32Code codes[] = {87, 5, 31, 55, 1167};
    std::size_t answered = 0;
    // Each refusal takes the next code in the cycle, so every code appears many times over the
    // search.
    bus.refuse = [&](const Request&) { return codes[answered++ % std::size(codes)]; };

    EXPECT_EQ(error_of(vigem_plugin_target(pad)), GamepadBusError(GamepadBusError::NoFreeSerial));
    EXPECT_EQ(pad.serial(), 0u);
    // The search tries serials 1 to 65534 once each and then gives up, leaving the pad unplugged
    // with serial 0.
    ASSERT_EQ(bus.requests.size(), 65534u);
    for (std::size_t i = 0; i < bus.requests.size(); ++i) {
        ASSERT_EQ(bus.requests[i].code, kPlugin);
        // ASSERT stops at the first wrong request instead of reporting thousands of failures.
        ASSERT_EQ(bus.requests[i].serial(), i + 1);
    }
    // Still unplugged: no further request is made for it, not even when it is destroyed.
    bus.clear_log();
    EXPECT_EQ(error_of(vigem_unplug_target(pad)), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_TRUE(bus.requests.empty());
}

// The AlreadyPlugged check happens before any request, and the serial stays 1.
TEST_F(Vigem, PlugInOfAPluggedPadMakesNoRequest) {
    VirtualPad pad = plugged_pad();
    EXPECT_EQ(error_of(vigem_plugin_target(pad)), GamepadBusError(GamepadBusError::AlreadyPlugged));
    EXPECT_EQ(pad.serial(), 1u);
    EXPECT_TRUE(bus.requests.empty());
}

// --- the requests of a plugged pad -----------------------------------------------------------------

TEST_F(Vigem, RequestsOfAnUnpluggedPadMakeNone) {
    VirtualPad pad = new_pad();
    EXPECT_EQ(error_of(vigem_wait_device_ready(pad)), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_EQ(error_of(vigem_submit_report(pad, XusbReport{})), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_EQ(error_of(vigem_unplug_target(pad)), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_TRUE(bus.requests.empty());
}

// Each answer maps to its own result. An invalid parameter on a wait counts as success, and a gone
// device is DeviceRemoved only for submit. Only an accepted unplug resets the serial to 0.
TEST_F(Vigem, BusAnswersMapToResults) {
    using Call = std::function<std::expected<void, GamepadBusError>(VirtualPad&)>;
    const Call wait = [](VirtualPad& pad) { return vigem_wait_device_ready(pad); };
    const Call submit = [](VirtualPad& pad) { return vigem_submit_report(pad, XusbReport{.buttons = 1}); };
    const Call unplug = [](VirtualPad& pad) { return vigem_unplug_target(pad); };
    const struct {
        const char* name;
        Call call;
        std::uint32_t code;
        std::optional<Win32Code> answer;
        std::optional<GamepadBusError> expected;
        std::uint32_t serial_after;
    } cases[] = {
        {"wait accepted", wait, kWaitReady, std::nullopt, kOk, 1},
        {"wait answered with an invalid parameter", wait, kWaitReady, 87, kOk, 1},
        {"wait answered with a gone device", wait, kWaitReady, 55, GamepadBusError{GamepadBusError::SystemError, 55},
         1},
        {"wait failing", wait, kWaitReady, 31, GamepadBusError{GamepadBusError::SystemError, 31}, 1},
        {"submit accepted", submit, kSubmit, std::nullopt, kOk, 1},
        {"submit to a gone device", submit, kSubmit, 55, GamepadBusError::DeviceRemoved, 1},
        {"submit failing", submit, kSubmit, 87, GamepadBusError{GamepadBusError::SystemError, 87}, 1},
        {"unplug accepted", unplug, kUnplug, std::nullopt, kOk, 0},
        {"unplug failing", unplug, kUnplug, 55, GamepadBusError{GamepadBusError::SystemError, 55}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPad pad = plugged_pad();
        // Only the request under test is refused; the plug-in in plugged_pad ran before this, with
        // the default answer.
        bus.refuse = [&](const Request& r) { return r.code == c.code ? c.answer : std::nullopt; };
        EXPECT_EQ(error_of(c.call(pad)), c.expected);
        EXPECT_EQ(pad.serial(), c.serial_after);
        ASSERT_EQ(bus.requests.size(), 1u);
        EXPECT_EQ(bus.requests[0].code, c.code);
        // Resetting refuse before the pad goes out of scope lets its destructor's unplug be
        // accepted, so the refusal does not carry over into the next case.
        bus.refuse = [](const Request&) { return std::nullopt; };
    }
}

// The second unplug and the submit are stopped before any request because the serial is already 0.
TEST_F(Vigem, UnplugTwiceMakesOneRequest) {
    VirtualPad pad = plugged_pad();
    EXPECT_EQ(error_of(vigem_unplug_target(pad)), kOk);
    EXPECT_EQ(error_of(vigem_unplug_target(pad)), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_EQ(error_of(vigem_submit_report(pad, XusbReport{})), GamepadBusError(GamepadBusError::NotPlugged));
    EXPECT_EQ(bus.requests.size(), 1u);
    // Plugged in again, it gets the first free serial once more.
    EXPECT_EQ(error_of(vigem_plugin_target(pad)), kOk);
    EXPECT_EQ(pad.serial(), 1u);
}

// --- destroying a pad ------------------------------------------------------------------------------

TEST_F(Vigem, DestroyingAPluggedPadUnplugsItThenClosesBothHandles) {
    { VirtualPad pad = plugged_pad(); }
    // Destruction unplugs first, then closes the bus handle and then the event.
    const std::vector<std::string> expected{"request 2AA008 on bus0 with event2", "close bus0", "close event2"};
    EXPECT_EQ(bus.calls, expected);
    ASSERT_EQ(bus.requests.size(), 1u);
    EXPECT_EQ(bus.requests[0].serial(), 1u);
}

TEST_F(Vigem, DestroyingANeverPluggedPadOnlyClosesItsHandles) {
    { VirtualPad pad = new_pad(); }
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"close bus0", "close event2"}));
}

// The failed unplug keeps serial 1, so destruction sends a second unplug; it is refused too.
TEST_F(Vigem, PadWhoseUnplugFailedIsUnpluggedWhenDestroyed) {
    {
        VirtualPad pad = plugged_pad();
        bus.refuse = [](const Request&) { return Win32Code{31}; };
        EXPECT_EQ(error_of(vigem_unplug_target(pad)), GamepadBusError(GamepadBusError::SystemError, 31));
    }
    // The failed unplug of the destruction is ignored and the handles still close.
    ASSERT_EQ(bus.requests.size(), 2u);
    EXPECT_EQ(bus.requests[1].code, kUnplug);
    EXPECT_EQ(bus.requests[1].serial(), 1u);
    EXPECT_EQ(bus.open_handles(), 0u);
}

// After the move, first has serial 0 and no bus, so only second's destructor unplugs, and the
// handles close once.
TEST_F(Vigem, MovedPadIsUnpluggedOnceByItsNewOwner) {
    VirtualPad first = plugged_pad();
    {
        VirtualPad second(std::move(first));
        EXPECT_EQ(second.serial(), 1u);
        EXPECT_EQ(first.serial(), 0u);
        EXPECT_FALSE(first.bus());
        EXPECT_EQ(error_of(vigem_submit_report(first, XusbReport{})), GamepadBusError(GamepadBusError::NotPlugged));
    }
    EXPECT_EQ(bus.calls,
              (std::vector<std::string>{"request 2AA008 on bus0 with event2", "close bus0", "close event2"}));
}

}  // namespace
}  // namespace tesvan::gamepad
