/*
 * Tests parse_input_event and input_event_from_value, which turn one JSON message into a Key,
 * Mouse, Gamepad or Stop event, or into nothing. show renders each alternative of the InputEvent
 * variant as one line, and read turns a failed parse into invalid, so each case compares a single
 * string. Tables cover the object form keyed by type, the positional array form, the inputs that
 * must be refused, very large or deep inputs, and the value reader over JSON parsed beforehand.
 */
#include "input/input_event.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tesvan::input {
namespace {

std::string show(const InputEvent& event) {
    struct {
        std::string operator()(const Key& k) const { return "key " + k.code + (k.down ? " down" : " up"); }
        std::string operator()(const Mouse& m) const {
            // An absent coordinate prints as a dash, so an explicit null and a missing field read
            // the same.
            auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
            return fmt::format("mouse {} {} b{} {} {}", m.dx, m.dy, m.buttons, opt(m.x), opt(m.y));
        }
        std::string operator()(const Gamepad& g) const {
            return fmt::format("gamepad [{}] [{}]", fmt::join(g.axes, ","), fmt::join(g.buttons, ","));
        }
        std::string operator()(const Stop&) const { return "stop"; }
    } visitor;
    return std::visit(visitor, event);
}

std::string read(std::string_view bytes) {
    auto event = parse_input_event(bytes);
    return event ? show(*event) : "invalid";
}

TEST(InputEventTest, ReadsEveryVariantInBothForms) {
    // Key order in objects does not matter, stop ignores extra fields of any shape, and whitespace
    // around the document is allowed. In the array form trailing mouse fields may be left out, and
    // integers beyond 64 bits still parse for dx and dy, printed as doubles.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"type":"stop"})", "stop"},
        {R"({"type":"stop","reason":"done","x":{"deep":[1,2,{"a":null}]}})", "stop"},
        {R"({"down":true,"code":"ArrowUp","type":"key"})", "key ArrowUp down"},
        {R"({"code":"KeyQ","type":"key","down":false})", "key KeyQ up"},
        {R"({"type":"mouse","dx":0,"dy":0})", "mouse 0 0 b0 - -"},
        {R"({"type":"mouse","dx":3,"dy":-2.5,"buttons":1,"x":null,"y":0.25})", "mouse 3 -2.5 b1 - 0.25"},
        {R"({"type":"mouse","dx":1e2,"dy":-0.0,"buttons":255,"x":1,"y":0})", "mouse 100 -0 b255 1 0"},
        {R"({"type":"mouse","dx":18446744073709551616,"dy":-9223372036854775808})",
         "mouse 1.8446744073709552e+19 -9.223372036854776e+18 b0 - -"},
        {R"({"type":"gamepad","axes":[],"buttons":[]})", "gamepad [] []"},
        {R"({"type":"gamepad","axes":[0.5,-1],"buttons":[1,0,0.25]})", "gamepad [0.5,-1] [1,0,0.25]"},
        {R"(["key","ArrowUp",true])", "key ArrowUp down"},
        {R"(["mouse",1,2])", "mouse 1 2 b0 - -"},
        {R"(["mouse",1,2,3,null,0.5])", "mouse 1 2 b3 - 0.5"},
        {R"(["gamepad",[1],[]])", "gamepad [1] []"},
        {R"(["stop"])", "stop"},
        {" \t\r\n{\"type\":\"stop\"} \n\r\t", "stop"},
        {R"({"type":"key","code":"\u00e9\ud83d\ude00","down":true})", "key \u00e9\U0001F600 down"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(read(bytes), expected) << bytes;
}

TEST(InputEventTest, RefusesEveryDeviation) {
    // Refused: a tag of wrong case or type, any duplicate key even with equal values, buttons that
    // are not an integer from 0 to 255 written without fraction or exponent, numbers that overflow
    // to infinity even in ignored fields, wrong array lengths, text or a form feed after the
    // document, non-object roots, and invalid UTF-8 or lone surrogates, raw or escaped.
    const std::string_view cases[] = {
        // tag
        R"({"type":"Key","code":"ArrowUp","down":true})",
        R"({"type":1})",
        R"({"code":"ArrowUp","down":true})",
        R"({"type":"stop","type":"stop"})",
        R"({"type":"key","code":"ArrowUp","down":true,"type":"mouse"})",
        R"([])",
        R"([1,2])",
        R"(["Stop"])",
        // fields
        R"({"type":"key","code":"ArrowUp","down":1})",
        R"({"type":"key","code":"ArrowUp"})",
        R"({"type":"key","code":5,"down":true})",
        R"({"type":"key","code":"ArrowUp","code":"ControlLeft","down":true})",
        R"({"type":"stop","reason":1,"reason":2})",
        R"({"type":"mouse","dx":"1","dy":0})",
        R"({"type":"mouse","dx":1})",
        R"({"type":"mouse","dx":1,"dy":0,"buttons":1.0})",
        R"({"type":"mouse","dx":1,"dy":0,"buttons":1e0})",
        R"({"type":"mouse","dx":1,"dy":0,"buttons":-1})",
        R"({"type":"mouse","dx":1,"dy":0,"buttons":256})",
        R"({"type":"mouse","dx":1,"dy":0,"buttons":null})",
        R"({"type":"mouse","dx":1,"dy":0,"x":"0.5"})",
        R"({"type":"mouse","dx":1e400,"dy":0})",
        R"({"type":"stop","extra":-1e400})",
        R"({"type":"gamepad","axes":[0,null],"buttons":[]})",
        R"({"type":"gamepad","buttons":[1]})",
        R"({"type":"gamepad","axes":{},"buttons":[]})",
        R"({"type":"gamepad","axes":[1e999],"buttons":[]})",
        // array form
        R"(["key","ArrowUp"])",
        R"(["key","ArrowUp",true,1])",
        R"(["mouse",1])",
        R"(["mouse",1,2,3,null,0.5,7])",
        R"(["gamepad",[]])",
        R"(["stop",1])",
        // the document
        R"({"type":"stop"}{"type":"stop"})",
        R"({"type":"stop"} x)",
        R"({"type":"stop"})"
        "\f",
        R"("stop")",
        "null",
        "12",
        "",
        "   ",
        R"({"type":"stop")",
        R"({"type":"stop",})",
        "{\"type\":\"key\",\"code\":\"\xff\",\"down\":true}",
        "{\"type\":\"key\",\"code\":\"\xc3\",\"down\":true}",
        R"({"type":"key","code":"\ud800","down":true})",
        "{\"type\":\"stop\",\"\xed\xa0\x80\":1}",
    };
    for (std::string_view bytes : cases) EXPECT_EQ(read(bytes), "invalid") << bytes;
}

// Nesting 100000 deep inside an ignored field is refused, while 50001 array elements and 5000
// extra keys are read.
TEST(InputEventTest, HostileShapesEndQuickly) {
    std::string deep = R"({"type":"stop","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(read(deep), "invalid");

    std::string many = R"({"type":"gamepad","axes":[)";
    for (int i = 0; i < 50000; ++i) many += "0,";
    many += R"(0],"buttons":[]})";
    auto event = parse_input_event(many);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<Gamepad>(*event).axes.size(), 50001u);

    std::string keys = R"({"type":"stop")";
    for (int i = 0; i < 5000; ++i) keys += fmt::format(R"(,"k{}":{})", i, i);
    keys += "}";
    EXPECT_EQ(read(keys), "stop");
}

// Values built in code get the same checks: 1.0 and 1e0 parse as floating-point JSON and are
// refused as buttons, infinity and NaN, which JSON text cannot carry, are refused, and so are a
// bare string, an empty object and a two-element stop array.
TEST(InputEventTest, ValueReaderAppliesTheSameRules) {
    using nlohmann::json;
    auto from = [](json value) {
        auto event = input_event_from_value(std::move(value));
        return event ? show(*event) : "invalid";
    };
    EXPECT_EQ(from(json::parse(R"({"dy":2,"type":"mouse","dx":1,"buttons":2})")), "mouse 1 2 b2 - -");
    EXPECT_EQ(from(json{{"type", "mouse"}, {"dx", 1}, {"dy", 2}, {"buttons", 7}}), "mouse 1 2 b7 - -");
    EXPECT_EQ(from(json::parse(R"(["key","Space",false])")), "key Space up");
    EXPECT_EQ(from(json::parse(R"({"type":"stop","reason":[1]})")), "stop");

    EXPECT_EQ(from(json::parse(R"({"type":"mouse","dx":1,"dy":2,"buttons":1.0})")), "invalid");
    EXPECT_EQ(from(json::parse(R"({"type":"mouse","dx":1,"dy":2,"buttons":1e0})")), "invalid");
    EXPECT_EQ(from(json{{"type", "mouse"}, {"dx", 1}, {"dy", 2}, {"buttons", -1}}), "invalid");
    EXPECT_EQ(from(json{{"type", "mouse"}, {"dx", std::numeric_limits<double>::infinity()}, {"dy", 0}}), "invalid");
    EXPECT_EQ(from(json{{"type", "gamepad"}, {"axes", {std::nan("")}}, {"buttons", json::array()}}), "invalid");
    EXPECT_EQ(from(json("stop")), "invalid");
    EXPECT_EQ(from(json::object()), "invalid");
    EXPECT_EQ(from(json::parse(R"(["stop",null])")), "invalid");
}

}  // namespace
}  // namespace tesvan::input
