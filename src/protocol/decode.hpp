// decode: the bytes of one input line to text.
//
// Bytes in, owned UTF-8 text out; pure, never fails. Every maximal ill-formed subsequence
// becomes one U+FFFD (the Unicode "substitution of maximal subparts", as in WHATWG and
// ICU: F0 80 gives two U+FFFD, E1 80 41 gives U+FFFD then A, a surrogate ED A0 80 gives
// three). Then every carriage return at the end of the text is removed; carriage returns
// elsewhere stay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnel {

std::string decode(std::span<const std::uint8_t> bytes);
std::string decode(std::string_view bytes);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends `bytes` to `out` as UTF-8 with the same substitution, without touching carriage
// returns.
void append_utf8_replacing_invalid(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace varnel
