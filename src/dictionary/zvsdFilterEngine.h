// Record filters: descriptors that describe a filter and travel between client and server as a stream, and engines,
// created from a descriptor for one cursor, that decide whether a record (or a key) passes.
//
// Descriptor stream envelope: one length byte n, n bytes of 8-bit text naming the descriptor class, then the body
// that the class's stream factory reads. A class's WriteToStream writes the whole envelope.
//
// Filter ids: an engine's id is a handle of a process-wide handle table, taken when the engine is created and
// withdrawn when it is freed. Ids reach clients; they are only ever compared with the id of an engine at hand, never
// turned back into an address.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zvllHandleTable.h"
#include "zvllRegisterableEngine.h"
#include "zvllStreams.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTypes.h"

class TzvBaseFilterDescriptor;
class TzvBaseFilterEngine;

ZV_DECLARE_EXCEPTION(EzvBaseFilterDescriptorException, EzvBaseRegisterableDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseFilterEngineException, EzvBaseRegisterableEngineException);

// A function of a cookie and a record buffer answering whether the record passes.
using TzvFilterCallback = bool (*)(void* aCookie, const void* aBuffer);
// Set by the cursor layer for time-out checks during long filtering; answers True when the time is up, and the
// caller then stops (a key step stands on the rejected entry; kfResult receives the time-out code).
using TzvFilterCheckTimeOut = std::function<bool()>;

// The class record of filter descriptor classes: the stream factory reads the class's own part of a stream (nil:
// the class has no stream form).
class TzvFilterDescriptorClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvStreamFactory = TzvBaseFilterDescriptor* (*)(TzvStream& aStream);
  constexpr TzvFilterDescriptorClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvStreamFactory aFactory,
                                         TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), fdciCreateFromStreamData(aFactory) {}
  TzvStreamFactory fdciCreateFromStreamData;
};

// The class record of filter engine classes: the factory creates the engine for a descriptor and a fields source.
class TzvFilterEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvEngineFactory = TzvBaseFilterEngine* (*)(TzvBaseFilterDescriptor* aDescriptor,
                                                    IzvFieldsSource* aFieldsSource);
  constexpr TzvFilterEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvEngineFactory aFactory,
                                     TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), feciCreate(aFactory) {}
  TzvEngineFactory feciCreate;
};

// The registries of both families (nil while empty).
extern TzvClassRegistry* gFilterDescriptorRegistry;
extern TzvClassRegistry* gFilterEngineRegistry;

// ---- descriptors ---------------------------------------------------------------------------------------------------

class TzvBaseFilterDescriptor : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)

  TzvBaseFilterDescriptor() = default;

  // Re-creates a descriptor from its envelope. aFilter is nil first. A short name: 9986. An unknown name (also with
  // "Descriptor" appended): 12289 "Filter descriptor not supported: %s". An exception while reading the body
  // becomes its result code; aFilter stays nil.
  static TzvResult CreateFromStream(TzvStream& aStream, TzvBaseFilterDescriptor*& aFilter);
  // Writes envelope and body for a peer of protocol version aVersion; here: 12289 "WriteToStream is not supported
  // by %s".
  virtual TzvResult WriteToStream(TzvStream& aStream, int32_t aVersion);

protected:
  // The name part of the envelope (the class name).
  void WriteEnvelope(TzvStream& aStream);
};

// Frees the descriptor it holds when it goes out of scope.
class TzvOwnedFilterDescriptor {
public:
  explicit TzvOwnedFilterDescriptor(TzvBaseFilterDescriptor* aDescriptor = nullptr) noexcept : fDescriptor(aDescriptor) {}
  ~TzvOwnedFilterDescriptor() { zvFreeAndNil(fDescriptor); }
  TzvOwnedFilterDescriptor(const TzvOwnedFilterDescriptor&) = delete;
  TzvOwnedFilterDescriptor& operator=(const TzvOwnedFilterDescriptor&) = delete;
  TzvBaseFilterDescriptor* Get() const noexcept { return fDescriptor; }

private:
  TzvBaseFilterDescriptor* fDescriptor;
};

// Describes a filter that calls a function of the caller. No stream form.
class TzvCallbackFilterDescriptor : public TzvBaseFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
  TzvCallbackFilterDescriptor(void* aCookie, TzvFilterCallback aCallback) : cbfdCallback(aCallback), cbfdCookie(aCookie) {}

  TzvFilterCallback cbfdCallback;
  void* cbfdCookie;
};

// A list of descriptors that the hub owns (freed with it, last first). No stream form.
class TzvFilterDescriptorHub : public TzvBaseFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
  TzvFilterDescriptorHub() = default;
  ~TzvFilterDescriptorHub() override;
  TzvFilterDescriptorHub(const TzvFilterDescriptorHub&) = delete;
  TzvFilterDescriptorHub& operator=(const TzvFilterDescriptorHub&) = delete;

  void AddFilter(TzvBaseFilterDescriptor* aFilter);
  // Removes and frees the member (an index out of range: 9999; a descriptor that is no member: nothing).
  void RemoveFilter(int32_t aInx);
  void RemoveFilter(TzvBaseFilterDescriptor* aFilter);
  int32_t FilterCount() const noexcept { return static_cast<int32_t>(fdhList.size()); }
  TzvBaseFilterDescriptor* fdhGetFilter(int32_t aInx) const;

  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

private:
  std::vector<TzvBaseFilterDescriptor*> fdhList;
};

// The base of the SQL filter descriptor, which the SQL layer derives and registers with its engine when its module
// starts; it writes its own body after the envelope and reads it in its stream factory.
class TzvBaseSqlFilterDescriptor : public TzvBaseFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
};

// ---- engines -------------------------------------------------------------------------------------------------------

class TzvBaseFilterEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)

  // Keeps the fields source (the caller keeps it alive longer than the engine) and takes the engine's id.
  TzvBaseFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);
  ~TzvBaseFilterEngine() override;
  TzvBaseFilterEngine(const TzvBaseFilterEngine&) = delete;
  TzvBaseFilterEngine& operator=(const TzvBaseFilterEngine&) = delete;

  // The engine of aDescriptor: the descriptor's class name with every "Descriptor" replaced by "Engine". Raises
  // EzvBaseFilterEngineException 15503 "Unknown Filter engine: "<name>"" when none is registered.
  static TzvBaseFilterEngine* CreateFor(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);

  // Adds "Active".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  virtual bool GetActive() { return bfActive; }
  virtual void SetActive(bool aValue) { bfActive = aValue; }
  // A copy on another fields source with the same Active.
  virtual TzvBaseFilterEngine* Duplicate(IzvFieldsSource* aFieldsSource);
  virtual TzvBaseFilterDescriptor* CreateDescriptor() = 0;
  // Whether the record (or key) in aBuffer passes.
  virtual bool MatchesBuffer(const void* aBuffer) = 0;
  // aFilterID this engine: aFilterVar (which holds this engine) becomes nil, the engine is freed, 0. Else 10050.
  virtual TzvResult RemoveFilter(TzvFilterID aFilterID, TzvBaseFilterEngine*& aFilterVar);
  // 0 or this engine's id: Active := True/False and 0. Else 10050.
  virtual TzvResult ActivateFilter(TzvFilterID aFilterID);
  virtual TzvResult DeactivateFilter(TzvFilterID aFilterID);
  virtual void Disconnect() {}
  virtual bool IsEvalLocal() { return GetActive(); }
  virtual bool IsEvalRemote() { return !IsEvalLocal(); }

  bool Active() { return GetActive(); }
  TzvFilterID FilterID() const noexcept { return bfID; }
  IzvFieldsSource* FieldsSource() const noexcept { return bfFieldsSource; }

  TzvFilterCheckTimeOut kfCheckTimeOut;
  TzvResult* kfResult = nullptr;

protected:
  IzvFieldsSource* bfFieldsSource;
  bool bfActive = false;

private:
  TzvFilterID bfID = 0;
};

class TzvCallbackFilterEngine : public TzvBaseFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  TzvCallbackFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);

  // Adds "Cookie".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  TzvBaseFilterDescriptor* CreateDescriptor() override;
  // False only when active, with a callback, and the callback says False.
  bool MatchesBuffer(const void* aBuffer) override;

  TzvFilterCallback cbfeCallback = nullptr;
  void* cbfeCookie = nullptr;
};

// The base of the SQL filter engine (see TzvBaseSqlFilterDescriptor).
class TzvBaseSqlFilterEngine : public TzvBaseFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  using TzvBaseFilterEngine::TzvBaseFilterEngine;
};

// A list of engines the hub owns; a record passes only when every member passes it.
class TzvFilterEngineHub : public TzvBaseFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  // With a descriptor hub: one engine per member descriptor (CreateFor, same fields source), in order.
  TzvFilterEngineHub(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);
  ~TzvFilterEngineHub() override;

  // A hub over the fields source of aFilter1 holding aFilter1 and then aFilter2 (how a cursor adds a filter).
  static TzvFilterEngineHub* CreatePair(TzvBaseFilterEngine* aFilter1, TzvBaseFilterEngine* aFilter2);
  // Appends an engine, which the hub then owns.
  void AddFilter(TzvBaseFilterEngine* aFilter);
  int32_t FilterCount() const noexcept { return static_cast<int32_t>(fehList.size()); }
  TzvBaseFilterEngine* fehGetFilter(int32_t aInx) const;

  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  bool GetActive() override;
  void SetActive(bool aValue) override;
  TzvBaseFilterEngine* Duplicate(IzvFieldsSource* aFieldsSource) override;
  TzvBaseFilterDescriptor* CreateDescriptor() override;
  bool MatchesBuffer(const void* aBuffer) override;
  TzvResult RemoveFilter(TzvFilterID aFilterID, TzvBaseFilterEngine*& aFilterVar) override;
  TzvResult ActivateFilter(TzvFilterID aFilterID) override;
  TzvResult DeactivateFilter(TzvFilterID aFilterID) override;
  void Disconnect() override;
  bool IsEvalLocal() override;
  bool IsEvalRemote() override;

private:
  explicit TzvFilterEngineHub(IzvFieldsSource* aFieldsSource);
  TzvResult SwitchFilter(TzvFilterID aFilterID, bool aActivate);
  std::vector<TzvBaseFilterEngine*> fehList;
};
