/*
 * Provides the common base of the items in a data dictionary tree: parent links, child lists,
 * custom strings, constraint names, streaming and assignment. Searches for the root and for
 * related descriptors, and constraint names, go up the parent chain, while cache switching, pack
 * checks and searches for references go down through the children. A found root is cached per
 * item, so a change of parent must clear it throughout the subtree. Assignment runs through the
 * stream code: the source is saved to memory and loaded into the target, with thread-local state
 * marking the copy.
 */
#include "zvsdDictionaryItem.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsdFileDescriptor.h"

// Above zero while Assign loads on this thread; LoadFromReader then keeps the item's own ID.
thread_local int32_t zvDictAssignDepth = 0;
thread_local bool zvDictInfoStripped = false;
thread_local TzvDictWriteTarget zvDictWriteTarget = TzvDictWriteTarget::dwtClient;
bool zvDisable30900LocaleFixes = false;

// While one of these two is null, the matching register and unregister calls find no source and do
// nothing.
TzvClassRef zvFieldsDescriptorClass = nullptr;
TzvClassRef zvMainIndicesDescriptorClass = nullptr;

TzvClassRegistry* gDictionaryItemRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvDictionaryItem, TzvRegisterableClassInfo,
                    (u"TzvDictionaryItem", &TzvBaseRegisterableDescriptor::zvClassInfo, nullptr,
                     &gDictionaryItemRegistry));

namespace {

const TzvString cMissingInformation = u"$MissingInformation";

bool IsBlank(const TzvString& s) {
  for (char16_t c : s)
    if (c > u' ') return false;
  return true;
}

} // namespace

// Names that differ just in the case of a to z share a key: "Id" and "ID" both give "ID". Other
// letters stay as they are, so "é" and "É" give different keys.
TzvString TzvNameSet::Key(const TzvString& aName) {
  TzvString key = aName;
  for (char16_t& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  return key;
}

// A parent that is a dictionary item is asked for its root and lists this item as a child; another
// object is tested for being the root itself and lists nothing. Without a root no ID is drawn and
// diID keeps its initial value.
TzvDictionaryItem::TzvDictionaryItem(TzvPersistent* aParent)
    : diParent(aParent), diParentItem(dynamic_cast<TzvDictionaryItem*>(aParent)) {
  IzvDataDictionaryRoot* root = diParentItem != nullptr ? diParentItem->FindDictionaryRoot()
                                                        : dynamic_cast<IzvDataDictionaryRoot*>(aParent);
  if (root != nullptr) diID = root->ddNextID();
  if (diParentItem != nullptr) diParentItem->AddChild(this);
}

// The children are not deleted here, since the list does not own them.
TzvDictionaryItem::~TzvDictionaryItem() {
  // Children still registered outlive their parent only in faulty code; they must not reach back into this list.
  for (TzvDictionaryItem* child : diChilds)
    child->diChildIndex = -1;
  diChilds.clear();
  // A lent parent never listed the item.
  if (diParentItem != nullptr && !diAttached) {
    // Both this call and the release of the constraint name go through diParentItem, so the parent
    // must still be alive when a listed item is destroyed.
    diParentItem->RemoveChild(this);
    // The table forgets the name; a failure here cannot be reported from a destructor.
    if (!diConstraintName.empty()) {
      try {
        diParentItem->RemoveConstraintName(this, diConstraintName);
      } catch (const Exception&) {
      }
    }
  }
  diConstraintName.clear();
}

// An item without a root has nothing to ask, so the check passes.
void TzvDictionaryItem::CheckReadOnly() {
  if (IzvDataDictionaryRoot* root = FindDictionaryRoot()) root->ddCheckReadOnly();
}

// The flag is set before the descent, and an item that is already active returns without visiting
// its children.
void TzvDictionaryItem::ActivateCache() {
  if (diCacheActive) return;
  diCacheActive = true;
  for (int32_t i = 0; i < ChildCount(); ++i)
    Child(i)->ActivateCache();
}

void TzvDictionaryItem::DeactivateCache() {
  if (!diCacheActive) return;
  diCacheActive = false;
  for (int32_t i = 0; i < ChildCount(); ++i)
    Child(i)->DeactivateCache();
}

// FindDictionaryRoot leaves the root cached in the items it passes, so clearing this item alone
// would let its descendants go on using the old one.
void TzvDictionaryItem::ForgetFoundParents() noexcept {
  diRoot = nullptr;
  ParentChainChanged();
  for (TzvDictionaryItem* child : diChilds)
    child->ForgetFoundParents();
}

// Lends a parent to an item that has none: upward searches work, but the parent does not list the
// item. diAttached records this, so the destructor leaves the parent's child list and constraint
// names alone.
void TzvDictionaryItem::AttachToParent(TzvDictionaryItem* aParent) {
  if (aParent == nullptr || diParent != nullptr)
    throw EzvDictionaryItemException(zvrcInvalidParameter, u"%s cannot be attached to a parent",
                                     {ClassName()});
  diParent = aParent;
  diParentItem = aParent;
  diAttached = true;
  ForgetFoundParents();
}

// An item that got its parent in the constructor is left as it is; that link lasts until the
// destructor.
void TzvDictionaryItem::DetachFromParent() noexcept {
  if (!diAttached) return;
  diParent = nullptr;
  diParentItem = nullptr;
  diAttached = false;
  ForgetFoundParents();
}

// diChildIndex holds the item's position in diChilds, or -1 when unlisted, so an item already in a
// list is not added again.
void TzvDictionaryItem::AddChild(TzvDictionaryItem* aItem) {
  if (aItem == nullptr || aItem->diChildIndex >= 0) return;
  diChilds.push_back(aItem);
  aItem->diChildIndex = static_cast<int32_t>(diChilds.size() - 1);
}

// The stored position saves a search through the list, at the price of child order: removing B
// from A, B, C, D leaves A, D, C.
void TzvDictionaryItem::RemoveChild(TzvDictionaryItem* aItem) {
  if (aItem == nullptr) return;
  const auto index = static_cast<size_t>(aItem->diChildIndex);
  // The item must sit at its recorded position in this very list, so a call with another parent's
  // child changes nothing.
  if (aItem->diChildIndex < 0 || index >= diChilds.size() || diChilds[index] != aItem) return;
  // The last child takes the removed one's place.
  diChilds[index] = diChilds.back();
  diChilds[index]->diChildIndex = static_cast<int32_t>(index);
  diChilds.pop_back();
  // Must come last: when the removed item is itself the last child, the index update above has
  // just written its old position back.
  aItem->diChildIndex = -1;
}

// Passes the name upward until an override deals with it; where no parent item is left, the name
// is dropped without an error.
void TzvDictionaryItem::AddConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) {
  if (diParentItem != nullptr) diParentItem->AddConstraintName(aItem, aName);
}

void TzvDictionaryItem::RemoveConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) {
  if (diParentItem != nullptr) diParentItem->RemoveConstraintName(aItem, aName);
}

void TzvDictionaryItem::FieldChangeNotification(bool, int32_t, int32_t) {}
void TzvDictionaryItem::FileChangeNotification(bool, int32_t, int32_t) {}
void TzvDictionaryItem::IndexChangeNotification(bool, int32_t, int32_t) {}

bool TzvDictionaryItem::IsSameClass(const TzvDictionaryItem* aItem) const {
  return aItem != nullptr && &aItem->ClassType() == &ClassType();
}

bool TzvDictionaryItem::RequiresPackSelf() {
  return false;
}

bool TzvDictionaryItem::RequiresPack() {
  if (RequiresPackSelf()) return true;
  for (int32_t i = 0; i < ChildCount(); ++i)
    if (Child(i)->RequiresPack()) return true;
  return false;
}

// At this level the custom strings go, while the ID, the constraint name and the children stay.
void TzvDictionaryItem::Clear(bool) {
  CheckReadOnly();
  diCustomStrings.reset();
}

// The search begins at the parent, so the item itself is not considered. A parent that is not a
// dictionary item can still match, but the walk ends there because it offers no diParent to
// follow.
bool TzvDictionaryItem::FindParentOfType(TzvClassRef aType, TzvPersistent*& aParent) const {
  for (TzvPersistent* p = diParent; p != nullptr;) {
    if (p->InheritsFrom(aType)) {
      aParent = p;
      return true;
    }
    auto* item = dynamic_cast<TzvDictionaryItem*>(p);
    if (item == nullptr) break;
    p = item->diParent;
  }
  aParent = nullptr;
  return false;
}

TzvPersistent* TzvDictionaryItem::GetParentOfType(TzvClassRef aType) const {
  TzvPersistent* result;
  if (!FindParentOfType(aType, result))
    throw EzvDictionaryItemException(zvrcObjectNotFound, u"No Parent of type %s could be found",
                                     {aType != nullptr ? aType->Name() : std::u16string_view(u"nil")});
  return result;
}

// Unlike FindParentOfType this starts with the item itself. aFrom carries the item that first
// asked: it is filled in on the first step up and passed on unchanged after that.
bool TzvDictionaryItem::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                    TzvDictionaryItem* aFrom) {
  if (InheritsFrom(aType)) {
    aDescriptor = this;
    return true;
  }
  if (diParentItem != nullptr)
    return diParentItem->FindRelatedDescriptorOfType(aType, aDescriptor, aFrom != nullptr ? aFrom : this);
  aDescriptor = nullptr;
  return false;
}

TzvDictionaryItem* TzvDictionaryItem::GetRelatedDescriptorOfType(TzvClassRef aType) {
  TzvDictionaryItem* result;
  if (!FindRelatedDescriptorOfType(aType, result) || result == nullptr)
    throw EzvDictionaryItemException(zvrcObjectNotFound, u"No related Descriptor of type %s could be found",
                                     {aType != nullptr ? aType->Name() : std::u16string_view(u"nil")});
  return result;
}

IzvDataDictionaryRoot* TzvDictionaryItem::FindDictionaryRoot() const {
  if (diRoot != nullptr) return diRoot;
  // The root is asked of the parent, which keeps it as well: the walk happens once per item, not once per check.
  IzvDataDictionaryRoot* root = dynamic_cast<IzvDataDictionaryRoot*>(const_cast<TzvDictionaryItem*>(this));
  if (root == nullptr)
    root = diParentItem != nullptr ? diParentItem->FindDictionaryRoot()
                                   : dynamic_cast<IzvDataDictionaryRoot*>(diParent);
  // A missing root is stored as null, so the next call looks again and can find one once the item
  // has been attached.
  diRoot = root;
  return root;
}

IzvDataDictionaryRoot* TzvDictionaryItem::GetDictionaryRoot() const {
  IzvDataDictionaryRoot* root = FindDictionaryRoot();
  if (root == nullptr)
    throw EzvDictionaryItemException(zvrcObjectNotFound, u"No Parent of type %s could be found",
                                     {std::u16string_view(u"TzvDataDictionary")});
  return root;
}

// ---- change notification registration ------------------------------------------------------------------------------

namespace {

// Gives null when the class is not set, when no related descriptor is found or when the descriptor
// does not implement the interface. The callers then skip the registration silently.
IzvChangeNotifySource* NotifySource(TzvDictionaryItem* aItem, TzvClassRef aClass) {
  if (aClass == nullptr) return nullptr;
  TzvDictionaryItem* source;
  if (!aItem->FindRelatedDescriptorOfType(aClass, source) || source == nullptr) return nullptr;
  return dynamic_cast<IzvChangeNotifySource*>(source);
}

} // namespace

void TzvDictionaryItem::RegisterFieldChangeNotify() {
  if (auto* s = NotifySource(this, zvFieldsDescriptorClass)) s->AddChangeNotify(this);
}
void TzvDictionaryItem::UnregisterFieldChangeNotify() {
  if (auto* s = NotifySource(this, zvFieldsDescriptorClass)) s->RemoveChangeNotify(this);
}
void TzvDictionaryItem::RegisterFileChangeNotify() {
  if (auto* s = NotifySource(this, &TzvFilesDescriptor::zvClassInfo)) s->AddChangeNotify(this);
}
void TzvDictionaryItem::UnregisterFileChangeNotify() {
  if (auto* s = NotifySource(this, &TzvFilesDescriptor::zvClassInfo)) s->RemoveChangeNotify(this);
}
void TzvDictionaryItem::RegisterIndexChangeNotify() {
  if (auto* s = NotifySource(this, zvMainIndicesDescriptorClass)) s->AddChangeNotify(this);
}
void TzvDictionaryItem::UnregisterIndexChangeNotify() {
  if (auto* s = NotifySource(this, zvMainIndicesDescriptorClass)) s->RemoveChangeNotify(this);
}

// ---- references, comparison ----------------------------------------------------------------------------------------

bool TzvDictionaryItem::References(const TzvDictionaryItem*) const {
  return false;
}

// Goes depth first, testing a child before its own descendants; this item itself is not tested.
// irStop is handed up through the levels and ends the whole walk.
TzvIteratorResult TzvDictionaryItem::IterateReferencing(const TzvDictionaryItemIterator& aIterator, void* aCookie,
                                                        const TzvDictionaryItem* aItem, bool aRecursive) {
  TzvIteratorResult result = TzvIteratorResult::irContinue;
  for (int32_t i = 0; i < ChildCount(); ++i) {
    TzvDictionaryItem* child = Child(i);
    if (child->References(aItem)) {
      result = aIterator(child, aCookie);
      if (result == TzvIteratorResult::irStop) return result;
    }
    if (aRecursive) {
      result = child->IterateReferencing(aIterator, aCookie, aItem, true);
      if (result == TzvIteratorResult::irStop) return result;
    }
  }
  return result;
}

// Two items of the same class are equal here whatever they contain; a class with content to
// compare must override this.
bool TzvDictionaryItem::IsEqual(const TzvDictionaryItem* aItem) const {
  return IsSameClass(aItem);
}

bool TzvDictionaryItem::CheckEqual(const TzvDictionaryItem* a, const TzvDictionaryItem* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->IsEqual(b);
}

// ---- properties ----------------------------------------------------------------------------------------------------

TzvStringList& TzvDictionaryItem::CustomStrings() {
  // Created on first use, so even reading through this accessor makes an empty list. Code that
  // just asks whether strings exist tests the pointer instead, as SaveToWriter does.
  if (diCustomStrings == nullptr) diCustomStrings = std::make_unique<TzvStringList>();
  return *diCustomStrings;
}

void TzvDictionaryItem::SetCustomStrings(const TzvStringList* aStrings) {
  CheckReadOnly();
  if (aStrings == nullptr) {
    diCustomStrings.reset();
    return;
  }
  if (aStrings == diCustomStrings.get()) return;
  CustomStrings().Assign(*aStrings);
}

void TzvDictionaryItem::SetConstraintName(const TzvString& aName) {
  // Reserved names ("$...") are allowed: the SQL layer names the keys it generates "$SQL$...".
  if (!aName.empty() && zvCheckValidIdent(aName, zvrcInvalidName, false, true) != 0)
    throw EzvDictionaryItemException(zvrcInvalidName);
  if (aName == diConstraintName) return;
  const TzvString old = diConstraintName;
  // The new name is registered before the old one is released, so an exception here leaves the
  // item with its old name.
  if (!aName.empty()) AddConstraintName(this, aName);
  if (!old.empty()) {
    try {
      RemoveConstraintName(this, old);
    } catch (...) {
      // Takes the new registration back, since diConstraintName still holds the old name.
      if (!aName.empty()) RemoveConstraintName(this, aName);
      throw;
    }
  }
  diConstraintName = aName;
}

// ---- stream --------------------------------------------------------------------------------------------------------

void TzvDictionaryItem::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  const int32_t version = aClientVersion < zvcDictItemVersion3ClientVersion ? 1 : 3;
  aWriter.WriteInteger(version);
  aWriter.WriteListBegin();
  if (diCustomStrings != nullptr)
    for (int32_t i = 0; i < diCustomStrings->Count(); ++i)
      aWriter.WriteString(diCustomStrings->Get(i));
  // The marker is written for a root item that has no value under that name yet. It goes into the
  // stream alone; diCustomStrings is not changed.
  if (zvDictInfoStripped && dynamic_cast<IzvDataDictionaryRoot*>(this) != nullptr &&
      (diCustomStrings == nullptr || diCustomStrings->Values(cMissingInformation).empty()))
    aWriter.WriteString(cMissingInformation + u"=True");
  aWriter.WriteListEnd();
  if (version == 3) {
    aWriter.WriteInteger(diID);
    aWriter.WriteString(diConstraintName);
  }
}

void TzvDictionaryItem::LoadFromReader(TzvReader& aReader) {
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 3) throw EzvDictionaryItemException(zvrcIncompatibleStream);
  aReader.ReadListBegin();
  // Collected in a local list, so a read error halfway leaves the old strings in place. An empty
  // list in the stream leaves the pointer null, the state of an item without strings.
  std::unique_ptr<TzvStringList> strings;
  while (!aReader.EndOfList()) {
    if (strings == nullptr) strings = std::make_unique<TzvStringList>();
    strings->Add(aReader.ReadString());
  }
  aReader.ReadListEnd();
  diCustomStrings = std::move(strings);
  if (version >= 2) {
    // The ID is read even when it is not wanted, or the constraint name behind it would be read
    // from the wrong position.
    const int32_t id = aReader.ReadInteger();
    if (zvDictAssignDepth <= 0) diID = id;
  }
  // Version 2 holds an ID but no name. Going through SetConstraintName also validates the name and
  // registers it with the parent.
  if (version == 3) SetConstraintName(aReader.ReadString());
}

// Whatever a derived class adds to the stream methods is copied too. The source is saved
// completely before Clear runs, so a failure while saving leaves this item unchanged, and
// assigning an item to itself does not lose its content.
void TzvDictionaryItem::Assign(TzvDictionaryItem* aSource) {
  if (aSource == nullptr || !IsSameClass(aSource))
    throw EConvertError(zvFormat(u"Cannot assign a %s to a %s",
                                 {aSource != nullptr ? aSource->ClassName() : TzvString(u"nil"), ClassName()}));
  TzvMemoryStream stream;
  {
    TzvDictWriteTargetGuard target(TzvDictWriteTarget::dwtMemory);
    TzvWriter writer(stream);
    aSource->SaveToWriter(writer, zvcZorvaneVersion);
    // Output still held in the writer's buffer would be missing when the stream is read below.
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  // Set before the load because the ID in the stream belongs to the source and must not be taken
  // over.
  TzvDictAssignDepthGuard depth;
  Clear(true);
  TzvReader reader(stream);
  LoadFromReader(reader);
}

// ---- check ---------------------------------------------------------------------------------------------------------

void TzvDictionaryItem::CheckValid(bool aForBuild) {
  // The clean-up is done for a build alone, and a list with a single entry is left as it is, even
  // if that entry is blank.
  if (!aForBuild || diCustomStrings == nullptr || diCustomStrings->Count() <= 1) return;
  TzvStringList& list = *diCustomStrings;
  TzvNameSet seen;
  // Going from the end keeps the lower indices valid after a Delete and lets the last entry of a
  // name win: with = as separator, A=1, B=2, A=3 becomes B=2, A=3.
  for (int32_t i = list.Count() - 1; i >= 0; --i) {
    const TzvString& line = list.Get(i);
    const size_t sep = line.find(list.NameValueSeparator());
    const TzvString name = sep == TzvString::npos ? TzvString() : line.substr(0, sep);
    // Entries without a name are not checked for duplicates: a blank one is deleted, while one
    // with visible text stays even if it occurs twice.
    if (name.empty()) {
      if (IsBlank(line)) list.Delete(i);
      continue;
    }
    if (!seen.Add(name)) list.Delete(i);
  }
}
