// Pins what this compiler gets wrong in coroutines, and what it gets right, so that the
// rules in docs/ARCHITECTURE.md follow the compiler and not hearsay.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

namespace {

namespace asio = boost::asio;

struct Counts {
    int made = 0;
    int gone = 0;
};
Counts counts;

struct Counted {
    Counted() { ++counts.made; }
    Counted(const Counted&) { ++counts.made; }
    Counted(Counted&&) noexcept { ++counts.made; }
    ~Counted() { ++counts.gone; }
};

asio::awaitable<int> take_by_value(Counted) { co_return 1; }
asio::awaitable<int> take_by_reference(const Counted&) { co_return 1; }
asio::awaitable<std::size_t> take_text(std::string text) { co_return text.size(); }

template <class Body>
Counts run(Body body) {
    counts = {};
    asio::io_context io;
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    return counts;
}

TEST(CoroutineLifetimes, ParametersAndTemporariesThatAreSafe) {
    struct Case {
        const char* form;
        asio::awaitable<void> (*body)();
    } cases[] = {
        {"temporary to a by-value parameter", []() -> asio::awaitable<void> { co_await take_by_value(Counted{}); }},
        {"named value moved to a by-value parameter",
         []() -> asio::awaitable<void> {
             Counted named;
             co_await take_by_value(std::move(named));
         }},
        {"temporary to a reference parameter",
         []() -> asio::awaitable<void> { co_await take_by_reference(Counted{}); }},
        {"named closure moved into co_spawn",
         []() -> asio::awaitable<void> {
             auto operation = [c = Counted{}]() -> asio::awaitable<int> { co_return 1; };
             co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(operation), asio::use_awaitable);
         }},
    };
    for (const auto& c : cases) {
        // A captureless lambda holds no state: making it a function pointer is safe.
        Counts seen = run(c.body);
        EXPECT_GT(seen.made, 0) << c.form;
        EXPECT_EQ(seen.made, seen.gone) << c.form;
    }
    // Text temporaries, also built by an operator, reach a by-value parameter whole
    // (the sanitizer build would report a double free).
    std::size_t size = 0;
    run([&]() -> asio::awaitable<void> {
        std::string base(100, 'x');
        size = co_await take_text(base + std::string(50, 'y'));
        size += co_await take_text(std::string(20, 'z'));
    });
    EXPECT_EQ(size, 170u);
}

// GCC 12 runs the destructor of a closure temporary inside a co_await expression twice
// (its captures are destroyed twice); other compilers once. Name the closure first.
TEST(CoroutineLifetimes, ClosureTemporaryInsideCoAwait) {
    Counts seen =
        run([]() -> asio::awaitable<void> { co_await [c = Counted{}]() -> asio::awaitable<int> { co_return 1; }(); });
    ASSERT_EQ(seen.made, 1);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
    EXPECT_EQ(seen.gone, 2) << "the compiler fault is gone: the rule can be dropped";
#else
    EXPECT_EQ(seen.gone, 1);
#endif
}

}  // namespace
