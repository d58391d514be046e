// Bytes on their way to the peer. Unlike std::string, room made for more bytes is left as it
// is: file bytes are read straight into it, and a 64 KiB piece is not zero-filled first.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace webserver::http::detail {

class OutBuffer {
public:
    char* data() noexcept { return data_.get(); }
    const char* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_.get(), size_}; }

    void clear() noexcept { size_ = 0; }
    // Gives the memory back.
    void release() noexcept {
        data_.reset();
        size_ = capacity_ = 0;
    }

    void reserve(std::size_t capacity) {
        if (capacity <= capacity_) return;
        // Doubling keeps a run of appends linear.
        std::size_t grown = capacity_ * 2 > capacity ? capacity_ * 2 : capacity;
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = grown;
    }

    // Room for n more bytes behind the content; they count once commit() says so.
    char* prepare(std::size_t n) {
        reserve(size_ + n);
        return data_.get() + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }

    // Replaces the n bytes at `at` with room for m bytes, to be written there; what follows
    // moves.
    char* replace(std::size_t at, std::size_t n, std::size_t m) {
        if (m > n) reserve(size_ - n + m);
        std::memmove(data_.get() + at + m, data_.get() + at + n, size_ - at - n);
        size_ = size_ - n + m;
        return data_.get() + at;
    }

    void append(const char* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(prepare(n), p, n);
        size_ += n;
    }
    OutBuffer& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    OutBuffer& operator+=(char c) {
        *prepare(1) = c;
        ++size_;
        return *this;
    }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace webserver::http::detail
