#pragma once
// The bytes all of the adapter's connections hold at once, counted as what
// they take in memory: line buffers as allocated, the parts parsed from a
// line, what a call decodes, its reply. A share that would pass the limit
// is refused, so the adapter's peak stays near it; once a flood has passed
// (much held, then little), the allocator's free memory goes back to the
// system.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace runtime {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t total) : total_(total) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    bool Take(std::size_t bytes);
    // Bytes that are held already, whether or not there is room for them.
    void Force(std::size_t bytes);
    void Give(std::size_t bytes);

private:
    static constexpr std::size_t kFlood = std::size_t{8} << 20, kCalm = std::size_t{1} << 20;
    void Add(std::size_t bytes);

    std::mutex mutex_;  // a run's thread gives its call's share back too
    const std::size_t total_;
    std::size_t held_ = 0;
    bool flooded_ = false;
};

// A share of the budget, given back when it goes.
class Held {
public:
    explicit Held(ByteBudget& budget) : budget_(&budget) {}
    Held(Held&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Release(); }

    bool Take(std::size_t bytes);
    void Force(std::size_t bytes);
    void Give(std::size_t bytes);
    void Release();

private:
    ByteBudget* budget_;
    std::size_t bytes_ = 0;
};

// Makes room in `line` for `length` bytes: a new buffer of twice the size
// (at least `length`, at most `most`), taken from the budget before it is
// made; the old one is given back once it is gone. False when the budget
// has no room.
bool Grow(std::string& line, std::size_t& counted, Held& held, std::size_t length, std::size_t most);

}  // namespace runtime
