#pragma once
// What the benchmark binary allocates: every operator new of the process is
// counted, with the bytes live (as malloc hands them out) and their peak.
// Deterministic, unlike resident memory: the figures of one decode are the
// same on every run.

#include <cstddef>

namespace heap {

struct Usage {
    long allocations = 0;
    std::size_t peak = 0;  // most bytes live at once, beyond those live when measuring began
};

// Measures from construction to Stop(). One at a time, on one thread.
class Measure {
public:
    Measure();
    Usage Stop() const;

private:
    long allocations_;
    std::size_t live_;
};

}  // namespace heap
