#include "protocol/decode.hpp"

namespace varnel {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of a well-formed sequence that starts with `lead` and the allowed range of its
// second byte (Unicode Table 3-7); length 0 for a byte that cannot start one.
struct Lead {
    std::size_t length;
    std::uint8_t second_lo;
    std::uint8_t second_hi;
};

constexpr Lead classify(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

// Number of bytes at bytes[i] that form a valid prefix of the sequence its lead byte
// starts, and whether that prefix is a whole character. A lead byte that cannot start
// a sequence gives {1, false}.
struct Step {
    std::size_t length;
    bool complete;
};

Step step_at(std::span<const std::uint8_t> bytes, std::size_t i) {
    if (bytes[i] < 0x80) return {1, true};
    const Lead lead = classify(bytes[i]);
    if (lead.length == 0) return {1, false};
    std::size_t valid = 1;
    while (valid < lead.length && i + valid < bytes.size()) {
        const std::uint8_t b = bytes[i + valid];
        const bool ok = valid == 1 ? (b >= lead.second_lo && b <= lead.second_hi)
                                   : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++valid;
    }
    return {valid, valid == lead.length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = step_at(bytes, i);
        if (!step.complete) return false;
        i += step.length;
    }
    return true;
}

void append_utf8_replacing_invalid(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Copy the run of ASCII bytes at once.
        std::size_t run = i;
        while (run < n && bytes[run] < 0x80) ++run;
        out.append(reinterpret_cast<const char*>(bytes.data() + i), run - i);
        i = run;
        if (i == n) break;

        // A valid prefix that is not a whole character is one maximal ill-formed
        // subsequence and becomes one U+FFFD.
        const Step step = step_at(bytes, i);
        if (step.complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), step.length);
        } else {
            out += REPLACEMENT;
        }
        i += step.length;
    }
}

std::string decode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_replacing_invalid(out, bytes);
    while (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

std::string decode(std::string_view bytes) {
    return decode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace varnel
