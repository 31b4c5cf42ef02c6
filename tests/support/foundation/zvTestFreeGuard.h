// Ends a component or engine object at the end of a scope: with Free, never delete, so that BeforeDestruction runs
// first.
#pragma once

#include <utility>

template <class T> class TzvFreeGuard {
public:
  explicit TzvFreeGuard(T* aObject = nullptr) : fObject(aObject) {}
  ~TzvFreeGuard() { Free(); }
  TzvFreeGuard(const TzvFreeGuard&) = delete;
  TzvFreeGuard& operator=(const TzvFreeGuard&) = delete;
  void Free() {
    T* object = std::exchange(fObject, nullptr);
    if (object != nullptr) object->Free();
  }
  T* Release() noexcept { return std::exchange(fObject, nullptr); }
  void Reset(T* aObject) {
    Free();
    fObject = aObject;
  }
  T* operator->() const noexcept { return fObject; }
  T& operator*() const noexcept { return *fObject; }
  T* Get() const noexcept { return fObject; }

private:
  T* fObject;
};
