// Small helpers shared by the server layer's tests.
#pragma once

#include <map>
#include <memory>

#include "zvllComponent.h"
#include "zvllException.h"
#include "zvllSettings.h"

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

// The result code a call raises, 0 when it returns.
template <class F> TzvResult CodeOf(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}
