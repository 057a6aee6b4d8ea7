#include "platform/device_io.h"

#include <windows.h>
// This needs windows.h before it.
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>

#include "platform/win32/handle_cast.h"
#include "platform/win32/overlapped_wait.h"

namespace tesvan::platform {
namespace {

// The sizes the enumeration expects on 64-bit Windows; a 32-bit build would need other values.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
constexpr DWORD kDetailBufferSize = 3072;
// How long a cancelled request may take to come back before its OVERLAPPED is abandoned to the
// driver.
constexpr ULONGLONG kCancelWaitMs = 5000;

GUID to_guid(const Guid& guid) {
    GUID result{};
    result.Data1 = guid.data1;
    result.Data2 = guid.data2;
    result.Data3 = guid.data3;
    std::memcpy(result.Data4, guid.data4.data(), sizeof result.Data4);
    return result;
}

Guid from_guid(const GUID& guid) {
    Guid result;
    result.data1 = guid.Data1;
    result.data2 = guid.Data2;
    result.data3 = guid.Data3;
    std::memcpy(result.data4.data(), guid.Data4, result.data4.size());
    return result;
}

std::unexpected<Win32Code> last_error() { return std::unexpected(static_cast<Win32Code>(::GetLastError())); }

class Win32DeviceIo final : public DeviceIo {
public:
    std::expected<InterfaceSet, Win32Code> open_interface_set(const Guid& interface_class) override {
        GUID guid = to_guid(interface_class);
        HDEVINFO set = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return last_error();
        return InterfaceSet(*this, handle_cast<std::uintptr_t>(set));
    }

    std::expected<DeviceInterface, Win32Code> enum_interface(const InterfaceSet& set, const Guid& interface_class,
                                                             std::uint32_t index) override {
        GUID guid = to_guid(interface_class);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!::SetupDiEnumDeviceInterfaces(handle_cast<HDEVINFO>(set.get()), nullptr, &guid, index, &data))
            return last_error();
        return DeviceInterface{from_guid(data.InterfaceClassGuid), data.Flags, data.Reserved};
    }

    std::expected<std::wstring, Win32Code> interface_path(const InterfaceSet& set,
                                                          const DeviceInterface& member) override {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        data.InterfaceClassGuid = to_guid(member.interface_class);
        data.Flags = member.flags;
        data.Reserved = member.reserved;

        alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) unsigned char buffer[kDetailBufferSize] = {};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        DWORD required = 0;
        if (!::SetupDiGetDeviceInterfaceDetailW(handle_cast<HDEVINFO>(set.get()), &data, detail, kDetailBufferSize,
                                                &required, nullptr)) {
            return last_error();
        }
        // The path is terminated inside the buffer; the bound only guards against a missing terminator.
        const std::size_t capacity =
            (kDetailBufferSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        return std::wstring(detail->DevicePath, ::wcsnlen(detail->DevicePath, capacity));
    }

    std::expected<DeviceHandle, Win32Code> open_device(const std::wstring& path) override {
        HANDLE device = ::CreateFileW(
            path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE) return last_error();
        return DeviceHandle(*this, handle_cast<std::uintptr_t>(device));
    }

    std::expected<EventHandle, Win32Code> create_event() override {
        HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return last_error();
        return EventHandle(*this, handle_cast<std::uintptr_t>(event));
    }

    std::expected<void, Win32Code> io_control(const DeviceHandle& device, const EventHandle& event,
                                              std::uint32_t control_code,
                                              std::span<const std::uint8_t> input) override {
        if (!device || !event) return std::unexpected(kErrorInvalidHandle);
        HANDLE handle = handle_cast<HANDLE>(device.get());
        // On the heap, so that a request the driver never gives back can keep it (see below).
        auto overlapped = std::make_unique<OVERLAPPED>();
        overlapped->hEvent = handle_cast<HANDLE>(event.get());
        DWORD transferred = 0;
        // A request refused before it was queued leaves the OVERLAPPED marked pending and its event
        // unsignalled for good, so waiting for it would never return: such a failure is final at once.
        if (!::DeviceIoControl(handle, control_code, const_cast<std::uint8_t*>(input.data()),
                               static_cast<DWORD>(input.size()), nullptr, 0, &transferred, overlapped.get())) {
            DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING) return std::unexpected(static_cast<Win32Code>(error));
        }
        if (::GetOverlappedResult(handle, overlapped.get(), &transferred, TRUE)) return {};
        DWORD error = ::GetLastError();
        // Usually the request failed and is over. When the wait itself failed, the driver still owns
        // the OVERLAPPED and will write its completion there: cancel it and wait for that, without
        // relying on the event that just failed.
        if (!HasOverlappedIoCompleted(overlapped.get())) {
            ::CancelIoEx(handle, overlapped.get());
            // A driver that ignores the cancel keeps the structure for good rather than writing into
            // freed memory later.
            if (!wait_for_overlapped_completion(*overlapped, kCancelWaitMs)) (void)overlapped.release();
        }
        return std::unexpected(static_cast<Win32Code>(error));
    }

    void destroy_interface_set(std::uintptr_t set) noexcept override {
        ::SetupDiDestroyDeviceInfoList(handle_cast<HDEVINFO>(set));
    }

    void close_handle(std::uintptr_t handle) noexcept override { ::CloseHandle(handle_cast<HANDLE>(handle)); }
};

}  // namespace

DeviceIo& system_device_io() {
    static Win32DeviceIo io;
    return io;
}

}  // namespace tesvan::platform
