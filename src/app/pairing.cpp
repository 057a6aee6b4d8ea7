/*
 * Implements the commands that change or show the stored host configuration: pairing this PC,
 * approving a game executable, turning hosting off and listing approvals. run_connect and
 * run_add_game take the configuration lock before touching host.json and hold it until their save,
 * and each asks the service first, so a refusal from the service leaves the stored file unchanged.
 * run_off and list_installations take no lock and only read the configuration; the first sends it
 * to the service, the second prints it with every value escaped for the console.
 */
#include "app/pairing.h"

#include "app/doctor.h"
#include "config/game_checks.h"
#include "config/host_config.h"
#include "core/console.h"
#include "core/text.h"
#include "platform/console.h"
#include "service/control_api.h"

namespace tesvan::app {
namespace {

// Only the emptiness check trims; the stored values keep their white space.
bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

}  // namespace

Result<> run_connect(const std::string& api, const std::string& machine_id, const std::string& token) {
    // The emptiness check uses trimmed copies, but the values sent to the service and saved below
    // are the untrimmed arguments.
    if (is_blank(machine_id) || is_blank(token)) return fail("Machine ID and token are required");
    auto client = service::http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    // Gathered before the lock is taken, so this work is never done while another connect or
    // add-game waits on the lock.
    SystemSummary summary = system_summary();
    // Held from before the pairing request until the save: a concurrent connect or add-game waits.
    auto lock = config::lock_config();
    if (!lock) return std::unexpected(std::move(lock.error()));
    // The service must accept the pairing before the stored configuration is touched.
    if (auto paired =
            service::update_machine_specs(*client, api, machine_id, token, summary.gpu, summary.cpu, summary.ram_gb);
        !paired) {
        // The service's error is returned as it is; no configuration has been loaded or saved at
        // this point.
        return paired;
    }

    config::HostConfig next;
    // Approvals carry over only when re-pairing the same machine ID; a different ID, or a
    // configuration that fails to load, starts with no installations. The URL and token are always
    // replaced.
    if (auto previous = config::load_config(); previous && previous->machine_id == machine_id) {
        next.installations = std::move(previous->installations);
    }
    next.api_url = api;
    while (!next.api_url.empty() && next.api_url.back() == '/') next.api_url.pop_back();
    next.machine_id = machine_id;
    next.token = token;
    // The lock is still held here and is released when `lock` goes out of scope on return.
    if (auto saved = config::save_config(next); !saved) return saved;
    platform::print_out("PC paired. Use `TesvanoHost add-game`, then `TesvanoHost serve`.");
    return {};
}

Result<> run_add_game(const std::string& game_id, const std::filesystem::path& exe,
                      const std::optional<std::string>& title, const std::vector<std::string>& launch_args,
                      const std::optional<std::string>& window_process) {
    // Both inputs are validated before the lock, so bad arguments fail without touching the
    // configuration or the service.
    auto executable = config::validate_game_exe(exe);
    if (!executable) return std::unexpected(std::move(executable.error()));
    auto window = config::validate_window_process(window_process);
    if (!window) return std::unexpected(std::move(window.error()));
    // Held from the load until after the save, so a concurrent add-game or connect cannot drop this
    // installation or write over this save.
    auto lock = config::lock_config();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));

    // Without a title, an executable named game.exe is listed as "game"; a given title is used
    // even when it is empty.
    std::string name = title ? *title : path_display(executable->stem());
    auto client = service::http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto id = service::register_installation(*client, *config, game_id);
    if (!id) return std::unexpected(std::move(id.error()));

    // The installation ID comes from the service; if it is already stored, that entry is replaced
    // rather than added twice.
    config->installations.insert_or_assign(*id, config::Installation{*executable, name, launch_args, *window});
    if (auto saved = config::save_config(*config); !saved) return saved;
    platform::print_out(fmt::format("Game approved locally as installation {}.", console_escaped(*id)));
    return {};
}

Result<> run_off() {
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));
    auto client = service::http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    // The service's result is returned unchanged and the local configuration is not modified.
    if (auto done = service::set_hosting_enabled(*client, *config, false); !done) return done;
    platform::print_out("Hosting disabled. Any active session will stop.");
    return {};
}

Result<> list_installations() {
    auto config = config::load_config();
    if (!config) return std::unexpected(std::move(config.error()));
    platform::print_out(fmt::format("Machine {}", console_escaped(config->machine_id)));
    for (const auto& [id, installation] : config->installations) {
        platform::print_out(fmt::format("{}  {}  {}", console_escaped(id), console_escaped(installation.title),
                                        console_escaped(path_display(installation.executable))));
    }
    return {};
}

}  // namespace tesvan::app
