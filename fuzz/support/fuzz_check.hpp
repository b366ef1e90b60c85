// Helpers shared by the fuzz targets: a property check that aborts (libFuzzer then keeps
// the input as a crash), and a UTF-8 reference written from the Unicode table of
// well-formed byte sequences, independent of the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "property violated: %s (%s) at %s:%d\n", (what),     \
                         #cond, __FILE__, __LINE__);                                  \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace varnel::fuzz {

// One row of the Unicode Standard's Table 3-7 (well-formed UTF-8 byte sequences): the
// allowed range of each byte.
struct Utf8Row {
    std::size_t length;
    std::array<std::uint8_t, 4> lo;
    std::array<std::uint8_t, 4> hi;
};

inline constexpr std::array<Utf8Row, 9> UTF8_ROWS{{
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
}};

// At `at`: the length of a well-formed character (complete = true), or else the length of
// the maximal subpart, the longest prefix of some well-formed sequence (at least 1).
struct Utf8Step {
    std::size_t length;
    bool complete;
};

inline Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
    std::size_t longest = 1;
    for (const Utf8Row& row : UTF8_ROWS) {
        std::size_t matched = 0;
        while (matched < row.length && at + matched < bytes.size()) {
            const auto b = static_cast<std::uint8_t>(bytes[at + matched]);
            if (b < row.lo[matched] || b > row.hi[matched]) break;
            ++matched;
        }
        if (matched == row.length) return {matched, true};
        if (matched > longest) longest = matched;
    }
    return {longest, false};
}

inline bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = utf8_step(bytes, i);
        if (!step.complete) return false;
        i += step.length;
    }
    return true;
}

// Every maximal ill-formed subsequence replaced by U+FFFD.
inline std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<std::uint8_t>(bytes[ascii]) < 0x80) ++ascii;
        if (ascii > i) {
            out.append(bytes.substr(i, ascii - i));
            i = ascii;
            continue;
        }
        const Utf8Step step = utf8_step(bytes, i);
        if (step.complete) {
            out.append(bytes.substr(i, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

// Unicode scalar values in valid UTF-8 text.
inline std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_step(text, i).length) ++count;
    return count;
}

// The first `n` scalar values of valid UTF-8 text.
inline std::string first_scalars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) {
        i += utf8_step(text, i).length;
    }
    return std::string(text.substr(0, i));
}

}  // namespace varnel::fuzz
