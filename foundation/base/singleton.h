#pragma once
// The roots of every long-lived service: SObj (destroyable through a base pointer) and TSingleton, one
// process-wide instance per class, created on first use and destroyed only explicitly.
#include <new>

class SObj {
 public:
  virtual ~SObj() = default;
};

template <typename T>
class TSingleton : public SObj {
 public:
  // No lock: every singleton is first created on one thread before others use it.
  static T* Instance() {
    if (s_instance == nullptr) s_instance = new (std::nothrow) T();
    return s_instance;
  }
  static void Destroy() {
    if (s_instance != nullptr) {
      T* doomed = s_instance;
      s_instance = nullptr;
      delete doomed;
    }
  }
  static bool Exists() { return s_instance != nullptr; }

 private:
  inline static T* s_instance = nullptr;
};
