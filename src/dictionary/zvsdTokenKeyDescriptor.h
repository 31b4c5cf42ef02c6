// Key descriptors of full-text token keys. Their keys are not built from records: the full-text engines put each
// token into a key with the token key engine's InternalBuildKey. The descriptor fixes the key's shape and order:
//   bit-array token key   2 x MaxTokenSize + 4 bytes, plus 2 with PerFieldIndex
//   main-index token key  2 x MaxTokenSize + 2 bytes, plus 4 with IncludeLocation
// Neither holds NULLs.
#pragma once

#include <cstdint>

#include "zvsdKeyDescriptor.h"

ZV_DECLARE_EXCEPTION(EzvBitArrayTokenKeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvMainIndexTokenKeyDescriptorException, EzvBaseKeyDescriptorException);

// Default token length limit in UTF-16 units.
inline constexpr int32_t zvcDefaultMaxTokenSize = 20;
// The largest MaxTokenSize a token key can hold: its key stays within 65535 bytes.
inline constexpr int32_t zvcMaxTokenKeyUnits = (65535 - 6) / 2;
// Clients from this version on read a main-index token key that includes the location.
inline constexpr int32_t zvcTokenKeyLocationClientVersion = 20700;

class TzvBitArrayTokenKeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBitArrayTokenKeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

  uint32_t GetKeyLen() override;
  bool CanContainNulls() override { return false; }
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  int32_t MaxTokenSize() const noexcept { return batkdMaxTokenSize; }
  // Checks read-only; a value outside 0 .. zvcMaxTokenKeyUnits raises ERangeError (the key could not hold it).
  void SetMaxTokenSize(int32_t aValue);
  bool PerFieldIndex() const noexcept { return batkdPerFieldIndex; }
  void SetPerFieldIndex(bool aValue);
  bool Reverse() const noexcept { return batkdReverse; }
  void SetReverse(bool aValue);
  // The LCID of the token order, 0 for the order of the stored bytes.
  uint32_t Locale() const noexcept { return batkdLocale; }
  void SetLocale(uint32_t aValue);
  // Locale comparison flags.
  uint32_t Flags() const noexcept { return batkdFlags; }
  void SetFlags(uint32_t aValue);

private:
  int32_t batkdMaxTokenSize = zvcDefaultMaxTokenSize;
  bool batkdPerFieldIndex = false;
  bool batkdReverse = false;
  uint32_t batkdLocale = 0;
  uint32_t batkdFlags = 0;
};

class TzvMainIndexTokenKeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvMainIndexTokenKeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

  uint32_t GetKeyLen() override;
  bool CanContainNulls() override { return false; }
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  // Version 1 without the location, 2 with it; the location for a client below 20700 raises
  // EzvFilesDescriptorException 12039.
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  int32_t MaxTokenSize() const noexcept { return mitkdMaxTokenSize; }
  void SetMaxTokenSize(int32_t aValue);
  bool IncludeLocation() const noexcept { return mitkdIncludeLocation; }
  void SetIncludeLocation(bool aValue);
  uint32_t Locale() const noexcept { return mitkdLocale; }
  void SetLocale(uint32_t aValue);
  uint32_t Flags() const noexcept { return mitkdFlags; }
  void SetFlags(uint32_t aValue);

private:
  int32_t mitkdMaxTokenSize = zvcDefaultMaxTokenSize;
  bool mitkdIncludeLocation = false;
  uint32_t mitkdLocale = 0;
  uint32_t mitkdFlags = 0;
};
