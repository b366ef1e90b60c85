/*
 * Checks an SDP answer's line structure by hand before GStreamer parses it, then reads the DTLS
 * fingerprints, header extensions, Opus terms and ICE-lite flag from the parsed message.
 * check_syntax walks the text line by line and stops at the first fault, naming its line. Only
 * text that passes reaches gst_sdp_message_parse_buffer. The extension and Opus readers look only
 * at the first audio section, and a rejected one (port 0) ends the search. The fingerprint reader
 * covers every section that is not rejected. Small helpers check digits, trim spaces and tabs, and
 * match "<payload type> " prefixes.
 */
#include "peer/sdp_answer.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "peer/opus_capability.hpp"

namespace varnel {
namespace {

// Line numbers start at 1 and count every line, empty ones included.
Error syntax_error(std::size_t line, std::string_view what) {
    return make_error("invalid SDP: line " + std::to_string(line) + ": " + std::string(what));
}

// Only ASCII 0-9 counts, and empty text gives false, so callers need no separate empty check.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "m=<media> <port>[/<count>] <proto> <fmt> ..."
bool media_line_ok(std::string_view value) {
    // Splits on single spaces, so two spaces in a row give an empty token and fail the line.
    // "audio 9/2 UDP/TLS/RTP/SAVPF 111" gives four tokens and the port "9", which passes.
    std::vector<std::string_view> tokens;
    while (!value.empty()) {
        std::size_t space = value.find(' ');
        std::string_view token = value.substr(0, space);
        if (token.empty()) return false;
        tokens.push_back(token);
        value = space == std::string_view::npos ? std::string_view{} : value.substr(space + 1);
    }
    if (tokens.size() < 4) return false;
    // The port is the part before any '/' and must be one to five digits; what follows the slash
    // is not read.
    std::string_view port = tokens[1].substr(0, tokens[1].find('/'));
    return all_digits(port) && port.size() <= 5;
}

Status check_syntax(std::string_view text) {
    if (text.empty()) return make_error("invalid SDP: empty text");
    bool seen_o = false, seen_s = false, seen_t = false, seen_m = false, trailing = false;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ++number;
        // A '\r' just before the '\n' is dropped, so both CRLF and LF text pass. Text ending in
        // one '\n' yields no empty line, because the loop ends once the rest is empty.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            trailing = true;  // only allowed at the very end
            continue;
        }
        // An empty line is allowed only if no other line follows it. The error names the line
        // before the current one, which is the last empty line.
        if (trailing) return syntax_error(number - 1, "empty line");
        // SDP text carries no NUL and no bare carriage return; GStreamer's parser would stop
        // at a NUL and silently apply only what came before it.
        if (line.find('\0') != std::string_view::npos) return syntax_error(number, "NUL byte");
        if (line.find('\r') != std::string_view::npos) return syntax_error(number, "stray carriage return");
        // The type must be a lowercase letter followed by '=', so "V=0" or "a:x" fails here.
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
            return syntax_error(number, "not of the form <type>=<value>");
        }
        std::string_view value = line.substr(2);
        if (number == 1) {
            if (line != "v=0") return syntax_error(1, "expected v=0");
            continue;
        }
        // o=, s= and t= must all come before the first m=, in any order. Other letters are
        // accepted without checks.
        switch (line[0]) {
            case 'v': return syntax_error(number, "v= only opens the description");
            case 'o': seen_o = true; break;
            case 's': seen_s = true; break;
            case 't': seen_t = true; break;
            case 'm':
                if (!seen_o || !seen_s || !seen_t) {
                    return syntax_error(number, "media section before o=, s= and t=");
                }
                if (!media_line_ok(value)) return syntax_error(number, "malformed m= line");
                seen_m = true;
                break;
            default: break;
        }
    }
    if (!seen_m) return make_error("invalid SDP: no media section");
    return {};
}

// Takes an accessor so that session and media attributes share one loop. Lines that are not
// "fingerprint", have no value, or fail parse_fingerprint are skipped, so the list may be empty.
std::vector<DtlsFingerprint> fingerprints_of(const GstSDPAttribute* (*get)(const void*, guint),
                                             const void* owner, guint count) {
    std::vector<DtlsFingerprint> out;
    for (guint i = 0; i < count; ++i) {
        const GstSDPAttribute* attr = get(owner, i);
        if (!attr || g_strcmp0(attr->key, "fingerprint") != 0 || !attr->value) continue;
        if (auto fp = parse_fingerprint(attr->value)) out.push_back(std::move(*fp));
    }
    return out;
}

}  // namespace

// Parsing happens only after the syntax check passes, so the parser never sees a NUL byte. The
// length is passed explicitly because a string_view need not end in NUL.
Result<gst::SdpMessage> parse_sdp_answer(std::string_view text) {
    if (Status syntax = check_syntax(text); !syntax) return make_error(syntax.error());
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new(&raw) != GST_SDP_OK) return make_error("cannot allocate SDP message");
    gst::SdpMessage sdp(raw);
    GstSDPResult parsed = gst_sdp_message_parse_buffer(
        reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()), sdp.get());
    if (parsed != GST_SDP_OK) {
        return make_error("invalid SDP: parse error " + std::to_string(static_cast<int>(parsed)));
    }
    return sdp;
}

// Session-level fingerprints are read once and copied into every section that has none of its own.
// Rejected sections are skipped, so the index counts accepted sections only: sections on ports 9,
// 0 and 9 give two entries.
std::vector<std::vector<DtlsFingerprint>> answer_fingerprints(const GstSDPMessage& sdp) {
    auto session_attr = [](const void* owner, guint i) {
        return gst_sdp_message_get_attribute(static_cast<const GstSDPMessage*>(owner), i);
    };
    auto media_attr = [](const void* owner, guint i) {
        return gst_sdp_media_get_attribute(static_cast<const GstSDPMedia*>(owner), i);
    };
    std::vector<DtlsFingerprint> session =
        fingerprints_of(session_attr, &sdp, gst_sdp_message_attributes_len(&sdp));

    std::vector<std::vector<DtlsFingerprint>> out;
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        if (gst_sdp_media_get_port(media) == 0) continue;
        std::vector<DtlsFingerprint> own =
            fingerprints_of(media_attr, media, gst_sdp_media_attributes_len(media));
        out.push_back(own.empty() ? session : std::move(own));
    }
    return out;
}

namespace {

// "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
std::optional<HeaderExtension> parse_extmap(std::string_view value) {
    // "3/recvonly urn:x extra" splits into the id "3", the direction "recvonly" and the URI
    // "urn:x"; anything after the URI's next space is dropped.
    std::size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view id_part = value.substr(0, space);
    std::string_view uri = value.substr(space + 1);
    uri = uri.substr(0, uri.find(' '));
    std::string_view direction;
    if (std::size_t slash = id_part.find('/'); slash != std::string_view::npos) {
        direction = id_part.substr(slash + 1);
        id_part = id_part.substr(0, slash);
    }
    // Three digits at most keeps stoi within range. The 1-14 check below then drops 0 and
    // two-byte-form ids.
    if (!all_digits(id_part) || id_part.size() > 3 || uri.empty()) return std::nullopt;
    if (!direction.empty() && direction != "sendrecv" && direction != "recvonly") return std::nullopt;
    int id = std::stoi(std::string(id_part));
    if (id < 1 || id > 14) return std::nullopt;
    return HeaderExtension{id, std::string(uri)};
}

}  // namespace

// The loop returns inside the first audio section whatever it finds there. A rejected section
// returns the empty list, and later audio sections are never read.
std::vector<HeaderExtension> accepted_send_extensions(const GstSDPMessage& sdp) {
    std::vector<HeaderExtension> out;
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
        if (gst_sdp_media_get_port(media) == 0) return out;
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
            if (!attr || g_strcmp0(attr->key, "extmap") != 0 || !attr->value) continue;
            std::optional<HeaderExtension> extension = parse_extmap(attr->value);
            if (!extension) continue;
            // An id or URI given twice is an error of the answer; the first one counts.
            bool repeated = false;
            // A line whose id or URI matches any kept one is dropped. For (1, A), (1, B), (2, A)
            // only (1, A) is kept.
            for (const HeaderExtension& seen : out) {
                repeated = repeated || seen.id == extension->id || seen.uri == extension->uri;
            }
            if (!repeated) out.push_back(std::move(*extension));
        }
        return out;
    }
    return out;
}

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole number of at most 9 digits within [low, high].
std::optional<std::int32_t> number_within(std::string_view text, std::int32_t low, std::int32_t high) {
    // Nine digits are at most 999999999, which fits in int32, so from_chars cannot overflow before
    // the bounds apply. Leading zeros pass: "006000" is 6000, while "5999" is below the bitrate
    // range and gives nothing.
    if (!all_digits(text) || text.size() > 9) return std::nullopt;
    std::int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The value of "a=<key>:<payload type> <value>" when it is for `payload_type`.
std::optional<std::string_view> for_payload_type(const char* value, int payload_type) {
    if (!value) return std::nullopt;
    std::string_view text(value);
    const std::string prefix = std::to_string(payload_type) + " ";
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
}

}  // namespace

// Parameters are split at ';' and trimmed, and one without '=' is skipped. Keys are lowercased but
// values are not, so a flag is set only by exactly "1". A repeated key overwrites the earlier one,
// so an out-of-range number clears an earlier valid one. " minptime=10; UseInbandFEC = 1" sets
// only inband_fec.
OpusSendTerms parse_opus_fmtp(std::string_view parameters) {
    OpusSendTerms terms;
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = trim(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        std::string key(trim(parameter.substr(0, equals)));
        for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
        const std::string_view value = trim(parameter.substr(equals + 1));
        if (key == "useinbandfec") {
            terms.inband_fec = value == "1";
        } else if (key == "cbr") {
            terms.cbr = value == "1";
        } else if (key == "usedtx") {
            terms.dtx = value == "1";
        } else if (key == "maxaveragebitrate") {
            terms.max_average_bitrate = number_within(value, 6000, 510000);
        } else if (key == "maxplaybackrate") {
            terms.max_playback_rate = number_within(value, 8000, 48000);
        }
    }
    return terms;
}

// Reads only the first audio section. An rtpmap for 111 naming a codec other than "opus/" (in any
// case) discards all terms, even if an fmtp came before it. Only the first fmtp for 111 is used.
OpusSendTerms answer_opus_terms(const GstSDPMessage& sdp) {
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
        if (gst_sdp_media_get_port(media) == 0) return {};
        std::optional<std::string_view> fmtp;
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
            if (!attr || !attr->key) continue;
            if (g_strcmp0(attr->key, "rtpmap") == 0) {
                std::optional<std::string_view> codec = for_payload_type(attr->value, OPUS_PAYLOAD_TYPE);
                if (codec && g_ascii_strncasecmp(std::string(trim(*codec)).c_str(), "opus/", 5) != 0) return {};
            } else if (g_strcmp0(attr->key, "fmtp") == 0 && !fmtp) {
                fmtp = for_payload_type(attr->value, OPUS_PAYLOAD_TYPE);
            }
        }
        return fmtp ? parse_opus_fmtp(*fmtp) : OpusSendTerms{};
    }
    return {};
}

// Checks the session level first, then every media section, rejected ones included.
bool answer_is_ice_lite(const GstSDPMessage& sdp) {
    if (gst_sdp_message_get_attribute_val(&sdp, "ice-lite") != nullptr) return true;
    for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
        if (gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(&sdp, m), "ice-lite") != nullptr) return true;
    }
    return false;
}

}  // namespace varnel
