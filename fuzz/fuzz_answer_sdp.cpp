// The answer text the parent hands over, as the peer reads it before giving it to the
// WebRTC stack: parse_sdp_answer (syntax check, then GStreamer's SDP parser),
// answer_fingerprints and answer_opus_terms; parse_opus_fmtp also reads the whole text as a
// parameter list.
//
// Properties: parsing either fails with a message "invalid SDP: ..." or yields a
// description with exactly the media sections of the text (at least one), which GStreamer
// can write back as text;
// the fingerprints found have a digest of the length their hash function gives, and there
// is one list per media section that is not rejected; the Opus terms hold only values
// RFC 7587 allows.
#include <cstdint>
#include <string_view>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include "peer/sdp_answer.hpp"
#include "support/fuzz_check.hpp"

namespace {

std::size_t digest_bytes(const std::string& hash_function) {
    if (hash_function == "sha-1") return 20;
    if (hash_function == "sha-256") return 32;
    if (hash_function == "sha-384") return 48;
    if (hash_function == "sha-512") return 64;
    return 0;
}

// The "m=" lines of the text.
guint media_lines(std::string_view text) {
    guint count = 0;
    for (std::size_t start = 0; start < text.size();) {
        if (text.substr(start, 2) == "m=") ++count;
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return count;
}

void check_terms(const varnel::OpusSendTerms& terms) {
    FUZZ_CHECK(!terms.max_average_bitrate || (*terms.max_average_bitrate >= 6000 && *terms.max_average_bitrate <= 510000),
               "maxaveragebitrate within 6000-510000");
    FUZZ_CHECK(!terms.max_playback_rate || (*terms.max_playback_rate >= 8000 && *terms.max_playback_rate <= 48000),
               "maxplaybackrate within 8000-48000");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    gst_init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_terms(parse_opus_fmtp(text));
    Result<gst::SdpMessage> parsed = parse_sdp_answer(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().rfind("invalid SDP: ", 0) == 0 &&
                       parsed.error().size() > 13,
                   "a failure says what is wrong");
        return 0;
    }
    const GstSDPMessage* sdp = parsed.value().get();
    FUZZ_CHECK(sdp != nullptr, "a description");
    FUZZ_CHECK(text.rfind("v=0", 0) == 0, "accepted text starts with v=0");
    FUZZ_CHECK(gst_sdp_message_medias_len(sdp) >= 1, "an accepted answer has a media section");
    FUZZ_CHECK(gst_sdp_message_medias_len(sdp) == media_lines(text),
               "the description holds every media section of the text that was checked");

    gst::String written(gst_sdp_message_as_text(sdp));
    FUZZ_CHECK(written != nullptr, "the description can be written back");

    guint in_use = 0;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        if (gst_sdp_media_get_port(gst_sdp_message_get_media(sdp, m)) != 0) ++in_use;
    }
    const auto fingerprints = answer_fingerprints(*sdp);
    FUZZ_CHECK(fingerprints.size() == in_use, "one list per media section in use");
    for (const auto& section : fingerprints) {
        for (const DtlsFingerprint& fp : section) {
            FUZZ_CHECK(digest_bytes(fp.hash_function) != 0 &&
                           fp.digest.size() == digest_bytes(fp.hash_function),
                       "digest fits its hash function");
        }
    }
    check_terms(answer_opus_terms(*sdp));
    return 0;
}
