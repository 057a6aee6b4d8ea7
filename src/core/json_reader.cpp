/*
 * Implements the reader's byte-level scanning: a cursor `index_` moves forward through `text_`,
 * and every scanning method consumes bytes from it, so calls must follow the order of the JSON
 * text. Strings are decoded from escapes into UTF-8 and then checked whole, while numbers are
 * checked against the JSON grammar before conversion to a 64-bit integer or a double. An error is
 * either placed, with a line and column computed from an offset into the text, or unplaced, and
 * `place` gives an unplaced one the cursor's position. When a typed read meets the wrong kind of
 * value, `invalid_type` consumes a scalar to name it in the message.
 */
#include "core/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/text.h"
#include "core/unicode.h"

namespace tesvan::json {

// A line of 0 marks an unplaced error, so only the bare message is shown.
std::string ReadError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// The two-character escapes of each quoting, or nothing.
std::string_view short_escape(unsigned char c, bool json) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return json ? "\\b" : "";
        case '\f':
            return json ? "\\f" : "";
        case '\0':
            return json ? "" : "\\0";
        default:
            return "";
    }
}

}  // namespace

// Works byte by byte: bytes of 0x80 and above are copied unchanged, so multi-byte UTF-8 passes
// through as it is.
std::string quoted(std::string_view text, Quoting quoting) {
    bool json = quoting == Quoting::Json;
    std::string out = "\"";
    for (unsigned char c : text) {
        if (auto escape = short_escape(c, json); !escape.empty()) {
            out += escape;
        } else if (c < 0x20 || (!json && c == 0x7F)) {
            out += json ? fmt::format("\\u{:04x}", c) : fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shows a double with an exponent that has no plus sign, and with `.0` when it would look like an
// integer: 3.0 formats as `3` and becomes `3.0`, while 1e+20 becomes `1e20`.
std::string float_for_message(double d) {
    std::string s = fmt::format("{}", d);
    if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
    // Any of `.`, `e`, `i`, `n` or `f` marks a fraction, an exponent, `inf` or `nan`, which need
    // no suffix.
    if (s.find_first_of(".einf") == std::string::npos) s += ".0";
    return s;
}

std::string number_for_message(const nlohmann::json& n) {
    // Unsigned is tested first because nlohmann's `is_number_integer` is also true for unsigned
    // values, so the order picks the right getter.
    if (n.is_number_unsigned()) return fmt::format("integer `{}`", n.get<std::uint64_t>());
    if (n.is_number_integer()) return fmt::format("integer `{}`", n.get<std::int64_t>());
    return fmt::format("floating point `{}`", float_for_message(n.get<double>()));
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<unsigned char> Reader::peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
}

// Moves the cursor past JSON whitespace before looking, so the next read starts at the value
// itself.
std::optional<unsigned char> Reader::peek_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
    return peek();
}

ReadError Reader::error_at(std::size_t index, std::string message) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return ReadError{std::move(message), line, column};
}

ReadError Reader::error(std::string message) const { return error_at(index_, std::move(message)); }

ReadError Reader::peek_error(std::string message) const {
    // Adding 1 makes the column name the next unread byte rather than the last one read; the clamp
    // keeps an index at the end inside the text.
    return error_at(std::min(index_ + 1, text_.size()), std::move(message));
}

ReadError Reader::unplaced_error(std::string message) { return ReadError{std::move(message)}; }

ReadError Reader::place(ReadError e) const {
    // An error that already has a position keeps it; only unplaced ones take the cursor's.
    if (e.line != 0) return e;
    return error(std::move(e.message));
}

ReadResult<> Reader::end() {
    if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// Matches the rest of a keyword after its first byte was consumed; each byte is consumed before
// the comparison, so a mismatch is reported at that byte.
ReadResult<> Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        char got = text_[index_++];
        if (got != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Called after the opening quote is consumed; it reads up to and including the closing quote. Raw
// bytes of 0x80 and above are copied unchecked and validated all at once at the end.
ReadResult<std::string> Reader::parse_string_body() {
    std::string out;
    while (true) {
        if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(text_[index_++]);
        if (c == '"') break;
        // Raw control bytes must be escaped in JSON text.
        if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        char e = text_[index_++];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // Reads exactly four hex digits of either case into a 16-bit value.
                auto hex4 = [&]() -> ReadResult<std::uint32_t> {
                    std::uint32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                        int h = hex_value(static_cast<unsigned char>(text_[index_++]));
                        if (h < 0) return std::unexpected(error("invalid escape"));
                        v = (v << 4) | static_cast<std::uint32_t>(h);
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                std::uint32_t cp = *first;
                // A low surrogate may only follow a high one, so one standing first is refused.
                if (is_low_surrogate(cp)) return std::unexpected(error("lone leading surrogate in hex escape"));
                if (is_high_surrogate(cp)) {
                    if (text_.substr(index_, 2) != "\\u") {
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    index_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    if (!is_low_surrogate(*second)) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    cp = join_surrogates(cp, *second);
                }
                // Here `cp` is never a surrogate, so the appended bytes are plain UTF-8.
                append_utf8(out, cp);
                break;
            }
            default:
                return std::unexpected(error("invalid escape"));
        }
    }
    // Escapes always yield valid UTF-8, so this check catches invalid raw bytes copied from the
    // input; it is reported after the closing quote.
    if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
    return out;
}

// Scans the token by the JSON grammar before converting it. A leading zero may not be followed by
// a digit (`01` is refused), and a fraction or an exponent needs at least one digit. Grammar
// errors point at the next byte.
ReadResult<nlohmann::json> Reader::parse_number() {
    std::size_t start = index_;
    auto digit = [&]() { return index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9'; };
    bool negative = false;
    if (index_ < text_.size() && text_[index_] == '-') {
        negative = true;
        ++index_;
    }
    if (!digit()) return std::unexpected(peek_error("invalid number"));
    if (text_[index_] == '0') {
        ++index_;
        if (digit()) return std::unexpected(peek_error("invalid number"));
    } else {
        while (digit()) ++index_;
    }
    bool is_float = false;
    if (index_ < text_.size() && text_[index_] == '.') {
        is_float = true;
        ++index_;
        if (!digit()) return std::unexpected(peek_error("invalid number"));
        while (digit()) ++index_;
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        is_float = true;
        ++index_;
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
        if (!digit()) return std::unexpected(peek_error("invalid number"));
        while (digit()) ++index_;
    }
    // A value that is only skipped need not fit any type.
    if (!check_ranges_) return nlohmann::json();
    // The span covers the whole token, minus sign included, which `from_chars` for signed integers
    // accepts.
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    // Non-negative integers go to `uint64_t` and negative ones to `int64_t`; `from_chars` fails on
    // overflow, so `18446744073709551616` falls through and is read as a double.
    if (!is_float) {
        if (negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) return nlohmann::json(v);
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) return nlohmann::json(v);
        }
        // Integers beyond 64 bits are read as floating point.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // `from_chars` reports both overflow and underflow as out of range, and `strtod` only tells
    // them apart by magnitude: `1e400` gives infinity and is refused, while `-1e-400` becomes
    // -0.0.
    if (ec == std::errc::result_out_of_range) {
        // An underflow to zero is fine; an overflow is not representable.
        if (std::fabs(std::strtod(std::string(first, last).c_str(), nullptr)) > 1.0) {
            return std::unexpected(error("number out of range"));
        }
        d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last || !std::isfinite(d)) {
        return std::unexpected(error("number out of range"));
    }
    return nlohmann::json(d);
}

// Consumes a scalar value to name it, so the cursor ends past it and `place` puts the error there;
// arrays and objects are not consumed. A syntax error while reading the value is returned instead
// of the type error. Example: `5` read as a string gives "invalid type: integer `5`, expected a
// string".
ReadError Reader::invalid_type(std::string_view expecting) {
    auto next = peek();
    std::string found;
    // At the end of the text `value_or` gives NUL, which reaches the default branch with `next`
    // empty, so the error is "expected value".
    switch (next.value_or('\0')) {
        case 'n':
            ++index_;
            if (auto ok = ident("ull"); !ok) return ok.error();
            found = "null";
            break;
        case 't':
            ++index_;
            if (auto ok = ident("rue"); !ok) return ok.error();
            found = "boolean `true`";
            break;
        case 'f':
            ++index_;
            if (auto ok = ident("alse"); !ok) return ok.error();
            found = "boolean `false`";
            break;
        case '"': {
            ++index_;
            auto s = parse_string_body();
            if (!s) return s.error();
            found = "string " + quoted(*s, Quoting::Message);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (next && (*next == '-' || (*next >= '0' && *next <= '9'))) {
                auto n = parse_number();
                if (!n) return n.error();
                found = number_for_message(*n);
                break;
            }
            return peek_error("expected value");
    }
    return unplaced_error(fmt::format("invalid type: {}, expected {}", found, expecting));
}

ReadResult<std::string> Reader::string(std::string_view expecting) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    // Any value other than a string becomes a placed type error that names what was found.
    if (*next != '"') return std::unexpected(place(invalid_type(expecting)));
    ++index_;
    return parse_string_body();
}

ReadResult<bool> Reader::boolean(std::string_view expecting) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*next == 't' || *next == 'f') {
        ++index_;
        // `*next` still holds the first letter after the cursor moved on, so it picks both the
        // rest of the keyword and the result.
        if (auto ok = ident(*next == 't' ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
        return *next == 't';
    }
    return std::unexpected(place(invalid_type(expecting)));
}

}  // namespace tesvan::json
