#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace tesvan::platform {

// A Win32 error code as GetLastError gives it.
using Win32Code = std::uint32_t;

inline constexpr Win32Code kErrorFileNotFound = 2;
inline constexpr Win32Code kErrorInvalidHandle = 6;
inline constexpr Win32Code kErrorDevNotExist = 55;
inline constexpr Win32Code kErrorInvalidParameter = 87;
inline constexpr Win32Code kErrorNoMoreItems = 259;

// A GUID in its usual field layout, without the Windows header.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// One enumerated member of an interface set (the fields of SP_DEVICE_INTERFACE_DATA). `reserved` ties
// it to the set it came from; it is meaningful only to the DeviceIo that produced it.
struct DeviceInterface {
    Guid interface_class{};
    std::uint32_t flags = 0;
    std::uintptr_t reserved = 0;
};

class DeviceIo;

enum class HandleKind { InterfaceSet, Device, Event };

// Sole owner of one handle given out by a DeviceIo, which releases it exactly once: when the owner is
// reset or destroyed. The DeviceIo must outlive every handle it gave out.
template <HandleKind Kind>
class OwnedHandle {
public:
    OwnedHandle() noexcept = default;
    OwnedHandle(DeviceIo& io, std::uintptr_t raw) noexcept : io_(&io), raw_(raw) {}
    OwnedHandle(OwnedHandle&& other) noexcept
        : io_(std::exchange(other.io_, nullptr)), raw_(std::exchange(other.raw_, 0)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            io_ = std::exchange(other.io_, nullptr);
            raw_ = std::exchange(other.raw_, 0);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    explicit operator bool() const noexcept { return io_ != nullptr; }
    std::uintptr_t get() const noexcept { return raw_; }
    // The DeviceIo that gave the handle out, which requests on it go through; null when empty.
    DeviceIo* io() const noexcept { return io_; }

    void reset() noexcept;

private:
    DeviceIo* io_ = nullptr;
    std::uintptr_t raw_ = 0;
};

using InterfaceSet = OwnedHandle<HandleKind::InterfaceSet>;
using DeviceHandle = OwnedHandle<HandleKind::Device>;
using EventHandle = OwnedHandle<HandleKind::Event>;

// Device-interface enumeration, device opening and overlapped I/O control, one member per Win32 call.
// Failures carry the GetLastError code.
class DeviceIo {
public:
    virtual ~DeviceIo() = default;

    // SetupDiGetClassDevsW(class, no enumerator, no window, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
    virtual std::expected<InterfaceSet, Win32Code> open_interface_set(const Guid& interface_class) = 0;

    // SetupDiEnumDeviceInterfaces(set, no device data, class, index, ...): member `index` of the set;
    // ERROR_NO_MORE_ITEMS past the last one.
    virtual std::expected<DeviceInterface, Win32Code> enum_interface(const InterfaceSet& set,
                                                                     const Guid& interface_class,
                                                                     std::uint32_t index) = 0;

    // SetupDiGetDeviceInterfaceDetailW into a 3072-byte buffer: the interface's device path.
    virtual std::expected<std::wstring, Win32Code> interface_path(const InterfaceSet& set,
                                                                  const DeviceInterface& member) = 0;

    // CreateFileW(path, read and write, shared read and write, OPEN_EXISTING,
    // write-through | overlapped | no buffering).
    virtual std::expected<DeviceHandle, Win32Code> open_device(const std::wstring& path) = 0;

    // CreateEventW: unnamed, auto-reset, initially unsignalled.
    virtual std::expected<EventHandle, Win32Code> create_event() = 0;

    // DeviceIoControl with `input` and no output buffer, overlapped on `event`, then
    // GetOverlappedResult waiting for the completion.
    virtual std::expected<void, Win32Code> io_control(const DeviceHandle& device, const EventHandle& event,
                                                      std::uint32_t control_code,
                                                      std::span<const std::uint8_t> input) = 0;

    // SetupDiDestroyDeviceInfoList; called by InterfaceSet only.
    virtual void destroy_interface_set(std::uintptr_t set) noexcept = 0;
    // CloseHandle; called by DeviceHandle and EventHandle only.
    virtual void close_handle(std::uintptr_t handle) noexcept = 0;
};

template <HandleKind Kind>
void OwnedHandle<Kind>::reset() noexcept {
    DeviceIo* io = std::exchange(io_, nullptr);
    std::uintptr_t raw = std::exchange(raw_, 0);
    if (io == nullptr) return;
    if constexpr (Kind == HandleKind::InterfaceSet) {
        io->destroy_interface_set(raw);
    } else {
        io->close_handle(raw);
    }
}

// The operating system's DeviceIo. On Linux there is no device-interface service: every interface set
// is empty and no device path opens.
DeviceIo& system_device_io();

}  // namespace tesvan::platform
