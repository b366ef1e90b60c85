// Where a test finds the source tree and the build tree: the environment variables
// VARNEL_SOURCE_DIR / VARNEL_BINARY_DIR when set, else the folders the test was built from.
#pragma once

#include <cstdlib>
#include <string>

namespace varnel::testing {

inline std::string source_dir() {
    if (const char* dir = std::getenv("VARNEL_SOURCE_DIR")) return dir;
    return VARNEL_SOURCE_DIR_DEFAULT;
}

inline std::string binary_dir() {
    if (const char* dir = std::getenv("VARNEL_BINARY_DIR")) return dir;
    return VARNEL_BINARY_DIR_DEFAULT;
}

inline std::string helper_binary() { return binary_dir() + "/src/main/varnel-live"; }

}  // namespace varnel::testing
