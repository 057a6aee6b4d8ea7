#include "input/input_event.h"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/json_reader.h"

namespace tesvan::input {
namespace {

using Json = nlohmann::json;

// The entries of the message besides its tag, in arrival order. For the array form the keys are
// empty and the entries are the fields in declared order.
struct Entry {
    std::string key;
    Json value;
};

Result<double> read_double(const Json& value, std::string_view name) {
    if (!value.is_number()) return fail(fmt::format("`{}` must be a number", name));
    double d = value.get<double>();
    // A value built in memory may hold what no JSON text can: refuse it here as well.
    if (!std::isfinite(d)) return fail(fmt::format("`{}` is out of range", name));
    return d;
}

Result<std::optional<double>> read_optional_double(const Json& value, std::string_view name) {
    if (value.is_null()) return std::optional<double>();
    auto d = read_double(value, name);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::optional<double>(*d);
}

Result<std::uint8_t> read_buttons(const Json& value) {
    // Only an integer as written (no fraction, no exponent) reads as an integer here.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
        return static_cast<std::uint8_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255) {
        return static_cast<std::uint8_t>(value.get<std::int64_t>());
    }
    return fail("`buttons` must be an integer from 0 to 255");
}

Result<std::vector<double>> read_double_list(const Json& value, std::string_view name) {
    if (!value.is_array()) return fail(fmt::format("`{}` must be an array of numbers", name));
    std::vector<double> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        auto d = read_double(element, name);
        if (!d) return std::unexpected(std::move(d.error()));
        out.push_back(*d);
    }
    return out;
}

Result<std::string> read_string(const Json& value, std::string_view name) {
    if (!value.is_string()) return fail(fmt::format("`{}` must be a string", name));
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value, std::string_view name) {
    if (!value.is_boolean()) return fail(fmt::format("`{}` must be true or false", name));
    return value.get<bool>();
}

// The fields of one variant, located in the entries: one slot per declared field, empty when absent.
class Fields {
public:
    static Result<Fields> locate(std::span<const std::string_view> names, std::span<const Entry> entries,
                                 bool array_form) {
        Fields fields;
        fields.slots_.assign(names.size(), nullptr);
        if (array_form) {
            if (entries.size() > names.size()) return fail("too many elements");
            for (std::size_t i = 0; i < entries.size(); ++i) fields.slots_[i] = &entries[i].value;
            return fields;
        }
        for (const Entry& entry : entries) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (entry.key != names[i]) continue;
                if (fields.slots_[i] != nullptr) return fail(fmt::format("duplicate field `{}`", names[i]));
                fields.slots_[i] = &entry.value;
            }
        }
        return fields;
    }

    const Json* operator[](std::size_t i) const { return slots_[i]; }

private:
    std::vector<const Json*> slots_;
};

Result<InputEvent> read_variant(const Json& tag, std::span<const Entry> entries, bool array_form) {
    if (!tag.is_string()) return fail("`type` must be a string");
    const auto& name = tag.get_ref<const std::string&>();

    auto missing = [](std::string_view field) { return fail(fmt::format("missing field `{}`", field)); };

    if (name == "stop") {
        if (array_form && !entries.empty()) return fail("too many elements");
        return InputEvent(Stop{});
    }
    if (name == "key") {
        static constexpr std::string_view names[] = {"code", "down"};
        auto f = Fields::locate(names, entries, array_form);
        if (!f) return std::unexpected(std::move(f.error()));
        if (!(*f)[0]) return missing("code");
        if (!(*f)[1]) return missing("down");
        auto code = read_string(*(*f)[0], "code");
        if (!code) return std::unexpected(std::move(code.error()));
        auto down = read_bool(*(*f)[1], "down");
        if (!down) return std::unexpected(std::move(down.error()));
        return InputEvent(Key{std::move(*code), *down});
    }
    if (name == "mouse") {
        static constexpr std::string_view names[] = {"dx", "dy", "buttons", "x", "y"};
        auto f = Fields::locate(names, entries, array_form);
        if (!f) return std::unexpected(std::move(f.error()));
        if (!(*f)[0]) return missing("dx");
        if (!(*f)[1]) return missing("dy");
        Mouse mouse;
        auto dx = read_double(*(*f)[0], "dx");
        if (!dx) return std::unexpected(std::move(dx.error()));
        auto dy = read_double(*(*f)[1], "dy");
        if (!dy) return std::unexpected(std::move(dy.error()));
        mouse.dx = *dx;
        mouse.dy = *dy;
        if ((*f)[2]) {
            auto buttons = read_buttons(*(*f)[2]);
            if (!buttons) return std::unexpected(std::move(buttons.error()));
            mouse.buttons = *buttons;
        }
        if ((*f)[3]) {
            auto x = read_optional_double(*(*f)[3], "x");
            if (!x) return std::unexpected(std::move(x.error()));
            mouse.x = *x;
        }
        if ((*f)[4]) {
            auto y = read_optional_double(*(*f)[4], "y");
            if (!y) return std::unexpected(std::move(y.error()));
            mouse.y = *y;
        }
        return InputEvent(std::move(mouse));
    }
    if (name == "gamepad") {
        static constexpr std::string_view names[] = {"axes", "buttons"};
        auto f = Fields::locate(names, entries, array_form);
        if (!f) return std::unexpected(std::move(f.error()));
        if (!(*f)[0]) return missing("axes");
        if (!(*f)[1]) return missing("buttons");
        auto axes = read_double_list(*(*f)[0], "axes");
        if (!axes) return std::unexpected(std::move(axes.error()));
        auto buttons = read_double_list(*(*f)[1], "buttons");
        if (!buttons) return std::unexpected(std::move(buttons.error()));
        return InputEvent(Gamepad{std::move(*axes), std::move(*buttons)});
    }
    return fail("unknown input type");
}

Result<InputEvent> read_array(Json array) {
    if (array.empty()) return fail("empty array");
    std::vector<Entry> rest;
    rest.reserve(array.size() - 1);
    for (std::size_t i = 1; i < array.size(); ++i) rest.push_back(Entry{{}, std::move(array[i])});
    return read_variant(array[0], rest, true);
}

}  // namespace

Result<InputEvent> parse_input_event(std::string_view bytes) {
    json::Reader reader(bytes);
    std::optional<Json> tag;
    std::vector<Entry> entries;
    std::unordered_set<std::string> seen;
    std::optional<Json> array;
    json::ReadResult<> read;

    // The tag may come anywhere in the object, so the object's entries are kept aside until the
    // end; the value is read here rather than by nlohmann so that a repeated key is seen.
    auto start = bytes.find_first_not_of(" \t\n\r");
    std::optional<char> first;
    if (start != std::string_view::npos) first = bytes[start];
    if (first && *first == '{') {
        read = reader.map([&](std::string key) -> json::ReadResult<> {
            auto value = reader.any();
            if (!value) return std::unexpected(std::move(value.error()));
            if (key == "type") {
                if (tag) return std::unexpected(reader.unplaced_error("duplicate field `type`"));
                tag = std::move(*value);
                return {};
            }
            // A set rather than a scan of the entries: a message of many keys must not cost their square.
            if (!seen.insert(key).second) {
                return std::unexpected(reader.unplaced_error(fmt::format("duplicate field `{}`", key)));
            }
            entries.push_back(Entry{std::move(key), std::move(*value)});
            return {};
        });
    } else if (first && *first == '[') {
        auto value = reader.any();
        if (value) {
            array = std::move(*value);
        } else {
            read = std::unexpected(std::move(value.error()));
        }
    } else {
        return fail("expected an object or an array");
    }
    if (!read) return fail(read.error().text());
    if (auto done = reader.end(); !done) return fail(done.error().text());

    if (array) return read_array(std::move(*array));
    if (!tag) return fail("missing field `type`");
    return read_variant(*tag, entries, false);
}

Result<InputEvent> input_event_from_value(Json value) {
    if (value.is_array()) return read_array(std::move(value));
    if (!value.is_object()) return fail("expected an object or an array");
    auto type = value.find("type");
    if (type == value.end()) return fail("missing field `type`");
    std::vector<Entry> entries;
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != "type") entries.push_back(Entry{it.key(), std::move(it.value())});
    }
    return read_variant(*type, entries, false);
}

}  // namespace tesvan::input
