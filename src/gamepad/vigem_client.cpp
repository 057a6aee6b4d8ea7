/*
 * Drives a virtual gamepad bus through DeviceIo control requests. vigem_connect_bus finds and
 * opens a bus interface that accepts the interface version. A VirtualPad over that handle and an
 * event is then plugged in under a serial, optionally waited on, given reports, and unplugged.
 * Each request is a little-endian byte record built by Record and sent by issue on the pad's bus
 * handle and event. The pad's serial is its plugged state: plug-in sets it, unplug clears it to 0,
 * and the destructor unplugs while it is nonzero. Failures map to GamepadBusError kinds, with the
 * Win32 code kept for system and open failures.
 */
#include "gamepad/vigem_client.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

namespace tesvan::gamepad {
namespace {

using platform::DeviceHandle;
using platform::DeviceIo;
using platform::EventHandle;
using platform::Win32Code;

constexpr std::uint32_t kPluginCode = 0x2AA004;
constexpr std::uint32_t kUnplugCode = 0x2AA008;
constexpr std::uint32_t kCheckVersionCode = 0x2AA00C;
constexpr std::uint32_t kWaitReadyCode = 0x2AA010;
constexpr std::uint32_t kSubmitReportCode = 0x2AA808;

// Sent at offset 4 of the version-check record.
constexpr std::uint32_t kInterfaceVersion = 1;
// The target type written at offset 8 of the plug-in record.
constexpr std::uint32_t kWiredXbox360Target = 0;
// The upper bound of the serial search, so a plug-in issues at most 65534 requests.
constexpr std::uint32_t kLastSerial = 65534;

// The input record of one request: little-endian fields, the first one the record's own size.
template <std::size_t Size>
class Record {
public:
    // The record's first field is its own size: a Record<16> begins with the bytes 16, 0, 0, 0.
    Record() { u32(0, Size); }

    Record& u32(std::size_t offset, std::uint32_t value) { return put(offset, value, 4); }
    Record& u16(std::size_t offset, std::uint16_t value) { return put(offset, value, 2); }
    Record& i16(std::size_t offset, std::int16_t value) { return put(offset, static_cast<std::uint16_t>(value), 2); }
    Record& u8(std::size_t offset, std::uint8_t value) { return put(offset, value, 1); }

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    Record& put(std::size_t offset, std::uint32_t value, std::size_t width) {
        // Writes low byte first; u16(12, 0x045E) puts 0x5E at 12 and 0x04 at 13. The offset plus
        // width must stay within Size.
        for (std::size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return *this;
    }

    std::array<std::uint8_t, Size> bytes_{};
};

std::unexpected<GamepadBusError> fail(GamepadBusError::Kind kind, Win32Code code = 0) {
    return std::unexpected(GamepadBusError(kind, code));
}

// The wait, unplug and submit records begin with the same fields.
Record<8> serial_record(std::uint32_t serial) {
    Record<8> record;
    // The serial follows the size field, at offset 4.
    record.u32(4, serial);
    return record;
}

// One request of a pad, on its bus handle and its event.
std::expected<void, Win32Code> issue(const VirtualPad& pad, std::uint32_t code, std::span<const std::uint8_t> input) {
    DeviceIo* io = pad.bus().io();
    // A handle without a DeviceIo is reported as an invalid handle, and no request is made.
    if (io == nullptr) return std::unexpected(platform::kErrorInvalidHandle);
    return io->io_control(pad.bus(), pad.event(), code, input);
}

std::expected<void, GamepadBusError> check_version(DeviceIo& io, const DeviceHandle& device) {
    auto event = io.create_event();
    if (!event) return fail(GamepadBusError::SystemError, event.error());
    Record<8> record;
    record.u32(4, kInterfaceVersion);
    // Any failure of the request is reported as VersionRefused, and its Win32 code is dropped.
    if (!io.io_control(device, *event, kCheckVersionCode, record.bytes())) return fail(GamepadBusError::VersionRefused);
    return {};
}

}  // namespace

std::string describe(const GamepadBusError& error) {
    // Only SystemError and OpenFailed append this suffix; they are the kinds that carry a code.
    const std::string code = " (Windows error " + std::to_string(error.code) + ")";
    switch (error.kind) {
        case GamepadBusError::SystemError:
            return "the bus request failed" + code;
        case GamepadBusError::NoBusInterface:
            return "no virtual gamepad bus is present";
        case GamepadBusError::OpenFailed:
            return "the virtual gamepad bus did not open" + code;
        case GamepadBusError::VersionRefused:
            return "the virtual gamepad bus refused the interface version";
        case GamepadBusError::NoFreeSerial:
            return "the virtual gamepad bus refused every serial number";
        case GamepadBusError::AlreadyPlugged:
            return "the virtual pad is already plugged in";
        case GamepadBusError::NotPlugged:
            return "the virtual pad is not plugged in";
        case GamepadBusError::DeviceRemoved:
            return "the virtual pad has been removed";
    }
    // Reached only for a kind value outside the enumerators.
    return "unknown virtual gamepad bus error";
}

VirtualPad::VirtualPad(VirtualPad&& other) noexcept
    : bus_(std::move(other.bus_)), event_(std::move(other.event_)), serial_(std::exchange(other.serial_, 0)) {}

VirtualPad::~VirtualPad() {
    // Nobody is left to act on a failed unplug.
    if (serial_ != 0) (void)vigem_unplug_target(*this);
    // The handles are released only after the unplug, which needs both of them.
    bus_.reset();
    event_.reset();
}

std::expected<DeviceHandle, GamepadBusError> vigem_connect_bus(DeviceIo& io) {
    auto set = io.open_interface_set(kBusInterfaceClass);
    if (!set) return fail(GamepadBusError::SystemError, set.error());

    // Only the last failure is reported; the set is destroyed on every return path.
    std::optional<GamepadBusError> last_failure;
    // Enumeration ends at the first index that enum_interface cannot return.
    for (std::uint32_t index = 0;; ++index) {
        auto member = io.enum_interface(*set, kBusInterfaceClass, index);
        if (!member) break;

        auto path = io.interface_path(*set, *member);
        if (!path) {
            last_failure = GamepadBusError(GamepadBusError::SystemError, path.error());
            continue;
        }
        auto device = io.open_device(*path);
        if (!device) {
            last_failure = GamepadBusError(GamepadBusError::OpenFailed, device.error());
            continue;
        }
        auto version = check_version(io, *device);
        // The first member that passes is returned; later members are not tried.
        if (version) return std::move(*device);
        last_failure = version.error();  // the refused device closes here
    }
    // With no members at all, the result is NoBusInterface. Otherwise the last failure is
    // returned: if the first interface fails to open and the second refuses the version, the error
    // is VersionRefused.
    return std::unexpected(last_failure.value_or(GamepadBusError::NoBusInterface));
}

std::expected<void, GamepadBusError> vigem_plugin_target(VirtualPad& pad) {
    if (pad.serial_ != 0) return fail(GamepadBusError::AlreadyPlugged);
    // The bus assigns nothing: serials in use by other clients are refused, whatever the error says.
    for (std::uint32_t serial = 1; serial <= kLastSerial; ++serial) {
        Record<16> record;
        // Layout: size 16, serial at 4, target type at 8, vendor id at 12, product id at 14.
        record.u32(4, serial).u32(8, kWiredXbox360Target).u16(12, pad.vendor_id()).u16(14, pad.product_id());
        // Any failed request moves on to the next serial, whatever its error.
        if (issue(pad, kPluginCode, record.bytes())) {
            pad.serial_ = serial;
            return {};
        }
    }
    return fail(GamepadBusError::NoFreeSerial);
}

std::expected<void, GamepadBusError> vigem_wait_device_ready(const VirtualPad& pad) {
    if (pad.serial() == 0) return fail(GamepadBusError::NotPlugged);
    auto result = issue(pad, kWaitReadyCode, serial_record(pad.serial()).bytes());
    // A bus without the wait request answers that it does not know it; its targets are ready at once.
    if (result || result.error() == platform::kErrorInvalidParameter) return {};
    return fail(GamepadBusError::SystemError, result.error());
}

std::expected<void, GamepadBusError> vigem_unplug_target(VirtualPad& pad) {
    if (pad.serial_ == 0) return fail(GamepadBusError::NotPlugged);
    auto result = issue(pad, kUnplugCode, serial_record(pad.serial_).bytes());
    // On failure the serial stays set, so the pad still counts as plugged and its destructor tries
    // the unplug again.
    if (!result) return fail(GamepadBusError::SystemError, result.error());
    pad.serial_ = 0;
    return {};
}

std::expected<void, GamepadBusError> vigem_submit_report(const VirtualPad& pad, const XusbReport& report) {
    if (pad.serial() == 0) return fail(GamepadBusError::NotPlugged);
    // Layout: size 20, serial at 4, buttons at 8, triggers at 10 and 11, the four stick values at
    // 12, 14, 16 and 18.
    Record<20> record;
    record.u32(4, pad.serial())
        .u16(8, report.buttons)
        .u8(10, report.left_trigger)
        .u8(11, report.right_trigger)
        .i16(12, report.left_stick_x)
        .i16(14, report.left_stick_y)
        .i16(16, report.right_stick_x)
        .i16(18, report.right_stick_y);
    auto result = issue(pad, kSubmitReportCode, record.bytes());
    if (!result) {
        // A missing device becomes DeviceRemoved with no code; the pad's serial is left as it is.
        if (result.error() == platform::kErrorDevNotExist) return fail(GamepadBusError::DeviceRemoved);
        return fail(GamepadBusError::SystemError, result.error());
    }
    return {};
}

}  // namespace tesvan::gamepad
