#include "app/blank_line.hpp"

#include <cstdint>

namespace varnel {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank_line(std::string_view text) {
    // The text is well-formed UTF-8 (the reader decoded it), so sequences can be walked
    // by their lead byte.
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + len > text.size()) return false;
        char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        }
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

}  // namespace varnel
