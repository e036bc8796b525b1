/*
 * Hands out records under one lock that also covers the free list and keep count. Records leave at
 * the front and come back at the back, and Trim destroys from the front too. Clear reaches only
 * free records, so those still handed out must be released first.
 */
#include "foundation/base/pool.h"

using platform::ScopedLock;

bool CPoolBase::Init(int32_t n) {
  ScopedLock lock(lock_);
  initialCount_ = n;
  keepCount_ = n;
  for (int32_t i = 0; i < n; ++i) {
    void* item = CreateItem();
    if (item == nullptr) return false;
    free_.push_back(item);
  }
  return true;
}

void CPoolBase::Clear() {
  ScopedLock lock(lock_);
  for (void* item : free_) DestroyItem(item);
  free_.clear();
}

void* CPoolBase::Get(bool& created) {
  ScopedLock lock(lock_);
  void* item = nullptr;
  if (!free_.empty()) {
    item = free_.front();
    free_.pop_front();
    created = false;
  } else {
    item = CreateItem();
    created = true;
  }
  // A failed creation returns null and is not counted.
  if (item != nullptr) ++inUse_;
  return item;
}

void* CPoolBase::Get() {
  bool created = false;
  return Get(created);
}

void CPoolBase::Release(void* item) {
  ScopedLock lock(lock_);
  free_.push_back(item);
  --inUse_;
}

void CPoolBase::Trim() {
  ScopedLock lock(lock_);
  // A negative keep count means 0; cast directly, it would become a huge limit.
  while (free_.size() > static_cast<size_t>(keepCount_ < 0 ? 0 : keepCount_)) {
    DestroyItem(free_.front());
    free_.pop_front();
  }
}

uint32_t CPoolBase::FreeCount() {
  ScopedLock lock(lock_);
  return static_cast<uint32_t>(free_.size());
}

int32_t CPoolBase::KeepCount() {
  ScopedLock lock(lock_);
  return keepCount_;
}
