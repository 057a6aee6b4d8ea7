/*
 * Converts between the JSON text of host.json and DiskConfig. Reading goes through json::Reader:
 * structure maps each key to its index in a FieldSpec table and calls a lambda that switches on
 * that index, and map hands each installation id to read_installation. Writing drives PrettyWriter
 * in a fixed key order, and every open of a non-empty container must be matched by a close.
 * Executable paths travel as UTF-8 strings in both directions.
 */
#include <array>

#include "config/host_config.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace tesvan::config {
namespace {

using json::assign;
using json::FieldSpec;
using json::Reader;
using json::ReadResult;

// The index of each entry is its case number in read_installation's switch, so the two must stay
// in the same order. executable and title are required in both the object and the array form, and
// the other two fields in neither.
constexpr std::array<FieldSpec, 4> kInstallationFields{{
    {"executable", true, true},
    {"title", true, true},
    {"launch_args", false, false},
    {"window_process", false, false},
}};

// Indexes 0 to 2 are handled by the switch in read_disk_config, and installations at index 3 falls
// through to its default case.
constexpr std::array<FieldSpec, 4> kDiskConfigFields{{
    {"api_url", true, true},
    {"machine_id", true, true},
    {"agent_token_dpapi", true, true},
    {"installations", false, false},
}};

ReadResult<Installation> read_installation(Reader& r) {
    Installation out;
    auto ok = r.structure("Installation", kInstallationFields, [&](std::size_t field) -> ReadResult<> {
        switch (field) {
            case 0: {
                auto text = r.string("path string");
                if (!text) return std::unexpected(text.error());
                // The text is turned into a path with path_from_utf8; write_disk_config uses
                // path_to_utf8 to turn it back.
                out.executable = path_from_utf8(*text);
                return {};
            }
            case 1:
                return assign(r.string(), out.title);
            case 2:
                return assign(r.string_list(), out.launch_args);
            default:
                // Index 3 and any higher index end up here.
                return assign(r.optional<std::string>([](Reader& inner) { return inner.string(); }),
                              out.window_process);
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

ReadResult<DiskConfig> read_disk_config(Reader& r) {
    DiskConfig out;
    auto ok = r.structure("DiskConfig", kDiskConfigFields, [&](std::size_t field) -> ReadResult<> {
        switch (field) {
            case 0:
                return assign(r.string(), out.api_url);
            case 1:
                return assign(r.string(), out.machine_id);
            case 2:
                return assign(r.string(), out.agent_token_dpapi);
            default:
                // Each key of the installations object is an installation id. Its value is read
                // from the same reader, which is now past the colon, so read_installation starts
                // on the value itself.
                return r.map([&](std::string id) -> ReadResult<> {
                    auto installation = read_installation(r);
                    if (!installation) return std::unexpected(installation.error());
                    // A repeated id keeps the later entry.
                    out.installations.insert_or_assign(std::move(id), std::move(*installation));
                    return {};
                });
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// Keys and values both use JSON quoting, so an id with quotes or control characters still makes a
// valid key.
void write_string(std::string& out, std::string_view s) { out += json::quoted(s, json::Quoting::Json); }

// Pretty layout: two spaces per level, "{}" and "[]" for empty containers, no final line end.
class PrettyWriter {
public:
    std::string out;

    // The comma and line break come before the key, so the value written after it stays on the
    // same line as the key.
    void key(std::string_view k) {
        separator();
        write_string(out, k);
        out += ": ";
    }
    void string(std::string_view s) { write_string(out, s); }
    void null() { out += "null"; }
    // An empty container is closed at once and pushes no level, so close must not be called for
    // it; callers repeat the emptiness test before calling close. An empty launch_args list
    // therefore writes "[]".
    void open(char bracket, bool empty) {
        out += bracket;
        if (empty) {
            out += bracket == '{' ? '}' : ']';
            return;
        }
        first_.push_back(true);
    }
    // The level is popped before the line break, so the closing bracket sits one indent to the
    // left of the members.
    void close(char bracket) {
        first_.pop_back();
        newline();
        out += bracket;
    }
    void element() { separator(); }

private:
    // first_.back() is true only before the first member of the innermost container. A container
    // must be open, so key and element are valid only inside one.
    void separator() {
        if (!first_.back()) out += ',';
        first_.back() = false;
        newline();
    }
    // The indent is two spaces for each open level; at depth 2 a line starts with four spaces.
    void newline() {
        out += '\n';
        out.append(first_.size() * 2, ' ');
    }
    // Holds one flag for each open non-empty container.
    std::vector<bool> first_;
};

}  // namespace

Result<DiskConfig> parse_disk_config(std::string_view text) {
    return Reader::document<DiskConfig>(text, read_disk_config);
}

Result<std::string> write_disk_config(const DiskConfig& config) {
    PrettyWriter w;
    w.open('{', false);
    w.key("api_url");
    w.string(config.api_url);
    w.key("machine_id");
    w.string(config.machine_id);
    w.key("agent_token_dpapi");
    w.string(config.agent_token_dpapi);
    w.key("installations");
    // std::map iterates in key byte order, so the same configuration always gives the same text.
    w.open('{', config.installations.empty());
    for (const auto& [id, installation] : config.installations) {
        auto executable = path_to_utf8(installation.executable);
        // A single path that cannot be turned into UTF-8 fails the whole write, and no partial
        // text is returned.
        if (!executable) return fail("path contains invalid UTF-8 characters");
        w.key(id);
        w.open('{', false);
        w.key("executable");
        w.string(*executable);
        w.key("title");
        w.string(installation.title);
        w.key("launch_args");
        w.open('[', installation.launch_args.empty());
        for (const auto& arg : installation.launch_args) {
            w.element();
            w.string(arg);
        }
        // This mirrors the emptiness test passed to open, because an empty list was already closed
        // there.
        if (!installation.launch_args.empty()) w.close(']');
        w.key("window_process");
        if (installation.window_process) {
            w.string(*installation.window_process);
        } else {
            w.null();
        }
        w.close('}');
    }
    // This uses the same emptiness test as the open of installations above.
    if (!config.installations.empty()) w.close('}');
    w.close('}');
    return std::move(w.out);
}

}  // namespace tesvan::config
