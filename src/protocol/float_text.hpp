// float_text: the decimal form of a floating-point number in the protocol's texts.
//
// The shortest run of significant digits that reads back as the same value (of the given
// precision), written plain with at least one digit after the point when
// 1e-6 <= |x| < 1e13 (0.0, 1.0, 0.25, 0.000001, 16777216.0), otherwise as the first
// digit, the point and further digits only if there are any, e, sign and exponent
// (1e-7, 2.5e-7, 1e+13, 3.4028235e+38). A negative value, -0 included, gets a minus sign.
// Not-finite values are the caller's business: they give "inf", "-inf" or "NaN".
#pragma once

#include <string>

namespace varnel {

void append_float_text(std::string& out, float value);
void append_float_text(std::string& out, double value);

template <class T>
std::string float_text(T value) {
    std::string out;
    append_float_text(out, value);
    return out;
}

}  // namespace varnel
