#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/device_io.h"

namespace tesvan::gamepad {

// The device-interface class under which the virtual gamepad bus announces itself.
inline constexpr platform::Guid kBusInterfaceClass{
    0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

struct GamepadBusError {
    enum Kind : std::uint8_t {
        SystemError,     // a request or call failed with `code`
        NoBusInterface,  // no interface of the bus is present
        OpenFailed,      // the bus device did not open: `code`
        VersionRefused,  // the bus refused the interface version
        NoFreeSerial,    // the bus refused every serial number
        AlreadyPlugged,  // plug-in asked for a plugged pad
        NotPlugged,      // a request asked for a pad that is not plugged in
        DeviceRemoved,   // the virtual device has gone away
    };

    constexpr GamepadBusError(Kind kind, platform::Win32Code code = 0) noexcept : kind(kind), code(code) {}

    Kind kind;
    platform::Win32Code code;  // the Win32 code of SystemError and OpenFailed; 0 for the others
    bool operator==(const GamepadBusError&) const = default;
};

// A short English description, for logs.
std::string describe(const GamepadBusError& error);

// One controller report as the bus takes it.
struct XusbReport {
    std::uint16_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t left_stick_x = 0;
    std::int16_t left_stick_y = 0;
    std::int16_t right_stick_x = 0;
    std::int16_t right_stick_y = 0;
    bool operator==(const XusbReport&) const = default;
};
static_assert(sizeof(XusbReport) == 12);

// One virtual wired controller on the bus. It owns the bus handle and the completion event of its
// requests; serial 0 means not plugged in. Destroying a plugged pad unplugs it first.
// A pad belongs to one thread, which makes all of its requests.
class VirtualPad {
public:
    static constexpr std::uint16_t kVendorId = 0x045E;
    static constexpr std::uint16_t kProductId = 0x028E;

    // A pad not yet plugged in, over a handle of vigem_connect_bus and a fresh event of the same DeviceIo.
    VirtualPad(platform::DeviceHandle bus, platform::EventHandle event) noexcept
        : bus_(std::move(bus)), event_(std::move(event)) {}
    // Takes over the other pad's handles and target; the other is left unplugged and empty.
    VirtualPad(VirtualPad&& other) noexcept;
    VirtualPad& operator=(VirtualPad&&) = delete;
    ~VirtualPad();

    std::uint32_t serial() const noexcept { return serial_; }
    std::uint16_t vendor_id() const noexcept { return kVendorId; }
    std::uint16_t product_id() const noexcept { return kProductId; }
    const platform::DeviceHandle& bus() const noexcept { return bus_; }
    const platform::EventHandle& event() const noexcept { return event_; }

private:
    friend std::expected<void, GamepadBusError> vigem_plugin_target(VirtualPad& pad);
    friend std::expected<void, GamepadBusError> vigem_unplug_target(VirtualPad& pad);

    platform::DeviceHandle bus_;
    platform::EventHandle event_;
    std::uint32_t serial_ = 0;
};

// Finds the first bus interface that opens and accepts the interface version. The caller owns the handle.
std::expected<platform::DeviceHandle, GamepadBusError> vigem_connect_bus(
    platform::DeviceIo& io = platform::system_device_io());

// Plugs the pad in under the first serial number from 1 up that the bus accepts.
std::expected<void, GamepadBusError> vigem_plugin_target(VirtualPad& pad);

// Waits until the plugged-in target is ready for reports.
std::expected<void, GamepadBusError> vigem_wait_device_ready(const VirtualPad& pad);

// Unplugs the target; on success the pad's serial is 0 again.
std::expected<void, GamepadBusError> vigem_unplug_target(VirtualPad& pad);

// Hands one report to the plugged-in target.
std::expected<void, GamepadBusError> vigem_submit_report(const VirtualPad& pad, const XusbReport& report);

}  // namespace tesvan::gamepad
