#include "protocol/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/decode.hpp"

namespace varnel {

FdByteSource::FdByteSource(int fd) : fd_(fd), buffer_(BUFFER_BYTES) {}

Result<std::span<const std::uint8_t>> FdByteSource::fill() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        ssize_t n = 0;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return make_error(std::string("read: ") + std::strerror(errno));
        end_ = static_cast<std::size_t>(n);
    }
    return std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_);
}

void FdByteSource::consume(std::size_t n) { begin_ = std::min(end_, begin_ + n); }

MemoryByteSource::MemoryByteSource(std::string bytes, std::vector<std::size_t> chunk_sizes,
                                   std::optional<std::string> error)
    : bytes_(std::move(bytes)), chunk_sizes_(std::move(chunk_sizes)), error_(std::move(error)) {}

Result<std::span<const std::uint8_t>> MemoryByteSource::fill() {
    if (begin_ == end_) {
        if (begin_ == bytes_.size() && error_) return make_error(*error_);
        std::size_t chunk = bytes_.size() - begin_;
        if (!chunk_sizes_.empty()) {
            chunk = std::min(chunk, std::max<std::size_t>(1, chunk_sizes_[next_chunk_]));
            next_chunk_ = (next_chunk_ + 1) % chunk_sizes_.size();
        }
        end_ = begin_ + chunk;
    }
    return std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes_.data()) + begin_, end_ - begin_);
}

void MemoryByteSource::consume(std::size_t n) { begin_ = std::min(end_, begin_ + n); }

namespace {

Result<Input> line_item(std::span<const std::uint8_t> bytes) {
    Input item(std::in_place_type<InputLine>);
    std::get<InputLine>(item).text = decode(bytes);
    return item;
}

}  // namespace

Result<Input> read_bounded_line(ByteSource& source, std::size_t max_bytes) {
    std::vector<std::uint8_t> line;
    bool overflow = false;
    bool got_bytes = false;
    for (;;) {
        auto filled = source.fill();
        if (!filled) return make_error(std::move(filled).take_error());
        const std::span<const std::uint8_t> bytes = *filled;
        if (bytes.empty()) {
            if (overflow) return Input(InputTooLong{});
            if (!got_bytes) return Input(InputEof{});
            return line_item(line);
        }
        got_bytes = true;

        const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - bytes.data())
               : bytes.size();
        const std::size_t used = take + (lf ? 1 : 0);

        if (!overflow) {
            if (line.size() + take > max_bytes) {
                overflow = true;
                line = {};  // release the memory, not just the length
            } else {
                // Grow by doubling, but never reserve beyond the bound.
                if (line.size() + take > line.capacity()) {
                    line.reserve(std::min(max_bytes, std::max(2 * line.capacity(), line.size() + take)));
                }
                line.insert(line.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            }
        }
        source.consume(used);

        if (lf) {
            if (overflow) return Input(InputTooLong{});
            return line_item(line);
        }
    }
}

}  // namespace varnel
