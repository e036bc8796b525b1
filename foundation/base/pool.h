#pragma once
// Record pools: a free list reused first in, first out, that never refuses (it makes a new record when
// none is free) and shrinks only when its owner trims it.
#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/sync/critical_section.h"

class CPoolBase {
 public:
  CPoolBase() = default;
  CPoolBase(const CPoolBase&) = delete;
  CPoolBase& operator=(const CPoolBase&) = delete;
  // Derived pools clear themselves in their own destructor, while their DestroyItem is still theirs.
  virtual ~CPoolBase() = default;

  virtual bool Init(int32_t n);
  virtual void Clear();
  virtual void* CreateItem() = 0;
  virtual void DestroyItem(void* item) = 0;
  virtual void* Get(bool& created);
  virtual void* Get();
  virtual void Release(void* item);
  virtual void Trim();

  uint32_t FreeCount();
  int32_t InUseCount() const { return inUse_.load(); }
  int32_t KeepCount();

 protected:
  platform::CriticalSection lock_;
  int32_t initialCount_ = 10;
  int32_t keepCount_ = 300;
  std::deque<void*> free_;
  std::atomic<int32_t> inUse_{0};
};

template <typename T>
class TPool : public CPoolBase {
 public:
  ~TPool() override { Clear(); }
  void* CreateItem() override { return new (std::nothrow) T(); }
  void DestroyItem(void* item) override { delete static_cast<T*>(item); }
  virtual T* GetItem() { return static_cast<T*>(CPoolBase::Get()); }
  virtual void ReleaseItem(T* item) { CPoolBase::Release(item); }
};
