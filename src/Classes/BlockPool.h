#pragma once
// Blocks of one size that are reused instead of going back to the heap, for
// objects made on one thread and freed on another (bus messages: made by the
// publisher, freed by the last receiver). Each thread keeps a cache of its
// own; frees gather in a batch, and a full batch goes to a shared stock from
// which a thread whose cache ran dry takes one. So a block finds its way back
// to the thread that makes blocks, at one lock per batch rather than per
// block, and a steady stream of messages allocates nothing. The stock keeps a
// bounded number of batches; beyond it blocks go back to the heap.
//
//   auto message = std::allocate_shared<TMessage>(TPoolAllocator<TMessage>(), ...);
//
// Builds with AddressSanitizer use the heap directly, so that a block used
// after it was freed is still found.

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ORDALINK_BLOCK_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORDALINK_BLOCK_POOL_OFF 1
#endif
#endif

template <size_t Size, size_t Align>
class TBlockPool {
public:
  static void* Allocate()
  {
#ifdef ORDALINK_BLOCK_POOL_OFF
    return ::operator new(cBlockSize, std::align_val_t(Align));
#else
    TCache* cache = Cache();
    if (cache && !cache->Take.Head) cache->Refill();
    if (!cache || !cache->Take.Head) return ::operator new(cBlockSize, std::align_val_t(Align));
    return cache->Take.Pop();
#endif
  }

  static void Deallocate(void* iBlock) noexcept
  {
#ifdef ORDALINK_BLOCK_POOL_OFF
    ::operator delete(iBlock, std::align_val_t(Align));
#else
    TCache* cache = Cache();
    if (!cache) return ::operator delete(iBlock, std::align_val_t(Align));
    cache->Freed.Push(iBlock);
    if (cache->Freed.Count == cBatchSize) cache->GiveFreed();
#endif
  }

  static constexpr size_t cBatchSize = 64;
  static constexpr size_t cMaxStockBatches = 64;

private:
  static constexpr size_t cBlockSize = Size < sizeof(void*) ? sizeof(void*) : Size;

  struct TFree {
    TFree* Next;
  };
  struct TBatch {
    TFree* Head = nullptr;
    size_t Count = 0;

    void Push(void* iBlock) noexcept
    {
      Head = ::new (iBlock) TFree{Head};
      ++Count;
    }
    void* Pop() noexcept
    {
      TFree* block = Head;
      Head = block->Next;
      --Count;
      return block;
    }
    void Release() noexcept
    {
      while (Head) ::operator delete(Pop(), std::align_val_t(Align));
    }
  };

  // Full batches given back by every thread. Never destroyed: threads that
  // end after the program's statics still give their blocks back here.
  struct TStock {
    std::mutex Lock;
    std::vector<TBatch> Batches;
  };
  static TStock& Stock()
  {
    static TStock* stock = new TStock;
    return *stock;
  }

  struct TCache {
    TBatch Take;   // blocks this thread hands out
    TBatch Freed;  // blocks freed on this thread, gathering into a batch

    ~TCache()
    {
      tCacheGone = true;
      GiveFreed();
      std::swap(Freed, Take);
      GiveFreed();
    }

    void Refill()
    {
      if (Freed.Count > 0) {  // this thread's own frees first: no lock
        std::swap(Take, Freed);
        return;
      }
      TStock& stock = Stock();
      std::lock_guard lock(stock.Lock);
      if (stock.Batches.empty()) return;
      Take = stock.Batches.back();
      stock.Batches.pop_back();
    }

    void GiveFreed() noexcept
    {
      if (!Freed.Head) return;
      TBatch batch = std::exchange(Freed, TBatch{});
      TStock& stock = Stock();
      {
        std::lock_guard lock(stock.Lock);
        if (stock.Batches.size() < cMaxStockBatches) {
          try {
            stock.Batches.push_back(batch);
            return;
          } catch (...) {
            // no room for the batch: its blocks go back to the heap
          }
        }
      }
      batch.Release();
    }
  };

  // Null once the thread's cache is destroyed (objects freed by destructors
  // that run after it at the thread's or the program's end use the heap).
  static TCache* Cache()
  {
    if (tCacheGone) return nullptr;
    thread_local TCache cache;
    return &cache;
  }
  static inline thread_local bool tCacheGone = false;
};

// An allocator that takes single objects from the block pool of their size.
template <class T>
class TPoolAllocator {
public:
  using value_type = T;

  TPoolAllocator() noexcept = default;
  template <class U>
  TPoolAllocator(const TPoolAllocator<U>&) noexcept
  {
  }

  T* allocate(size_t iCount)
  {
    if (iCount == 1) return static_cast<T*>(TBlockPool<sizeof(T), alignof(T)>::Allocate());
    return std::allocator<T>().allocate(iCount);
  }
  void deallocate(T* iObject, size_t iCount) noexcept
  {
    if (iCount == 1) TBlockPool<sizeof(T), alignof(T)>::Deallocate(iObject);
    else std::allocator<T>().deallocate(iObject, iCount);
  }

  template <class U>
  bool operator==(const TPoolAllocator<U>&) const noexcept
  {
    return true;
  }
};
