// Counts the heap allocations made on the calling thread while a CountAllocations is alive.
// The test program's operator new (allocation_counter.cpp) does the counting.
#pragma once

#include <cstddef>

namespace varnel::testing {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    std::size_t count() const;
};

}  // namespace varnel::testing
