// read_bounded_line: one line of bytes from a buffered source, bounded in size.
//
// The standard-input reader calls it once per line with MAX_LINE_BYTES and forwards the
// Input it yields: InputLine (decoded, see decode.hpp), InputTooLong (the content before
// the line feed exceeded max_bytes; the rest of that line is consumed from the source's
// buffer without being copied, so the next call starts at the next line) or InputEof
// (nothing at all was read before the end of input). A read error of the source is
// returned as the error. It runs on the reader's thread and blocks only inside fill().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/input.hpp"
#include "util/result.hpp"

namespace varnel {

// A buffered source of bytes. fill() returns the buffered bytes, refilling the buffer
// (and waiting for input) only when it is empty; an empty span means the input has ended.
// consume(n) marks the first n of those bytes as used.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::span<const std::uint8_t>> fill() = 0;
    virtual void consume(std::size_t n) = 0;
};

// Reads a file descriptor it does not own through an 8192-byte buffer, retrying
// reads interrupted by a signal. A failed read yields "read: {strerror}".
class FdByteSource final : public ByteSource {
public:
    static constexpr std::size_t BUFFER_BYTES = 8192;

    explicit FdByteSource(int fd);
    Result<std::span<const std::uint8_t>> fill() override;
    void consume(std::size_t n) override;

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Bytes held in memory, delivered by fill() in chunks of the given sizes (cycled; the
// whole remainder at once when none are given). When `error` is set, the source reports
// it as a read error instead of the end of input.
class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::string bytes, std::vector<std::size_t> chunk_sizes = {},
                              std::optional<std::string> error = std::nullopt);
    Result<std::span<const std::uint8_t>> fill() override;
    void consume(std::size_t n) override;

    // Bytes not yet consumed, buffered or not.
    std::size_t remaining() const { return bytes_.size() - begin_; }

private:
    std::string bytes_;
    std::vector<std::size_t> chunk_sizes_;
    std::optional<std::string> error_;
    std::size_t next_chunk_ = 0;
    std::size_t begin_ = 0;  // first unconsumed byte
    std::size_t end_ = 0;    // end of the bytes lent by the current fill
};

Result<Input> read_bounded_line(ByteSource& source, std::size_t max_bytes);

}  // namespace varnel
