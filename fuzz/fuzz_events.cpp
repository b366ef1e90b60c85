// Event lines as the parent reads them: Events built from the input (texts from raw bytes,
// levels from 32-bit patterns including NaN, infinities and denormals, any frame count)
// are rendered with to_line.
//
// Properties: the line is one line (no LF or CR byte), valid JSON, an object whose members
// are "type" and then the kind's members in their order; texts read back equal to the
// original, with ill-formed UTF-8 replaced by U+FFFD as maximal subparts; escapes are only
// \" \\ \b \t \n \f \r and lower-case \u00xx for the other controls; a level that is not
// finite is null, any other reads back as the same float bit for bit (-0.0 included), in
// plain notation when 1e-6 <= |x| < 1e13 (and for 0) and in exponent notation otherwise;
// the frame count reads back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/event.hpp"
#include "support/fuzz_check.hpp"

namespace varnel::fuzz {
namespace {

// Levels worth hitting more often than random bit patterns do: zeros, the notation
// boundaries, denormals, extremes, the non-finite values.
constexpr std::array<std::uint32_t, 16> SPECIAL_BITS{
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
    0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x358637BD, 0x358637BE,
    0x358637BC, 0x551184E7, 0x551184E6, 0x551184E8,
};

float level_from(FuzzedDataProvider& p) {
    const auto pick = p.ConsumeIntegral<std::uint8_t>();
    const auto bits = p.ConsumeIntegral<std::uint32_t>();
    return std::bit_cast<float>(pick < SPECIAL_BITS.size() ? SPECIAL_BITS[pick] : bits);
}

std::string expected_text(const std::string& raw) {
    return valid_utf8(raw) ? raw : replace_invalid_utf8(raw);
}

// Every escape in the line is one of the documented ones.
void check_escapes(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') continue;
        FUZZ_CHECK(i + 1 < line.size(), "escape complete");
        const char e = line[++i];
        if (e == 'u') {
            FUZZ_CHECK(i + 4 < line.size(), "\\u escape complete");
            const std::string_view hex = line.substr(i + 1, 4);
            FUZZ_CHECK(hex.substr(0, 2) == "00" &&
                           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos,
                       "\\u00xx in lower case");
            const auto code = std::strtoul(std::string(hex).c_str(), nullptr, 16);
            FUZZ_CHECK(code < 0x20 && code != 0x08 && code != 0x09 && code != 0x0A &&
                           code != 0x0C && code != 0x0D,
                       "\\u only for controls without a short escape");
            i += 4;
        } else {
            FUZZ_CHECK(std::string_view("\"\\btnfr").find(e) != std::string_view::npos,
                       "only the documented short escapes");
        }
    }
}

// The text of the number after `"name":` in the line.
std::string token_after(const std::string& line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    FUZZ_CHECK(at != std::string::npos, "member present");
    const std::size_t begin = at + key.size();
    const std::size_t end = line.find_first_of(",}", begin);
    FUZZ_CHECK(end != std::string::npos, "member value ends");
    return line.substr(begin, end - begin);
}

bool digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_level(const std::string& token, float value) {
    if (!std::isfinite(value)) {
        FUZZ_CHECK(token == "null", "a level that is not finite is null");
        return;
    }
    char* end = nullptr;
    const float back = std::strtof(token.c_str(), &end);
    FUZZ_CHECK(end == token.c_str() + token.size(), "the level is a number");
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(value),
               "the level reads back as the same float, bit for bit");

    std::string_view t = token;
    FUZZ_CHECK(std::signbit(value) == (t.front() == '-'), "a minus sign exactly when negative");
    if (t.front() == '-') t.remove_prefix(1);
    const double magnitude = std::fabs(std::strtod(token.c_str(), nullptr));
    const std::size_t e_at = t.find('e');
    if (e_at == std::string_view::npos) {
        FUZZ_CHECK(magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e13),
                   "plain notation only inside 1e-6 <= |x| < 1e13");
        const std::size_t point = t.find('.');
        FUZZ_CHECK(point != std::string_view::npos && digits(t.substr(0, point)) &&
                       digits(t.substr(point + 1)),
                   "plain: digits, point, at least one digit");
        FUZZ_CHECK(point == 1 || t.front() != '0', "no leading zero");
    } else {
        FUZZ_CHECK(magnitude != 0.0 && (magnitude < 1e-6 || magnitude >= 1e13),
                   "exponent notation only outside 1e-6 <= |x| < 1e13");
        const std::string_view mantissa = t.substr(0, e_at);
        const std::string_view exponent = t.substr(e_at + 1);
        FUZZ_CHECK(mantissa.size() == 1 ? digits(mantissa)
                                        : (mantissa.size() > 2 && mantissa[1] == '.' &&
                                           digits(mantissa.substr(0, 1)) &&
                                           digits(mantissa.substr(2))),
                   "exponent form: d or d.ddd");
        FUZZ_CHECK(mantissa.front() != '0', "first digit is significant");
        FUZZ_CHECK(exponent.size() >= 2 && (exponent[0] == '+' || exponent[0] == '-') &&
                       digits(exponent.substr(1)) && exponent[1] != '0',
                   "exponent: sign and digits without leading zeros");
    }
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    using namespace varnel::fuzz;
    using ordered = nlohmann::ordered_json;
    FuzzedDataProvider p(data, size);

    Event event;
    std::string type;
    // Member name and the text it should read back as, for the kinds that carry a text.
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::string> members;
    switch (p.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: {
            std::string sdp = p.ConsumeRandomLengthString();
            texts.emplace_back("sdp", expected_text(sdp));
            event = EventOffer{std::move(sdp)};
            type = "offer";
            break;
        }
        case 1: event = EventReady{}; type = "ready"; break;
        case 2: {
            const float in = level_from(p);
            const float out = level_from(p);
            event = EventLevels{in, out};
            type = "levels";
            members = {"in", "out"};
            break;
        }
        case 3: {
            const bool speaking = p.ConsumeBool();
            event = EventPhase{speaking ? Phase::speaking : Phase::listening};
            type = "phase";
            texts.emplace_back("phase", speaking ? "speaking" : "listening");
            break;
        }
        case 4: {
            std::string message = p.ConsumeRandomLengthString();
            texts.emplace_back("message", expected_text(message));
            event = EventDcError{std::move(message)};
            type = "dc_error";
            break;
        }
        case 5:
            event = EventDropped{p.ConsumeIntegral<std::uint64_t>()};
            type = "dropped";
            members = {"frames"};
            break;
        case 6: {
            std::string message = p.ConsumeRandomLengthString();
            texts.emplace_back("message", expected_text(message));
            event = EventError{std::move(message)};
            type = "error";
            break;
        }
        default: {
            const auto reason = static_cast<CloseReason>(
                p.ConsumeIntegralInRange<int>(0, static_cast<int>(CloseReason::offer_error)));
            texts.emplace_back("reason", std::string(close_reason_text(reason)));
            event = EventClosed{reason};
            type = "closed";
            break;
        }
    }
    for (const auto& [name, text] : texts) members.push_back(name);

    const std::string line = to_line(event);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "one line: no CR or LF byte");
    FUZZ_CHECK(line.rfind("{\"type\":\"" + type + "\"", 0) == 0, "\"type\" comes first");
    check_escapes(line);

    const ordered json = ordered::parse(line, nullptr, false);
    FUZZ_CHECK(!json.is_discarded(), "valid JSON (and valid UTF-8)");
    FUZZ_CHECK(json.is_object() && json.size() == members.size() + 1, "an object of the members");
    auto it = json.begin();
    FUZZ_CHECK(it.key() == "type" && it.value() == type, "type member");
    for (const std::string& name : members) {
        ++it;
        FUZZ_CHECK(it.key() == name, "members in their order");
    }
    for (const auto& [name, text] : texts) {
        FUZZ_CHECK(json[name].is_string() && json[name].get<std::string>() == text,
                   "text reads back (ill-formed UTF-8 replaced)");
    }
    if (const auto* levels = std::get_if<EventLevels>(&event)) {
        check_level(token_after(line, "in"), levels->in);
        check_level(token_after(line, "out"), levels->out);
    }
    if (const auto* dropped = std::get_if<EventDropped>(&event)) {
        const std::string token = token_after(line, "frames");
        FUZZ_CHECK(digits(token) && (token == "0" || token.front() != '0'), "plain decimal digits");
        FUZZ_CHECK(json["frames"].is_number_unsigned() &&
                       json["frames"].get<std::uint64_t>() == dropped->frames,
                   "frame count reads back");
    }
    return 0;
}
