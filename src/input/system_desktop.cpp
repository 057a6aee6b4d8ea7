#include "game/process_tree.h"
#include "input/desktop.h"
#include "platform/window_services.h"

namespace tesvan::input {
namespace {

class SystemGameWindows final : public GameWindows {
public:
    std::uint32_t window_process_id(platform::WindowHandle window) override {
        return platform::system_windows().window_process_id(window);
    }
    std::optional<ClientSize> client_size(platform::WindowHandle window) override {
        auto rect = platform::system_windows().client_rect(window);
        if (!rect) return std::nullopt;
        return ClientSize{rect->width(), rect->height()};
    }
    bool belongs_to_process(std::uint32_t root_pid, platform::WindowHandle window) override {
        // Asked about every 50 ms while input flows: a window of the root itself needs no snapshot,
        // one of a descendant needs one only when the chain that made it the game's has changed.
        return owner_check_.belongs(platform::system_processes(), root_pid, window_process_id(window));
    }

private:
    game::WindowOwnerCheck owner_check_;
};

}  // namespace

Desktop system_desktop() {
    static SystemGameWindows windows;
    return Desktop{platform::system_input(), windows, platform::system_device_io()};
}

}  // namespace tesvan::input
