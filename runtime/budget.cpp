#include "runtime/budget.h"

#include <malloc.h>

#include <algorithm>

namespace runtime {

bool ByteBudget::Take(std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (total_ - held_ < bytes) return false;
    Add(bytes);
    return true;
}

void ByteBudget::Force(std::size_t bytes) {
    const std::lock_guard<std::mutex> hold(mutex_);
    Add(bytes);
}

// Freed line buffers would otherwise stay in the allocator's arenas.
void ByteBudget::Give(std::size_t bytes) {
    bool trim = false;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        held_ -= bytes;
        if (flooded_ && held_ <= kCalm) {
            flooded_ = false;
            trim = true;
        }
    }
    if (trim) ::malloc_trim(0);
}

void ByteBudget::Add(std::size_t bytes) {
    held_ += bytes;
    if (held_ >= kFlood) flooded_ = true;
}

Held& Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = other.budget_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool Held::Take(std::size_t bytes) {
    if (!budget_->Take(bytes)) return false;
    bytes_ += bytes;
    return true;
}

void Held::Force(std::size_t bytes) {
    budget_->Force(bytes);
    bytes_ += bytes;
}

void Held::Give(std::size_t bytes) {
    budget_->Give(bytes);
    bytes_ -= bytes;
}

void Held::Release() {
    if (bytes_ != 0) budget_->Give(std::exchange(bytes_, 0));
}

bool Grow(std::string& line, std::size_t& counted, Held& held, std::size_t length, std::size_t most) {
    const std::size_t capacity = std::min(std::max({length, 2 * counted, std::size_t{256}}), std::max(most, length));
    if (!held.Take(capacity)) return false;
    {
        std::string bigger;
        bigger.reserve(capacity);
        bigger.append(line);
        line.swap(bigger);
    }
    held.Give(counted);
    counted = capacity;
    return true;
}

}  // namespace runtime
