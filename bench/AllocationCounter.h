#pragma once
// Counts the C++ allocations of the benchmark process (operator new), so a
// benchmark can report allocations per item next to its speed.

#include <cstdint>

uint64_t AllocationCount();
