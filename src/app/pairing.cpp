#include "app/pairing.h"

#include "config/host_config.h"
#include "core/console.h"
#include "core/text.h"

namespace tesvan::app {

Result<> list_installations() {
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));
    print_out(fmt::format("Machine {}", config->machine_id));
    for (const auto& [id, installation] : config->installations) {
        print_out(fmt::format("{}  {}  {}", id, installation.title, path_display(installation.executable)));
    }
    return {};
}

}  // namespace tesvan::app
