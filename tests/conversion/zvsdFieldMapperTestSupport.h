// Fixture of the converter tests: fields of any type, size and code page, routine selection for a pair under a
// data-loss action, and running a routine on native bytes into a target whose untouched bytes are recognisable.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvllEndian.h"
#include "zvsdFieldMapper.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFieldsTestDictionary.h"
#include "zvsdLocaleDescriptor.h"

using TzvTestBytes = std::vector<uint8_t>;

// The bytes of a native value.
template <class T> TzvTestBytes zvNative(T aValue) {
  TzvTestBytes b(sizeof(T));
  std::memcpy(b.data(), &aValue, sizeof(T));
  return b;
}
inline TzvTestBytes zvNativeExtended(long double aValue) {
  TzvTestBytes b(10);
  zvWriteExtendedLE(b.data(), aValue);
  return b;
}
// The stored FmtBCD bytes of a decimal text with the given layout.
inline TzvTestBytes zvNativeFmtBcd(const char* aText, int aPrecision, int aPlaces) {
  TBcd parsed, value;
  _StrToBcd2(aText, '.', parsed);
  zvNormalizeBcd(parsed, aPrecision, aPlaces, value, 0);
  TzvTestBytes b(static_cast<size_t>(zvBcdStoredSize(aPrecision)));
  std::memcpy(b.data(), &value, b.size());
  return b;
}
inline std::string zvFmtBcdText(const TzvTestBytes& aBytes) {
  return zvBcdToText(zvBcdFromBytes(aBytes.data(), aBytes.size()), '.');
}
template <class T> T zvRead(const TzvTestBytes& aBytes) {
  T v;
  std::memcpy(&v, aBytes.data(), sizeof(T));
  return v;
}

// The outcome of one selection: the routine, and the instance the caller owns.
struct TzvTestSelection {
  TzvMappingMethod Method;
  std::unique_ptr<TzvBaseFieldMapper> Instance;
};

// The result of running a routine: its code and the target bytes (pre-filled with 0xCC).
struct TzvTestRun {
  uint32_t Result = 0;
  TzvTestBytes Target;
};

constexpr uint8_t zvcUntouched = 0xCC;
constexpr uint32_t zvcInvalid = 10002;      // "Invalid field transformation."
constexpr int64_t zvcMsPerDay = 86400000;
constexpr uint32_t zvcLocaleUS = 0x0409;
constexpr uint32_t zvcLocaleGerman = 0x0407;

class TzvFieldMapperTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dict = new TzvTestDictionary();
    Fields = new TzvFieldsDescriptor(Dict);
  }
  void TearDown() override {
    zvFreeAndNil(Fields);
    zvFreeAndNil(Dict);
  }

  // A new field; a code page or locale other than 0 gives it its own locale descriptor.
  TzvFieldDescriptor* Field(TzvFieldType aType, int32_t aUnits = 0, int32_t aDecPl = 0, uint16_t aCodePage = 0,
                            uint32_t aLocale = 0) {
    TzvFieldDescriptor* f =
        Fields->AddField(u"F" + zvIntToDecStr(Fields->FieldCount()), u"", aType, aUnits, aDecPl, false);
    if (aCodePage != 0 || aLocale != 0) {
      TzvLocaleDescriptor* l = f->AddLocaleDescriptor();
      if (aLocale != 0) l->SetLocale(aLocale);
      if (aCodePage != 0) l->SetOverrideStorageCodepage(aCodePage);
    }
    return f;
  }

  // Selects the routine for the pair; no action means no mapper description.
  TzvTestSelection Select(TzvFieldDescriptor* aSource, TzvFieldDescriptor* aTarget,
                          std::optional<TzvDataLossAction> aAction = std::nullopt) {
    TzvTestSelection s;
    std::unique_ptr<TzvFieldMapperDescriptor> desc;
    if (aAction) desc = std::make_unique<TzvFieldMapperDescriptor>(u"", u"", *aAction);
    s.Instance.reset(TzvBaseFieldMapper::CreateMapper(aSource, nullptr, aTarget, nullptr, desc.get(), s.Method));
    return s;
  }

  // Selects and runs the routine on aSource; fails the test when the pair has no routine.
  TzvTestRun Run(TzvFieldDescriptor* aSource, TzvFieldDescriptor* aTarget, const TzvTestBytes& aValue,
                 std::optional<TzvDataLossAction> aAction = std::nullopt) {
    TzvTestSelection s = Select(aSource, aTarget, aAction);
    TzvTestRun r;
    r.Target.assign(static_cast<size_t>(aTarget->Length()), zvcUntouched);
    EXPECT_TRUE(s.Method) << "no routine";
    if (!s.Method) return r;
    TzvTestBytes source = aValue;
    source.resize(std::max<size_t>(source.size(), static_cast<size_t>(aSource->Length())), 0);
    r.Result = s.Method(source.data(), r.Target.data());
    return r;
  }
  TzvTestRun Check(TzvFieldDescriptor* aSource, TzvFieldDescriptor* aTarget, const TzvTestBytes& aValue) {
    return Run(aSource, aTarget, aValue, TzvDataLossAction::dlaFail);
  }
  TzvTestRun BestFit(TzvFieldDescriptor* aSource, TzvFieldDescriptor* aTarget, const TzvTestBytes& aValue) {
    return Run(aSource, aTarget, aValue, TzvDataLossAction::dlaBestFit);
  }

  TzvTestDictionary* Dict = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
};

// Text of a ShortString / NullString / WideString target.
inline std::string zvShortText(const TzvTestBytes& aTarget) {
  return std::string(aTarget.begin() + 1, aTarget.begin() + 1 + aTarget[0]);
}
inline std::string zvNullText(const TzvTestBytes& aTarget) {
  return std::string(reinterpret_cast<const char*>(aTarget.data()),
                     strnlen(reinterpret_cast<const char*>(aTarget.data()), aTarget.size()));
}
inline std::u16string zvWideText(const TzvTestBytes& aTarget) {
  std::u16string s;
  for (size_t i = 0; i + 1 < aTarget.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(aTarget[i] | (aTarget[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// The stored bytes of a text in a field of the given string type (8-bit texts as bytes, wide ones as UTF-16).
inline TzvTestBytes zvStoredText(TzvFieldType aType, const std::string& aText) {
  TzvTestBytes b;
  if (aType == TzvFieldType::zvtShortString) {
    b.push_back(static_cast<uint8_t>(aText.size()));
    b.insert(b.end(), aText.begin(), aText.end());
  } else if (aType == TzvFieldType::zvtNullString) {
    b.assign(aText.begin(), aText.end());
    b.push_back(0);
  } else {
    for (unsigned char c : aText) {
      b.push_back(c);
      b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}
inline TzvTestBytes zvStoredWide(const std::u16string& aText) {
  TzvTestBytes b;
  for (char16_t c : aText) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
