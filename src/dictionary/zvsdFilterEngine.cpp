/*
 * Rebuilds filter descriptors from a stream, turns descriptors into engines and lets the engines
 * accept or reject records. CreateFor picks the engine class by the descriptor's class name and
 * calls the factory in its class record; the new engine takes an id from a table shared by the
 * process and starts inactive. CreateDescriptor leads back from an engine to a descriptor, and the
 * base Duplicate uses this round trip to copy an engine. Hubs own their members as raw pointers,
 * free them last first and answer most requests by asking the members.
 */
#include "zvsdFilterEngine.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllExceptionData.h"

TzvClassRegistry* gFilterDescriptorRegistry = nullptr;
TzvClassRegistry* gFilterEngineRegistry = nullptr;

// The null third value means that the class has no stream factory, so CreateFromStream can find
// such a class by name but reports that it cannot be created from a stream. The root of the family
// is the one that names the registry variable.
ZV_DEFINE_CLASSINFO(TzvBaseFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvBaseFilterDescriptor", &TzvBaseRegisterableDescriptor::zvClassInfo, nullptr,
                     &gFilterDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvCallbackFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvCallbackFilterDescriptor", &TzvBaseFilterDescriptor::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFilterDescriptorHub, TzvFilterDescriptorClassInfo,
                    (u"TzvFilterDescriptorHub", &TzvBaseFilterDescriptor::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseSqlFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvBaseSqlFilterDescriptor", &TzvBaseFilterDescriptor::zvClassInfo, nullptr));

namespace {

TzvBaseFilterEngine* CreateCallbackEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource) {
  return new TzvCallbackFilterEngine(aDescriptor, aFieldsSource);
}
TzvBaseFilterEngine* CreateHubEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource) {
  return new TzvFilterEngineHub(aDescriptor, aFieldsSource);
}

// The ids of live filter engines.
TzvHandleTable<TzvBaseFilterEngine>& FilterIDs() {
  // Built on first use, so the table exists before the first engine asks for an id, whatever the
  // order in which modules start.
  static TzvHandleTable<TzvBaseFilterEngine> table;
  return table;
}

// An unchecked cast: call it only after InheritsFrom has shown that the class belongs to the
// filter descriptor family, and give every class of that family a TzvFilterDescriptorClassInfo
// record.
const TzvFilterDescriptorClassInfo* AsDescriptorClass(TzvClassRef aClass) {
  return static_cast<const TzvFilterDescriptorClassInfo*>(aClass);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvBaseFilterEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr, &gFilterEngineRegistry));
// The factory makes the class usable by CreateFor. The base and SQL base records carry null
// instead, and CreateFor refuses them with zvrcSubEngineNotSupported.
ZV_DEFINE_CLASSINFO(TzvCallbackFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvCallbackFilterEngine", &TzvBaseFilterEngine::zvClassInfo, &CreateCallbackEngine));
ZV_DEFINE_CLASSINFO(TzvFilterEngineHub, TzvFilterEngineClassInfo,
                    (u"TzvFilterEngineHub", &TzvBaseFilterEngine::zvClassInfo, &CreateHubEngine));
ZV_DEFINE_CLASSINFO(TzvBaseSqlFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvBaseSqlFilterEngine", &TzvBaseFilterEngine::zvClassInfo, nullptr));

// ---- TzvBaseFilterDescriptor ---------------------------------------------------------------------------------------

TzvResult TzvBaseFilterDescriptor::CreateFromStream(TzvStream& aStream, TzvBaseFilterDescriptor*& aFilter) {
  // Cleared before the first read, so each early return leaves the caller with nil. On success the
  // caller owns the descriptor.
  aFilter = nullptr;
  uint8_t len = 0;
  if (aStream.Read(&len, 1) != 1) return zvSetMessage(zvrcInvalidParameter, TzvString());
  // The length is one byte, at most 255, so the name fits the buffer. It is not zero-terminated;
  // len alone marks its end.
  char name8[256];
  if (len > 0 && aStream.Read(name8, len) != len) return zvSetMessage(zvrcInvalidParameter, TzvString());
  // Class names are ASCII; any other byte keeps its Latin-1 value and simply finds no class.
  TzvString name(len, u'\0');
  for (int i = 0; i < len; ++i)
    name[i] = static_cast<char16_t>(static_cast<uint8_t>(name8[i]));

  TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(&zvClassInfo, name);
  // The second try accepts a name sent without its suffix: "TzvCallbackFilter" is looked up again
  // as "TzvCallbackFilterDescriptor".
  if (cls == nullptr) cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(&zvClassInfo, name + u"Descriptor");
  if (cls == nullptr || !cls->InheritsFrom(&zvClassInfo))
    return zvSetMessage(zvrcCapabilityNotSupported, u"Filter descriptor not supported: %s", {name});
  // The missing factory is raised inside the try on purpose: it then takes the same way out as an
  // error in the factory, and the caller gets a result code instead of an exception.
  try {
    auto factory = AsDescriptorClass(cls)->fdciCreateFromStreamData;
    if (factory == nullptr)
      throw EzvBaseFilterDescriptorException(zvrcCapabilityNotSupported, u"%s can not be created from a stream",
                                             {cls->ClassName()});
    aFilter = factory(aStream);
  } catch (...) {
    aFilter = nullptr;
    return ConvertException(std::current_exception(), nullptr, nullptr, zvcZorvaneVersion);
  }
  return 0;
}

TzvResult TzvBaseFilterDescriptor::WriteToStream(TzvStream&, int32_t) {
  return zvSetMessage(zvrcCapabilityNotSupported, u"WriteToStream is not supported by %s", {ClassName()});
}

// Writes the name of the object's actual class, so a derived WriteToStream calls this first and
// then adds its body. "TzvBaseSqlFilterDescriptor" has 26 characters, so the length byte is 26 and
// 27 bytes go out. Characters past the 255th are dropped, because the length must fit one byte.
void TzvBaseFilterDescriptor::WriteEnvelope(TzvStream& aStream) {
  const TzvString name = ClassName();
  uint8_t buf[256];
  const size_t n = std::min<size_t>(name.size(), 255);
  buf[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i)
    buf[i + 1] = static_cast<uint8_t>(name[i]);
  aStream.WriteBuffer(buf, static_cast<int32_t>(n + 1));
}

// ---- TzvFilterDescriptorHub ----------------------------------------------------------------------------------------

TzvFilterDescriptorHub::~TzvFilterDescriptorHub() {
  // Each member leaves the list before it is freed, so the list holds no freed pointer while a
  // member's destructor runs.
  while (!fdhList.empty()) {
    TzvBaseFilterDescriptor* last = fdhList.back();
    fdhList.pop_back();
    zvFreeAndNil(last);
  }
}

// The hub takes ownership, so a descriptor may be added once and to one hub only. Nil is ignored
// and does not count as a member.
void TzvFilterDescriptorHub::AddFilter(TzvBaseFilterDescriptor* aFilter) {
  if (aFilter != nullptr) fdhList.push_back(aFilter);
}

void TzvFilterDescriptorHub::RemoveFilter(int32_t aInx) {
  // The lookup checks the range and raises before the list changes. After the erase, later members
  // move down by one index.
  TzvBaseFilterDescriptor* f = fdhGetFilter(aInx);
  fdhList.erase(fdhList.begin() + aInx);
  zvFreeAndNil(f);
}

void TzvFilterDescriptorHub::RemoveFilter(TzvBaseFilterDescriptor* aFilter) {
  // Compares addresses only, so a descriptor that is no member stays untouched and still belongs
  // to the caller.
  auto it = std::find(fdhList.begin(), fdhList.end(), aFilter);
  if (it == fdhList.end()) return;
  fdhList.erase(it);
  zvFreeAndNil(aFilter);
}

TzvBaseFilterDescriptor* TzvFilterDescriptorHub::fdhGetFilter(int32_t aInx) const {
  if (aInx < 0 || aInx >= FilterCount()) throw EzvBaseFilterDescriptorException(zvrcInvalidDescriptorNumber);
  return fdhList[static_cast<size_t>(aInx)];
}

void TzvFilterDescriptorHub::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseFilterDescriptor::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  for (size_t i = 0; i < fdhList.size(); ++i)
    aContainer->AddObjectValue(u"Filters[" + zvIntToStr(static_cast<int64_t>(i)) + u"]", fdhList[i]);
}

// ---- TzvBaseFilterEngine -------------------------------------------------------------------------------------------

TzvBaseFilterEngine::TzvBaseFilterEngine(TzvBaseFilterDescriptor*, IzvFieldsSource* aFieldsSource)
    : bfFieldsSource(aFieldsSource) {
  bfID = FilterIDs().Allocate(this);
}

TzvBaseFilterEngine::~TzvBaseFilterEngine() {
  FilterIDs().Release(bfID);
}

// For example, a TzvCallbackFilterDescriptor leads to TzvCallbackFilterEngine and so to
// CreateCallbackEngine. The caller owns the result and keeps the descriptor.
TzvBaseFilterEngine* TzvBaseFilterEngine::CreateFor(TzvBaseFilterDescriptor* aDescriptor,
                                                    IzvFieldsSource* aFieldsSource) {
  if (aDescriptor == nullptr) throw EzvBaseFilterEngineException(zvrcInvalidParameter);
  TzvClassRef cls = FindEngineClassForDescriptor<EzvBaseFilterEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Filter");
  auto factory = static_cast<const TzvFilterEngineClassInfo*>(cls)->feciCreate;
  if (factory == nullptr || !cls->InheritsFrom(&zvClassInfo))
    throw EzvBaseFilterEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                       {std::u16string_view(u"Filter"), cls->ClassName()});
  return factory(aDescriptor, aFieldsSource);
}

void TzvBaseFilterEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseRegisterableEngine::WriteInfo(aContainer);
  if (aContainer != nullptr) aContainer->AddBooleanValue(u"Active", GetActive());
}

// The temporary descriptor is freed as soon as the copy exists, so an engine's constructor must
// take over what it needs and keep no pointer to its descriptor. A descriptor carries no active
// state, which is why that is set afterwards.
TzvBaseFilterEngine* TzvBaseFilterEngine::Duplicate(IzvFieldsSource* aFieldsSource) {
  TzvBaseFilterDescriptor* descriptor = CreateDescriptor();
  TzvBaseFilterEngine* copy = nullptr;
  try {
    copy = CreateFor(descriptor, aFieldsSource);
  } catch (...) {
    zvFreeAndNil(descriptor);
    throw;
  }
  zvFreeAndNil(descriptor);
  copy->SetActive(GetActive());
  return copy;
}

// Unlike the activate calls, 0 is refused here, so a removal must name the engine. On success the
// engine has deleted itself: it must live on the heap, and neither the caller nor code after the
// free may touch it.
TzvResult TzvBaseFilterEngine::RemoveFilter(TzvFilterID aFilterID, TzvBaseFilterEngine*& aFilterVar) {
  if (aFilterID == 0 || aFilterID != bfID) return zvrcInvalidFilterHandle;
  aFilterVar = nullptr;
  TzvBaseFilterEngine* self = this;
  zvFreeAndNil(self);
  return 0;
}

TzvResult TzvBaseFilterEngine::ActivateFilter(TzvFilterID aFilterID) {
  if (aFilterID != 0 && aFilterID != bfID) return zvrcInvalidFilterHandle;
  SetActive(true);
  return 0;
}

TzvResult TzvBaseFilterEngine::DeactivateFilter(TzvFilterID aFilterID) {
  if (aFilterID != 0 && aFilterID != bfID) return zvrcInvalidFilterHandle;
  SetActive(false);
  return 0;
}

// ---- TzvCallbackFilterEngine ---------------------------------------------------------------------------------------

TzvCallbackFilterEngine::TzvCallbackFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource)
    : TzvBaseFilterEngine(aDescriptor, aFieldsSource) {
  // With nil or another kind of descriptor the callback stays null, and the engine then passes
  // every record.
  if (auto* d = dynamic_cast<TzvCallbackFilterDescriptor*>(aDescriptor)) {
    cbfeCallback = d->cbfdCallback;
    cbfeCookie = d->cbfdCookie;
  }
}

void TzvCallbackFilterEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseFilterEngine::WriteInfo(aContainer);
  if (aContainer != nullptr)
    aContainer->AddIntegerValue(u"Cookie", static_cast<int64_t>(reinterpret_cast<intptr_t>(cbfeCookie)));
}

TzvBaseFilterDescriptor* TzvCallbackFilterEngine::CreateDescriptor() {
  return new TzvCallbackFilterDescriptor(cbfeCookie, cbfeCallback);
}

// A new engine is inactive, so it passes everything until SetActive(true).
bool TzvCallbackFilterEngine::MatchesBuffer(const void* aBuffer) {
  if (!bfActive || cbfeCallback == nullptr) return true;
  return cbfeCallback(cbfeCookie, aBuffer);
}

// ---- TzvFilterEngineHub --------------------------------------------------------------------------------------------

TzvFilterEngineHub::TzvFilterEngineHub(IzvFieldsSource* aFieldsSource) : TzvBaseFilterEngine(nullptr, aFieldsSource) {}

TzvFilterEngineHub::TzvFilterEngineHub(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource)
    : TzvBaseFilterEngine(aDescriptor, aFieldsSource) {
  auto* hub = dynamic_cast<TzvFilterDescriptorHub*>(aDescriptor);
  if (hub == nullptr) return;
  // A destructor does not run for an object whose constructor throws, so the engines created so
  // far must be freed here when a later member fails.
  try {
    for (int32_t i = 0; i < hub->FilterCount(); ++i)
      fehList.push_back(CreateFor(hub->fdhGetFilter(i), aFieldsSource));
  } catch (...) {
    while (!fehList.empty()) {
      TzvBaseFilterEngine* last = fehList.back();
      fehList.pop_back();
      zvFreeAndNil(last);
    }
    throw;
  }
}

TzvFilterEngineHub::~TzvFilterEngineHub() {
  while (!fehList.empty()) {
    TzvBaseFilterEngine* last = fehList.back();
    fehList.pop_back();
    zvFreeAndNil(last);
  }
}

// The hub takes over both engines, and either may be nil. Without aFilter1 the hub has no fields
// source.
TzvFilterEngineHub* TzvFilterEngineHub::CreatePair(TzvBaseFilterEngine* aFilter1, TzvBaseFilterEngine* aFilter2) {
  auto* hub = new TzvFilterEngineHub(aFilter1 != nullptr ? aFilter1->FieldsSource() : nullptr);
  hub->AddFilter(aFilter1);
  hub->AddFilter(aFilter2);
  return hub;
}

void TzvFilterEngineHub::AddFilter(TzvBaseFilterEngine* aFilter) {
  if (aFilter != nullptr) fehList.push_back(aFilter);
}

TzvBaseFilterEngine* TzvFilterEngineHub::fehGetFilter(int32_t aInx) const {
  if (aInx < 0 || aInx >= FilterCount()) throw EzvBaseFilterEngineException(zvrcInvalidDescriptorNumber);
  return fehList[static_cast<size_t>(aInx)];
}

void TzvFilterEngineHub::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseFilterEngine::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  for (size_t i = 0; i < fehList.size(); ++i)
    aContainer->AddObjectValue(u"Filters[" + zvIntToStr(static_cast<int64_t>(i)) + u"]", fehList[i]);
}

// Asks the members and ignores the hub's own bfActive, since members can be switched one by one.
// An empty hub is inactive.
bool TzvFilterEngineHub::GetActive() {
  for (TzvBaseFilterEngine* f : fehList)
    if (f->GetActive()) return true;
  return false;
}

void TzvFilterEngineHub::SetActive(bool aValue) {
  bfActive = aValue;
  for (TzvBaseFilterEngine* f : fehList)
    f->SetActive(aValue);
}

// Copies member by member so that each keeps its own state. With one active and one inactive
// member GetActive is True, and the base version would switch both on in the copy.
TzvBaseFilterEngine* TzvFilterEngineHub::Duplicate(IzvFieldsSource* aFieldsSource) {
  auto* copy = new TzvFilterEngineHub(aFieldsSource);
  try {
    for (TzvBaseFilterEngine* f : fehList)
      copy->AddFilter(f->Duplicate(aFieldsSource));
  } catch (...) {
    TzvBaseFilterEngine* c = copy;
    zvFreeAndNil(c);
    throw;
  }
  return copy;
}

// The members' active states are not part of the result. If a member fails, freeing the hub also
// frees the descriptors already added.
TzvBaseFilterDescriptor* TzvFilterEngineHub::CreateDescriptor() {
  auto* hub = new TzvFilterDescriptorHub();
  try {
    for (TzvBaseFilterEngine* f : fehList)
      hub->AddFilter(f->CreateDescriptor());
  } catch (...) {
    TzvBaseFilterDescriptor* h = hub;
    zvFreeAndNil(h);
    throw;
  }
  return hub;
}

// Stops at the first member that rejects the record. Inactive callback members pass it, and an
// empty hub passes every record.
bool TzvFilterEngineHub::MatchesBuffer(const void* aBuffer) {
  for (TzvBaseFilterEngine* f : fehList)
    if (!f->MatchesBuffer(aBuffer)) return false;
  return true;
}

TzvResult TzvFilterEngineHub::RemoveFilter(TzvFilterID aFilterID, TzvBaseFilterEngine*& aFilterVar) {
  // The hub's own id removes the whole hub, members included.
  if (aFilterID != 0 && aFilterID == FilterID()) return TzvBaseFilterEngine::RemoveFilter(aFilterID, aFilterVar);
  if (aFilterID == 0) return zvrcInvalidFilterHandle;
  auto it = std::find_if(fehList.begin(), fehList.end(),
                         [aFilterID](TzvBaseFilterEngine* f) { return f->FilterID() == aFilterID; });
  if (it == fehList.end()) return zvrcInvalidFilterHandle;
  TzvBaseFilterEngine* member = *it;
  fehList.erase(it);
  zvFreeAndNil(member);
  // A hub with fewer than two members is dissolved. With members 5 and 9, removing 5 puts engine 9
  // into aFilterVar and frees the hub. The list must be cleared first, or the hub's destructor
  // would free the engine just handed over. With two or more members left, aFilterVar stays as it
  // is.
  if (fehList.size() <= 1) {
    aFilterVar = fehList.empty() ? nullptr : fehList.front();
    fehList.clear();
    TzvBaseFilterEngine* self = this;
    zvFreeAndNil(self);
  }
  return 0;
}

TzvResult TzvFilterEngineHub::SwitchFilter(TzvFilterID aFilterID, bool aActivate) {
  // The hub's own id switches every member, as 0 does.
  const TzvFilterID id = aFilterID == FilterID() ? 0 : aFilterID;
  if (id == 0) bfActive = aActivate;
  // This stands when no member knows the id, and also for an empty hub, even with id 0.
  TzvResult result = zvrcInvalidFilterHandle;
  for (TzvBaseFilterEngine* f : fehList) {
    result = aActivate ? f->ActivateFilter(id) : f->DeactivateFilter(id);
    // One engine has a given id, so the search ends at the first success; going on would let the
    // next member's refusal overwrite the result. With id 0 all members are switched and the last
    // one's result is returned.
    if (id != 0 && result == 0) break;
  }
  return result;
}

TzvResult TzvFilterEngineHub::ActivateFilter(TzvFilterID aFilterID) {
  return SwitchFilter(aFilterID, true);
}

TzvResult TzvFilterEngineHub::DeactivateFilter(TzvFilterID aFilterID) {
  return SwitchFilter(aFilterID, false);
}

void TzvFilterEngineHub::Disconnect() {
  TzvBaseFilterEngine::Disconnect();
  for (TzvBaseFilterEngine* f : fehList)
    f->Disconnect();
}

bool TzvFilterEngineHub::IsEvalLocal() {
  for (TzvBaseFilterEngine* f : fehList)
    if (f->IsEvalLocal()) return true;
  return false;
}

// Asked of the members rather than derived as the opposite of IsEvalLocal, because a hub can be
// both: an active callback member is local while an inactive one counts as remote. An empty hub is
// neither.
bool TzvFilterEngineHub::IsEvalRemote() {
  for (TzvBaseFilterEngine* f : fehList)
    if (f->IsEvalRemote()) return true;
  return false;
}
