/*
 * Implements the container readers of a strict JSON Reader that moves an index through its input:
 * lists, maps, fixed-field structures, an untyped value and skipping. Each container reader checks
 * its opening bracket, spends one depth level with enter, hands each element or entry to a
 * callback that reads from the same reader, then calls leave and consumes the closing bracket with
 * end_array or end_object. next_key and next_element deal with separators and trailing commas. An
 * error from a callback takes precedence over an error at the closing bracket, and both go through
 * place.
 */
#include <utility>
#include <vector>

#include "core/json_reader.h"

namespace tesvan::json {

// Every successful enter is matched by exactly one leave; each container reader calls leave on
// every path, errors included, before it checks the closing bracket.
ReadResult<> Reader::enter() {
    // 128 levels are read; the 129th is refused.
    if (depth_left_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    --depth_left_;
    return {};
}

ReadResult<> Reader::colon() {
    auto next = peek_ws();
    if (next == ':') {
        ++index_;
        return {};
    }
    if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
    return std::unexpected(peek_error("expected `:`"));
}

// Returns none at '}' without consuming it. Otherwise it leaves the index just after the key's
// closing quote, before the colon. first is cleared at the first key, so a leading ',' is refused
// and every later key must follow one.
ReadResult<std::optional<std::string>> Reader::next_key(bool& first) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*next == '}') return std::optional<std::string>();
    // For "{,\"a\"" the first-key branch is taken, and then the ',' fails as "key must be a
    // string".
    if (*next == ',' && !first) {
        ++index_;
        next = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*next == '"') {
        ++index_;
        auto key = parse_string_body();
        if (!key) return std::unexpected(key.error());
        return std::optional<std::string>(std::move(*key));
    }
    // This is reached for "{\"a\":1,}" after the comma has been consumed.
    if (*next == '}') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("key must be a string"));
}

ReadResult<> Reader::end_object() {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*next == '}') {
        ++index_;
        return {};
    }
    if (*next == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
}

// Follows the same separator rules as next_key but leaves the index on the element's first
// character; true means an element follows.
ReadResult<bool> Reader::next_element(bool& first) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*next == ']') return false;
    if (*next == ',' && !first) {
        ++index_;
        next = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peek_error("expected `,` or `]`"));
    }
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*next == ']') return std::unexpected(peek_error("trailing comma"));
    return true;
}

ReadResult<> Reader::end_array() {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*next == ']') {
        ++index_;
        return {};
    }
    // A comma can get here when an array-form struct has more elements than fields. With four
    // fields, a fifth element gives "trailing characters", and a comma followed by ']' gives
    // "trailing comma".
    if (*next == ',') {
        ++index_;
        if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    }
    return std::unexpected(peek_error("trailing characters"));
}

// Builds an nlohmann::json value. After 'n' the rest is checked with ident, 't' and 'f' go to
// boolean, and a '-' or a digit goes to parse_number.
ReadResult<nlohmann::json> Reader::any() {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*next) {
        case 'n':
            ++index_;
            if (auto ok = ident("ull"); !ok) return std::unexpected(ok.error());
            return nlohmann::json(nullptr);
        case 't':
        case 'f': {
            auto b = boolean();
            if (!b) return std::unexpected(b.error());
            return nlohmann::json(*b);
        }
        case '"': {
            ++index_;
            auto s = parse_string_body();
            if (!s) return std::unexpected(s.error());
            return nlohmann::json(std::move(*s));
        }
        case '[': {
            nlohmann::json array = nlohmann::json::array();
            auto read = list([&]() -> ReadResult<> {
                auto element = any();
                if (!element) return std::unexpected(element.error());
                array.push_back(std::move(*element));
                return {};
            });
            if (!read) return std::unexpected(read.error());
            return array;
        }
        case '{': {
            nlohmann::json object = nlohmann::json::object();
            auto read = map([&](std::string key) -> ReadResult<> {
                auto value = any();
                if (!value) return std::unexpected(value.error());
                // Assigning by key means that a repeated key keeps the later value.
                object[std::move(key)] = std::move(*value);
                return {};
            });
            if (!read) return std::unexpected(read.error());
            return object;
        }
        default:
            if (*next == '-' || (*next >= '0' && *next <= '9')) return parse_number();
            return std::unexpected(peek_error("expected value"));
    }
}

// The flag is restored before the result is checked, so range checks come back on after a failure
// too.
ReadResult<> Reader::skip() {
    // Skipped values obey the same syntax and nesting limit as read ones, but no range checks.
    bool saved = std::exchange(check_ranges_, false);
    auto value = any();
    check_ranges_ = saved;
    if (!value) return std::unexpected(value.error());
    return {};
}

ReadResult<> Reader::list(const std::function<ReadResult<>()>& element) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    // A wrong type is reported before any depth is spent, so no leave is owed.
    if (*next != '[') return std::unexpected(place(invalid_type("a sequence")));
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    ++index_;
    bool first = true;
    // ret starts as success, so "[]" succeeds without calling element.
    ReadResult<> ret;
    while (true) {
        auto more = next_element(first);
        if (!more) {
            ret = std::unexpected(more.error());
            break;
        }
        if (!*more) break;
        if (ret = element(); !ret) break;
    }
    leave();
    auto done = end_array();
    // If both an element and the closing bracket failed, the element's error is the one reported.
    if (!ret) return std::unexpected(place(ret.error()));
    if (!done) return std::unexpected(place(done.error()));
    return {};
}

ReadResult<std::vector<std::string>> Reader::string_list() {
    std::vector<std::string> out;
    auto ok = list([&]() -> ReadResult<> {
        auto element = string();
        if (!element) return std::unexpected(element.error());
        out.push_back(std::move(*element));
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// The key is handed over by value. Repeated keys each reach entry, and what happens to them is up
// to entry.
ReadResult<> Reader::map(const std::function<ReadResult<>(std::string key)>& entry) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*next != '{') return std::unexpected(place(invalid_type("a map")));
    if (auto ok = enter(); !ok) return std::unexpected(ok.error());
    ++index_;
    bool first = true;
    ReadResult<> ret;
    while (true) {
        auto key = next_key(first);
        if (!key) {
            ret = std::unexpected(key.error());
            break;
        }
        if (!*key) break;
        if (ret = colon(); !ret) break;
        if (ret = entry(std::move(**key)); !ret) break;
    }
    leave();
    auto done = end_object();
    if (!ret) return std::unexpected(place(ret.error()));
    if (!done) return std::unexpected(place(done.error()));
    return {};
}

// Accepts a struct in object form or in array form. In array form the fields are taken by
// position, and a shorter array passes only if every missing field has required_in_array unset.
// For Installation, ["a.exe","Game"] passes, while ["a.exe"] fails with "invalid length 1,
// expected struct Installation with 4 elements".
ReadResult<> Reader::structure(std::string_view name, std::span<const FieldSpec> fields,
                               const std::function<ReadResult<>(std::size_t)>& field) {
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
    ReadResult<> ret;
    ReadResult<> done;
    if (*next == '[') {
        if (auto ok = enter(); !ok) return std::unexpected(ok.error());
        ++index_;
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = next_element(first);
            if (!more) {
                ret = std::unexpected(more.error());
                break;
            }
            if (!*more) {
                if (!fields[i].required_in_array) continue;
                ret = std::unexpected(unplaced_error(
                    fmt::format("invalid length {}, expected struct {} with {} elements", i, name, fields.size())));
                break;
            }
            if (ret = field(i); !ret) break;
        }
        leave();
        done = end_array();
    } else if (*next == '{') {
        if (auto ok = enter(); !ok) return std::unexpected(ok.error());
        ++index_;
        // Records which known fields have appeared in object form, so repeats and missing required
        // fields can be found.
        std::vector<bool> seen(fields.size(), false);
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) {
                ret = std::unexpected(key.error());
                break;
            }
            if (!*key) break;
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != **key) ++i;
            if (i == fields.size()) {
                if (ret = colon(); !ret) break;
                if (ret = skip(); !ret) break;
                continue;
            }
            // A repeated known field is refused before its value is read.
            if (seen[i]) {
                ret = std::unexpected(unplaced_error(fmt::format("duplicate field `{}`", fields[i].key)));
                break;
            }
            seen[i] = true;
            if (ret = colon(); !ret) break;
            if (ret = field(i); !ret) break;
        }
        // Required fields are checked only when nothing else failed, so an earlier error is not
        // hidden by a "missing field" error.
        if (ret) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].required_in_object && !seen[i]) {
                    ret = std::unexpected(unplaced_error(fmt::format("missing field `{}`", fields[i].key)));
                    break;
                }
            }
        }
        leave();
        done = end_object();
    } else {
        return std::unexpected(place(invalid_type(fmt::format("struct {}", name))));
    }
    if (!ret) return std::unexpected(place(ret.error()));
    if (!done) return std::unexpected(place(done.error()));
    return {};
}

}  // namespace tesvan::json
