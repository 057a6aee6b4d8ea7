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
        return game::window_belongs_to_process(root_pid, window);
    }
};

}  // namespace

Desktop system_desktop() {
    static SystemGameWindows windows;
    return Desktop{platform::system_input(), windows, platform::system_device_io()};
}

}  // namespace tesvan::input
