// Messages on the "oai-events" data channel, as the remote service could send them, through
// dc_error_message. The watcher passes only valid UTF-8 on; ill-formed input is still fed
// in, to show it cannot crash the parser if it ever got through.
//
// Properties, for valid UTF-8: the result is absent or valid UTF-8 of at most 2000 scalar
// values; it is present exactly for a JSON object (no deeper than 128 levels) whose "type"
// is the string "error", and then it is the first 2000 scalar values of the string at
// "/error/message", else of the string "message" when "/error/message" does not exist,
// else of the whole message as compact JSON with sorted keys. nlohmann::json's own parser
// is the reference.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peer/events_channel.hpp"
#include "support/fuzz_check.hpp"

namespace varnel::fuzz {
namespace {

using json = nlohmann::json;

std::size_t depth(const json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const json& child : value) deepest = std::max(deepest, depth(child));
    return deepest + 1;
}

bool has_non_finite(const json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (!value.is_structured()) return false;
    for (const json& child : value) {
        if (has_non_finite(child)) return true;
    }
    return false;
}

// The command reader reads the integer -0 as the double -0.0; nlohmann keeps it as a signed
// integer 0 (a plain 0 is unsigned). Rewrite it so both write the same text.
void negative_zero_as_double(json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
        value = -0.0;
        return;
    }
    if (!value.is_structured()) return;
    for (json& child : value) negative_zero_as_double(child);
}

std::optional<std::string> reference(std::string_view text) {
    // nlohmann skips a byte order mark and stops at a NUL byte; to the JSON reader either
    // makes the text something other than JSON.
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || depth(value) > 128) return std::nullopt;
    // A number beyond double's range is infinity to nlohmann, an error to the reader.
    if (has_non_finite(value)) return std::nullopt;
    if (!value.is_object()) return std::nullopt;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string() || type->get<std::string>() != "error") {
        return std::nullopt;
    }
    const json::json_pointer error_message("/error/message");
    const json* found = nullptr;
    if (value.contains(error_message)) {
        found = &value.at(error_message);
    } else if (value.contains("message")) {
        found = &value["message"];
    }
    if (found && found->is_string()) return first_scalars(found->get<std::string>(), 2000);
    negative_zero_as_double(value);
    return first_scalars(value.dump(), 2000);
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnel;
    using namespace varnel::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> message = dc_error_message(text);
    if (!valid_utf8(text)) return 0;  // the watcher drops these; not crashing is enough

    if (message) {
        FUZZ_CHECK(valid_utf8(*message), "valid UTF-8");
        FUZZ_CHECK(scalar_count(*message) <= MAX_DC_ERROR_CHARS, "at most 2000 scalar values");
    }
    FUZZ_CHECK(message == reference(text), "the message nlohmann::json reads out of the text");
    return 0;
}
