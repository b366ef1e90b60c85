// Redirects this process's standard error into a file for the life of the object, so tests
// can check what reached it: only "varnel-live: " lines may, whatever the libraries do.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::testing {

class StderrCapture {
public:
    StderrCapture() {
        char path[] = "/tmp/varnel-peer-stderr-XXXXXX";
        fd_ = mkstemp(path);
        path_ = path;
        saved_ = dup(STDERR_FILENO);
        std::fflush(stderr);
        dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        std::remove(path_.c_str());
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Lines written since the previous call.
    std::vector<std::string> take_new_lines() {
        std::vector<std::string> all = lines();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
    std::size_t seen_ = 0;
};

}  // namespace varnel::testing
