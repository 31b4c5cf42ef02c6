// Components: persistent base objects, the component chain with links, notifications, iteration lists, settings,
// registration, component exceptions, information objects, and the four-state life cycle with its cascade.
#include "zvllComponent.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "zvllConvertException.h"
#include "zvllOSError.h"
#include "zvllPlatformInterface.h"
#include "zvllSettings.h"

// ---- name comparisons ----------------------------------------------------------------------------------------------

// The ordering of display names: the system locale's collation ignoring case.
int32_t TzvComponent::CompareTextUC(const TzvString& aS1, const TzvString& aS2) {
  // Reduces the result to its sign, so callers can rely on exactly -1, 0 or 1. TzvIterationList
  // sorts its components by this order.
  const int r = zvCmpStrUC(aS1, aS2);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Names and identifiers (component names, property names, class names) ignoring ASCII case.
bool TzvComponent::SameTextIC(const TzvString& aS1, const TzvString& aS2) {
  return zvCompareTextOrdinal(aS1, aS2) == 0;
}

namespace {

// The result code the boundary conversion gives for the exception being handled (used as the message number of the
// state-change error entry). Must be called inside a handler.
TzvResult zvcConvertedCode() noexcept {
  return ConvertException(std::current_exception());
}

// Passes a failure of the design-time activation in Loaded to the application's exception handler when one is
// installed (and no further); without one the failure passes on. Must be called inside a handler.
void zvcHandleLoadedException(TzvObject* aSender) {
  // The bare throw passes on the exception being handled with its original type, which is why the
  // call has to come from inside a handler.
  if (!zvPlatformHandleException) throw;
  zvPlatformHandleException(aSender, std::current_exception());
}

// Live components by id. Never destroyed: components may outlive static destruction order.
TzvHandleTable<TzvComponent>& ComponentTable() {
  // Being a function-local static, the table is created on first use, so components constructed
  // during static initialisation already find it.
  static auto* table = new TzvHandleTable<TzvComponent>();
  return *table;
}

// Class registry of TzvRegisterableComponent: exists only while it has entries.
TzvClassRegistry* gRegisteredComponents = nullptr;

// Used by the property setters: a value that cannot be read as a boolean raises an error there,
// whereas zvVariantToBoolDef quietly falls back to its default for configuration values.
bool VariantToBoolStrict(const TzvVariant& aValue) {
  bool r = false;
  if (!zvTryVariantToBoolean(aValue, r)) throw EConvertError(u"Invalid variant type conversion");
  return r;
}

TzvString VariantToText(const TzvVariant& aValue) {
  return aValue.VarType() == zvVarOleStr ? aValue.AsOleStr() : aValue.ToString();
}

} // namespace

bool zvVariantToBoolDef(const TzvVariant& aValue, bool aDefault) {
  bool r = aDefault;
  // A failed conversion may have written to r, so the default is returned explicitly and not
  // through r.
  return zvTryVariantToBoolean(aValue, r) ? r : aDefault;
}

int64_t zvVariantToInt64Def(const TzvVariant& aValue, int64_t aDefault) {
  // Integer variants are taken directly and empty or null ones give the default. Other kinds are
  // turned into text and parsed, and text that is not a number gives the default as well.
  if (aValue.IsInteger()) return aValue.AsInt64();
  if (aValue.IsEmpty() || aValue.IsNull()) return aDefault;
  int64_t r = aDefault;
  return zvTryStrToInt64(zvSettingValueText(aValue), r) ? r : aDefault;
}

const char16_t* const zvProjectVersionString = u"4.7500";

#ifndef ZV_BUILD_DESCRIPTION
#define ZV_BUILD_DESCRIPTION "development build"
#endif
// Two macros are needed because an argument next to ## is not expanded. ZV_WIDEN first replaces
// ZV_BUILD_DESCRIPTION by its string literal, and ZV_WIDEN_ then puts the u in front; in a single
// step the result would be the unknown name uZV_BUILD_DESCRIPTION.
#define ZV_WIDEN_(x) u##x
#define ZV_WIDEN(x) ZV_WIDEN_(x)
const char16_t* const zvBuildDescription = ZV_WIDEN(ZV_BUILD_DESCRIPTION);
#undef ZV_WIDEN
#undef ZV_WIDEN_

TzvString zvIntToStr(int64_t aValue) {
  return zvFormat(u"%.0n", {static_cast<long long>(aValue)});
}

TzvString zvIntToStr(long double aValue) {
  return zvFormat(u"%.0n", {aValue});
}

// ---- lifetime monitor slot -----------------------------------------------------------------------------------------

// ---- persistent objects --------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvPersistent, TzvClassInfo, (u"TzvPersistent", nullptr));
ZV_DEFINE_CLASSINFO(TzvLifetimeTrackedPersistent, TzvClassInfo,
                    (u"TzvLifetimeTrackedPersistent", &TzvPersistent::zvClassInfo));

void TzvPersistent::WriteInfo(IzvExceptionDataContainer* aContainer) {
  // A null container is accepted and nothing is written.
  if (aContainer == nullptr) return;
  aContainer->AddIntegerValue(u"SelfPtr", static_cast<int64_t>(PersistentHandle()));
  aContainer->AddStringValue(u"ClassName", ClassName());
}

void TzvPersistent::GetExceptionData(IzvExceptionDataContainer* aContainer, void*) {
  WriteInfo(aContainer);
}

TzvResult TzvPersistent::NotSupported(std::u16string_view aMethodName) const {
  // An empty method name is replaced by the word Method, so the text still reads as a sentence,
  // such as "Method not supported by TzvPersistent". The code given to zvSetMessage is handed back
  // for the caller to return.
  const std::u16string_view method = aMethodName.empty() ? std::u16string_view(u"Method") : aMethodName;
  return zvSetMessage(zvrcCapabilityNotSupported, u"%s not supported by %s", {method, ClassName()});
}

TzvLifetimeTrackedPersistent::~TzvLifetimeTrackedPersistent() {
  // Repeats the mark set in BeforeDestruction, for objects whose destructor runs without that
  // call, such as one whose derived constructor threw.
  ltpLifetimeMonitor.MarkDead();
}

void TzvLifetimeTrackedPersistent::BeforeDestruction() {
  TzvPersistent::BeforeDestruction();
  ltpLifetimeMonitor.MarkDead();
}

// ---- component exceptions ------------------------------------------------------------------------------------------

const TzvComponentExceptionClass zvComponentExceptionClass{u"EzvComponentException",
                                                           &zvRaiseComponentExceptionAs<EzvComponentException>};
const TzvComponentExceptionClass zvRegisterableComponentExceptionClass{
    u"EzvRegisterableComponentException", &zvRaiseComponentExceptionAs<EzvRegisterableComponentException>};
const TzvComponentExceptionClass zvLoggableComponentExceptionClass{
    u"EzvLoggableComponentException", &zvRaiseComponentExceptionAs<EzvLoggableComponentException>};
const TzvComponentExceptionClass zvBaseLogExceptionClass{u"EzvBaseLogException",
                                                         &zvRaiseComponentExceptionAs<EzvBaseLogException>};
const TzvComponentExceptionClass zvStateComponentExceptionClass{
    u"EzvStateComponentException", &zvRaiseComponentExceptionAs<EzvStateComponentException>};

// Turns a finished base exception into the type that belongs to the component's class: Raise
// receives it by move and throws the derived type. Without a descriptor or a Raise function it is
// thrown as a plain EzvComponentException, so control does not come back to the caller in either
// case.
void zvRaiseComponentException(const TzvComponentExceptionClass* aClass, EzvComponentException&& aBuilt) {
  if (aClass != nullptr && aClass->Raise != nullptr) aClass->Raise(std::move(aBuilt));
  throw EzvComponentException(std::move(aBuilt));
}

// This constructor and the ones after it work in two steps: the base class builds the plain text
// from code, message or format arguments, then SetComponentMessage wraps that text with the name
// of the component.
EzvComponentException::EzvComponentException(const TzvComponent* aComponent, TzvResult aErrorCode)
    : EzvBaseException(aErrorCode) {
  SetComponentMessage(aComponent);
}

EzvComponentException::EzvComponentException(const TzvComponent* aComponent, const TzvString& aAltMsg,
                                             TzvResult aErrorCode)
    : EzvBaseException(aErrorCode, aAltMsg) {
  SetComponentMessage(aComponent);
}

EzvComponentException::EzvComponentException(const TzvComponent* aComponent, std::u16string_view aAltMsg,
                                             std::initializer_list<TzvFormatArg> aArgs, TzvResult aErrorCode)
    : EzvBaseException(aErrorCode, aAltMsg, aArgs) {
  SetComponentMessage(aComponent);
}

EzvComponentException::EzvComponentException(const TzvComponent* aComponent, const TzvString& aMsg)
    : EzvBaseException(aMsg) {
  SetComponentMessage(aComponent);
}

EzvComponentException::EzvComponentException(const TzvComponent* aComponent, std::u16string_view aMsg,
                                             std::initializer_list<TzvFormatArg> aArgs)
    : EzvBaseException(aMsg, aArgs) {
  SetComponentMessage(aComponent);
}

TzvString EzvComponentException::ComponentName(const TzvComponent* aComponent) {
  // Null is a valid argument: RegisterClass raises its error without an instance. A component
  // without a name is described by its class, for example "<unnamed TzvBaseLog instance>".
  if (aComponent == nullptr) return u"<nil pointer>";
  if (aComponent->Name().empty()) return zvFormat(u"<unnamed %s instance>", {aComponent->ClassName()});
  return aComponent->Name();
}

void EzvComponentException::SetComponentMessage(const TzvComponent* aComponent) {
  const TzvString name = ComponentName(aComponent);
  const TzvString text = zvAddLineBreakForMultiLine(ProcessedErrorString());
  // The code is passed twice because it is shown in hexadecimal and in decimal: 12289 appears as
  // [$3001/12289]. Code 0 stands for a failure that has only a text, and the message then says so
  // in place of a number.
  const TzvResult code = ErrorCode();
  if (code != 0)
    SetMessage(zvFormat(u"Zorvane: %s: %s [$%x/%d]", {name, text, code, code}));
  else
    SetMessage(zvFormat(u"Zorvane: %s: %s [no error code]", {name, text}));
}

// Walks from the class towards its ancestors and takes the first descriptor it finds. A component
// class that declares no exception type of its own thus raises that of its nearest ancestor, and
// the plain component exception is the last resort.
const TzvComponentExceptionClass* TzvComponentClassInfo::ExceptionClass() const noexcept {
  // Every record in a component class chain is a TzvComponentClassInfo.
  for (TzvClassRef c = this; c != nullptr; c = c->Parent()) {
    const auto* cc = static_cast<const TzvComponentClassInfo*>(c);
    if (cc->cciExceptionClass != nullptr) return cc->cciExceptionClass;
  }
  return &zvComponentExceptionClass;
}

// ---- iteration data and lists --------------------------------------------------------------------------------------

TzvIterationData::TzvIterationData(TzvIterationList* aList, const std::vector<TzvString>& aIgnoreClasses)
    : IteratonList(aList) {
  // The list of ignored classes is allocated only when there is something to ignore; IgnoresClass
  // reads a null pointer as nothing ignored. Case handling is set before sorting, so entries are
  // ordered by the same comparison with which Find later looks them up.
  if (!aIgnoreClasses.empty()) {
    IgnoreIterateClasses = std::make_unique<TzvStringList>();
    IgnoreIterateClasses->SetCaseSensitive(false);
    IgnoreIterateClasses->SetSorted(true);
    for (const TzvString& c : aIgnoreClasses)
      IgnoreIterateClasses->Add(c);
  }
}

bool TzvIterationData::IgnoresClass(const TzvString& aClassName) const {
  int32_t index = 0;
  return IgnoreIterateClasses != nullptr && IgnoreIterateClasses->Find(aClassName, index);
}

// Zero is returned only for the same object, so IndexOf finds a certain component and not just one
// with the same display name. The order rests on DisplayName, so a name must not change while its
// component is in the list, or the sorted search can miss it.
int32_t TzvIterationList::CompareItems(void* aItem1, void* aItem2) {
  if (aItem1 == aItem2) return 0;
  const auto* c1 = static_cast<TzvComponent*>(aItem1);
  const auto* c2 = static_cast<TzvComponent*>(aItem2);
  const int32_t r = TzvComponent::CompareTextUC(c1->DisplayName(), c2->DisplayName());
  if (r != 0) return r;
  // Equal names: the address decides, so both stay in the list.
  return reinterpret_cast<uintptr_t>(aItem1) < reinterpret_cast<uintptr_t>(aItem2) ? -1 : 1;
}

bool TzvIterationList::AcceptItem(TzvComponent*) {
  return true;
}

// Returns -1 for a component that AcceptItem refuses. HandleNotification takes that as a sign not
// to visit the dependents of that component either.
int32_t TzvIterationList::Add(void* aItem) {
  if (!AcceptItem(static_cast<TzvComponent*>(aItem))) return -1;
  return TzvSortedList::Add(aItem);
}

TzvComponent* TzvIterationList::FindByName(const TzvString& aName, bool aCaseSensitive) const {
  // Settings are saved for named components only; an empty name from a stream names none of them.
  if (aName.empty()) return nullptr;
  // Searches one by one, because the list is sorted by display name and not by the component name
  // wanted here.
  for (int32_t i = 0; i < Count(); ++i) {
    TzvComponent* c = Components(i);
    if (aCaseSensitive ? c->Name() == aName : TzvComponent::SameTextIC(c->Name(), aName)) return c;
  }
  return nullptr;
}

void TzvIterationList::SaveSettingsToStream(TzvWriter& aWriter) {
  // Form 2 of the collection: the form number, then between list marks a name, a length and a
  // block of bytes for each named component. Unnamed components are skipped, since loading finds
  // its components by name.
  aWriter.WriteInteger(int32_t(2));
  aWriter.WriteListBegin();
  for (int32_t i = 0; i < Count(); ++i) {
    TzvComponent* c = Components(i);
    if (c->Name().empty()) continue;
    // Settings go to memory first because their length has to be written ahead of them. That
    // length lets the loader step over the block of a component it does not know.
    TzvMemoryStream block;
    {
      TzvWriter w(block);
      c->SaveSettingsToStream(w);
      // The writer may still hold data in its buffer, so it is flushed before the size of the
      // block is taken.
      w.FlushBuffer();
    }
    // The length is stored as a 32-bit signed integer; a larger block could not be described and
    // fails the save instead.
    if (block.Size() > INT32_MAX) throw EWriteError(u"Stream write error");
    const auto len = static_cast<int32_t>(block.Size());
    aWriter.WriteString(c->Name());
    aWriter.WriteInteger(len);
    if (len > 0) aWriter.Write(block.Memory(), len);
  }
  aWriter.WriteListEnd();
}

void TzvIterationList::LoadSetttingsFromStream(TzvReader& aReader) {
  try {
    const int32_t form = aReader.ReadInteger();
    if (form == 2) {
      aReader.ReadListBegin();
      while (!aReader.EndOfList()) {
        const TzvString name = aReader.ReadString();
        const int32_t len = aReader.ReadInteger();
        // The length comes from the stream: it must fit into what is left of it.
        const int64_t left = aReader.Stream().Size() - aReader.Position();
        if (len < 0 || len > left) throw EzvBaseException(zvrcIncompatibleStream);
        // The block is read even when no component has this name, which leaves the reader at the
        // next entry.
        TzvBytes bytes(static_cast<size_t>(len));
        if (len > 0) aReader.Read(bytes.data(), len);
        if (TzvComponent* c = FindByName(name, false)) {
          // The component gets a reader over its own block only. If it reads less than was saved,
          // the next entry is unaffected, and it cannot read beyond its block into the data of
          // another component.
          TzvStaticMemoryStream block(bytes.data(), len);
          TzvReader r(block);
          c->LoadSettingsFromStream(r);
        }
      }
      aReader.ReadListEnd();
    } else if (form == 1) {
      // In form 1 the names come first as one text, and the settings follow one after the other
      // without lengths. An unknown name therefore cannot be stepped over and makes the stream
      // incompatible, whereas form 2 just skips it. Names here must also match in case.
      TzvStringList names;
      names.SetText(aReader.ReadString());
      for (int32_t i = 0; i < names.Count(); ++i) {
        TzvComponent* c = FindByName(names.Strings(i), true);
        if (c == nullptr) throw EzvBaseException(zvrcIncompatibleStream);
        c->LoadSettingsFromStream(aReader);
      }
    } else {
      throw EzvBaseException(zvrcIncompatibleStream);
    }
  } catch (const EReadError&) {
    // Truncated or mistyped data is a malformed settings stream.
    throw EzvBaseException(zvrcIncompatibleStream);
  }
}

// ---- configuration base --------------------------------------------------------------------------------------------

void TzvBaseComponentConfiguration::SetValueStream(const TzvString&, TzvStream&) {}
void TzvBaseComponentConfiguration::GetValueStream(const TzvString&, TzvStream&) {}
void TzvBaseComponentConfiguration::SetValue(const TzvString&, const TzvVariant&) {}
// The base configuration holds nothing and answers an empty variant, not the default it was given.
// LoadConfig therefore hands the same default to zvVariantToBoolDef once more.
TzvVariant TzvBaseComponentConfiguration::GetValue(const TzvString&, const TzvVariant&) {
  return TzvVariant();
}

TzvString TzvBaseSetting::_Label() const {
  // A label set explicitly wins; otherwise one is made from the name by putting a space before
  // each ASCII capital except the first character. LogFileName becomes "Log File Name", and a run
  // of capitals is split too, so HTTPPort becomes "H T T P Port".
  if (!fLabel.empty()) return fLabel;
  TzvString label;
  // Room for the worst case, a space in front of nearly each character, so the loop does not
  // reallocate.
  label.reserve(fName.size() * 2);
  for (size_t i = 0; i < fName.size(); ++i) {
    const char16_t ch = fName[i];
    if (i > 0 && ch >= u'A' && ch <= u'Z') label += u' ';
    label += ch;
  }
  return label;
}

// ---- information objects -------------------------------------------------------------------------------------------

TzvString TzvComponentInfo::GetClassName() {
  // The result is declared outside the call, so when the component has been disconnected and the
  // function is not run, the getter answers an empty string. The other getters of the information
  // objects follow the same pattern with their own default.
  TzvString r;
  WithComponent([&](TzvComponent& c) { r = c.ClassName(); });
  return r;
}

TzvString TzvComponentInfo::GetName() {
  TzvString r;
  WithComponent([&](TzvComponent& c) { r = c.Name(); });
  return r;
}

TzvString TzvComponentInfo::GetDisplayName() {
  TzvString r;
  WithComponent([&](TzvComponent& c) { r = c.DisplayName(); });
  return r;
}

TzvString TzvComponentInfo::GetDisplayCategory() {
  TzvString r;
  WithComponent([&](TzvComponent& c) { r = c.DisplayCategory(); });
  return r;
}

TzvStringArray TzvComponentInfo::GetStatsCaptions() {
  TzvStringArray r;
  WithComponent([&](TzvComponent& c) {
    TzvStringList list;
    c.GetStatsCaptions(list);
    // Copied into the result inside the callback, because the string list lives only there.
    zvStringsToArray(&list, r);
  });
  return r;
}

TzvStringArray TzvComponentInfo::GetStatsValues() {
  TzvStringArray r;
  WithComponent([&](TzvComponent& c) {
    TzvStringList list;
    c.GetStatsValues(list);
    zvStringsToArray(&list, r);
  });
  return r;
}

// Called at the start of the component's destruction. Holders may keep the information object
// longer than that, and clearing the pointer under the exclusive lock cuts it off from the
// component.
void TzvComponentInfo::Disconnect() {
  std::unique_lock<std::shared_mutex> lock(ciLock);
  ciComponent = nullptr;
}

bool TzvLoggableComponentInfo::GetLogEnabled() {
  bool r = false;
  WithComponent([&](TzvComponent& c) {
    if (auto* lc = dynamic_cast<TzvLoggableComponent*>(&c)) r = lc->EventLogEnabled();
  });
  return r;
}

TzvRef<IzvComponentInfo31000> TzvLoggableComponentInfo::GetEventLogInfo() {
  TzvRef<IzvComponentInfo31000> r;
  WithComponent([&](TzvComponent& c) {
    auto* lc = dynamic_cast<TzvLoggableComponent*>(&c);
    // Stays null for a component that is not loggable or has no log, and the caller then receives
    // an empty reference.
    TzvBaseLog* log = lc != nullptr ? lc->EventLog() : nullptr;
    if (log == nullptr) return;
    TzvRef<IzvInterface> intf;
    // Asks the log for its own information object through the same entry point that outside
    // callers use, then queries the wanted interface. A refusal leaves the result empty.
    if (log->zvcCreateInstance(nullptr, zvComponentInfoClassID, nullptr, &zvIID<IzvComponentInfo31000>, intf) == zvS_OK)
      r = zvQueryInterface<IzvComponentInfo31000>(intf);
  });
  return r;
}

TzvState TzvStateComponentInfo::GetState() {
  // Inactive is also the answer once the component is gone, so a caller cannot tell the two cases
  // apart by this value.
  TzvState r = TzvState::zvsInactive;
  WithComponent([&](TzvComponent& c) {
    if (auto* sc = dynamic_cast<TzvStateComponent*>(&c)) r = sc->State();
  });
  return r;
}

// ---- TzvComponent --------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvComponent, TzvComponentClassInfo,
                    (u"TzvComponent", nullptr, nullptr, &zvComponentExceptionClass));
ZV_DEFINE_CLASSINFO(TzvRegisterableComponent, TzvComponentClassInfo,
                    (u"TzvRegisterableComponent", &TzvComponent::zvClassInfo, nullptr,
                     &zvRegisterableComponentExceptionClass));
ZV_DEFINE_CLASSINFO(TzvBaseLog, TzvComponentClassInfo,
                    (u"TzvBaseLog", &TzvRegisterableComponent::zvClassInfo, nullptr, &zvBaseLogExceptionClass));
ZV_DEFINE_CLASSINFO(TzvLoggableComponent, TzvComponentClassInfo,
                    (u"TzvLoggableComponent", &TzvRegisterableComponent::zvClassInfo, nullptr,
                     &zvLoggableComponentExceptionClass));
ZV_DEFINE_CLASSINFO(TzvStateComponent, TzvComponentClassInfo,
                    (u"TzvStateComponent", &TzvLoggableComponent::zvClassInfo, nullptr,
                     &zvStateComponentExceptionClass));

TzvComponent::TzvComponent(TzvComponent* aOwner) : zvcOwner(aOwner) {
  auto* list = new TzvSortedList();
  try {
    zvcDependentList = new TzvListPadlock(list);
  } catch (...) {
    list->Free();
    throw;
  }
  // A failed construction runs no destructor: whatever was registered so far is withdrawn here.
  try {
    // From this point LookupByComponentID can find the component, although constructors of derived
    // classes have yet to run. The entry in the owner comes last, so if it fails, only the id and
    // the list have to be taken back.
    zvcComponentID = ComponentTable().Allocate(this);
    if (zvcOwner != nullptr) zvcOwner->zvcOwned.push_back(this);
  } catch (...) {
    ReleaseComponentID();
    zvcDependentList->Free();
    zvcDependentList = nullptr;
    throw;
  }
}

uint32_t TzvComponent::ComponentIDCount() {
  return ComponentTable().Count();
}

TzvComponent::~TzvComponent() {
  ReleaseComponentID();
  try {
    // Does nothing when BeforeDestruction has already sent the notification, because zvcDestroying
    // is then set. It is needed for an object that reaches its destructor without that call, for
    // instance after a derived constructor threw.
    NotifyDependents(zvnoUnlink, nullptr, nullptr);
  } catch (...) {
    // A destructor cannot report; the links are dropped by the receivers before anything they raise.
  }
  zvcLifetimeMonitor.MarkDead();
  // The exchange with null lets only one of BeforeDestruction and the destructor take the slot's
  // reference, so it is released once.
  if (IzvInterface* info = std::atomic_ref<IzvInterface*>(zvcComponentInfo).exchange(nullptr)) {
    if (auto* d = dynamic_cast<IzvComponentInfoDisconnect*>(info)) d->Disconnect();
    info->_Release();
  }
  DropOwned();
  // The owner is null here when DropOwned of the owner started this destruction, so the vector it
  // is working on is not searched or changed from within.
  if (zvcOwner != nullptr) {
    auto& owned = zvcOwner->zvcOwned;
    for (auto it = owned.begin(); it != owned.end(); ++it)
      if (*it == this) {
        owned.erase(it);
        break;
      }
  }
  // The list is freed last, since components released by DropOwned may still unlink from this one
  // and take its lock.
  zvcDependentList->Free();
}

void TzvComponent::DropOwned() noexcept {
  while (!zvcOwned.empty()) {
    // Takes the component that was added last, removes it from the vector and clears its owner
    // before freeing it. Its destructor then has no entry left to search for, and the loop moves
    // on even when Free throws.
    TzvComponent* c = zvcOwned.back();
    zvcOwned.pop_back();
    c->zvcOwner = nullptr;
    try {
      c->Free();
    } catch (...) {
      // A component that refuses destruction stays alive, no longer owned.
    }
  }
}

void TzvComponent::ReleaseComponentID() noexcept {
  // Swapping in 0 makes a second call harmless: the id is given back by whichever of
  // BeforeDestruction, the destructor or a failed constructor comes first.
  const TzvComponentID id = zvcComponentID.exchange(0);
  if (id != 0) ComponentTable().Release(id);
}

void TzvComponent::BeforeDestruction() {
  // The order matters. First the id is withdrawn, so new lookups fail; then dependents are told
  // while the derived parts still exist and virtual calls reach their overrides; only then is the
  // component marked dead.
  ReleaseComponentID();
  NotifyDependents(zvnoUnlink, nullptr, nullptr);
  zvcLifetimeMonitor.MarkDead();
  // The information object may outlive the component: from now on it answers empty values.
  if (IzvInterface* info = std::atomic_ref<IzvInterface*>(zvcComponentInfo).exchange(nullptr)) {
    if (auto* d = dynamic_cast<IzvComponentInfoDisconnect*>(info)) d->Disconnect();
    info->_Release();
  }
}

void TzvComponent::GetExceptionData(IzvExceptionDataContainer* aContainer, void*) {
  WriteInfo(aContainer);
}

void TzvComponent::WriteInfo(IzvExceptionDataContainer* aContainer) {
  if (aContainer == nullptr) return;
  aContainer->AddIntegerValue(u"SelfPtr", static_cast<int64_t>(GetComponentID()));
  aContainer->AddStringValue(u"ClassName", ClassName());
  // Written only when it says more than the name or the class name does; see DisplayNameStored.
  if (DisplayNameStored()) aContainer->AddStringValue(u"DisplayName", zvcDisplayName);
  if (!zvcDisplayCategory.empty()) aContainer->AddStringValue(u"DisplayCategory", zvcDisplayCategory);
  TzvStringList captions;
  TzvStringList values;
  GetStatsCaptions(captions);
  GetStatsValues(values);
  TzvRef<IzvExceptionDataContainer> stats = aContainer->AddContainer(u"Stats");
  // Captions and values come from two separate virtual methods and are paired by index. If an
  // override supplies different numbers of them, only the common part is written: five captions
  // with three values give three entries.
  const int32_t n = captions.Count() < values.Count() ? captions.Count() : values.Count();
  for (int32_t i = 0; i < n; ++i)
    stats->AddStringValue(captions.Strings(i), values.Strings(i));
}

TzvRef<IzvInterface> TzvComponent::CreateComponentInfo() {
  return zvNew<TzvComponentInfo>(this);
}

const TzvComponentExceptionClass* TzvComponent::ComponentExceptionClass() const {
  return static_cast<const TzvComponentClassInfo&>(ClassType()).ExceptionClass();
}

// Code 0 means success and is let through; any other code is raised as an exception naming this
// component.
void TzvComponent::zvcCheck(TzvResult aErrorCode) {
  if (aErrorCode != 0) zvcRaise(aErrorCode);
}

// Like the overloads after it, builds the message with this component's name and then throws the
// exception type of the component's class. Code that follows a call of zvcRaise can rely on not
// being reached.
void TzvComponent::zvcRaise(TzvResult aErrorCode) {
  zvRaiseComponentException(ComponentExceptionClass(), EzvComponentException(this, aErrorCode));
}

void TzvComponent::zvcRaise(const TzvString& aMsg) {
  zvRaiseComponentException(ComponentExceptionClass(), EzvComponentException(this, aMsg));
}

void TzvComponent::zvcRaise(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs) {
  zvRaiseComponentException(ComponentExceptionClass(), EzvComponentException(this, aMsg, aArgs));
}

void TzvComponent::zvcRaise(TzvResult aErrorCode, const TzvString& aAltMsg) {
  zvRaiseComponentException(ComponentExceptionClass(), EzvComponentException(this, aAltMsg, aErrorCode));
}

void TzvComponent::zvcRaise(TzvResult aErrorCode, std::u16string_view aAltMsg,
                            std::initializer_list<TzvFormatArg> aArgs) {
  zvRaiseComponentException(ComponentExceptionClass(), EzvComponentException(this, aAltMsg, aArgs, aErrorCode));
}

void TzvComponent::AddDependent(TzvComponent* aItem) {
  // Null and the component itself are ignored, so a component is never told about its own changes
  // through its list.
  if (aItem == nullptr || aItem == this) return;
  TzvListWriteLock lock(*zvcDependentList);
  lock.List().Add(aItem);
}

void TzvComponent::RemoveDependent(TzvComponent* aItem) {
  if (aItem == nullptr || zvcDependentList == nullptr) return;
  TzvListWriteLock lock(*zvcDependentList);
  lock.List().Remove(aItem);
}

int32_t TzvComponent::DependentCount() {
  TzvListReadLock lock(*zvcDependentList);
  return lock.List().Count();
}

bool TzvComponent::IsLinkedTo(TzvComponent* aOther) {
  TzvListReadLock lock(*zvcDependentList);
  return lock.List().IndexOf(aOther) >= 0;
}

void TzvComponent::LinkComponent(TzvComponent* aOther) {
  // Refused while either side is being destroyed. Its going-away notification has been sent by
  // then, so a new link would not be withdrawn and the other side would keep a dangling pointer.
  if (aOther == nullptr || aOther == this || zvcDestroying || aOther->zvcDestroying) return;
  // Links are kept on both sides: either component gets the notifications of the other.
  // AddDependent is virtual, which is how TzvBaseCommandHandler learns of new plug-ins.
  aOther->AddDependent(this);
  AddDependent(aOther);
}

// Works during destruction too, unlike LinkComponent, because this is how the receivers of
// zvnoUnlink let go of the sender.
void TzvComponent::UnlinkComponent(TzvComponent* aOther) {
  if (aOther == nullptr) return;
  aOther->RemoveDependent(this);
  RemoveDependent(aOther);
}

void TzvComponent::NotifyDependents(TzvNotifyOp aNotifyOp, void* aData, TzvComponent* aExclude) {
  // Held for the whole walk, while receivers on the same thread may call RemoveDependent, which
  // takes the write lock of this same list. The padlock therefore has to admit the thread that
  // already holds it.
  TzvListReadLock lock(*zvcDependentList);
  TzvWriteableList& list = lock.List();
  if (aNotifyOp == zvnoUnlink) {
    // The going-away notification is sent once. The flag stays set from then on: a later notification must not
    // make a component in destruction linkable again.
    if (zvcDestroying) return;
    zvcDestroying = true;
  }
  // Remembers who has been told, so a walk that starts again does not notify a component twice.
  std::unique_ptr<TzvSortedList, void (*)(TzvSortedList*)> visited(nullptr, [](TzvSortedList* l) { l->Free(); });
  uint32_t generation = list.Generation();
  // Repeats until one pass ends with the list unchanged. With A, B and C linked and zvnoUnlink
  // sent, C is told first and removes itself; the generation changes, and the next pass starts at
  // B, then one at A. The last pass finds an empty list and ends the loop.
  for (;;) {
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      auto* item = static_cast<TzvComponent*>(list.Items(i));
      if (item == aExclude) continue;
      if (visited == nullptr) {
        // Created at the first receiver, when nobody can have been visited yet, so a component
        // without dependents allocates nothing.
        visited.reset(new TzvSortedList(list.Count()));
      } else {
        int32_t index = 0;
        if (visited->Find(item, index)) continue;
      }
      // Entered before the call, because the receiver may have changed the list by the time the
      // call returns.
      visited->Add(item);
      item->HandleNotification(this, aNotifyOp, aData);
      // A receiver changed the list: indices are no longer valid, walk again from the end.
      if (list.Generation() != generation) break;
    }
    if (list.Generation() == generation) break;
    generation = list.Generation();
  }
}

void TzvComponent::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  switch (aNotifyOp) {
  case zvnoUnlink:
    // Removes the link on both sides, which changes the list that the sender is walking;
    // NotifyDependents is built for that.
    UnlinkComponent(aSender);
    break;
  case zvnoIterate:
  case zvnoBroadcast: {
    // For these two operations aData has to point to a TzvIterationData; without it, or without a
    // list in it, nothing happens.
    auto* data = static_cast<TzvIterationData*>(aData);
    if (data == nullptr || data->IteratonList == nullptr) break;
    // Links go both ways, so the walk would otherwise run in circles: A tells B, B tells A again,
    // and A finds itself in the list and stops. A component of an ignored class ends the walk at
    // this point as well, so what is reachable only through it is not visited.
    if (data->IteratonList->IndexOf(this) >= 0 || data->IgnoresClass(ClassName())) break;
    if (data->IteratonList->Add(this) < 0) break;
    // Goes on to this component's own dependents after it has entered itself, which is what lets
    // the test above end a cycle.
    NotifyDependents(aNotifyOp, aData, nullptr);
    if (aNotifyOp == zvnoBroadcast) {
      // A broadcast delivers its inner notification after the dependents have been visited, so
      // components deeper in the chain receive it earlier. The cast requires that zvnoBroadcast is
      // sent with a TzvBroadcastData.
      auto* bd = static_cast<TzvBroadcastData*>(data);
      HandleNotification(bd->bdSender, bd->bdNotifyOp, bd->bdParam);
    }
    break;
  }
  default:
    break;
  }
}

void TzvComponent::BroadcastToDependents(TzvNotifyOp aNotifyOp, void* aParam,
                                         const std::vector<TzvString>& aIgnoreClasses) {
  std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(new TzvIterationList(),
                                                                      [](TzvIterationList* l) { l->Free(); });
  TzvBroadcastData data(list.get(), aIgnoreClasses, this, aNotifyOp, aParam);
  // Starts at the component itself, which therefore enters the list first and receives the inner
  // notification last. If its own class is among the ignored ones, the broadcast reaches nobody.
  HandleNotification(nullptr, zvnoBroadcast, &data);
}

TzvIterationList* TzvComponent::IterateDependents(const TzvIterationListFactory& aListFactory) {
  return IterateDependentsEx({}, aListFactory);
}

TzvIterationList* TzvComponent::IterateDependentsEx(const std::vector<TzvString>& aIgnoreClasses,
                                                    const TzvIterationListFactory& aListFactory) {
  // A factory can supply a list whose AcceptItem narrows the selection. The starting component is
  // offered to the list too, and the finished list belongs to the caller, who has to free it.
  TzvIterationList* list = aListFactory ? aListFactory() : new TzvIterationList();
  try {
    TzvIterationData data(list, aIgnoreClasses);
    HandleNotification(nullptr, zvnoIterate, &data);
  } catch (...) {
    list->Free();
    throw;
  }
  return list;
}

TzvComponent* TzvComponent::LookupByComponentID(TzvComponentID aID) {
  TzvComponent* c = ComponentTable().Find(aID);
  // An id that was never given out or whose component is in destruction raises here, so the caller
  // never gets a null pointer.
  if (c == nullptr) throw Exception(u"Invalid ComponentID");
  return c;
}

TzvRef<IzvInterface> TzvComponent::GetComponentInfo() {
  // The information object is created on first request and published without a lock. The acquire
  // load pairs with the exchange below, so a thread that sees the pointer also sees the finished
  // object.
  std::atomic_ref<IzvInterface*> slot(zvcComponentInfo);
  if (IzvInterface* cur = slot.load(std::memory_order_acquire)) return TzvRef<IzvInterface>(cur);
  TzvRef<IzvInterface> fresh = CreateComponentInfo();
  IzvInterface* expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh.Get(), std::memory_order_acq_rel)) {
    // The caller's reference is taken before fresh gives up its own, so the slot and the caller
    // each hold one.
    TzvRef<IzvInterface> result(fresh.Get());
    fresh.Detach(); // the slot keeps this reference
    return result;
  }
  return TzvRef<IzvInterface>(expected); // another thread published first; ours goes with `fresh`
}

int32_t TzvComponent::zvcCreateInstance(void*, const TzvGuid& aClassID, IzvInterface* aOuter,
                                        TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  // Cleared first, so the caller holds nothing when one of the error codes is returned.
  aInterface = nullptr;
  // Only the information object can be created here, and not as part of an outer object.
  if (aClassID != zvComponentInfoClassID || aOuter != nullptr) return zvE_NOTIMPL;
  TzvRef<IzvInterface> info = GetComponentInfo();
  // The interface id is a function that finds the wanted interface on an object and gives null
  // when there is none. Without an id the basic interface is returned.
  IzvInterface* p = aInterfaceID != nullptr ? aInterfaceID(info.Get()) : info.Get();
  if (p == nullptr) return zvE_NOINTERFACE;
  aInterface = TzvRef<IzvInterface>(p);
  return zvS_OK;
}

void TzvComponent::DoLoadConfig(TzvBaseComponentConfiguration& aConfig) {
  LoadConfig(aConfig);
  // The event comes after the virtual LoadConfig, so its handler already sees the loaded values.
  if (zvcOnSettingsLoaded) zvcOnSettingsLoaded(this);
}

void TzvComponent::LoadConfig(TzvBaseComponentConfiguration&) {}
void TzvComponent::SaveConfig(TzvBaseComponentConfiguration&) {}
void TzvComponent::GetConfigSettings(TzvBaseSettings&) {}

bool TzvComponent::Supported() {
  return true;
}

TzvClassRef TzvComponent::FindClassRecursive(std::u16string_view aSuffix) const {
  // Tries the name of the class plus the suffix, then those of its ancestors, and returns the
  // first class found. With the suffix Form, TzvBasePluginEngine looks for
  // TzvBasePluginEngineForm, then TzvBasePluginForm and so on, so a derived class without a
  // partner of its own uses that of an ancestor.
  for (TzvClassRef c = &ClassType(); c != nullptr; c = c->Parent()) {
    TzvString name = c->ClassName();
    name += aSuffix;
    if (TzvClassRef found = zvFindClassInfo(name)) return found;
  }
  return nullptr;
}

bool TzvComponent::UISettingsVisible() {
  return true;
}

bool TzvComponent::UIStatsVisible() {
  // Statistics are visible as soon as there is a caption, so a class that adds captions needs no
  // override here.
  TzvStringList captions;
  GetStatsCaptions(captions);
  return captions.Count() > 0;
}

void TzvComponent::GetStatsCaptions(TzvStringList&) {}
void TzvComponent::GetStatsValues(TzvStringList&) {}
void TzvComponent::ClearStats() {}

TzvString TzvComponent::GetDisplayOnlyValue(const TzvString&) {
  return u"(not implemented)";
}

void TzvComponent::SaveSettingsToStream(TzvWriter& aWriter) {
  if (zvcName.empty()) throw EAssertionFailed(u"Assertion failed: a component needs a name to save its settings");
  // A format number comes first, then the name. TzvStateComponent appends a format number and
  // values of its own, so saving and loading have to call the base first and keep the same order.
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteString(zvcName);
}

void TzvComponent::LoadSettingsFromStream(TzvReader& aReader) {
  if (zvcName.empty()) throw EAssertionFailed(u"Assertion failed: a component needs a name to load its settings");
  if (aReader.ReadInteger() != 1) zvcRaise(zvrcIncompatibleStream);
  // The block comes from a settings file: one saved for another component is incompatible data, not a broken
  // invariant. Names match without regard to case, as the collection routes blocks to components.
  if (!SameTextIC(aReader.ReadString(), zvcName)) zvcRaise(zvrcIncompatibleStream);
}

void TzvComponent::GetPublishedProperties(TzvPropertyTable& aTable) const {
  aTable.push_back({u"Name", TzvPropertyType::ptString, [](const TzvComponent& c) { return TzvVariant(c.Name()); },
                    [](TzvComponent& c, const TzvVariant& v) { c.SetName(VariantToText(v)); }});
  // The setter accepts a value and drops it, so writing the property succeeds without effect. An
  // empty Setter would make SetPropertyValue raise the read-only error instead.
  aTable.push_back({u"Version", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(c.Version()); },
                    [](TzvComponent&, const TzvVariant&) {}});
  aTable.push_back({u"DisplayName", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(c.DisplayName()); },
                    [](TzvComponent& c, const TzvVariant& v) { c.SetDisplayName(VariantToText(v)); }});
  aTable.push_back({u"DisplayCategory", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(c.DisplayCategory()); },
                    [](TzvComponent& c, const TzvVariant& v) { c.SetDisplayCategory(VariantToText(v)); }});
}

const TzvPropertyTable& TzvComponent::PublishedProperties() const {
  // Never destroyed: components may read properties while the process ends.
  static auto* gate = new std::shared_mutex();
  static auto* tables = new std::unordered_map<std::type_index, std::unique_ptr<const TzvPropertyTable>>();
  // Tables are kept per dynamic class and built once, by the first instance that asks.
  // GetPublishedProperties must therefore depend on the class alone and not on the state of an
  // instance.
  const std::type_index key(typeid(*this));
  {
    std::shared_lock<std::shared_mutex> read(*gate);
    const auto it = tables->find(key);
    if (it != tables->end()) return *it->second;
  }
  // Built outside the gate (it calls overrides); a thread that loses the race to publish drops its own copy.
  auto table = std::make_unique<TzvPropertyTable>();
  GetPublishedProperties(*table);
  std::unique_lock<std::shared_mutex> write(*gate);
  // If another thread was faster, try_emplace leaves its table in place. The tables are held by
  // pointer and never removed, so the returned reference stays valid after the lock is released,
  // even when the map grows.
  return *tables->try_emplace(key, std::move(table)).first->second;
}

const TzvPropertyInfo* TzvComponent::FindProperty(const TzvString& aName) const {
  // The first match wins. The overrides here call their base first, so an inherited property comes
  // before one of the same name added later.
  for (const TzvPropertyInfo& p : PublishedProperties())
    if (SameTextIC(p.Name, aName)) return &p;
  return nullptr;
}

TzvVariant TzvComponent::GetPropertyValue(const TzvString& aName) const {
  const TzvPropertyInfo* p = FindProperty(aName);
  // zvcRaise is not const, hence the cast; it throws, so p is not null in the line after.
  if (p == nullptr) const_cast<TzvComponent*>(this)->zvcRaise(u"Property \"%s\" not found", {aName});
  return p->Getter(*this);
}

void TzvComponent::SetPropertyValue(const TzvString& aName, const TzvVariant& aValue) {
  const TzvPropertyInfo* p = FindProperty(aName);
  if (p == nullptr) zvcRaise(u"Property \"%s\" not found", {aName});
  if (!p->Setter) zvcRaise(u"Property \"%s\" is read-only", {aName});
  p->Setter(*this, aValue);
}

std::any TzvComponent::GetEventProperty(const TzvString& aName) const {
  const TzvPropertyInfo* p = FindProperty(aName);
  // A property of another type is reported as not found too, because only events carry the
  // functions used below.
  if (p == nullptr || p->Type != TzvPropertyType::ptEvent)
    const_cast<TzvComponent*>(this)->zvcRaise(u"Property \"%s\" not found", {aName});
  std::any handler = p->EventGetter(*this);
  // For an event the ordinary getter says whether a handler is assigned. Without one an empty
  // std::any is returned, so the caller does not receive a wrapper around an empty handler.
  return p->Getter(*this).AsBoolean() ? handler : std::any();
}

void TzvComponent::SetEventProperty(const TzvString& aName, std::any aHandler) {
  const TzvPropertyInfo* p = FindProperty(aName);
  if (p == nullptr || p->Type != TzvPropertyType::ptEvent) zvcRaise(u"Property \"%s\" not found", {aName});
  p->EventSetter(*this, std::move(aHandler));
}

void TzvComponent::Loaded() {
  zvcLoading = false;
}

TzvString TzvComponent::DisplayName() const {
  // The first of display name, name and class name that is set is used, so the result can be shown
  // even for an unnamed component.
  if (!zvcDisplayName.empty()) return zvcDisplayName;
  if (!zvcName.empty()) return zvcName;
  return ClassName();
}

bool TzvComponent::DisplayNameStored() const {
  // A display name that merely repeats the name or class name, apart from ASCII case, counts as
  // default: with the name Log1, the display name LOG1 is not stored.
  return !zvcDisplayName.empty() && !SameTextIC(zvcDisplayName, zvcName) && !SameTextIC(zvcDisplayName, ClassName());
}

TzvString TzvComponent::Version() const {
  TzvString v = zvProjectVersionString;
  v += u' ';
  v += zvBuildDescription;
  return v;
}

// ---- TzvRegisterableComponent --------------------------------------------------------------------------------------

void TzvRegisterableComponent::RegisterClass(TzvClassRef aClass) {
  if (aClass == nullptr) return;
  const TzvString name = aClass->ClassName();
  // Names are unique in the registry. The error uses the exception type of the class being
  // registered and, as there is no instance, a null component.
  if (TzvClassRegistry::Find(gRegisteredComponents, name) != nullptr) {
    const auto* cls = static_cast<const TzvComponentClassInfo*>(aClass);
    zvRaiseComponentException(cls->ExceptionClass(),
                              EzvComponentException(nullptr, u"The class \"%s\" is already registered", {name}));
  }
  TzvClassRegistry::Add(gRegisteredComponents, name, aClass);
}

void TzvRegisterableComponent::UnregisterClass(TzvClassRef aClass) {
  if (aClass == nullptr) return;
  TzvClassRegistry::RemoveName(gRegisteredComponents, aClass->ClassName());
}

TzvClassRef TzvRegisterableComponent::FindRegisteredClass(const TzvString& aClassName) {
  return TzvClassRegistry::Find(gRegisteredComponents, aClassName);
}

void TzvRegisterableComponent::GetRegisteredClasses(TzvClassRef aBase, TzvStringList& aList) {
  // With nothing registered there is no registry to ask; the caller's list is still cleared, so no
  // earlier entries remain in it.
  if (gRegisteredComponents == nullptr) {
    aList.BeginUpdate();
    aList.Clear();
    aList.EndUpdate();
    return;
  }
  // Keeps the classes that inherit from aBase, which lets a caller list, say, only the registered
  // logs.
  gRegisteredComponents->GetEntries(aList, [aBase](const TzvString&, TzvClassRef aClass) {
    return aClass != nullptr && aClass->InheritsFrom(aBase);
  });
}

// ---- TzvBaseLog ----------------------------------------------------------------------------------------------------

bool TzvBaseLog::Enabled() {
  // The flag is guarded by the lock of the dependents list. Reading and writing take it in the
  // same way, so both wait while that lock is held elsewhere.
  TzvListWriteLock lock(*zvcDependentListLock());
  return blEnabled;
}

void TzvBaseLog::WriteEnabled(bool aValue) {
  TzvListWriteLock lock(*zvcDependentListLock());
  blEnabled = aValue;
}

void TzvBaseLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvRegisterableComponent::GetPublishedProperties(aTable);
  aTable.push_back(
      {u"Enabled", TzvPropertyType::ptBoolean,
       [](const TzvComponent& c) {
         return TzvVariant(const_cast<TzvBaseLog&>(static_cast<const TzvBaseLog&>(c)).Enabled());
       },
       [](TzvComponent& c, const TzvVariant& v) { static_cast<TzvBaseLog&>(c).WriteEnabled(VariantToBoolStrict(v)); }});
}

// ---- TzvLoggableComponent ------------------------------------------------------------------------------------------

bool TzvLoggableComponent::ReadEventLogEnabled() {
  // Relaxed order is enough because the flag guards no other data: the log pointer is protected by
  // lcEventLogGate, and a thread that sees a change late merely writes or skips one more entry.
  return lcLogEnabled.load(std::memory_order_relaxed);
}

void TzvLoggableComponent::WriteEventLog(TzvBaseLog* aValue) {
  TzvBaseLog* old;
  {
    std::unique_lock<std::shared_mutex> gate(lcEventLogGate);
    if (aValue == lcEventLog) return;
    // A log in destruction cannot be linked and so would never tell us it is gone: treat it as none.
    if (aValue != nullptr && aValue->Destroying()) aValue = nullptr;
    // The old log is remembered so that its link can be dropped after the gate is open again.
    // Either pointer may be null, which UnlinkComponent and LinkComponent ignore.
    old = lcEventLog;
    lcEventLog = aValue;
  }
  // Linking notifies other components: outside the gate.
  UnlinkComponent(old);
  LinkComponent(aValue);
}

void TzvLoggableComponent::WriteEventLogEnabled(bool aValue) {
  lcLogEnabled.store(aValue, std::memory_order_relaxed);
}

template <class F> void TzvLoggableComponent::WriteToEventLog(F&& aWrite) {
  if (!EventLogEnabled()) return;
  // Held until the write is done: several threads can log at the same time, while replacing the
  // log or letting it go away waits for them. Code running inside the write must not assign the
  // log of this component, since that would wait for itself.
  std::shared_lock<std::shared_mutex> gate(lcEventLogGate);
  if (lcEventLog != nullptr) aWrite(*lcEventLog);
}

void TzvLoggableComponent::lcLog(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority,
                                 const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) {
  WriteToEventLog([&](TzvBaseLog& log) { log.WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias); });
}

void TzvLoggableComponent::lcLog(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs,
                                 int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                                 TDateTime aWhen, int32_t aWhenBias) {
  WriteToEventLog(
      [&](TzvBaseLog& log) { log.WriteString(aMsg, aArgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias); });
}

void TzvLoggableComponent::lcLog(const TzvString& aMsg, const void* aData, int32_t aDataLen, int32_t aMsgNumber,
                                 TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                                 int32_t aWhenBias) {
  WriteToEventLog([&](TzvBaseLog& log) {
    log.WriteBlock(aMsg, aData, aDataLen, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
  });
}

void TzvLoggableComponent::lcLogs(const TzvStringList& aMsgs, int32_t aMsgNumber, TzvLogPriority aPriority,
                                  const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) {
  WriteToEventLog(
      [&](TzvBaseLog& log) { log.WriteStrings(aMsgs, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias); });
}

TzvRef<IzvInterface> TzvLoggableComponent::CreateComponentInfo() {
  return zvNew<TzvLoggableComponentInfo>(this);
}

void TzvLoggableComponent::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  TzvRegisterableComponent::HandleNotification(aSender, aNotifyOp, aData);
  if (aNotifyOp == zvnoUnlink && aSender != nullptr) {
    // The log is going away (its notification comes before any of its destructors): waits for the writes inside it.
    std::unique_lock<std::shared_mutex> gate(lcEventLogGate);
    if (aSender == lcEventLog) lcEventLog = nullptr;
  }
}

void TzvLoggableComponent::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvRegisterableComponent::GetPublishedProperties(aTable);
  aTable.push_back({u"EventLogEnabled", TzvPropertyType::ptBoolean,
                    [](const TzvComponent& c) {
                      auto& lc = const_cast<TzvLoggableComponent&>(static_cast<const TzvLoggableComponent&>(c));
                      return TzvVariant(lc.EventLogEnabled());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvLoggableComponent&>(c).SetEventLogEnabled(VariantToBoolStrict(v));
                    }});
}

// ---- states and transitions ----------------------------------------------------------------------------------------

namespace {

using S = TzvState;
using T = TzvStateTransition;

// The next single step from the current state (row) towards the target (column). Inactive to
// Started goes by way of Stopped, and Started to Unsupported by way of Stopped and Inactive. The
// Unsupported row has no way out. Rows and columns follow the numeric values of the states, 0 to
// 3.
constexpr S cNextState[4][4] = {
    /* Inactive    */ {S::zvsInactive, S::zvsUnsupported, S::zvsStopped, S::zvsStopped},
    /* Unsupported */ {S::zvsUnsupported, S::zvsUnsupported, S::zvsUnsupported, S::zvsUnsupported},
    /* Stopped     */ {S::zvsInactive, S::zvsInactive, S::zvsStopped, S::zvsStarted},
    /* Started     */ {S::zvsStopped, S::zvsStopped, S::zvsStopped, S::zvsStarted},
};

// Names the step from one state (row) to the next (column). Pairs that cNextState never produces
// as a single step are invalid, such as Inactive straight to Started. Inactive to Unsupported is a
// real change but counts as zvstNone, so it runs no hook and dependents do not follow it.
constexpr T cTransition[4][4] = {
    /* Inactive    */ {T::zvstNone, T::zvstNone, T::zvstInitializing, T::zvstInvalid},
    /* Unsupported */ {T::zvstInvalid, T::zvstNone, T::zvstInvalid, T::zvstInvalid},
    /* Stopped     */ {T::zvstDeactivating, T::zvstInvalid, T::zvstNone, T::zvstStarting},
    /* Started     */ {T::zvstInvalid, T::zvstInvalid, T::zvstStopping, T::zvstNone},
};

constexpr bool ValidState(TzvState aState) {
  // Keeps values outside the enumeration from indexing beyond the two 4 by 4 tables.
  return static_cast<uint8_t>(aState) <= 3;
}

} // namespace

TzvState zvNextState(TzvState aCurrent, TzvState aTarget) noexcept {
  // An unknown state yields the current one, which ChangeState takes as no step to make, so it
  // ends without an error.
  if (!ValidState(aCurrent) || !ValidState(aTarget)) return aCurrent;
  return cNextState[static_cast<uint8_t>(aCurrent)][static_cast<uint8_t>(aTarget)];
}

TzvStateTransition zvStateTransition(TzvState aCurrent, TzvState aNext) noexcept {
  if (!ValidState(aCurrent) || !ValidState(aNext)) return TzvStateTransition::zvstInvalid;
  return cTransition[static_cast<uint8_t>(aCurrent)][static_cast<uint8_t>(aNext)];
}

bool zvTransitionIsUp(TzvStateTransition aTransition) noexcept {
  // None and invalid count as not up. ShouldFollow relies on this when it tests a downward change
  // with a negation.
  return aTransition == TzvStateTransition::zvstInitializing || aTransition == TzvStateTransition::zvstStarting;
}

TzvString zvMapStateToString(uint8_t aState) {
  switch (aState) {
  case 0:
    return u"Inactive";
  case 1:
    return u"Unsupported";
  case 2:
    return u"Stopped";
  case 3:
    return u"Started";
  default:
    // A number outside 0 to 3 gives an empty text and no error, so it can be used in messages as
    // it is.
    return TzvString();
  }
}

TzvString zvMapStateToString(TzvState aState) {
  return zvMapStateToString(static_cast<uint8_t>(aState));
}

TzvString zvMapStateTransitionToString(TzvStateTransition aTransition) {
  switch (aTransition) {
  case T::zvstNone:
    return u"None";
  case T::zvstInitializing:
    return u"Initializing";
  case T::zvstDeactivating:
    return u"Deactivating";
  case T::zvstStarting:
    return u"Starting";
  case T::zvstStopping:
    return u"Stopping";
  case T::zvstInvalid:
    return u"Invalid";
  default:
    return TzvString();
  }
}

// ---- TzvStateComponent ---------------------------------------------------------------------------------------------

TzvStateComponent::TzvStateComponent(TzvComponent* aOwner) : TzvLoggableComponent(aOwner) {}

TzvStateComponent::~TzvStateComponent() {
  try {
    // Only a last resort: derived parts are gone by now, and the hooks called from here are those
    // of this class. The real deactivation belongs in BeforeDestruction.
    if (scState != TzvState::zvsUnsupported) ChangeState(TzvState::zvsInactive);
  } catch (...) {
    // A change towards Inactive does not fail; nothing can be reported from a destructor.
  }
}

void TzvStateComponent::BeforeDestruction() {
  // Deactivate first, so that the users of this component go down with it before the links are dropped.
  SetActive(false);
  TzvLoggableComponent::BeforeDestruction();
}

TDateTime TzvStateComponent::scNow() {
  return zvNow();
}

void TzvStateComponent::WriteEnabled(bool aValue) {
  if (aValue == scEnabled) return;
  // Disabling takes the component down before the flag changes, so a disabled component is not
  // left running. Enabling it again does not start it.
  if (!aValue) SetActive(false);
  scEnabled = aValue;
}

bool TzvStateComponent::ReadActive() {
  // Stopped counts as active: the component is initialized there but not started. Code that needs
  // it running has to test for Started.
  return scState == TzvState::zvsStopped || scState == TzvState::zvsStarted;
}

void TzvStateComponent::scSetActive(bool aActive) {
  // Activation aims at Started, not merely at the active state Stopped, and deactivation goes all
  // the way to Inactive. Unsupported is left alone, as it has no way back.
  if (aActive)
    ChangeState(TzvState::zvsStarted);
  else if (scState != TzvState::zvsUnsupported)
    ChangeState(TzvState::zvsInactive);
}

void TzvStateComponent::WriteActiveDesigntime(bool aValue) {
  // The wish is stored in any case but carried out only at design time and after loading; until
  // then Loaded takes care of it. After the attempt the flag holds what was really reached, also
  // when the activation failed.
  scActiveDesigntime = aValue;
  if (IsDesigning() && !IsLoading()) {
    try {
      SetActive(aValue);
    } catch (...) {
      scActiveDesigntime = Active();
      throw;
    }
    scActiveDesigntime = Active();
  }
}

void TzvStateComponent::WriteActiveRuntime(bool aValue) {
  // The counterpart for run time: at design time the value is only stored, so it can be saved with
  // the component without starting it.
  scActiveRuntime = aValue;
  if (!IsLoading() && !IsDesigning()) {
    try {
      SetActive(aValue);
    } catch (...) {
      scActiveRuntime = Active();
      throw;
    }
    scActiveRuntime = Active();
  }
}

void TzvStateComponent::Loaded() {
  TzvLoggableComponent::Loaded();
  // A component that was activated while loading keeps its state, and the stored flag is not
  // applied to it.
  if (Active()) return;
  if (IsDesigning()) {
    try {
      // At design time a failure goes to the application's handler, if there is one; at run time
      // it reaches the caller of Loaded.
      SetActive(scActiveDesigntime);
    } catch (...) {
      zvcHandleLoadedException(this);
    }
  } else {
    SetActive(scActiveRuntime);
  }
}

void TzvStateComponent::ChangeState(TzvState aState) {
  // An earlier error is kept until the next attempt to start, so it remains readable while the
  // component is inactive.
  if (aState == TzvState::zvsStarted && aState != scState) scLastStartError.clear();
  // The step that failed, for the log entry.
  TzvState failedFrom = scState;
  TzvState failedTo = scState;
  try {
    // Each pass makes one step. From Inactive to Started the first pass initializes and reaches
    // Stopped, the second starts. A step asks the dependents, runs its hook, stores the state and
    // then tells the dependents.
    while (scState != aState) {
      const TzvState old = scState;
      const TzvState next = zvNextState(scState, aState);
      // Kept to be restored on each way out of the step; it differs from zvstNone only when this
      // call was made from within another step.
      const TzvStateTransition saved = scStateTransition;
      failedFrom = old;
      failedTo = next;
      bool leave = false;
      try {
        // Set before the dependents are asked: they may change state themselves and notify this
        // component, and FollowStateChange ignores such calls during a step.
        scStateTransition = zvStateTransition(scState, next);
        scTransitionChanged(scStateTransition);
        // No step is possible when the next state equals the current one. A veto from a dependent
        // also ends the whole change without an exception, so a component on its way to Started
        // can remain in Stopped.
        if (next == scState || !scCanChangeState(scState, next)) {
          leave = true;
        } else {
          // A hook or event handler that asks for a further change runs into this check: steps of
          // one component cannot be nested.
          if (saved != TzvStateTransition::zvstNone)
            throw EAssertionFailed(u"Assertion failed: state step started while another step is in progress");
          ServiceStillBusy();
          switch (scStateTransition) {
          case T::zvstDeactivating:
            // The hooks run while scState still holds the old state; the new one is stored only
            // after they succeed.
            scDeactivate();
            break;
          case T::zvstStopping:
            scStopping();
            break;
          case T::zvstInvalid:
            zvcRaise(TzvString(u"Invalid state transition."));
            break;
          case T::zvstInitializing:
            // Checked on both upward steps only, so a disabled component can still be stopped and
            // deactivated.
            if (!scEnabled) zvcRaise(TzvString(u"The Component is disabled."));
            try {
              scInitialize();
            } catch (...) {
              // Clears up what a failed initialization left behind. scDeactivate must therefore
              // cope with a component that is only partly initialized, and scStopping likewise
              // with a partly started one.
              scDeactivate();
              throw;
            }
            break;
          case T::zvstStarting:
            if (!scEnabled) zvcRaise(TzvString(u"The Component is disabled."));
            try {
              scStarting();
            } catch (...) {
              scStopping();
              throw;
            }
            break;
          default:
            break;
          }
          if (scState != old) throw EAssertionFailed(u"Assertion failed: a state hook changed the state");
          // Stored before anyone is told, so dependents and event handlers that read the state
          // already see the new one.
          scState = next;
          scStateChanged(old, next);
          // Reached from both directions: scAfterStopped runs after initialization as well as
          // after a stop, also on the way to Started.
          if (next == TzvState::zvsStopped)
            scAfterStopped();
          else if (next == TzvState::zvsStarted)
            scAfterStarted();
        }
      } catch (...) {
        scStateTransition = saved;
        if (aState == TzvState::zvsInactive) {
          // A change towards Inactive never fails: the step counts as done, without notification or event.
          try {
            scTransitionChanged(saved);
          } catch (...) {
          }
          // Taking the step as done lets the loop go on: a Started component whose hooks both
          // throw still passes through Stopped to Inactive. If the failure came after the state
          // was stored, this assignment changes nothing.
          scState = next;
          continue;
        }
        scTransitionChanged(saved);
        throw;
      }
      scStateTransition = saved;
      // The transition event thus fires twice per step. A complete start reports Initializing,
      // None, Starting, None.
      scTransitionChanged(saved);
      if (leave) return;
    }
  } catch (const Exception& e) {
    // Only an attempt to start leaves its message here, from where GetStatsValues shows it as the
    // last start error.
    if (aState == TzvState::zvsStarted) scLastStartError = e.Message();
    const TzvResult code = zvcConvertedCode();
    try {
      lcLog(u"Error while changing state (%s -> %s): %s: %s",
            {zvMapStateToString(failedFrom), zvMapStateToString(failedTo), e.ClassName(), e.Message()}, code,
            TzvLogPriority::lpError, u"default", 0, zvLogWhenBiasUnknown);
    } catch (...) {
      // The original failure is what the caller has to see.
    }
    try {
      // A failed change does not stay halfway: if starting fails after Stopped was reached, the
      // component goes back to Inactive. This nested call aims at Inactive, where failing steps
      // are counted as done, so it does not come back to this handler for them.
      ChangeState(TzvState::zvsInactive);
    } catch (...) {
    }
    // Passes on the original exception; those caught in the inner handlers ended there and did not
    // replace it.
    throw;
  } catch (...) {
    // Not one of ours (e.g. an allocation failure of the runtime): still leave the component inactive.
    try {
      ChangeState(TzvState::zvsInactive);
    } catch (...) {
    }
    throw;
  }
}

bool TzvStateComponent::scCanChangeState(TzvState aFrom, TzvState aTo) {
  TzvStateChangeData data{static_cast<uint8_t>(aFrom), static_cast<uint8_t>(aTo)};
  try {
    // More than a question: dependents that follow the change do so during this call. Users of
    // this component are therefore down before it goes down, and the components it needs are up
    // before it goes up. Only EzvAbortStateChange counts as a veto; another exception makes the
    // step fail.
    NotifyDependents(zvnoStateChanging, &data, nullptr);
  } catch (const EzvAbortStateChange&) {
    return false;
  }
  return true;
}

void TzvStateComponent::scStateChanged(TzvState aOldState, TzvState aNewState) {
  // The flag for the current mode follows the real state, with only Started counting as active. On
  // the way up it is therefore false at Stopped and becomes true with the second step.
  if (ValidState(aNewState)) {
    if (IsDesigning())
      scActiveDesigntime = aNewState == TzvState::zvsStarted;
    else
      scActiveRuntime = aNewState == TzvState::zvsStarted;
  }
  TzvStateChangeData data{static_cast<uint8_t>(aOldState), static_cast<uint8_t>(aNewState)};
  NotifyDependents(zvnoStateChanged, &data, nullptr);
  if (scOnStateChanged) scOnStateChanged(this);
  // Set after the notification and the event, so their handlers do not see the new start time yet.
  // Outside Started it is 0, which UptimeText takes as not running.
  scStartTime = (aOldState != aNewState && aNewState == TzvState::zvsStarted) ? scNow() : 0;
}

void TzvStateComponent::scTransitionChanged(TzvStateTransition aTransition) {
  if (scOnStateTransChanged) scOnStateTransChanged(this, aTransition);
}

void TzvStateComponent::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  // The base comes first and handles unlinking and iteration; the state notifications are added
  // here, with both states sent as plain bytes in aData.
  TzvLoggableComponent::HandleNotification(aSender, aNotifyOp, aData);
  if ((aNotifyOp == zvnoStateChanging || aNotifyOp == zvnoStateChanged) && aData != nullptr) {
    const auto* d = static_cast<const TzvStateChangeData*>(aData);
    FollowStateChange(aSender, aNotifyOp == zvnoStateChanging, static_cast<TzvState>(d->From),
                      static_cast<TzvState>(d->To));
  }
}

void TzvStateComponent::FollowStateChange(TzvComponent* aOther, bool aIsQuery, TzvState aFrom, TzvState aTo) {
  // A component in a step of its own ignores the others: this breaks cycles of mutual dependency.
  if (scStateTransition != TzvStateTransition::zvstNone) return;
  const TzvStateTransition t = zvStateTransition(aFrom, aTo);
  // Ignores changes that are no ordinary step, among them Inactive to Unsupported.
  if (t == TzvStateTransition::zvstNone || t == TzvStateTransition::zvstInvalid) return;
  // The target is the state the other component enters next, not its final goal. Linked components
  // so move step by step together: first to Stopped, then to Started.
  if (ShouldFollow(aOther, aIsQuery, t, aTo)) ChangeState(aTo);
}

bool TzvStateComponent::ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition,
                                     TzvState aTarget) {
  // Followers move only during the query. When the zvnoStateChanged notification arrives, the step
  // has been made and there is nothing left to follow.
  if (!aIsQuery) return false;
  const TzvStateTransition mine = zvStateTransition(scState, zvNextState(scState, aTarget));
  // Going up, the component follows only if the other one depends on it: an engine that starts
  // takes its session along first. A session that starts does not start the engine by this rule.
  if (zvTransitionIsUp(aOtherTransition)) {
    auto* other = dynamic_cast<TzvStateComponent*>(aOther);
    return zvTransitionIsUp(mine) && other != nullptr && other->IsDependentOn(this);
  }
  // Going down, the component follows what it depends on, so an engine stops before its session.
  // The test of its own step matters when the other goes from Started to Stopped while this one is
  // Inactive: moving to Stopped would initialize it, so it stays where it is.
  return !zvTransitionIsUp(mine) && IsDependentOn(aOther);
}

bool TzvStateComponent::IsDependentOn(TzvComponent*) {
  // By default a component needs no other one. Classes that do override this, and the answer
  // steers the cascade in ShouldFollow in both directions.
  return false;
}

void TzvStateComponent::EnsureInactive() {
  // Inactive and Unsupported pass. An active component is switched off without complaint while
  // designing or updating, but at run time the caller gets an error and has to deactivate it
  // first.
  if (scState == TzvState::zvsStopped || scState == TzvState::zvsStarted) {
    if (IsDesigning() || IsUpdating())
      SetActive(false);
    else
      zvcRaise(TzvString(u"This component must be inactive when performing this operation."));
  }
}

void TzvStateComponent::EnsureInactiveOrStopped() {
  if (scState == TzvState::zvsStarted) {
    // Goes down only as far as Stopped, so what was initialized is kept.
    if (IsDesigning() || IsUpdating())
      ChangeState(TzvState::zvsStopped);
    else
      zvcRaise(TzvString(u"This component must be inactive or stopped when performing this operation."));
  }
}

void TzvStateComponent::EnsureStarted() {
  if (scState != TzvState::zvsStarted && (IsDesigning() || IsUpdating())) SetActive(true);
  // Tested again, because an activation can end without an exception and still not reach Started
  // when a dependent vetoes a step.
  if (scState != TzvState::zvsStarted)
    zvcRaise(TzvString(u"This component must be started when performing this operation."));
}

void TzvStateComponent::SwitchToSavedActive() {
  // Carries out the wish stored by LoadConfig or LoadSettingsFromStream. It is used up whether or
  // not the start succeeds, so a second call does nothing, and a stored false does not deactivate
  // a running component.
  if (scSavedActive) {
    try {
      SetActive(true);
    } catch (...) {
      scSavedActive = false;
      throw;
    }
  }
  scSavedActive = false;
}

TzvString TzvStateComponent::UptimeText() {
  if (scStartTime == 0) return TzvString();
  double days = scNow() - scStartTime;
  // Gives 0 when the clock was set back since the start; written as a negation, the test also
  // catches a value that is not a number.
  if (!(days > 0)) days = 0;
  // Rounded to whole seconds before splitting. 1.5 days are 129600 seconds, which leaves 1 day and
  // 43200 seconds and is shown as 1.12:00:00.
  const auto total = static_cast<long long>(std::floor(days * 86400.0 + 0.5));
  const long long d = total / 86400;
  const int rest = static_cast<int>(total % 86400);
  return zvFormat(u"%d.%.2d:%.2d:%.2d", {d, rest / 3600, (rest / 60) % 60, rest % 60});
}

void TzvStateComponent::GetStatsCaptions(TzvStringList& aList) {
  // GetStatsValues must add its entries under the same conditions and in the same order, since a
  // caption and its value are matched only by position.
  if (StatsShowUptime()) aList.Add(u"Uptime");
  if (StatsShowLastStartError()) aList.Add(u"Last Start Error");
  TzvLoggableComponent::GetStatsCaptions(aList);
}

void TzvStateComponent::GetStatsValues(TzvStringList& aList) {
  if (StatsShowUptime()) aList.Add(UptimeText());
  if (StatsShowLastStartError()) aList.Add(scLastStartError);
  TzvLoggableComponent::GetStatsValues(aList);
}

void TzvStateComponent::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvLoggableComponent::WriteInfo(aContainer);
  // Repeated here because the base call returns normally for a null container.
  if (aContainer == nullptr) return;
  aContainer->AddStringValue(u"State", zvMapStateToString(scState));
  aContainer->AddStringValue(u"StateTransition", zvMapStateTransitionToString(scStateTransition));
}

TzvRef<IzvInterface> TzvStateComponent::CreateComponentInfo() {
  return zvNew<TzvStateComponentInfo>(this);
}

void TzvStateComponent::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvLoggableComponent::GetConfigSettings(aSettings);
  // The setting names have to agree with those used in LoadConfig and SaveConfig.
  aSettings.AddSetting(new TzvBaseSetting(u"Active", TzvVariant(u"false"), TzvSettingType::zvstBoolean, u"Active"));
  aSettings.AddSetting(
      new TzvBaseSetting(u"EventLogEnabled", TzvVariant(u"false"), TzvSettingType::zvstBoolean, u"EventLogEnabled"));
}

void TzvStateComponent::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvLoggableComponent::LoadConfig(aConfig);
  // The current value serves as the default, so an entry that is absent or cannot be read as a
  // boolean changes nothing.
  const bool logEnabled = EventLogEnabled();
  SetEventLogEnabled(zvVariantToBoolDef(aConfig.GetValue(u"EventLogEnabled", TzvVariant(logEnabled)), logEnabled));
  // Only noted here; the state does not change until SwitchToSavedActive is called.
  scSavedActive = zvVariantToBoolDef(aConfig.GetValue(u"Active", TzvVariant(scSavedActive)), scSavedActive);
}

void TzvStateComponent::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvLoggableComponent::SaveConfig(aConfig);
  aConfig.SetValue(u"EventLogEnabled", TzvVariant(EventLogEnabled()));
  // Active is also true in Stopped, so a component saved in that state is asked to start when its
  // settings are applied.
  aConfig.SetValue(u"Active", TzvVariant(Active()));
}

void TzvStateComponent::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvLoggableComponent::SaveSettingsToStream(aWriter);
  // A format number of this class, separate from the one the base wrote before it, so either part
  // can be checked on its own when loading.
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteBoolean(EventLogEnabled());
  aWriter.WriteBoolean(Active());
}

void TzvStateComponent::LoadSettingsFromStream(TzvReader& aReader) {
  TzvLoggableComponent::LoadSettingsFromStream(aReader);
  if (aReader.ReadInteger() != 1) zvcRaise(zvrcIncompatibleStream);
  SetEventLogEnabled(aReader.ReadBoolean());
  // Applied later by SwitchToSavedActive, once every component has its settings.
  scSavedActive = aReader.ReadBoolean();
}

void TzvStateComponent::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvLoggableComponent::GetPublishedProperties(aTable);
  // The read methods are not const, while property getters receive a const component; the cast is
  // kept in one place for the getters below.
  auto self = [](const TzvComponent& c) -> TzvStateComponent& {
    return const_cast<TzvStateComponent&>(static_cast<const TzvStateComponent&>(c));
  };
  aTable.push_back({u"Enabled", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).Enabled()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStateComponent&>(c).SetEnabled(VariantToBoolStrict(v));
                    }});
  // Writing this property changes the state at once, even while loading. ActiveRuntime and
  // ActiveDesigntime only store the value until loading has ended.
  aTable.push_back({u"Active", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).Active()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStateComponent&>(c).SetActive(VariantToBoolStrict(v));
                    }});
  aTable.push_back({u"ActiveRuntime", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ActiveRuntime()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStateComponent&>(c).SetActiveRuntime(VariantToBoolStrict(v));
                    }});
  aTable.push_back({u"ActiveDesigntime", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ActiveDesigntime()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStateComponent&>(c).SetActiveDesigntime(VariantToBoolStrict(v));
                    }});
  // Offered for reading; a written value is accepted and dropped, as with Version.
  aTable.push_back({u"LastStartError", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).LastStartError()); },
                    [](TzvComponent&, const TzvVariant&) {}});
}
