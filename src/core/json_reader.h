#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tesvan::json {

// How a string is quoted: as a JSON string (quotation mark, backslash and the control characters
// escaped, "\u" with four lowercase hex digits), or as the reader's messages show one ("\0", and
// "\u{1b}" for other control characters and DEL).
enum class Quoting { Json, Message };
std::string quoted(std::string_view text, Quoting quoting);

// A reader error; it carries a position once the reader has placed it.
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0 until placed
    std::size_t column = 0;

    // "<message> at line L column C", or the bare message when it has no position.
    std::string text() const;
};

template <class T = void>
using ReadResult = std::expected<T, ReadError>;

// One field of a struct as it may appear in object or array form.
struct FieldSpec {
    std::string_view key;
    bool required_in_object;
    bool required_in_array;
};

// A pull reader over one JSON text that decodes typed values in order and reports errors with
// the line and column where reading stopped. Unknown object keys are skipped, their values
// checked for syntax only; nesting deeper than 128 levels is refused.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Everything after the top-level value must be whitespace.
    ReadResult<> end();

    ReadResult<std::string> string(std::string_view expecting = "a string");
    ReadResult<bool> boolean(std::string_view expecting = "a boolean");
    ReadResult<nlohmann::json> any();
    ReadResult<> skip();
    ReadResult<std::vector<std::string>> string_list();

    // An array; `element()` is called once per element and reads it from this reader.
    ReadResult<> list(const std::function<ReadResult<>()>& element);

    // Null gives none; anything else is read by `read`.
    template <class T, class F>
    ReadResult<std::optional<T>> optional(F&& read) {
        auto next = peek_ws();
        if (next == 'n') {
            ++index_;
            if (auto ok = ident("ull"); !ok) return std::unexpected(ok.error());
            return std::optional<T>();
        }
        auto value = read(*this);
        if (!value) return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }

    // An object of string keys; `entry(key)` is called once per key and reads its value from
    // this reader.
    ReadResult<> map(const std::function<ReadResult<>(std::string key)>& entry);

    // A struct given as an object (any key order, unknown keys skipped, no key twice) or as an
    // array of its fields in declared order. `field(i)` reads the value of fields[i].
    ReadResult<> structure(std::string_view name, std::span<const FieldSpec> fields,
                           const std::function<ReadResult<>(std::size_t)>& field);

    // Reads one whole document with `decode`, then requires its end.
    template <class T, class F>
    static Result<T> document(std::string_view text, F&& decode) {
        Reader reader(text);
        auto value = decode(reader);
        if (!value) return fail(value.error().text());
        if (auto done = reader.end(); !done) return fail(done.error().text());
        return std::move(*value);
    }

    // An error that a decoder raises itself, without a position yet: the array or object being
    // read gives it the position where reading stopped.
    static ReadError unplaced_error(std::string message);

private:
    std::optional<unsigned char> peek_ws();
    std::optional<unsigned char> peek() const;
    ReadError error_at(std::size_t index, std::string message) const;
    ReadError error(std::string message) const;       // at the last byte read
    ReadError peek_error(std::string message) const;  // at the next byte
    ReadError place(ReadError e) const;

    ReadResult<> ident(std::string_view rest);
    ReadResult<std::string> parse_string_body();
    ReadResult<nlohmann::json> parse_number();
    ReadError invalid_type(std::string_view expecting);
    ReadResult<> enter();
    void leave() { ++depth_left_; }
    ReadResult<> end_object();
    ReadResult<> end_array();
    ReadResult<bool> next_element(bool& first);
    ReadResult<std::optional<std::string>> next_key(bool& first);
    ReadResult<> colon();

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_left_ = 128;
    bool check_ranges_ = true;
};

// Stores a read value in its field, or passes the error on.
template <class T>
ReadResult<> assign(ReadResult<T> value, T& target) {
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

}  // namespace tesvan::json
