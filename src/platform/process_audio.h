#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tesvan::platform {

// One packet of the capture stream: `frames` frames of 8 bytes at `data`. A packet flagged silent
// (AUDCLNT_BUFFERFLAGS_SILENT) means silence, whatever its bytes hold.
struct CapturePacket {
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0;
    bool silent = false;
};

// Process-loopback capture of one process tree's audio, one call of the audio system per method,
// all made on the capturing thread in the order the capture needs them. Errors are the texts the
// capture reports: "Windows returned an error: <message> (0xXXXXXXXX)", or the HRESULT alone.
class ProcessLoopbackClient {
public:
    virtual ~ProcessLoopbackClient() = default;

    // CoInitializeEx(nullptr, COINIT_MULTITHREADED); returns the HRESULT (S_FALSE is success).
    virtual std::int32_t initialize_com() = 0;
    // ActivateAudioInterfaceAsync on "VAD\Process_Loopback" for `pid` and its children, waiting for
    // the completion handler, then GetActivateResult.
    virtual std::expected<void, std::string> activate(std::uint32_t pid) = 0;
    // IAudioClient::Initialize: shared, loopback with event callback and automatic conversion,
    // 48 kHz stereo 32-bit float.
    virtual std::expected<void, std::string> initialize_stream() = 0;
    // CreateEventA (unnamed, auto-reset, not signalled) and IAudioClient::SetEventHandle.
    virtual std::expected<void, std::string> set_event() = 0;
    // IAudioClient::GetService(IID_IAudioCaptureClient).
    virtual std::expected<void, std::string> get_capture_client() = 0;
    virtual std::expected<void, std::string> start() = 0;
    virtual std::expected<void, std::string> stop() = 0;
    // IAudioCaptureClient::GetNextPacketSize, in frames.
    virtual std::expected<std::uint32_t, std::string> next_packet_size() = 0;
    // IAudioCaptureClient::GetBuffer; the data stays valid until release_buffer.
    virtual std::expected<CapturePacket, std::string> get_buffer() = 0;
    // IAudioCaptureClient::ReleaseBuffer with the frames that get_buffer gave.
    virtual std::expected<void, std::string> release_buffer(std::uint32_t frames) = 0;
    // Waits for the event for at most `milliseconds`; the outcome is not reported.
    virtual void wait_event(std::uint32_t milliseconds) = 0;
    // Releases the capture client, the event and the audio client, in this order.
    virtual void release() = 0;
};

// The audio system's client. In the stand-in it captures nothing and plays a steady 440 Hz tone
// in 10 ms packets at the real rate, with an event that is set once per packet and resets itself.
std::unique_ptr<ProcessLoopbackClient> make_process_loopback_client();

// "0x" and the eight upper-case hexadecimal digits of an HRESULT.
std::string hresult_text(std::int32_t hr);

}  // namespace tesvan::platform
