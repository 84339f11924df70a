#pragma once
// A first-in first-out queue on one ring of storage that is reused: pushing
// and popping allocate nothing once the ring has room (std::deque allocates a
// block per item for large items, and its default constructor allocates).
// A ring that grew beyond a few hundred items is given back when it empties,
// so a burst does not keep its memory.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

template <class T>
class TRingQueue {
public:
  TRingQueue() = default;
  ~TRingQueue() { Release(); }
  TRingQueue(TRingQueue&& ioOther) noexcept { swap(ioOther); }
  TRingQueue& operator=(TRingQueue&& ioOther) noexcept
  {
    if (this != &ioOther) {
      Release();
      swap(ioOther);
    }
    return *this;
  }
  TRingQueue(const TRingQueue&) = delete;
  TRingQueue& operator=(const TRingQueue&) = delete;

  bool empty() const { return fSize == 0; }
  size_t size() const { return fSize; }
  T& front() { return fData[fHead]; }
  const T& front() const { return fData[fHead]; }

  template <class U>
  void push_back(U&& iItem)
  {
    if (fSize == fCapacity)
      Grow();
    ::new (static_cast<void*>(fData + ((fHead + fSize) & (fCapacity - 1)))) T(std::forward<U>(iItem));
    ++fSize;
  }

  void pop_front()
  {
    fData[fHead].~T();
    fHead = (fHead + 1) & (fCapacity - 1);
    if (--fSize == 0) {
      fHead = 0;
      if (fCapacity > cKeptCapacity)
        Release();
    }
  }

  void clear()
  {
    while (fSize != 0)
      pop_front();
  }

  void swap(TRingQueue& ioOther) noexcept
  {
    std::swap(fData, ioOther.fData);
    std::swap(fCapacity, ioOther.fCapacity);
    std::swap(fHead, ioOther.fHead);
    std::swap(fSize, ioOther.fSize);
  }

private:
  static constexpr size_t cKeptCapacity = 256;

  void Grow()
  {
    const size_t capacity = fCapacity == 0 ? 4 : fCapacity * 2;  // a power of two
    T* data = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < fSize; ++i) {
      T& item = fData[(fHead + i) & (fCapacity - 1)];
      ::new (static_cast<void*>(data + i)) T(std::move(item));
      item.~T();
    }
    if (fData)
      std::allocator<T>().deallocate(fData, fCapacity);
    fData = data;
    fCapacity = capacity;
    fHead = 0;
  }

  void Release() noexcept
  {
    for (size_t i = 0; i < fSize; ++i)
      fData[(fHead + i) & (fCapacity - 1)].~T();
    fSize = 0;
    if (fData)
      std::allocator<T>().deallocate(fData, fCapacity);
    fData = nullptr;
    fCapacity = 0;
    fHead = 0;
  }

  T* fData = nullptr;
  size_t fCapacity = 0;
  size_t fHead = 0;
  size_t fSize = 0;
};
