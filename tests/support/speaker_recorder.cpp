#include "speaker_recorder.hpp"

#include <fstream>

namespace varnel::testing {

SpeakerRecorder::SpeakerRecorder(const std::map<std::string, std::string>& pulse_env, std::filesystem::path file,
                                 const std::string& monitor)
    : file_(std::move(file)) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    parec_.emplace(std::vector<std::string>{"sh", "-c",
                                            "exec parec -d " + monitor +
                                                " --raw --format=s16le --channels=1 --rate=48000 --latency-msec=10 > '" +
                                                file_.string() + "'"},
                   Subprocess::Options{pulse_env, false});
}

std::size_t SpeakerRecorder::samples() const {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file_, ec);
    return ec ? 0 : static_cast<std::size_t>(bytes / 2);
}

std::vector<std::int16_t> SpeakerRecorder::stop() {
    parec_.reset();  // SIGKILL to parec's process group; what it wrote is in the file
    std::ifstream in(file_, std::ios::binary);
    std::vector<std::int16_t> out;
    std::int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
    return out;
}

}  // namespace varnel::testing
