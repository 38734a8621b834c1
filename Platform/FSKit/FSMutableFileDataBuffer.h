#pragma once
// `FSMutableFileDataBuffer`: the destination of a file read. The host makes
// one of the length it wants read and hands it to the volume, which fills it
// from its start and replies with the number of bytes it filled; the host
// then takes that many bytes from the start. Shared (the read runs after the
// entry point has returned); the volume writes it only until it replies.

#include <cstddef>
#include <memory>
#include <span>

namespace FSKit {

class FSMutableFileDataBuffer {
public:
    /// A buffer of `length` bytes, not cleared.
    static std::shared_ptr<FSMutableFileDataBuffer> make(std::size_t length) {
        return std::shared_ptr<FSMutableFileDataBuffer>(new FSMutableFileDataBuffer(length));
    }

    FSMutableFileDataBuffer(const FSMutableFileDataBuffer&) = delete;
    FSMutableFileDataBuffer& operator=(const FSMutableFileDataBuffer&) = delete;

    /// How many bytes the buffer holds.
    std::size_t length() const { return length_; }

    std::span<std::byte> mutableBytes() { return {bytes_.get(), length_}; }
    std::span<const std::byte> bytes() const { return {bytes_.get(), length_}; }

private:
    explicit FSMutableFileDataBuffer(std::size_t length)
        : length_(length), bytes_(std::make_unique_for_overwrite<std::byte[]>(length)) {}

    std::size_t length_;
    std::unique_ptr<std::byte[]> bytes_;
};

}  // namespace FSKit
