/*
 * Replaces the global operator new and delete families so that each C++ allocation in the process
 * adds one to an atomic counter, which AllocationCount reads; a benchmark takes the difference of
 * two reads around its run. Plain and array new go through Allocate, the aligned forms through
 * AllocateAligned, and every delete form releases with std::free. Frees are not counted. Sanitized
 * builds compile none of this, and AllocationCount returns 0 there.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORDALINK_SANITIZED 1
#endif

// Sanitized builds keep their own allocator (and report 0).
#ifndef ORDALINK_SANITIZED
namespace {
// Relaxed ordering is enough here because only the running total is read, never used to order
// other memory.
std::atomic<uint64_t> gAllocations{0};

void* Allocate(std::size_t iSize)
{
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // Asking for 1 byte when iSize is 0 gives a zero-size new a non-null result; a null from malloc
  // becomes std::bad_alloc.
  if (void* p = std::malloc(iSize ? iSize : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t iSize, std::align_val_t iAlign)
{
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(iAlign);
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up: 10
  // bytes at alignment 16 gives (10 + 15) / 16 * 16 = 16.
  if (void* p = std::aligned_alloc(align, (iSize + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
} // namespace

uint64_t AllocationCount()
{
  return gAllocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t iSize) { return Allocate(iSize); }
void* operator new[](std::size_t iSize) { return Allocate(iSize); }
void* operator new(std::size_t iSize, std::align_val_t iAlign) { return AllocateAligned(iSize, iAlign); }
void* operator new[](std::size_t iSize, std::align_val_t iAlign) { return AllocateAligned(iSize, iAlign); }
// std::free releases memory from both malloc and aligned_alloc, so one body serves every delete
// form.
void operator delete(void* iPointer) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::size_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::size_t) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::size_t, std::align_val_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::size_t, std::align_val_t) noexcept { std::free(iPointer); }
#else
uint64_t AllocationCount()
{
  return 0;
}
#endif
