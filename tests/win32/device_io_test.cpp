#include "platform/device_io.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwctype>
#include <string>
#include <thread>

#include "gamepad/vigem_client.h"
#include "platform/win32/overlapped_wait.h"
#include "platform/win32/unique_handle.h"
#include "scratch_folder.h"
#include "wine.h"

namespace tesvan::platform {
namespace {

using namespace std::chrono_literals;

// The version check of the bus: a request no other device knows.
constexpr std::uint32_t kCheckVersion = 0x2AA00C;
constexpr std::uint8_t kVersionRecord[] = {8, 0, 0, 0, 1, 0, 0, 0};
// Makes a pipe server wait for a client (what ConnectNamedPipe sends); it takes no input and ignores ours.
constexpr std::uint32_t kPipeListen = 0x110008;
// The interface class of HID devices.
const Guid kHidClass{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

template <HandleKind Kind>
HANDLE raw(const OwnedHandle<Kind>& handle) {
    return reinterpret_cast<HANDLE>(handle.get());
}

bool is_open(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

std::wstring lower_case(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// A request made on a thread of its own. One that never comes back ends the program rather than hanging
// the whole run: a thread blocked in the system cannot be taken back.
class RequestInBackground {
public:
    template <class Request>
    explicit RequestInBackground(Request request)
        : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, request] {
              result_ = request();
              ::SetEvent(done_.get());
          }) {}
    RequestInBackground(const RequestInBackground&) = delete;
    RequestInBackground& operator=(const RequestInBackground&) = delete;
    ~RequestInBackground() {
        if (thread_.joinable()) (void)result();
    }

    bool finished_within(DWORD milliseconds) const {
        return ::WaitForSingleObject(done_.get(), milliseconds) == WAIT_OBJECT_0;
    }

    std::expected<void, Win32Code> result() {
        if (::WaitForSingleObject(done_.get(), 10'000) != WAIT_OBJECT_0) {
            std::fputs("a device request did not finish within 10 s\n", stderr);
            std::fflush(stderr);
            ::TerminateProcess(::GetCurrentProcess(), 1);
        }
        thread_.join();
        return result_;
    }

private:
    UniqueHandle done_;
    std::expected<void, Win32Code> result_;
    std::thread thread_;  // last, so that it starts when everything it touches exists
};

std::expected<void, Win32Code> control_in_time(const DeviceHandle& device, const EventHandle& event,
                                               std::uint32_t code) {
    RequestInBackground request([&] { return system_device_io().io_control(device, event, code, kVersionRecord); });
    return request.result();
}

TEST(DeviceIo, BusClassHasNoInterfaceHere) {
    DeviceIo& io = system_device_io();
    auto set = io.open_interface_set(gamepad::kBusInterfaceClass);
    ASSERT_TRUE(set) << set.error();
    auto first = io.enum_interface(*set, gamepad::kBusInterfaceClass, 0);
    if (first) GTEST_SKIP() << "a virtual gamepad bus is installed on this machine";
    EXPECT_EQ(first.error(), kErrorNoMoreItems);
    set->reset();

    auto bus = gamepad::vigem_connect_bus();
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error(), gamepad::GamepadBusError(gamepad::GamepadBusError::NoBusInterface));
}

TEST(DeviceIo, PresentInterfacesGiveDevicePathsThatOpen) {
    DeviceIo& io = system_device_io();
    auto set = io.open_interface_set(kHidClass);
    ASSERT_TRUE(set) << set.error();
    auto event = io.create_event();
    ASSERT_TRUE(event) << event.error();

    std::uint32_t index = 0;
    for (;; ++index) {
        auto member = io.enum_interface(*set, kHidClass, index);
        if (!member) {
            EXPECT_EQ(member.error(), kErrorNoMoreItems);
            break;
        }
        ASSERT_LT(index, 64u) << "the enumeration does not end";
        SCOPED_TRACE(index);
        EXPECT_EQ(member->interface_class, kHidClass);

        auto path = io.interface_path(*set, *member);
        ASSERT_TRUE(path) << path.error();
        const std::wstring suffix = L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        ASSERT_GT(path->size(), 4 + suffix.size());
        EXPECT_EQ(path->substr(0, 4), L"\\\\?\\");
        EXPECT_EQ(lower_case(path->substr(path->size() - suffix.size())), suffix);

        auto device = io.open_device(*path);
        if (!device) {
            // Windows keeps keyboards and mice from being opened for reading and writing.
            EXPECT_NE(device.error(), 0u);
            continue;
        }
        // A HID device refuses the bus's request, and the refusal comes back instead of a wait.
        auto refused = control_in_time(*device, *event, kCheckVersion);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error(), 0u);
        EXPECT_NE(refused.error(), static_cast<Win32Code>(ERROR_IO_PENDING));
    }
    // Wine always has its virtual keyboard and mouse; a Windows machine may have no HID device at all.
    if (index == 0 && !test::running_under_wine()) GTEST_SKIP() << "no HID device here";
    EXPECT_GT(index, 0u) << "no HID interface enumerated";
}

TEST(DeviceIo, MissingDevicePathDoesNotOpen) {
    auto device =
        system_device_io().open_device(L"\\\\?\\root#tesvan-absent#0000#{96e42b22-f5e9-42f8-b043-ed0f932f014f}");
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error() == ERROR_FILE_NOT_FOUND || device.error() == ERROR_PATH_NOT_FOUND) << device.error();
}

TEST(DeviceIo, EventStartsUnsignalledAndResetsItself) {
    auto event = system_device_io().create_event();
    ASSERT_TRUE(event) << event.error();
    HANDLE handle = raw(*event);
    EXPECT_EQ(::WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(::SetEvent(handle));
    EXPECT_EQ(::WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(handle, 0), WAIT_TIMEOUT);

    event->reset();
    EXPECT_FALSE(is_open(handle));
}

TEST(DeviceIo, RequestAFileDoesNotKnowFailsAtOnce) {
    test::ScratchFolder scratch;
    auto device = system_device_io().open_device(scratch.make_file(L"not-a-bus.bin", "data"));
    ASSERT_TRUE(device) << device.error();
    auto event = system_device_io().create_event();
    ASSERT_TRUE(event) << event.error();

    auto refused = control_in_time(*device, *event, kCheckVersion);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error(), 0u);
    EXPECT_NE(refused.error(), static_cast<Win32Code>(ERROR_IO_PENDING));
    // The event was not left signalled for the next request.
    EXPECT_EQ(::WaitForSingleObject(raw(*event), 0), WAIT_TIMEOUT);

    HANDLE handle = raw(*device);
    device->reset();
    EXPECT_FALSE(is_open(handle));
}

TEST(DeviceIo, RequestWithoutAHandleFails) {
    auto event = system_device_io().create_event();
    ASSERT_TRUE(event) << event.error();
    auto refused = system_device_io().io_control(DeviceHandle(), *event, kCheckVersion, kVersionRecord);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kErrorInvalidHandle);
}

// A pipe server whose request to wait for a client stays pending until a client comes or it is cancelled:
// the only way here to reach the wait for a request that the system has queued.
class PendingRequest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<unsigned> counter{0};
        name_ = L"\\\\.\\pipe\\tesvan-device-io-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter++);
        HANDLE server = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
        server_ = DeviceHandle(system_device_io(), reinterpret_cast<std::uintptr_t>(server));
        // A new pipe takes a client before it listens; once that client has come and gone, the next is
        // refused until the server listens again, so a client that connects proves the request pending.
        UniqueHandle first(connect_client());
        ASSERT_TRUE(first) << ::GetLastError();
        first.reset();
        ASSERT_TRUE(::DisconnectNamedPipe(server)) << ::GetLastError();
        ASSERT_FALSE(UniqueHandle(connect_client()));
        ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

        auto event = system_device_io().create_event();
        ASSERT_TRUE(event) << event.error();
        event_ = std::move(*event);
    }

    HANDLE connect_client() const {
        return ::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    auto listen() {
        return [this] { return system_device_io().io_control(server_, event_, kPipeListen, kVersionRecord); };
    }

    // Tries `attempt` until it succeeds or the time is up.
    template <class Attempt>
    static bool keep_trying(Attempt attempt) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            if (attempt()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::wstring name_;
    DeviceHandle server_;
    EventHandle event_;
};

TEST_F(PendingRequest, CompletesWhenTheDeviceAnswers) {
    RequestInBackground request(listen());
    UniqueHandle client;
    DWORD refusal = ERROR_PIPE_BUSY;
    bool connected = keep_trying([&] {
        client.reset(connect_client());
        if (!client) refusal = ::GetLastError();
        return client || refusal != ERROR_PIPE_BUSY;
    });
    EXPECT_TRUE(connected && client) << "client refused with " << refusal;
    if (!client) ::CancelIoEx(raw(server_), nullptr);

    auto answer = request.result();
    if (client) {
        EXPECT_TRUE(answer) << answer.error();
    }
}

TEST_F(PendingRequest, CancelledRequestReportsTheAbort) {
    RequestInBackground request(listen());
    // A cancel finds nothing to cancel until the request is queued, and Wine's CancelIoEx reports
    // success even then, so only the request's end shows that the cancel took effect.
    EXPECT_TRUE(keep_trying([&] {
        ::CancelIoEx(raw(server_), nullptr);
        return request.finished_within(5);
    }));
    auto answer = request.result();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), static_cast<Win32Code>(ERROR_OPERATION_ABORTED));
}

// The wait after a cancel: a request that never comes back is given up once the limit has passed on
// the clock, however long each sleep lasts; one that completes ends the wait.
TEST(OverlappedWait, GivesUpAtTheDeadlineAndEndsAtTheCompletion) {
    OVERLAPPED request{};
    request.Internal = STATUS_PENDING;
    ULONGLONG before = ::GetTickCount64();
    EXPECT_FALSE(wait_for_overlapped_completion(request, 300));
    ULONGLONG waited = ::GetTickCount64() - before;
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 10'000u);

    std::thread completion([&] {
        ::Sleep(100);
        ::InterlockedExchange64(reinterpret_cast<volatile LONG64*>(&request.Internal), 0);
    });
    EXPECT_TRUE(wait_for_overlapped_completion(request, 60'000));
    completion.join();
    EXPECT_TRUE(wait_for_overlapped_completion(request, 0)) << "a completed request needs no wait";
}

}  // namespace
}  // namespace tesvan::platform
