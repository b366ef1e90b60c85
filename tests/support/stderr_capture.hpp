// StderrCapture: points file descriptor 2 at a temporary file for its lifetime, so a test can
// read exactly what reached standard error (from any thread, the libraries' own output
// included), then restores it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varnel::testing {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    std::vector<std::string> lines() const;
    // Lines written since the previous call.
    std::vector<std::string> take_new_lines();

    // Standard error goes where it went before; what was captured can still be read.
    void restore();

private:
    std::string path_;
    int saved_ = -1;
    std::size_t seen_ = 0;
};

}  // namespace varnel::testing
