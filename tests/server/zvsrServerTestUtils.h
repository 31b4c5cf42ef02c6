// Small helpers shared by the server layer's tests.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zvllComponent.h"
#include "zvllException.h"
#include "zvllSettings.h"
#include "zvllSync.h"

// Frees a TzvObject descendant through Free (components are never deleted directly).
template <class T> struct TFree {
  void operator()(T* p) const {
    if (p != nullptr) p->Free();
  }
};
template <class T> using TOwned = std::unique_ptr<T, TFree<T>>;

// A configuration section held in a map.
class TMapConfig : public TzvBaseComponentConfiguration {
public:
  TMapConfig() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    return it == Values.end() ? aDefault : it->second;
  }
  TzvString Text(const TzvString& aName) { return zvSettingValueText(GetValue(aName, TzvVariant())); }
  std::map<TzvString, TzvVariant> Values;
};

// The message the last failing call left for the thread.
inline TzvString zvTestLastMessage() {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  return message;
}

// The same, under the short name the server tests use.
inline TzvString LastMessage() { return zvTestLastMessage(); }

// The result code a call raises, 0 when it returns.
template <class F> TzvResult CodeOf(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Holds a padlock on another thread until released, so that TryLock on the test thread fails.
class TBusyPadlock {
public:
  explicit TBusyPadlock(TzvPadlock& aPadlock) {
    fThread = std::thread([this, &aPadlock] {
      aPadlock.Lock();
      {
        std::unique_lock<std::mutex> l(fMutex);
        fHeld = true;
        fCv.notify_all();
        fCv.wait(l, [this] { return fRelease; });
      }
      aPadlock.Unlock();
    });
    std::unique_lock<std::mutex> l(fMutex);
    fCv.wait(l, [this] { return fHeld; });
  }
  ~TBusyPadlock() {
    {
      std::lock_guard<std::mutex> l(fMutex);
      fRelease = true;
    }
    fCv.notify_all();
    fThread.join();
  }

private:
  std::mutex fMutex;
  std::condition_variable fCv;
  bool fHeld = false, fRelease = false;
  std::thread fThread;
};
