#include "test_paths.hpp"

#include <cstdlib>

namespace varnel::testing {

std::string source_dir() {
    if (const char* dir = std::getenv("VARNEL_SOURCE_DIR")) return dir;
    return VARNEL_SOURCE_DIR_DEFAULT;
}

std::string binary_dir() {
    if (const char* dir = std::getenv("VARNEL_BINARY_DIR")) return dir;
    return VARNEL_BINARY_DIR_DEFAULT;
}

std::string helper_binary() { return binary_dir() + "/src/main/varnel-live"; }

}  // namespace varnel::testing
