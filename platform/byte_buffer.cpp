// The growable byte buffer.
//
// A buffer that cannot grow throws std::bad_alloc, like every other allocation
// of a conversion: running out of memory has one outcome, however it happens.
#include "platform/byte_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // Grow geometrically so that appending byte by byte stays linear.
    size_t grown = capacity_ + capacity_ / 2;
    if (grown < capacity) grown = capacity;
    void* moved = std::realloc(data_, grown);
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = grown;
}

void ByteBuffer::Write(const void* bytes, size_t count) {
    if (count == 0) return;
    if (count > SIZE_MAX - size_) throw std::bad_alloc();
    Reserve(size_ + count);
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
}

void ByteBuffer::SetSize(size_t size) {
    if (size > capacity_) {
        // An exact size: a buffer set once to its final length wastes nothing.
        void* moved = std::realloc(data_, size);
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(moved);
        capacity_ = size;
    }
    size_ = size;
}

void ByteBuffer::Swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}
