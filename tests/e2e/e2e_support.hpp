// What the end-to-end tests share beyond the test-support library (whose harness,
// helper_process.hpp, drives the helper in its calls): the private sound server's microphone,
// and whether this build runs the helper in real time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper_process.hpp"
#include "pulse_server.hpp"
#include "remote_peer.hpp"
#include "test_paths.hpp"
#include "test_platform.hpp"
#include "timed_recorder.hpp"
#include "tone_analysis.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The microphone: a 440 Hz tone at 44.1 kHz stereo, which the helper converts.
inline const std::vector<std::string> TONE_MICROPHONE = {"--tone-hz", "440", "--mic-rate", "44100", "--mic-channels", "2"};

// False under a sanitizer (VARNEL_E2E_REAL_TIME=0, tests/e2e/CMakeLists.txt): the helper then
// runs several times slower than real time, so a check that it keeps up says nothing. Such a
// check is skipped, and the test says so (GTEST_SKIP with NOT_REAL_TIME) once its other checks
// have run.
inline bool real_time() {
    const char* value = std::getenv("VARNEL_E2E_REAL_TIME");
    return value == nullptr || std::string(value) != "0";
}
inline constexpr const char* NOT_REAL_TIME =
    "the helper runs slower than real time in this build (a sanitizer): its real-time checks are skipped";

}  // namespace varnel::testing
