// Where a test finds the source tree, the build tree and the helper binary: the environment
// variables VARNEL_SOURCE_DIR / VARNEL_BINARY_DIR when set, else the folders this library was
// built from.
#pragma once

#include <string>

namespace varnel::testing {

std::string source_dir();
std::string binary_dir();
std::string helper_binary();

}  // namespace varnel::testing
