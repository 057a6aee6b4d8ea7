/*
 * Captures the audio of one process and its descendants through WASAPI process loopback.
 * make_process_loopback_client returns a WasapiLoopbackClient, whose steps each depend on the
 * previous one. initialize_com comes first, then activate creates audio_client_, and
 * initialize_stream, set_event and get_capture_client configure it and fill in capture_. After
 * start, the caller loops over wait_event, next_packet_size, get_buffer and release_buffer, and
 * finishes with stop and release. Every failure comes back as text built by windows_error.
 */
#include "platform/process_audio.h"

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
// clang-format on

#include <fmt/format.h>

#include <atomic>

#include "core/text.h"
#include "platform/win32/audioclient_activation.h"
#include "platform/win32/unique_handle.h"

namespace tesvan::platform {

// Prints the bits as eight uppercase hex digits, so a negative code keeps no sign: E_FAIL gives
// "0x80004005".
std::string hresult_text(std::int32_t hr) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr)); }

namespace {

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, {00000003-0000-0010-8000-00aa00389b71}; the mingw-w64 headers declare
// it without a definition to link.
constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// IID_IAgileObject, {94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90}: the activation handler is called on a
// thread of the audio system.
constexpr GUID kIidAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// Looks up the system's message for the code and strips trailing CR, LF, spaces and periods. The
// text is converted to WTF-8 with the hex code appended, so E_INVALIDARG gives "Windows returned
// an error: The parameter is incorrect (0x80070057)". When no message exists, only the hex code is
// used.
std::string windows_error(HRESULT hr) {
    wchar_t* buffer = nullptr;
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (length > 0 && buffer != nullptr) message.assign(buffer, length);
    // A buffer the system allocates under FORMAT_MESSAGE_ALLOCATE_BUFFER has to be freed with
    // LocalFree.
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) return "Windows returned an error: " + hresult_text(hr);
    return fmt::format("Windows returned an error: {} ({})", wide_to_wtf8(message), hresult_text(hr));
}

// Nulls the pointer after releasing it, so a second call, such as release() run again from the
// destructor, does nothing.
template <class T>
void release(T*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// Signals the waiting capture thread when the activation has completed; nothing else.
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler {
public:
    // The handler does not own the event; the UniqueHandle in activate closes it.
    explicit ActivationHandler(HANDLE done) : done_(done) {}

    // Reporting IAgileObject lets the audio system call the handler from its own thread without
    // marshalling.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IActivateAudioInterfaceCompletionHandler) ||
            riid == kIidAgileObject) {
            *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic because the caller and the audio system's thread both add and drop
    // references. It starts at one for the creator.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    // The result is not read here; activate fetches it from the operation once the event is set.
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        ::SetEvent(done_);
        return S_OK;
    }

private:
    // The destructor is private, so only Release at a count of zero deletes the object.
    ~ActivationHandler() = default;
    std::atomic<ULONG> references_{1};
    HANDLE done_;
};

class WasapiLoopbackClient final : public ProcessLoopbackClient {
public:
    ~WasapiLoopbackClient() override { release(); }

    // The HRESULT is returned unchanged, and the caller decides what to make of it, for example
    // S_FALSE when COM was already initialized on this thread.
    std::int32_t initialize_com() override { return ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

    std::expected<void, std::string> activate(std::uint32_t pid) override {
        AUDIOCLIENT_ACTIVATION_PARAMS params{};
        params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
        params.ProcessLoopbackParams.TargetProcessId = pid;
        // Including the target's process tree also captures the audio of the processes that pid
        // started.
        params.ProcessLoopbackParams.ProcessLoopbackMode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
        PROPVARIANT activation;
        PropVariantInit(&activation);
        activation.vt = VT_BLOB;
        activation.blob.cbSize = sizeof params;
        // The blob points at params on this stack frame; that is enough because activate does not
        // return until the activation has completed.
        activation.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

        // Manual reset and initially unsignalled; only ActivateCompleted sets it.
        UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done) return std::unexpected(windows_error(HRESULT_FROM_WIN32(::GetLastError())));
        auto* handler = new ActivationHandler(done.get());
        IActivateAudioInterfaceAsyncOperation* operation = nullptr;
        HRESULT hr = ::ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, __uuidof(IAudioClient),
                                                   &activation, handler, &operation);
        if (FAILED(hr)) {
            // When the call fails, dropping the creator's reference leaves the handler with none.
            handler->Release();
            return std::unexpected(windows_error(hr));
        }
        ::WaitForSingleObject(done.get(), INFINITE);
        HRESULT activated = E_FAIL;
        IUnknown* unknown = nullptr;
        // Two results come back: hr says whether the result could be read, and activated says
        // whether the activation itself worked.
        hr = operation->GetActivateResult(&activated, &unknown);
        operation->Release();
        handler->Release();
        if (FAILED(hr)) return std::unexpected(windows_error(hr));
        if (FAILED(activated)) {
            platform::release(unknown);
            return std::unexpected(windows_error(activated));
        }
        // A success that comes without an interface is reported as E_NOINTERFACE.
        if (unknown == nullptr) return std::unexpected(windows_error(E_NOINTERFACE));
        // audio_client_ keeps its own reference until release().
        hr = unknown->QueryInterface(__uuidof(IAudioClient), reinterpret_cast<void**>(&audio_client_));
        unknown->Release();
        if (FAILED(hr)) return std::unexpected(windows_error(hr));
        return {};
    }

    // The format is stereo 32-bit float: 2 channels × 4 bytes gives a block of 8, and 48000 × 8
    // gives 384000 bytes per second. A cbSize of 22 counts the extensible fields that follow
    // WAVEFORMATEX. AUTOCONVERTPCM with default-quality resampling has the engine convert its mix
    // into this format.
    std::expected<void, std::string> initialize_stream() override {
        WAVEFORMATEXTENSIBLE format{};
        format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.Format.nChannels = 2;
        format.Format.nSamplesPerSec = 48000;
        format.Format.nAvgBytesPerSec = 384000;
        format.Format.nBlockAlign = 8;
        format.Format.wBitsPerSample = 32;
        format.Format.cbSize = 22;
        format.Samples.wValidBitsPerSample = 32;
        format.dwChannelMask = 0x3;  // SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT
        format.SubFormat = kSubtypeIeeeFloat;
        const DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                            AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
        return check(audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0,
                                               reinterpret_cast<WAVEFORMATEX*>(&format), nullptr));
    }

    std::expected<void, std::string> set_event() override {
        // Auto-reset, so each signal wakes a single wait_event. A new call replaces and closes any
        // earlier event.
        event_.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (!event_) return std::unexpected(windows_error(HRESULT_FROM_WIN32(::GetLastError())));
        return check(audio_client_->SetEventHandle(event_.get()));
    }

    std::expected<void, std::string> get_capture_client() override {
        return check(audio_client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_)));
    }

    std::expected<void, std::string> start() override { return check(audio_client_->Start()); }
    std::expected<void, std::string> stop() override { return check(audio_client_->Stop()); }

    std::expected<std::uint32_t, std::string> next_packet_size() override {
        UINT32 frames = 0;
        if (auto checked = check(capture_->GetNextPacketSize(&frames)); !checked) {
            return std::unexpected(checked.error());
        }
        return frames;
    }

    // data points into the system's buffer and stays valid only until release_buffer. A silent
    // packet's data is meant to be treated as silence.
    std::expected<CapturePacket, std::string> get_buffer() override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (auto checked = check(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr)); !checked) {
            return std::unexpected(checked.error());
        }
        return CapturePacket{data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0};
    }

    std::expected<void, std::string> release_buffer(std::uint32_t frames) override {
        return check(capture_->ReleaseBuffer(frames));
    }

    // The wait's outcome is dropped, so a timeout and a signal look the same; the caller then asks
    // next_packet_size.
    void wait_event(std::uint32_t milliseconds) override { ::WaitForSingleObject(event_.get(), milliseconds); }

    // The capture client is released before the audio client it came from. Every member is reset,
    // so calling this again, or from the destructor, is harmless.
    void release() override {
        platform::release(capture_);
        event_.reset();
        platform::release(audio_client_);
    }

private:
    static std::expected<void, std::string> check(HRESULT hr) {
        if (FAILED(hr)) return std::unexpected(windows_error(hr));
        return {};
    }

    IAudioClient* audio_client_ = nullptr;
    IAudioCaptureClient* capture_ = nullptr;
    UniqueHandle event_;
};

}  // namespace

std::unique_ptr<ProcessLoopbackClient> make_process_loopback_client() {
    return std::make_unique<WasapiLoopbackClient>();
}

}  // namespace tesvan::platform
