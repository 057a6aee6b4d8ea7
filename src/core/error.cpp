/*
 * Implements wrapping and printing for Error. context pushes the current message onto the front of
 * the causes, so chain and report can read the message and then the causes, outermost first.
 */
#include "core/error.h"

#include <string_view>

namespace tesvan {

// Wraps a copy, so the lvalue is left as it was.
Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

// The HTTP status is carried over. Wrapping "read failed" with causes ["x"] in "load" gives
// message "load" and causes ["read failed", "x"].
Error Error::context(std::string message) && {
    Error wrapped(std::move(message));
    wrapped.http_status_ = http_status_;
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) wrapped.causes_.push_back(std::move(cause));
    return wrapped;
}

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

namespace {

// Continuation lines of a multi-line cause line up under its first line.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        // Text that ends with '\n' produces one more line that holds only the indent.
        out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
        out.append(indent);
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    // A single cause is indented four spaces with no number. With several causes each gets its
    // index right-aligned in five columns, as in "    0: ", and its continuation lines are
    // indented seven spaces to line up after that.
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

}  // namespace tesvan
