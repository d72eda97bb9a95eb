// A growable byte buffer, the memory behind packet headers, unpacked images,
// decoded run-length images and the bytes read from an input file.
#pragma once

#include <cstddef>
#include <cstdint>

// Growth failure throws std::bad_alloc.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    void Write(const void* bytes, size_t count);  // append at the end
    void SetSize(size_t size);  // bytes beyond the old size are undefined
    void Swap(ByteBuffer& other) noexcept;
    size_t Size() const { return size_; }
    uint8_t* Memory() { return data_; }
    const uint8_t* Memory() const { return data_; }

private:
    void Reserve(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
