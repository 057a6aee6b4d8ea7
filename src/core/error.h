#pragma once

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesvan {

// An error message with the chain of its causes, outermost cause first.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The HTTP status of a failed control-API answer somewhere in the chain, kept through wrapping.
    std::optional<int> http_status() const { return http_status_; }
    Error&& with_http_status(int status) && {
        http_status_ = status;
        return std::move(*this);
    }

    // Puts a context message on top: this error's message becomes the first cause.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // Message and every cause on one line, separated by ": ".
    std::string chain() const;

    // The multi-line report printed when a subcommand fails, with its final line end.
    std::string report() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
    std::optional<int> http_status_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A new error with `message` over `cause`.
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected<Error>(std::move(cause).context(std::move(message)));
}

}  // namespace tesvan

// "{}" writes the message alone, "{:#}" the whole chain on one line.
template <>
struct fmt::formatter<tesvan::Error> {
    bool alternate = false;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }

    template <class Ctx>
    auto format(const tesvan::Error& error, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.message());
    }
};
