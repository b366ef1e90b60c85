// StderrCapture: points file descriptor 2 at a temporary file for its lifetime, so a test can
// read exactly what was written to standard error (by any thread), then restores it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace varnel::testing {

class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/varnel-stderr-XXXXXX";
        const int fd = ::mkstemp(path);
        path_ = path;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        restore();
        ::unlink(path_.c_str());
    }

    // Everything written so far.
    std::string text() const {
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace varnel::testing
