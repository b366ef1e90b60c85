/*
 * Renders each Event as one JSON object on a single line. Render visits the variant, and each
 * overload builds a Line that opens with the "type" member, adds its own members and closes with
 * the brace. finish() moves the buffer out, so each Line yields one result. Every string value
 * goes through append_string, which repairs invalid UTF-8 before escaping; levels that are not
 * finite become null.
 */
#include "protocol/event.hpp"

#include <cmath>
#include <span>

#include "protocol/decode.hpp"
#include "protocol/float_text.hpp"

namespace varnel {
namespace {

void append_string(std::string& out, std::string_view text) {
    // Declared outside the branch because `text` may point into it for the rest of the function.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        append_utf8_replacing_invalid(
            repaired, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        text = repaired;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_level(std::string& out, float value) {
    // JSON has no NaN or infinity, so these values are written as null instead.
    if (std::isfinite(value)) {
        append_float_text(out, value);
    } else {
        out += "null";
    }
}

// Builds {"type":"<kind>" ... } member by member.
class Line {
public:
    explicit Line(std::string_view type) {
        out_ += "{\"type\":";
        append_string(out_, type);
    }
    // Returns the buffer so the caller appends the value straight after the colon; the name itself
    // is not escaped, and every caller passes a literal.
    std::string& member(std::string_view name) {
        out_ += ",\"";
        out_ += name;
        out_ += "\":";
        return out_;
    }
    std::string text(std::string_view name, std::string_view value) {
        append_string(member(name), value);
        return finish();
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    std::string out_;
};

struct Render {
    std::string operator()(const EventOffer& e) const { return Line("offer").text("sdp", e.sdp); }
    std::string operator()(const EventReady&) const { return Line("ready").finish(); }
    std::string operator()(const EventLevels& e) const {
        Line line("levels");
        append_level(line.member("in"), e.in);
        append_level(line.member("out"), e.out);
        return line.finish();
    }
    std::string operator()(const EventPhase& e) const {
        return Line("phase").text("phase", phase_name(e.phase));
    }
    std::string operator()(const EventDcError& e) const {
        return Line("dc_error").text("message", e.message);
    }
    std::string operator()(const EventDropped& e) const {
        Line line("dropped");
        // A bare JSON number, with no quotes.
        line.member("frames") += std::to_string(e.frames);
        return line.finish();
    }
    std::string operator()(const EventError& e) const {
        return Line("error").text("message", e.message);
    }
    std::string operator()(const EventClosed& e) const {
        return Line("closed").text("reason", close_reason_text(e.reason));
    }
};

}  // namespace

// Any phase other than speaking is named "listening".
std::string_view phase_name(Phase phase) {
    return phase == Phase::speaking ? "speaking" : "listening";
}

std::string to_line(const Event& event) { return std::visit(Render{}, event); }

}  // namespace varnel
