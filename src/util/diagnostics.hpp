// The helper's own diagnostics: single lines on standard error that begin "varnel-live: ".
#pragma once

#include <string_view>

namespace varnel {

// Writes "varnel-live: " + text + "\n" to standard error with one write, so lines from
// different threads never interleave.
void write_diagnostic(std::string_view text);

}  // namespace varnel
