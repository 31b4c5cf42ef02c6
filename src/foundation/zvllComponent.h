// Components and persistent objects.
//
// TzvPersistent / TzvLifetimeTrackedPersistent
//     base of descriptors, engines and engine objects: no reference counting, a self-description for exception
//     data (WriteInfo) and NotSupported for operations a class does not offer.
// TzvComponent -> TzvRegisterableComponent -> TzvLoggableComponent -> TzvStateComponent, and TzvBaseLog
//     every server part. A component has a Name, an owner (which frees the components it owns), a small table of
//     published properties read by name, symmetric links to other components over which notifications travel,
//     iteration lists over the linked graph, a description of its settings and their two persistence paths
//     (configuration stores and the settings stream), statistics and an information object for monitors.
// TzvStateComponent
//     four states (Inactive, Unsupported, Stopped, Started), one transition at a time, and the dependency cascade:
//     before each step the linked components are asked, those the mover depends on move up first and those that
//     depend on the mover move down first.
//
// Class identity: every component class carries a TzvComponentClassInfo record (ZV_CLASSINFO in the class body,
// ZV_DEFINE_CLASSINFO in the .cpp, see zvllClassInfo.h). The record names the class exactly as it is stored and
// sent and names the component exception class the class raises (nil: the parent's).
//
// Component ids handed to clients are handles of a process-wide handle table (zvllHandleTable.h): a component gets
// its id at construction and loses it when its destruction begins, so LookupByComponentID never reads memory that
// is not a live component.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "zvllClassInfo.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllHandleTable.h"
#include "zvllList.h"
#include "zvllOSError.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvllUtils.h"
#include "zvllVariant.h"

class TzvComponent;
class TzvBaseLog;
class TzvStateComponent;
class TzvIterationList;
class TzvBaseSettings;
class TzvBaseComponentConfiguration;

// COM-style results of zvcCreateInstance.
inline constexpr int32_t zvE_NOINTERFACE = static_cast<int32_t>(0x80004002u);

// ---- Event-log entry types -----------------------------------------------------------------------------------------

// Priority of a log entry; stored as one byte.
enum class TzvLogPriority : uint8_t { lpDebug = 0, lpInfo = 1, lpWarn = 2, lpError = 3, lpFatal = 4 };

// Time-zone bias value meaning "not known yet: ask the system when the entry is written".
inline constexpr int32_t zvLogWhenBiasUnknown = 0x0FFFFFFF;

// One event-log entry.
class IzvLogData : public virtual IzvInterface {
public:
  virtual uint32_t GetMsgNumber() = 0;
  virtual TzvString GetMsg() = 0;
  virtual TzvString GetCategory() = 0;
  virtual TzvLogPriority GetPriority() = 0;
  virtual TDateTime GetWhen() = 0;
  virtual int32_t GetWhenBias() = 0;
  virtual TDateTime GetUTCWhen() = 0;
  virtual uint32_t GetThreadID() = 0;
};

// ---- TzvPersistent -------------------------------------------------------------------------------------------------

// Base of engine-side objects. Instances come from the memory manager (TzvObject) and are owned explicitly; they
// are not reference counted.
class TzvPersistent : public TzvObject, public IzvExceptionData {
public:
  ZV_CLASSINFO_ROOT(TzvClassInfo)

  TzvPersistent() = default;

  // Writes "SelfPtr" and "ClassName" into aContainer. "SelfPtr" carries PersistentHandle, never an address: the
  // exception data reach clients.
  virtual void WriteInfo(IzvExceptionDataContainer* aContainer);
  // The handle by which the object is known outside the process (engine objects: their handle); 0 when it has none.
  virtual TzvHandle PersistentHandle() const noexcept { return 0; }
  void GetExceptionData(IzvExceptionDataContainer* aContainer, void* aContext) override;

  // Leaves "<method> not supported by <class>" ("Method" when no name is given) in the thread's slot for 12289
  // and returns 12289.
  TzvResult NotSupported(std::u16string_view aMethodName = {}) const;
};

// A persistent object that weak references can watch.
class TzvLifetimeTrackedPersistent : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvLifetimeTrackedPersistent() = default;
  ~TzvLifetimeTrackedPersistent() override;

  TzvRef<IzvLifetimeMonitorRef> GetLifetimeMonitor() { return ltpLifetimeMonitor.Get(); }
  // Tells the monitor that the object is gone.
  void BeforeDestruction() override;

protected:
  // The monitor of this life dead for every weak reference still held, the next life's monitor alive (see
  // TzvLifetimeMonitorSlot::Renew).
  void RenewLifetimeMonitor() noexcept { ltpLifetimeMonitor.Renew(); }

private:
  TzvLifetimeMonitorSlot ltpLifetimeMonitor;
};

// ---- Component exceptions ------------------------------------------------------------------------------------------

// The exceptions a component raises. Every text names the component:
//   "Zorvane: <component>: <text> [$<hex>/<decimal>]" or "Zorvane: <component>: <text> [no error code]".
// <component> is the component's Name, "<unnamed <class> instance>" when it has none, "<nil pointer>" without one.
class EzvComponentException : public EzvBaseException {
public:
  // The code's own text, or the thread's last converted message when the slot holds the same code.
  EzvComponentException(const TzvComponent* aComponent, TzvResult aErrorCode);
  // A code with the raiser's message (formatted first).
  EzvComponentException(const TzvComponent* aComponent, const TzvString& aAltMsg, TzvResult aErrorCode);
  EzvComponentException(const TzvComponent* aComponent, std::u16string_view aAltMsg,
                        std::initializer_list<TzvFormatArg> aArgs, TzvResult aErrorCode);
  // A message without result code.
  EzvComponentException(const TzvComponent* aComponent, const TzvString& aMsg);
  EzvComponentException(const TzvComponent* aComponent, std::u16string_view aMsg,
                        std::initializer_list<TzvFormatArg> aArgs);

  EzvComponentException(const EzvComponentException&) = default;
  EzvComponentException(EzvComponentException&&) = default;

  const char16_t* ClassName() const noexcept override { return u"EzvComponentException"; }

  // The name of a component as the texts show it.
  static TzvString ComponentName(const TzvComponent* aComponent);

private:
  void SetComponentMessage(const TzvComponent* aComponent);
};

// Declares a component exception class: the parent's constructors, its exact class name, and the conversion from
// a built EzvComponentException, through which a component raises the class it names.
#define ZV_DECLARE_COMPONENT_EXCEPTION(Name, Parent)                                                                   \
  class Name : public Parent {                                                                                         \
  public:                                                                                                              \
    using Parent::Parent;                                                                                              \
    explicit Name(EzvComponentException&& aBuilt) : Parent(std::move(aBuilt)) {}                                       \
    const char16_t* ClassName() const noexcept override { return u## #Name; }                                          \
  }

ZV_DECLARE_COMPONENT_EXCEPTION(EzvRegisterableComponentException, EzvComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvLoggableComponentException, EzvRegisterableComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvBaseLogException, EzvRegisterableComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvStateComponentException, EzvLoggableComponentException);

// A component exception class as a value: raises a built exception as that class.
struct TzvComponentExceptionClass {
  std::u16string_view Name;
  void (*Raise)(EzvComponentException&& aBuilt); // never returns
};

template <class E> [[noreturn]] void zvRaiseComponentExceptionAs(EzvComponentException&& aBuilt) {
  throw E(std::move(aBuilt));
}
template <>
[[noreturn]] inline void zvRaiseComponentExceptionAs<EzvComponentException>(EzvComponentException&& aBuilt) {
  throw EzvComponentException(std::move(aBuilt));
}

// Raises aBuilt as aClass (EzvComponentException when aClass is nil).
[[noreturn]] void zvRaiseComponentException(const TzvComponentExceptionClass* aClass, EzvComponentException&& aBuilt);

// ---- Component class records ---------------------------------------------------------------------------------------

// The class record of component classes: adds the component exception class (nil: the parent's).
class TzvComponentClassInfo : public TzvClassInfo {
public:
  constexpr TzvComponentClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvClassFactory aFactory,
                                  const TzvComponentExceptionClass* aExceptionClass) noexcept
      : TzvClassInfo(aName, aParent, aFactory), cciExceptionClass(aExceptionClass) {}

  // The exception class of this class, found through the parents when not set here.
  const TzvComponentExceptionClass* ExceptionClass() const noexcept;

private:
  const TzvComponentExceptionClass* cciExceptionClass;
};

// ---- Notifications, iteration and broadcast ------------------------------------------------------------------------

// Kind of a notification between linked components (one byte). Values not listed here are free for subsystems to
// use among their own components; a component ignores kinds it does not know.
using TzvNotifyOp = uint8_t;
inline constexpr TzvNotifyOp zvnoUnlink = 1;        // no data: the sender goes away
inline constexpr TzvNotifyOp zvnoStateChanging = 4; // TzvStateChangeData: from, to
inline constexpr TzvNotifyOp zvnoStateChanged = 5;  // TzvStateChangeData: old, new
inline constexpr TzvNotifyOp zvnoIterate = 6;       // TzvIterationData
inline constexpr TzvNotifyOp zvnoBroadcast = 9;     // TzvBroadcastData

// The data of an iteration: the list being filled (not owned) and the class names not to collect or pass through
// (owned, case-insensitive, may be absent).
class TzvIterationData {
public:
  TzvIterationData(TzvIterationList* aList, const std::vector<TzvString>& aIgnoreClasses);
  virtual ~TzvIterationData() = default;

  bool IgnoresClass(const TzvString& aClassName) const;

  TzvIterationList* IteratonList;
  std::unique_ptr<TzvStringList> IgnoreIterateClasses;
};

// The data of a broadcast: every component of the linked graph receives bdNotifyOp with bdParam from bdSender.
class TzvBroadcastData : public TzvIterationData {
public:
  TzvBroadcastData(TzvIterationList* aList, const std::vector<TzvString>& aIgnoreClasses, TzvComponent* aSender,
                   TzvNotifyOp aNotifyOp, void* aParam)
      : TzvIterationData(aList, aIgnoreClasses), bdSender(aSender), bdNotifyOp(aNotifyOp), bdParam(aParam) {}

  TzvComponent* bdSender;
  TzvNotifyOp bdNotifyOp;
  void* bdParam;
};

// Components (not owned) in the order of their display names compared without regard to case; equal names are
// ordered by object address, so both are kept.
class TzvIterationList : public TzvSortedList {
public:
  TzvIterationList() = default;

  int32_t CompareItems(void* aItem1, void* aItem2) override;
  // Whether the list takes aItem (base: True).
  virtual bool AcceptItem(TzvComponent* aItem);
  // Adds accepted items only; -1 for refused ones.
  int32_t Add(void* aItem) override;
  int32_t Add(TzvComponent* aItem) { return Add(static_cast<void*>(aItem)); }

  TzvComponent* Components(int32_t aIndex) const { return static_cast<TzvComponent*>(Items(aIndex)); }

  // The settings of every listed component with a non-empty name: 2, a list of name, block length and block.
  void SaveSettingsToStream(TzvWriter& aWriter);
  // Reads both collection forms (2: named blocks with lengths, unknown names skipped; 1: a text of names, blocks
  // without lengths, unknown names refused). Other forms and malformed data raise 15498.
  void LoadSetttingsFromStream(TzvReader& aReader);

private:
  TzvComponent* FindByName(const TzvString& aName, bool aCaseSensitive) const;
};

// Creates the iteration list of IterateDependents (default: TzvIterationList).
using TzvIterationListFactory = std::function<TzvIterationList*()>;

// The two bytes of a state notification.
struct TzvStateChangeData {
  uint8_t From;
  uint8_t To;
};

// ---- Settings descriptions and configuration stores ----------------------------------------------------------------

enum class TzvSettingType : uint8_t {
  zvstString = 0,
  zvstInteger,
  zvstBoolean,
  zvstStream,
  zvstList,
  zvstThreadPriority,
  zvstSingleOption,
  zvstMultiOption,
  zvstAliases,
  zvstUsers,
  zvstExtended,
  zvstPasswordString,
  zvstCaption,
  zvstMemo,
  zvstPasswordMemo,
};

// The description of one setting of a component.
class TzvBaseSetting : public TzvObject {
public:
  TzvBaseSetting() = default;
  TzvBaseSetting(const TzvString& aName, const TzvVariant& aDefaultValue, TzvSettingType aSettingType,
                 const TzvString& aPropertyName)
      : fDefaultValue(aDefaultValue), fPropertyName(aPropertyName), fName(aName), fSettingType(aSettingType) {}

  const TzvString& Name() const { return fName; }
  void SetName(const TzvString& aValue) { fName = aValue; }
  const TzvVariant& DefaultValue() const { return fDefaultValue; }
  void SetDefaultValue(const TzvVariant& aValue) { fDefaultValue = aValue; }
  TzvSettingType SettingType() const { return fSettingType; }
  void SetSettingType(TzvSettingType aValue) { fSettingType = aValue; }
  // The allowed values separated by ";".
  const TzvString& ValueList() const { return fValueList; }
  void SetValueList(const TzvString& aValue) { fValueList = aValue; }
  bool EnforceValues() const { return fEnforceValues; }
  void SetEnforceValues(bool aValue) { fEnforceValues = aValue; }
  const TzvString& PropertyName() const { return fPropertyName; }
  void SetPropertyName(const TzvString& aValue) { fPropertyName = aValue; }
  const TzvString& Hint() const { return fHint; }
  void SetHint(const TzvString& aValue) { fHint = aValue; }
  const TzvVariant& Min() const { return fMin; }
  void SetMin(const TzvVariant& aValue) { fMin = aValue; }
  const TzvVariant& Max() const { return fMax; }
  void SetMax(const TzvVariant& aValue) { fMax = aValue; }
  // The label set, or one built from the name with a blank before each further upper-case letter A..Z.
  TzvString _Label() const;
  void SetLabel(const TzvString& aValue) { fLabel = aValue; }
  bool HideFromGUI() const { return fHideFromGUI; }
  void SetHideFromGUI(bool aValue) { fHideFromGUI = aValue; }
  bool NotQueryable() const { return fNotQueryable; }
  void SetNotQueryable(bool aValue) { fNotQueryable = aValue; }

private:
  bool fEnforceValues = false;
  TzvVariant fDefaultValue;
  TzvVariant fMin;
  TzvVariant fMax;
  TzvString fValueList;
  TzvString fPropertyName;
  TzvString fName;
  TzvString fHint;
  TzvSettingType fSettingType = TzvSettingType::zvstString;
  TzvString fLabel;
  bool fHideFromGUI = false;
  bool fNotQueryable = false;
};

// A list of setting descriptions that owns them.
class TzvBaseSettings : public TzvObject {
public:
  // Takes ownership and returns aSetting.
  virtual TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) = 0;
  virtual void RemoveSetting(int32_t aIndex) = 0;
  virtual TzvBaseSetting* Setting(int32_t aIndex) const = 0;
  virtual void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) = 0;
  virtual int32_t Count() const = 0;
};

class TzvBaseServerConfiguration;

// One component's section of a settings store. The base stores nothing and reads empty values.
class TzvBaseComponentConfiguration : public TzvObject {
public:
  explicit TzvBaseComponentConfiguration(TzvBaseServerConfiguration* aConfig) : fConfig(aConfig) {}

  virtual void SetValueStream(const TzvString& aName, TzvStream& aStream);
  virtual void GetValueStream(const TzvString& aName, TzvStream& aStream);
  virtual void SetValue(const TzvString& aName, const TzvVariant& aValue);
  virtual TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault);

protected:
  TzvBaseServerConfiguration* fConfig;
};

// A settings store.
class TzvBaseServerConfiguration : public TzvObject {
public:
  explicit TzvBaseServerConfiguration(const TzvString& aFileName) : fFileName(aFileName) {}

  // Makes sure the section of the component named aComponent holds an entry for each described setting.
  virtual void EnsureComponentConfiguration(const TzvString& aComponent, TzvBaseSettings& aSettings) = 0;
  // A new section object for aComponent; the caller frees it.
  virtual TzvBaseComponentConfiguration* GetComponentConfiguration(const TzvString& aComponent) = 0;
  virtual void Save() = 0;

  const TzvString& FileName() const { return fFileName; }
  bool ReportErrors() const { return fReportErrors; }
  void SetReportErrors(bool aValue) { fReportErrors = aValue; }
  TzvStringList& Errors() { return fConfigErrors; }

protected:
  bool fReportErrors = false;
  TzvString fFileName;
  TzvStringList fConfigErrors;
};

// A configuration value as Boolean (zvTryVariantToBoolean); anything it does not convert (Empty included) gives
// aDefault.
bool zvVariantToBoolDef(const TzvVariant& aValue, bool aDefault);
// A configuration value as an integer: an integer variant as it is, any other its text as a decimal number (stores
// that keep settings as text give them back as strings); anything else (Empty included) gives aDefault.
int64_t zvVariantToInt64Def(const TzvVariant& aValue, int64_t aDefault);

// ---- Published properties ------------------------------------------------------------------------------------------

// ptComponent: a reference to another component, read and written as its component id (0: none).
// ptEvent: a handler; as a value it reads True when assigned, and only Empty or Null (which clear it) can be written.
// The handler itself goes through EventGetter/EventSetter as a std::any holding the event's exact function type.
enum class TzvPropertyType : uint8_t { ptString, ptInteger, ptBoolean, ptComponent, ptEvent };

// One published property of a component class, read and written by name.
struct TzvPropertyInfo {
  TzvString Name;
  TzvPropertyType Type;
  std::function<TzvVariant(const TzvComponent&)> Getter;
  std::function<void(TzvComponent&, const TzvVariant&)> Setter;  // empty: read-only
  std::function<std::any(const TzvComponent&)> EventGetter = {}; // events only
  std::function<void(TzvComponent&, std::any)> EventSetter = {}; // events only; false any: wrong type
};

// A published event property over a std::function member: the value reads True while a handler is assigned and
// Empty or Null clears it; the handler goes in and out as a std::any holding exactly E.
template <class C, class E> TzvPropertyInfo zvEventProperty(const char16_t* aName, E C::*aMember) {
  TzvPropertyInfo p{
      aName, TzvPropertyType::ptEvent,
      [aMember](const TzvComponent& c) { return TzvVariant(static_cast<bool>(static_cast<const C&>(c).*aMember)); },
      [aMember](TzvComponent& c, const TzvVariant& v) {
        if (!zvVarIsEmpty(v)) throw EConvertError(u"Invalid variant type conversion");
        static_cast<C&>(c).*aMember = nullptr;
      }};
  p.EventGetter = [aMember](const TzvComponent& c) { return std::any(static_cast<const C&>(c).*aMember); };
  p.EventSetter = [aMember](TzvComponent& c, std::any aHandler) {
    if (!aHandler.has_value()) {
      static_cast<C&>(c).*aMember = nullptr;
      return;
    }
    E* handler = std::any_cast<E>(&aHandler);
    if (handler == nullptr) throw EConvertError(u"Invalid variant type conversion");
    static_cast<C&>(c).*aMember = std::move(*handler);
  };
  return p;
}
using TzvPropertyTable = std::vector<TzvPropertyInfo>;

// ---- Information objects -------------------------------------------------------------------------------------------

// {9A00537F-49C8-456A-8770-E2143749D2FC}: the class id under which a component hands out its information object.
inline constexpr TzvGuid zvComponentInfoClassID{
    0x9A00537F, 0x49C8, 0x456A, {0x87, 0x70, 0xE2, 0x14, 0x37, 0x49, 0xD2, 0xFC}};

// Interface ids of zvcCreateInstance: the cast to the asked interface (nil when not implemented).
using TzvInterfaceID = IzvInterface* (*)(IzvInterface* aObject);
template <class T> IzvInterface* zvIID(IzvInterface* aObject) {
  return aObject == nullptr ? nullptr : dynamic_cast<T*>(aObject);
}

class IzvComponentInfo31000 : public virtual IzvInterface {
public:
  virtual TzvString GetClassName() = 0;
  virtual TzvString GetName() = 0;
  virtual TzvString GetDisplayName() = 0;
  virtual TzvString GetDisplayCategory() = 0;
  virtual TzvStringArray GetStatsCaptions() = 0;
  virtual TzvStringArray GetStatsValues() = 0;
};

class IzvComponentInfoDisconnect : public virtual IzvInterface {
public:
  // Forgets the component; afterwards every operation answers empty values.
  virtual void Disconnect() = 0;
};

class IzvLoggableComponentInfo31000 : public virtual IzvInterface {
public:
  virtual bool GetLogEnabled() = 0;
  // The information object of the component's event log; nil without one.
  virtual TzvRef<IzvComponentInfo31000> GetEventLogInfo() = 0;
};

enum class TzvState : uint8_t;

class IzvStateComponentInfo31000 : public virtual IzvInterface {
public:
  virtual TzvState GetState() = 0;
};

// Describes a component to monitors and the user interface. Reads go to the component's current values under a
// shared lock; Disconnect (called by the component when it is freed) takes it exclusively, so no read touches a
// component that is gone.
class TzvComponentInfo : public TzvInterfacedObject, public IzvComponentInfo31000, public IzvComponentInfoDisconnect {
public:
  explicit TzvComponentInfo(TzvComponent* aComponent) : ciComponent(aComponent) {}

  TzvString GetClassName() override;
  TzvString GetName() override;
  TzvString GetDisplayName() override;
  TzvString GetDisplayCategory() override;
  TzvStringArray GetStatsCaptions() override;
  TzvStringArray GetStatsValues() override;
  void Disconnect() override;

protected:
  // Runs aProc with the component under the shared lock; false (aProc not run) after Disconnect.
  template <class F> bool WithComponent(F&& aProc) {
    std::shared_lock<std::shared_mutex> lock(ciLock);
    if (ciComponent == nullptr) return false;
    aProc(*ciComponent);
    return true;
  }

  TzvComponent* ciComponent;
  std::shared_mutex ciLock;
};

class TzvLoggableComponentInfo : public TzvComponentInfo, public IzvLoggableComponentInfo31000 {
public:
  using TzvComponentInfo::TzvComponentInfo;
  bool GetLogEnabled() override;
  TzvRef<IzvComponentInfo31000> GetEventLogInfo() override;
};

class TzvStateComponentInfo : public TzvLoggableComponentInfo, public IzvStateComponentInfo31000 {
public:
  using TzvLoggableComponentInfo::TzvLoggableComponentInfo;
  TzvState GetState() override;
};

// ---- TzvComponent --------------------------------------------------------------------------------------------------

// Component ids as handed to clients: handles of the process-wide component table (0 is never issued).
using TzvComponentID = TzvHandle;

class TzvComponent : public TzvObject, public IzvExceptionData {
public:
  ZV_CLASSINFO_ROOT(TzvComponentClassInfo)

  // The owner, when given, frees this component when it is freed itself.
  explicit TzvComponent(TzvComponent* aOwner = nullptr);
  ~TzvComponent() override;

  // --- virtual operations ---
  // "SelfPtr" (the component id, never an address), "ClassName", the stored "DisplayName", a non-empty
  // "DisplayCategory" and the "Stats" container.
  virtual void WriteInfo(IzvExceptionDataContainer* aContainer);
  virtual TzvRef<IzvInterface> CreateComponentInfo();
  virtual const TzvComponentExceptionClass* ComponentExceptionClass() const;
  // Raises the component's exception for a code other than 0.
  virtual void zvcCheck(TzvResult aErrorCode);
  [[noreturn]] virtual void zvcRaise(TzvResult aErrorCode);
  [[noreturn]] virtual void zvcRaise(const TzvString& aMsg);
  [[noreturn]] virtual void zvcRaise(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs);
  [[noreturn]] virtual void zvcRaise(TzvResult aErrorCode, const TzvString& aAltMsg);
  [[noreturn]] virtual void zvcRaise(TzvResult aErrorCode, std::u16string_view aAltMsg,
                                     std::initializer_list<TzvFormatArg> aArgs);
  virtual void AddDependent(TzvComponent* aItem);
  virtual void RemoveDependent(TzvComponent* aItem);
  virtual void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData);
  virtual void NotifyDependents(TzvNotifyOp aNotifyOp, void* aData, TzvComponent* aExclude);
  virtual void BroadcastToDependents(TzvNotifyOp aNotifyOp, void* aParam,
                                     const std::vector<TzvString>& aIgnoreClasses = {});
  virtual void LoadConfig(TzvBaseComponentConfiguration& aConfig);
  virtual bool Supported();
  // The first class registered in the process-wide class registry as the name of this class, then of each
  // ancestor, followed by aSuffix; nil when none is.
  virtual TzvClassRef FindClassRecursive(std::u16string_view aSuffix) const;
  virtual bool UISettingsVisible();
  virtual bool UIStatsVisible();
  // Overrides append their own entries first, then call the inherited operation.
  virtual void GetStatsCaptions(TzvStringList& aList);
  virtual void GetStatsValues(TzvStringList& aList);
  virtual void ClearStats();
  virtual TzvString GetDisplayOnlyValue(const TzvString& aValueName);
  // Overrides call the inherited operation first.
  virtual void GetConfigSettings(TzvBaseSettings& aSettings);
  virtual void SaveConfig(TzvBaseComponentConfiguration& aConfig);
  // Each class level with settings writes its block (version 1, then its fields) after the inherited one. The base
  // level holds the component's name; a block whose version is not 1 or whose name differs (other than in case)
  // raises 15498.
  virtual void LoadSettingsFromStream(TzvReader& aReader);
  virtual void SaveSettingsToStream(TzvWriter& aWriter);
  // Hands out the information object for zvComponentInfoClassID (no outer object): zvS_OK, E_NOINTERFACE when it
  // lacks the interface, E_NOTIMPL otherwise; aInterface is nil unless the answer is zvS_OK.
  virtual int32_t zvcCreateInstance(void* aSession, const TzvGuid& aClassID, IzvInterface* aOuter,
                                    TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface);
  // Published properties; overrides call the inherited operation first, then add theirs.
  virtual void GetPublishedProperties(TzvPropertyTable& aTable) const;
  // After the wiring code has created, named and linked the component.
  virtual void Loaded();

  void BeforeDestruction() override;
  void GetExceptionData(IzvExceptionDataContainer* aContainer, void* aContext) override;

  // --- links ---
  // Links both ways unless aOther is nil, this component, or either side is being destroyed.
  void LinkComponent(TzvComponent* aOther);
  void UnlinkComponent(TzvComponent* aOther);
  // This component and every component reachable over links, each once; the caller frees the list.
  TzvIterationList* IterateDependents(const TzvIterationListFactory& aListFactory = nullptr);
  // The same, skipping (and not passing through) components whose class name is in aIgnoreClasses.
  TzvIterationList* IterateDependentsEx(const std::vector<TzvString>& aIgnoreClasses,
                                        const TzvIterationListFactory& aListFactory = nullptr);
  int32_t DependentCount();
  bool IsLinkedTo(TzvComponent* aOther);

  // --- identity ---
  TzvComponentID GetComponentID() const noexcept { return zvcComponentID; }
  // The live component behind an id; raises Exception "Invalid ComponentID" for any other value.
  static TzvComponent* LookupByComponentID(TzvComponentID aID);
  // Number of live component ids (diagnostics and tests).
  static uint32_t ComponentIDCount();

  TzvRef<IzvLifetimeMonitorRef> GetLifetimeMonitor() { return zvcLifetimeMonitor.Get(); }
  // The information object, created on first use (racing threads get the same one).
  TzvRef<IzvInterface> GetComponentInfo();

  // LoadConfig, then OnSettingsLoaded.
  void DoLoadConfig(TzvBaseComponentConfiguration& aConfig);

  // --- component model ---
  const TzvString& Name() const { return zvcName; }
  // Virtual: a component may rename what it owns along with itself.
  virtual void SetName(const TzvString& aName) { zvcName = aName; }
  TzvComponent* Owner() const { return zvcOwner; }
  int32_t ComponentCount() const { return static_cast<int32_t>(zvcOwned.size()); }
  TzvComponent* Components(int32_t aIndex) const { return zvcOwned.at(static_cast<size_t>(aIndex)); }
  // Design mode does not exist on this platform.
  bool IsDesigning() const { return false; }
  bool IsLoading() const { return zvcLoading; }
  // Wiring code brackets creating and naming with BeginLoading and Loaded.
  void BeginLoading() { zvcLoading = true; }
  bool IsUpdating() const { return zvcUpdating > 0; }
  void Updating() { ++zvcUpdating; }
  void Updated() {
    if (zvcUpdating > 0) --zvcUpdating;
  }
  // The published properties of the component's class: built once per class (by its dynamic type, through
  // GetPublishedProperties) and kept for the process. A class's table does not depend on the instance.
  const TzvPropertyTable& PublishedProperties() const;
  // The property of that name (ASCII case ignored), nil when the class publishes none.
  const TzvPropertyInfo* FindProperty(const TzvString& aName) const;
  // Raise the component's exception "Property \"%s\" not found" (or "... is read-only") for unknown names.
  TzvVariant GetPropertyValue(const TzvString& aName) const;
  void SetPropertyValue(const TzvString& aName, const TzvVariant& aValue);
  // The handler of an event property (a std::any holding the event's function type; empty when none is assigned)
  // and its replacement (an empty std::any clears; a handler of another type raises EConvertError). Unknown names
  // and properties that are no events raise like GetPropertyValue.
  std::any GetEventProperty(const TzvString& aName) const;
  void SetEventProperty(const TzvString& aName, std::any aHandler);

  // --- published ---
  TzvString DisplayName() const;
  void SetDisplayName(const TzvString& aValue) { zvcDisplayName = aValue; }
  // True when the display name is set and differs, ignoring case, from both Name and the class name.
  bool DisplayNameStored() const;
  const TzvString& DisplayCategory() const { return zvcDisplayCategory; }
  void SetDisplayCategory(const TzvString& aValue) { zvcDisplayCategory = aValue; }
  // "4.7500 " and the build description, the same for every component.
  TzvString Version() const;
  void SetVersion(const TzvString&) {}
  std::function<void(TzvComponent* aSender)>& OnSettingsLoaded() { return zvcOnSettingsLoaded; }

  bool Destroying() const { return zvcDestroying.load(); }

  // Display names compare with this (the system collation ignoring case): -1, 0 or 1.
  static int32_t CompareTextUC(const TzvString& aS1, const TzvString& aS2);
  // Names and identifiers compare with this (ASCII case ignored).
  static bool SameTextIC(const TzvString& aS1, const TzvString& aS2);

protected:
  // Gives up the component id: from here on LookupByComponentID refuses it. Called once destruction begins.
  void ReleaseComponentID() noexcept;

  // The dependents list under its lock (readers and writers exclude each other; re-entrant).
  TzvListPadlock* zvcDependentListLock() const { return zvcDependentList; }

private:
  void DropOwned() noexcept;

  TzvLifetimeMonitorSlot zvcLifetimeMonitor;
  IzvInterface* zvcComponentInfo = nullptr; // one reference held, published by compare-exchange
  std::function<void(TzvComponent* aSender)> zvcOnSettingsLoaded;
  TzvListPadlock* zvcDependentList;
  std::atomic<bool> zvcDestroying{false};
  TzvString zvcDisplayName;
  TzvString zvcDisplayCategory;

  TzvString zvcName;
  TzvComponent* zvcOwner;
  std::vector<TzvComponent*> zvcOwned;
  std::atomic<TzvComponentID> zvcComponentID{0};
  bool zvcLoading = false;
  int32_t zvcUpdating = 0;
};

// The number with thousands separators and no decimals ("%.0n" with the process format settings), as the
// statistics of components show counts. (The plain decimal form is zvIntToDecStr of the text kernel.)
TzvString zvIntToStr(int64_t aValue);
TzvString zvIntToStr(long double aValue);

// The product version written with four decimals ("4.7500").
extern const char16_t* const zvProjectVersionString;
// The build description: the commit and the date of the build configuration, passed in by the build
// (ZV_BUILD_DESCRIPTION); "development build" when the build gives none.
extern const char16_t* const zvBuildDescription;

// ---- TzvRegisterableComponent --------------------------------------------------------------------------------------

class TzvRegisterableComponent : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvComponent::TzvComponent;

  // Adds aClass under its class name; a second registration of the name raises aClass's component exception
  // "The class \"%s\" is already registered".
  static void RegisterClass(TzvClassRef aClass);
  template <class C> static void RegisterClass() { RegisterClass(&C::zvClassInfo); }
  // Removes the entry of aClass's name when present.
  static void UnregisterClass(TzvClassRef aClass);
  template <class C> static void UnregisterClass() { UnregisterClass(&C::zvClassInfo); }
  static TzvClassRef FindRegisteredClass(const TzvString& aClassName);
  // Clears aList, then adds name and class (zvClassAsObject) of every registered descendant of aBase (aBase
  // included) in name order, inside one update bracket.
  static void GetRegisteredClasses(TzvClassRef aBase, TzvStringList& aList);
  template <class C> static void GetRegisteredClasses(TzvStringList& aList) {
    GetRegisteredClasses(&C::zvClassInfo, aList);
  }
};

// ---- Logs and loggable components ----------------------------------------------------------------------------------

// The log component loggable components write to (the event log implements it).
class TzvBaseLog : public TzvRegisterableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseLog(TzvComponent* aOwner = nullptr) : TzvRegisterableComponent(aOwner) {}

  bool Enabled();
  virtual void WriteEnabled(bool aValue);
  virtual void Clear() {}
  virtual void Flush() {}
  virtual void WriteBlock(const TzvString& S, const void* Buf, int32_t BufLen, int32_t aMsgNumber,
                          TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) = 0;
  virtual void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority,
                           const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) = 0;
  virtual void WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber,
                           TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                           int32_t aWhenBias) = 0;
  virtual void WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority,
                            const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) = 0;
  virtual void WriteLogData(IzvLogData* LogData) = 0;

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

private:
  bool blEnabled = true;
};

class TzvLoggableComponent : public TzvRegisterableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvLoggableComponent(TzvComponent* aOwner = nullptr) : TzvRegisterableComponent(aOwner) {}

  // The attached log. Worker threads write through lcLog while the controlling thread may change or destroy the
  // log: the pointer is read under lcEventLogGate (shared), and each write holds the gate for as long as it writes.
  // Changing the log and the log's going-away notification take the gate exclusively, so a log being destroyed
  // waits until the writes already inside it have ended, and no write reaches it afterwards.
  TzvBaseLog* EventLog() const {
    std::shared_lock<std::shared_mutex> gate(lcEventLogGate);
    return lcEventLog;
  }
  void SetEventLog(TzvBaseLog* aValue) { WriteEventLog(aValue); }
  bool EventLogEnabled() { return ReadEventLogEnabled(); }
  void SetEventLogEnabled(bool aValue) { WriteEventLogEnabled(aValue); }

  virtual bool ReadEventLogEnabled();
  // Unlinks the old log and links the new one.
  virtual void WriteEventLog(TzvBaseLog* aValue);
  virtual void WriteEventLogEnabled(bool aValue);
  // Each passes its arguments to the log unchanged, when logging is enabled and a log is attached.
  virtual void lcLog(const TzvString& aMsg, int32_t aMsgNumber = 0, TzvLogPriority aPriority = TzvLogPriority::lpInfo,
                     const TzvString& aCategory = u"default", TDateTime aWhen = 0,
                     int32_t aWhenBias = zvLogWhenBiasUnknown);
  virtual void lcLog(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber = 0,
                     TzvLogPriority aPriority = TzvLogPriority::lpInfo, const TzvString& aCategory = u"default",
                     TDateTime aWhen = 0, int32_t aWhenBias = zvLogWhenBiasUnknown);
  virtual void lcLog(const TzvString& aMsg, const void* aData, int32_t aDataLen, int32_t aMsgNumber = 0,
                     TzvLogPriority aPriority = TzvLogPriority::lpInfo, const TzvString& aCategory = u"default",
                     TDateTime aWhen = 0, int32_t aWhenBias = zvLogWhenBiasUnknown);
  virtual void lcLogs(const TzvStringList& aMsgs, int32_t aMsgNumber = 0,
                      TzvLogPriority aPriority = TzvLogPriority::lpInfo, const TzvString& aCategory = u"default",
                      TDateTime aWhen = 0, int32_t aWhenBias = zvLogWhenBiasUnknown);

  TzvRef<IzvInterface> CreateComponentInfo() override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

private:
  // Runs aWrite with the attached log while logging is enabled, holding the gate for the write.
  template <class F> void WriteToEventLog(F&& aWrite);

  mutable std::shared_mutex lcEventLogGate;
  TzvBaseLog* lcEventLog = nullptr;
  std::atomic<bool> lcLogEnabled{false};
};

// ---- State component -----------------------------------------------------------------------------------------------

enum class TzvState : uint8_t { zvsInactive = 0, zvsUnsupported = 1, zvsStopped = 2, zvsStarted = 3 };
enum class TzvStateTransition : uint8_t {
  zvstNone = 0,
  zvstInitializing = 1,
  zvstDeactivating = 2,
  zvstStarting = 3,
  zvstStopping = 4,
  zvstInvalid = 5,
};

// "Inactive", "Unsupported", "Stopped", "Started"; "" for any other value.
TzvString zvMapStateToString(TzvState aState);
TzvString zvMapStateToString(uint8_t aState);
// "None", "Initializing", "Deactivating", "Starting", "Stopping", "Invalid"; "" for any other value.
TzvString zvMapStateTransitionToString(TzvStateTransition aTransition);

// The transition tables.
TzvState zvNextState(TzvState aCurrent, TzvState aTarget) noexcept;
TzvStateTransition zvStateTransition(TzvState aCurrent, TzvState aNext) noexcept;
bool zvTransitionIsUp(TzvStateTransition aTransition) noexcept;

// Raised by a linked component during the change-permission query to veto a change without an error.
ZV_DECLARE_EXCEPTION(EzvAbortStateChange, EAbort);

class TzvStateComponent : public TzvLoggableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvStateComponent(TzvComponent* aOwner = nullptr);
  ~TzvStateComponent() override;

  // --- virtual operations ---
  virtual void WriteEnabled(bool aValue);
  virtual bool ReadActive();
  virtual void scSetActive(bool aActive);
  virtual void WriteActiveDesigntime(bool aValue);
  virtual void WriteActiveRuntime(bool aValue);
  // The only way the state moves.
  virtual void ChangeState(TzvState aState);
  virtual void FollowStateChange(TzvComponent* aOther, bool aIsQuery, TzvState aFrom, TzvState aTo);
  virtual bool ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition, TzvState aTarget);
  // Whether this component needs aOther running (base False).
  virtual bool IsDependentOn(TzvComponent* aOther);
  virtual void EnsureInactive();
  virtual void EnsureInactiveOrStopped();
  virtual void EnsureStarted();
  // Hooks of the steps (base: nothing).
  virtual void scInitialize() {}
  virtual void scDeactivate() {}
  virtual void scStarting() {}
  virtual void scStopping() {}
  virtual void scAfterStarted() {}
  virtual void scAfterStopped() {}
  virtual bool scCanChangeState(TzvState aFrom, TzvState aTo);
  virtual void scStateChanged(TzvState aOldState, TzvState aNewState);
  virtual void scTransitionChanged(TzvStateTransition aTransition);
  virtual bool StatsShowUptime() { return false; }
  virtual bool StatsShowLastStartError() { return false; }
  virtual bool UIStateVisible() { return true; }
  virtual void SwitchToSavedActive();

  // --- properties ---
  bool Enabled() const { return scEnabled; }
  void SetEnabled(bool aValue) { WriteEnabled(aValue); }
  bool Active() { return ReadActive(); }
  void SetActive(bool aValue) { scSetActive(aValue); }
  bool Connected() { return ReadActive(); }
  void SetConnected(bool aValue) { scSetActive(aValue); }
  void Open() { SetActive(true); }
  void Connect() { SetActive(true); }
  void Close() { SetActive(false); }
  bool ActiveRuntime() const { return scActiveRuntime; }
  void SetActiveRuntime(bool aValue) { WriteActiveRuntime(aValue); }
  bool ActiveDesigntime() const { return scActiveDesigntime; }
  void SetActiveDesigntime(bool aValue) { WriteActiveDesigntime(aValue); }
  TzvState State() const { return scState; }
  void SetState(TzvState aState) { ChangeState(aState); }
  TzvStateTransition StateTransition() const { return scStateTransition; }
  bool SavedActive() const { return scSavedActive; }
  void SetSavedActive(bool aValue) { scSavedActive = aValue; }
  TDateTime StartTime() const { return scStartTime; }
  const TzvString& LastStartError() const { return scLastStartError; }
  void SetLastStartError(const TzvString&) {}
  std::function<void(TzvComponent* aSender)>& OnStateChanged() { return scOnStateChanged; }
  std::function<void(TzvComponent* aSender, TzvStateTransition aTransition)>& OnStateTransChanged() {
    return scOnStateTransChanged;
  }

  // "" when not started, else days "." hh:mm:ss since StartTime.
  TzvString UptimeText();

  // --- overrides ---
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  TzvRef<IzvInterface> CreateComponentInfo() override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;
  void Loaded() override;
  void BeforeDestruction() override;

protected:
  // The current local time; the uptime statistic reads it (tests put a clock of their own here).
  virtual TDateTime scNow();
  // Sets the state directly, without a transition (Supported changes while inactive).
  void scSetStateDirect(TzvState aState) { scState = aState; }

private:
  TDateTime scStartTime = 0;
  bool scSavedActive = false;
  bool scEnabled = true;
  bool scActiveRuntime = false;
  bool scActiveDesigntime = false;
  TzvState scState = TzvState::zvsInactive;
  TzvStateTransition scStateTransition = TzvStateTransition::zvstNone;
  std::function<void(TzvComponent* aSender)> scOnStateChanged;
  std::function<void(TzvComponent* aSender, TzvStateTransition aTransition)> scOnStateTransChanged;
  TzvString scLastStartError;
};

// The component exception classes as values.
extern const TzvComponentExceptionClass zvComponentExceptionClass;
extern const TzvComponentExceptionClass zvRegisterableComponentExceptionClass;
extern const TzvComponentExceptionClass zvLoggableComponentExceptionClass;
extern const TzvComponentExceptionClass zvBaseLogExceptionClass;
extern const TzvComponentExceptionClass zvStateComponentExceptionClass;
