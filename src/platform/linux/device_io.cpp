#include "platform/device_io.h"

namespace tesvan::platform {
namespace {

constexpr std::uintptr_t kToken = 1;

// There is no device-interface service here: every interface set is empty and no device path opens,
// so no device handle can exist and no request can reach a driver. Sets and events are tokens that
// hold no resource.
class NoDeviceIo final : public DeviceIo {
public:
    std::expected<InterfaceSet, Win32Code> open_interface_set(const Guid&) override {
        return InterfaceSet(*this, kToken);
    }

    std::expected<DeviceInterface, Win32Code> enum_interface(const InterfaceSet&, const Guid&, std::uint32_t) override {
        return std::unexpected(kErrorNoMoreItems);
    }

    std::expected<std::wstring, Win32Code> interface_path(const InterfaceSet&, const DeviceInterface&) override {
        return std::unexpected(kErrorInvalidParameter);
    }

    std::expected<DeviceHandle, Win32Code> open_device(const std::wstring&) override {
        return std::unexpected(kErrorFileNotFound);
    }

    std::expected<EventHandle, Win32Code> create_event() override { return EventHandle(*this, kToken); }

    std::expected<void, Win32Code> io_control(const DeviceHandle&, const EventHandle&, std::uint32_t,
                                              std::span<const std::uint8_t>) override {
        return std::unexpected(kErrorInvalidHandle);
    }

    void destroy_interface_set(std::uintptr_t) noexcept override {}
    void close_handle(std::uintptr_t) noexcept override {}
};

}  // namespace

DeviceIo& system_device_io() {
    static NoDeviceIo io;
    return io;
}

}  // namespace tesvan::platform
