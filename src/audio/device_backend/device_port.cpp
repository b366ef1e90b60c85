/*
 * Gives sample formats their short names for error messages, and reads the format a stream opens
 * with from the callback alternative a variant holds.
 */
#include "audio/device_backend/device_port.hpp"

namespace varnel {

std::string_view short_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

namespace {
// The callback variants hold only int16_t and float alternatives, so these two branches cover
// every instantiation.
template <class S>
constexpr SampleFormat format_of_sample() {
    if constexpr (std::is_same_v<S, std::int16_t>) return SampleFormat::I16;
    if constexpr (std::is_same_v<S, float>) return SampleFormat::F32;
}
}  // namespace

// S is deduced from the held alternative: an InputData<float> gives F32.
SampleFormat sample_format_of(const InputCallback& callback) {
    return std::visit([]<class S>(const InputData<S>&) { return format_of_sample<S>(); }, callback);
}

SampleFormat sample_format_of(const OutputCallback& callback) {
    return std::visit([]<class S>(const OutputData<S>&) { return format_of_sample<S>(); }, callback);
}

}  // namespace varnel
