/*
 * Encodes bytes as padded standard Base64 and decodes only its canonical form. A 256-entry table
 * built at compile time maps each alphabet byte to its 6-bit value and every other byte to
 * kInvalid. Decoding checks the symbols, the padding and the length before it converts anything,
 * and finally rejects leftover non-zero bits.
 */
#include "core/base64.h"

#include <array>

namespace tesvan {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four symbols for each started group of three bytes: 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // 24 bits are split into four 6-bit alphabet indexes.
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two symbols and "==", two give three symbols and "=". For the byte
    // 0x4D, n is 0x4D0000, giving indexes 19 and 16, which is "TQ==".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Padding may only end the input: the symbols are everything before the first '='.
    std::size_t symbols = text.find('=');
    if (symbols == std::string_view::npos) symbols = text.size();
    for (std::size_t i = 0; i < symbols; ++i) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        if (kDecode[byte] == kInvalid) return fail(fmt::format("Invalid symbol {}, offset {}.", byte, i));
    }
    for (std::size_t i = symbols; i < text.size(); ++i) {
        if (text[i] != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", int{'='}, symbols));
    }
    // A single leftover symbol carries only 6 bits, which cannot make up a byte.
    if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", symbols));
    std::size_t padding = text.size() - symbols;
    // Padding must bring the length to a multiple of four: two leftover symbols need "==", three
    // need "=", none need nothing.
    if (padding != (4 - symbols % 4) % 4) return fail("Invalid padding");

    std::vector<std::uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    // Fewer than 8 bits stay in acc after each step, so acc never holds more than 13 bits.
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | kDecode[static_cast<std::uint8_t>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // The unused low bits of the last symbol must be zero. "TR==" also yields 0x4D but leaves the
    // bits 0001, so it is refused.
    if (acc != 0) {
        auto last = static_cast<std::uint8_t>(text[symbols - 1]);
        return fail(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
    return out;
}

}  // namespace tesvan
