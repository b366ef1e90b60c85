#pragma once

#include <string_view>

namespace varnel {

// True when the UTF-8 text holds nothing but Unicode White_Space characters (a lone
// no-break space counts as blank). Such input lines are ignored without an event.
bool is_blank_line(std::string_view text);

}  // namespace varnel
