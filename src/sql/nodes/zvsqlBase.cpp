#include "zvsqlBase.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "zvllSync.h"
#include "zvsqlBlock.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlVariantList.h"

// ---------------------------------------------------------------------------------------------------------------
// Shared types.

TzvSqlTriStateBool VariantToTriStateBool(const TzvVariant& aValue) {
  if (aValue.IsNull()) return TzvSqlTriStateBool::tsbUnknown;
  if (aValue.VarType() == zvVarBoolean && aValue.AsBoolean()) return TzvSqlTriStateBool::tsbTrue;
  return TzvSqlTriStateBool::tsbFalse;
}

TzvVariant TriStateBoolToVariant(TzvSqlTriStateBool aValue) {
  switch (aValue) {
  case TzvSqlTriStateBool::tsbFalse:
    return TzvVariant(false);
  case TzvSqlTriStateBool::tsbTrue:
    return TzvVariant(true);
  default:
    return TzvVariant::Null();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNode

TzvSqlNode::TzvSqlNode(TzvSqlNode* aParent) : FParent(aParent) {
  if (aParent == nullptr) return;
  if (aParent->IsRootNode())
    FOwner = static_cast<TzvSqlRootNode*>(aParent);
  else
    FOwner = aParent->Owner();
  if (FOwner == nullptr) throw EAssertionFailed(u"SQL node created under a parent without an owner statement");
}

TzvSqlNode::~TzvSqlNode() = default;

void TzvSqlNode::Reparent(TzvSqlNode* aParent) {
  if (aParent == nullptr) throw EAssertionFailed(u"SQL node moved under no parent");
  TzvSqlRootNode* owner = aParent->IsRootNode() ? static_cast<TzvSqlRootNode*>(aParent) : aParent->Owner();
  if (owner != FOwner) throw EAssertionFailed(u"SQL node moved under another statement");
  FParent = aParent;
  FOwnerSelect = nullptr; // found again on next use
}

namespace {

constexpr int32_t cSqlNodeFreeDepth = 128;
// The account of the active TzvSqlNodeCharge, if any.
thread_local TzvSqlMemoryAccount* tlsSqlNodeAccount = nullptr;
thread_local int32_t tlsSqlNodeFreeDepth = 0;
thread_local std::vector<TzvSqlNode*> tlsSqlNodesToFree;

} // namespace

TzvSqlNodeCharge::TzvSqlNodeCharge(TzvSqlMemoryAccount& aAccount) noexcept : FPrevious(tlsSqlNodeAccount) {
  tlsSqlNodeAccount = &aAccount;
}

TzvSqlNodeCharge::~TzvSqlNodeCharge() { tlsSqlNodeAccount = FPrevious; }

// A scope's arena: chunks taken one after the other, each larger than the one before up to cChunkMost bytes, and a
// count of the nodes living in it plus one while the scope lasts. Only the scope's thread takes memory from it; any
// thread may free a node, so the count is atomic and whoever brings it to zero frees the arena.
class TzvSqlNodeArena {
public:
  static constexpr std::size_t cChunkFirst = 8 * 1024;
  // Large chunks: every chunk above 32 KB is a mapping of the memory manager's own, unmapped when the arena goes, and
  // unmapping pages in use makes the kernel flush the TLB of every processor running a thread of the process and
  // wait for them all. A list of 10^5 rows (about 60 MB of nodes) took some 460 such unmaps in 128 KB chunks, which
  // cost more than building the nodes on a loaded machine; in 4 MB chunks it takes 23. A chunk's unwritten pages
  // take no memory, and a chunk is taken only when the one before is full: only the last is partly used.
  static constexpr std::size_t cChunkMost = 4 * 1024 * 1024;
  // The largest node taken from an arena; larger ones take a block of their own.
  static constexpr std::size_t cNodeMost = 2 * 1024;

  TzvSqlNodeArena() = default;
  TzvSqlNodeArena(const TzvSqlNodeArena&) = delete;
  TzvSqlNodeArena& operator=(const TzvSqlNodeArena&) = delete;
  ~TzvSqlNodeArena() {
    while (FChunks != nullptr) {
      TChunk* next = FChunks->Next;
      zvMemoryManagerTable.FreeMem(FChunks);
      FChunks = next;
    }
  }

  // aBytes: a multiple of 16, at most cNodeMost plus the head.
  void* Take(std::size_t aBytes) {
    if (static_cast<std::size_t>(FEnd - FNext) < aBytes) NewChunk();
    void* taken = FNext;
    FNext += aBytes;
    FLive.fetch_add(1, std::memory_order_relaxed);
    return taken;
  }
  void Release() noexcept {
    if (FLive.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

private:
  struct alignas(16) TChunk {
    TChunk* Next;
  };

  void NewChunk() {
    auto* chunk = static_cast<TChunk*>(zvGetMem(FChunkSize));
    chunk->Next = FChunks;
    FChunks = chunk;
    FNext = reinterpret_cast<char*>(chunk) + sizeof(TChunk);
    FEnd = reinterpret_cast<char*>(chunk) + FChunkSize;
    FChunkSize = std::min(FChunkSize * 2, cChunkMost);
  }

  TChunk* FChunks = nullptr;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  std::size_t FChunkSize = cChunkFirst;
  std::atomic<int64_t> FLive{1};
};

namespace {

// The head before every node's memory: the arena it came from, or nil for a block of the memory manager's.
struct alignas(16) TzvSqlNodeHead {
  TzvSqlNodeArena* Arena;
};
static_assert(sizeof(TzvSqlNodeHead) == 16);

thread_local TzvSqlNodeArena* tlsSqlNodeArena = nullptr;

} // namespace

TzvSqlNodeArenaScope::TzvSqlNodeArenaScope() : FArena(new TzvSqlNodeArena), FPrevious(tlsSqlNodeArena) {
  tlsSqlNodeArena = FArena;
}

TzvSqlNodeArenaScope::~TzvSqlNodeArenaScope() {
  tlsSqlNodeArena = FPrevious;
  FArena->Release();
}

void* TzvSqlNode::operator new(std::size_t aSize) {
  if (tlsSqlNodeAccount != nullptr) tlsSqlNodeAccount->Charge(aSize);
  const std::size_t bytes = sizeof(TzvSqlNodeHead) + ((aSize + 15) & ~std::size_t{15});
  TzvSqlNodeArena* arena = aSize <= TzvSqlNodeArena::cNodeMost ? tlsSqlNodeArena : nullptr;
  auto* head = static_cast<TzvSqlNodeHead*>(arena != nullptr ? arena->Take(bytes) : zvGetMem(bytes));
  head->Arena = arena;
  return head + 1;
}

void* zvSqlNodeListTake(std::size_t aBytes) {
  const std::size_t bytes = sizeof(TzvSqlNodeHead) + ((aBytes + 15) & ~std::size_t{15});
  TzvSqlNodeArena* arena = aBytes <= TzvSqlNodeArena::cNodeMost ? tlsSqlNodeArena : nullptr;
  auto* head = static_cast<TzvSqlNodeHead*>(arena != nullptr ? arena->Take(bytes) : zvGetMem(bytes));
  head->Arena = arena;
  return head + 1;
}

void zvSqlNodeListGive(void* aP) noexcept {
  TzvSqlNode::operator delete(aP);
}

void TzvSqlNode::operator delete(void* aP) noexcept {
  if (aP == nullptr) return;
  TzvSqlNodeHead* head = static_cast<TzvSqlNodeHead*>(aP) - 1;
  if (head->Arena != nullptr)
    head->Arena->Release();
  else
    zvMemoryManagerTable.FreeMem(head);
}

void TzvSqlNode::ChargeBytes(std::size_t aBytes) {
  if (tlsSqlNodeAccount != nullptr) tlsSqlNodeAccount->Charge(aBytes);
}

void TzvSqlNode::Free() {
  if (tlsSqlNodeFreeDepth >= cSqlNodeFreeDepth && FreeMayBeDeferred()) {
    tlsSqlNodesToFree.push_back(this);
    return;
  }
  const bool outermost = tlsSqlNodeFreeDepth == 0;
  ++tlsSqlNodeFreeDepth;
  struct TzvDepthRestore {
    ~TzvDepthRestore() { --tlsSqlNodeFreeDepth; }
  } restore;
  if (!outermost) {
    Destroy();
    return;
  }
  // The outermost Free also empties the queue, whatever raised: a queued node is never left behind.
  std::exception_ptr raised;
  try {
    Destroy();
  } catch (...) {
    raised = std::current_exception();
  }
  while (!tlsSqlNodesToFree.empty()) {
    TzvSqlNode* node = tlsSqlNodesToFree.back();
    tlsSqlNodesToFree.pop_back();
    try {
      node->Destroy();
    } catch (...) {
      if (!raised) raised = std::current_exception();
    }
  }
  if (raised) std::rethrow_exception(raised);
}

TzvSqlNode* TzvSqlNode::NewInstance(TzvSqlNode* aParent) const {
  return new TzvSqlNode(aParent);
}

void TzvSqlNode::FreeChild(TzvSqlNode*& aChild) {
  zvFreeAndNil(aChild);
}

void TzvSqlNode::Assign(const TzvSqlNode& aSource) {
  if (&aSource == this) return;
  RaiseNotImplemented(TzvString(ClassName()) + u".Assign");
}

TzvSqlFieldProxy* TzvSqlNode::BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                                         const TzvString& aTableName, const TzvString& aColumnName,
                                         const TzvString& aSourceLoc, TzvSqlNode*& aBindingNode,
                                         TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                                         bool aMustSucceed) {
  if (TzvSqlNode* up = ContextParent())
    return up->BindColumn(aContext, aInAggregate, aDatabaseName, aTableName, aColumnName, aSourceLoc, aBindingNode,
                          aBindingStyle, aIsOuterReference, aMustSucceed);
  if (!aMustSucceed) return nullptr;
  if (!aTableName.empty())
    throw EzvInternalSQLException(
        zvFormat(u"No node could resolve the column %s.%s %s", {aTableName, aColumnName, aSourceLoc}));
  throw EzvInternalSQLException(zvFormat(u"Unknown column %s", {aColumnName + aSourceLoc}));
}

bool TzvSqlNode::Equals(const TzvSqlNode* aNode) const {
  (void)aNode;
  RaiseNotImplemented(TzvString(ClassName()) + u".Equals");
}

int32_t TzvSqlNode::GetDecimals(TzvSqlContext*) {
  return 0;
}

int32_t TzvSqlNode::GetSize(TzvSqlContext*) {
  return 0;
}

TzvFieldType TzvSqlNode::GetType(TzvSqlContext*) {
  throw EAssertionFailed(TzvString(ClassName()) + u".GetType has no value type");
}

void TzvSqlNode::LoadFromStream(TzvSqlPSMReader&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".LoadFromStream");
}

void TzvSqlNode::SaveToStream(TzvSqlPSMWriter&) const {
  RaiseNotImplemented(TzvString(ClassName()) + u".SaveToStream");
}

TzvString TzvSqlNode::ToString() const {
  RaiseNotImplemented(TzvString(ClassName()) + u".ToString");
}

void TzvSqlNode::Traverse(const TzvSqlCallback&, void*, bool) {
  RaiseNotImplemented(TzvString(ClassName()) + u".Traverse");
}

void TzvSqlNode::LogNormal(const TzvString& aText) {
  if (FParent != nullptr) FParent->LogNormal(aText);
}

void TzvSqlNode::LogVerbose(const TzvString& aText) {
  if (FParent != nullptr) FParent->LogVerbose(aText);
}

bool TzvSqlNode::GetLogging() const {
  return FParent != nullptr && FParent->GetLogging();
}

bool TzvSqlNode::GetVerboseLogging() const {
  return FParent != nullptr && FParent->GetVerboseLogging();
}

void TzvSqlNode::Indent() {
  if (FParent != nullptr) FParent->Indent();
}

void TzvSqlNode::Outdent() {
  if (FParent != nullptr) FParent->Outdent();
}

TzvSqlNode* TzvSqlNode::Clone(TzvSqlNode* aParent) const {
  TzvSqlNode* copy = NewInstance(aParent);
  try {
    copy->Assign(*this);
  } catch (...) {
    copy->Free();
    throw;
  }
  return copy;
}

TzvSqlNode* TzvSqlNode::OwnerSelect() {
  if (IsSelectNode()) return this;
  if (FOwnerSelect == nullptr)
    for (TzvSqlNode* p = FParent; p != nullptr; p = p->FParent)
      if (p->IsSelectNode()) {
        FOwnerSelect = p;
        break;
      }
  return FOwnerSelect;
}

bool TzvSqlNode::IsParentTo(const TzvSqlNode* aChildNode) const noexcept {
  for (const TzvSqlNode* p = aChildNode != nullptr ? aChildNode->FParent : nullptr; p != nullptr; p = p->FParent)
    if (p == this) return true;
  return false;
}

bool TzvSqlNode::NodesIdentical(const TzvSqlNode* aN1, const TzvSqlNode* aN2) {
  if (aN1 == nullptr || aN2 == nullptr) return aN1 == aN2;
  return aN1->Equals(aN2);
}

// ---- errors ----

void TzvSqlNode::RaiseStatementError(const TzvString& aText) {
  throw EzvInternalSQLException(zvFormat(u"Error in statement: %s", {aText}));
}

void TzvSqlNode::RaiseUnknownColumn(const TzvString& aName) {
  RaiseStatementError(u"Unknown column: " + aName);
}

void TzvSqlNode::RaiseUnknownQualifiedColumn(const TzvString& aTable, const TzvString& aColumn) {
  RaiseStatementError(u"Unknown column: " + aTable + u"." + aColumn);
}

void TzvSqlNode::RaiseUnknownColumnToken(const TzvString& aTokenText, const TzvString& aLocation) {
  RaiseStatementError(u"Unknown column: " + aTokenText + aLocation);
}

void TzvSqlNode::RaiseUnresolvedIdentifier(const TzvString& aQualifier, const TzvString& aName,
                                           const TzvString& aSuffix) {
  TzvString text = u"Unable to resolve the identifier ";
  if (!aQualifier.empty()) text += u"\"" + StripQuotes(aQualifier) + u"\".";
  text += u"\"" + StripQuotes(aName) + u"\"" + aSuffix;
  RaiseStatementError(text);
}

void TzvSqlNode::RaiseTableNotOpened(const TzvString& aName, const TzvString& aReason) {
  RaiseStatementError(u"Unable to open table: \"" + aName + u"\" " + aReason);
}

void TzvSqlNode::RaiseTableNotOpenedAt(const TzvString& aName, const TzvString& aLocation) {
  TzvString text = u"Unable to open table: \"" + aName + u"\"";
  if (!aLocation.empty()) text += u" " + aLocation;
  RaiseStatementError(text);
}

void TzvSqlNode::RaiseInvalidColumnRef(const TzvString& aText) {
  RaiseStatementError(aText.empty() ? TzvString(u"Invalid column reference") : u"Invalid column reference:" + aText);
}

void TzvSqlNode::RaiseTypeMismatch(const TzvString& aText) const {
  RaiseStatementError(u"Type mismatch" + aText + u" [" + ToString() + u"]");
}

void TzvSqlNode::RaiseNotImplemented(const TzvString& aMethod) {
  RaiseStatementError(u"Method not implemented:" + aMethod);
}

void TzvSqlNode::RaiseNotCompatible(const TzvSqlNode& aOther) const {
  throw EzvInternalSQLException(zvFormat(u"%s not compatible with %s", {aOther.ClassName(), ClassName()}));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNodeList

TzvSqlNodeList::TzvSqlNodeList(TzvSqlNode* aParent) : TzvSqlNode(aParent), FListOwner(aParent) {}

TzvSqlNodeList::~TzvSqlNodeList() {
  Clear();
}

TzvSqlNode* TzvSqlNodeList::Add(TzvSqlNode* aNode) {
  zvSqlAppendCharged(FList, aNode);
  return aNode;
}

void TzvSqlNodeList::Reserve(int32_t aCount) {
  const std::size_t before = FList.capacity();
  if (aCount <= 0 || static_cast<std::size_t>(aCount) <= before) return;
  FList.reserve(static_cast<std::size_t>(aCount));
  ChargeBytes((FList.capacity() - before) * sizeof(TzvSqlNode*));
}

void TzvSqlNodeList::RaiseIndexOutOfBounds() {
  throw ERangeError(u"List index out of bounds");
}

int32_t TzvSqlNodeList::IndexOf(const TzvSqlNode* aNode) const noexcept {
  const auto it = std::find(FList.begin(), FList.end(), aNode);
  return it == FList.end() ? -1 : static_cast<int32_t>(it - FList.begin());
}

void TzvSqlNodeList::Insert(int32_t aIndex, TzvSqlNode* aNode) {
  if (aIndex < 0 || aIndex > Count()) throw ERangeError(u"List index out of bounds");
  zvSqlInsertCharged(FList, FList.cbegin() + aIndex, aNode);
}

void TzvSqlNodeList::Clear() {
  decltype(FList) items;
  items.swap(FList);
  if (FOwnsItems)
    for (TzvSqlNode*& item : items)
      zvFreeAndNil(item);
}

bool TzvSqlNodeList::Identical(const TzvSqlNodeList* aList1, const TzvSqlNodeList* aList2) {
  return NodesIdentical(aList1, aList2);
}

void TzvSqlNodeList::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlNodeList*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  if (source == this) return;
  Clear();
  for (const TzvSqlNode* item : source->FList)
    Add(item->Clone(FListOwner));
}

bool TzvSqlNodeList::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlNodeList*>(aNode);
  if (other == nullptr || other->ClassName() != std::u16string_view(ClassName())) return false;
  const int32_t n = other->Count();
  if (n != Count()) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!NodesIdentical(FList[static_cast<size_t>(i)], other->FList[static_cast<size_t>(i)])) return false;
  return true;
}

TzvString TzvSqlNodeList::ToString() const {
  TzvString text;
  for (size_t i = 0; i < FList.size(); ++i) {
    if (i > 0) text += u", ";
    text += FList[i]->ToString();
  }
  return text;
}

void TzvSqlNodeList::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  for (TzvSqlNode* item : FList)
    item->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLockContainer

namespace {

uint64_t zvSqlThreadId() noexcept {
  return TzvSqlLockContainer::CurrentThreadId();
}

} // namespace

TzvSqlLockContainer::~TzvSqlLockContainer() {
  delete slcPadlock;
}

TzvPadlock* TzvSqlLockContainer::EnsurePadlock() {
  TzvPadlock* padlock = std::atomic_ref<TzvPadlock*>(slcPadlock).load();
  if (padlock != nullptr) return padlock;
  auto* mine = new TzvPadlock();
  if (LockedCompareExchange(slcPadlock, mine, static_cast<TzvPadlock*>(nullptr)) != nullptr) delete mine;
  return std::atomic_ref<TzvPadlock*>(slcPadlock).load();
}

// The holder's nested uses touch only the count: while it holds the container nobody else writes the count or the
// holder's id (a refused thread leaves both alone), so the holder reads and writes them without the padlock.
//
// A first use takes the free container with one compare-exchange of the count from 0 and needs the padlock only
// while a thread is inside Lock (RequestCloseHandler, which unbinds the tree only while nobody uses it). Lock counts
// itself in slcLockers after taking the padlock and then reads the count; a first use sets the count and then reads
// slcLockers. All four accesses are sequentially consistent, so the two sides cannot both miss each other: a use that
// read no locker took the count before the locker counted itself, so the locker reads it taken and leaves the tree
// alone; a use that sees a locker gives the count back and waits for the padlock, which the locker holds until its
// judgement is over. The last release is a store: a locker reading the count taken leaves the tree alone, one
// reading it free comes after the run. A thread meeting a container another thread uses is refused, as before.
void TzvSqlLockContainer::slcBeginUse() {
  const uint64_t me = zvSqlThreadId();
  std::atomic_ref<uint64_t> holder(slcInUseBy);
  std::atomic_ref<int32_t> count(slcInUse);
  if (holder.load(std::memory_order_relaxed) == me) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  int32_t free = 0;
  if (count.compare_exchange_strong(free, 1, std::memory_order_seq_cst)) {
    if (std::atomic_ref<int32_t>(slcLockers).load(std::memory_order_seq_cst) == 0) {
      holder.store(me, std::memory_order_relaxed);
      return;
    }
    // A thread is inside Lock: the count goes back and the use waits for the padlock below.
    count.store(0, std::memory_order_seq_cst);
  } else if (free > 0) {
    throw EAssertionFailed(u"slcBeginUse called by a different thread on an already in use lock container");
  }
  TzvPadlock* padlock = EnsurePadlock();
  bool refused = false;
  padlock->Lock();
  free = 0;
  if (count.compare_exchange_strong(free, 1, std::memory_order_seq_cst))
    holder.store(me, std::memory_order_relaxed);
  else
    refused = true;
  padlock->Unlock();
  if (refused) throw EAssertionFailed(u"slcBeginUse called by a different thread on an already in use lock container");
}

void TzvSqlLockContainer::slcEndUse() {
  const uint64_t me = zvSqlThreadId();
  std::atomic_ref<uint64_t> holder(slcInUseBy);
  std::atomic_ref<int32_t> count(slcInUse);
  const int32_t held = count.load(std::memory_order_relaxed);
  if (holder.load(std::memory_order_relaxed) != me || held <= 0)
    throw EAssertionFailed(u"slcEndUse called by a different thread");
  if (held > 1) {
    count.store(held - 1, std::memory_order_relaxed);
    return;
  }
  holder.store(0, std::memory_order_relaxed);
  count.store(0, std::memory_order_seq_cst);
}

void TzvSqlLockContainer::Lock() {
  EnsurePadlock()->Lock();
  std::atomic_ref<int32_t>(slcLockers).fetch_add(1, std::memory_order_seq_cst);
}

void TzvSqlLockContainer::UnLock() {
  std::atomic_ref<int32_t>(slcLockers).fetch_sub(1, std::memory_order_seq_cst);
  EnsurePadlock()->Unlock();
}

int32_t TzvSqlLockContainer::UseCount() {
  return std::atomic_ref<int32_t>(slcInUse).load();
}

bool TzvSqlLockContainer::CanOwnerBeFreed() {
  // A first use may hold the count before the padlock exists: the count and the holder's id tell it alone.
  return UseCount() == 0 || std::atomic_ref<uint64_t>(slcInUseBy).load() == zvSqlThreadId();
}

uint64_t TzvSqlLockContainer::InUseBy() const noexcept {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(slcInUseBy)).load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLockNode

namespace {

// The node's own lock container (nil for a node that is no lock node).
IzvSqlLockContainer* zvSqlContainerOf(TzvSqlNode* aNode) {
  auto* lockNode = dynamic_cast<TzvSqlLockNode*>(aNode);
  return lockNode != nullptr ? lockNode->LockContainer() : nullptr;
}

} // namespace

TzvSqlLockNode::TzvSqlLockNode(TzvSqlNode* aParent) : TzvSqlNode(aParent) {
  ReChooseLockContainer();
}

TzvSqlLockNode::~TzvSqlLockNode() {
  if (snDestructionUse) snLockContainer->slcEndUse();
}

void TzvSqlLockNode::ReChooseLockContainer() {
  IzvSqlLockContainer* shared = nullptr;
  TzvSqlNode* ownSelect = OwnerSelect();
  if (ownSelect != nullptr && ownSelect != this) shared = zvSqlContainerOf(ownSelect);
  if (shared == nullptr && Owner() != nullptr) {
    TzvSqlNode* ownerSelect = Owner()->OwnerSelect();
    if (ownerSelect != nullptr && ownerSelect != ownSelect) shared = zvSqlContainerOf(ownerSelect);
    if (shared == nullptr && Owner()->IsTableExpNode()) shared = Owner()->LockContainer();
  }
  if (shared != nullptr)
    snLockContainer = TzvRef<IzvSqlLockContainer>(shared);
  else
    snLockContainer = zvNew<TzvSqlLockContainer>();
  snOwnsContainer = shared == nullptr;
  snConcreteContainer = dynamic_cast<TzvSqlLockContainer*>(snLockContainer.Get());
}

// The nodes sharing a container (a subquery, a join) answer close requests of their tables on the requesting
// session's thread, each for itself: the request takes the container's padlock, and unbinds its node (within a use)
// only while nobody uses the container. Each such node waits for its own running request before it is freed, but
// the node that made the container is judged first: a request of a nested node could be unbinding it right then, or
// start doing so while the destructors free the tree. So that node takes the padlock (a request inside ends first)
// and a use under it, which makes every later request leave the tree alone; the use ends with the node.
void TzvSqlLockNode::BeforeDestruction() {
  if (!snLockContainer) return;
  if (snOwnsContainer && !snDestructionUse) {
    snLockContainer->Lock();
    try {
      snLockContainer->slcBeginUse();
    } catch (...) {
      // Another thread uses the container outside a close request: refused as below.
      snLockContainer->UnLock();
      throw EAssertionFailed(u"SQL lock node freed while another thread uses its lock container");
    }
    snLockContainer->UnLock();
    snDestructionUse = true;
  }
  if (!snLockContainer->CanOwnerBeFreed())
    throw EAssertionFailed(u"SQL lock node freed while another thread uses its lock container");
}

void TzvSqlLockNode::Assign(const TzvSqlNode& aSource) {
  // The copy keeps the container its place in the tree chose when it was created: a clone of a statement is a
  // compiled statement of its own, and its nested lock nodes share its container by the same rules.
  if (dynamic_cast<const TzvSqlLockNode*>(&aSource) == nullptr) RaiseNotCompatible(aSource);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRootNode

TzvSqlRootNode::TzvSqlRootNode(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {
  if (Owner() != nullptr) Owner()->FRoots.push_back(this);
}

TzvSqlRootNode::~TzvSqlRootNode() {
  if (Owner() != nullptr) {
    auto& roots = Owner()->FRoots;
    roots.erase(std::remove(roots.begin(), roots.end(), this), roots.end());
  }
  // Statements registered here outlive this one only while their owner pointer is cleared.
  for (TzvSqlRootNode* root : FRoots)
    root->SetOwner(nullptr);
}

int32_t TzvSqlRootNode::GetParameters() {
  TzvSqlBlock* block = ParentBlock();
  return block != nullptr ? block->ParmCount() : 0;
}

void TzvSqlRootNode::Bind(bool, TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".Bind");
}

int32_t TzvSqlRootNode::Execute(TzvSqlContext*, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".Execute");
}

bool TzvSqlRootNode::RefersTo(const TzvString&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".RefersTo");
}

bool TzvSqlRootNode::RefersTo2(const TzvString&, const TzvString&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".RefersTo2");
}

bool TzvSqlRootNode::Simplify(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".Simplify");
}

void TzvSqlRootNode::Unbind() {
  RaiseNotImplemented(TzvString(ClassName()) + u".Unbind");
}

void TzvSqlRootNode::SetUseIndexes(bool aValue) {
  FUseIndexes = aValue;
  for (TzvSqlRootNode* root : FRoots)
    root->SetUseIndexes(aValue);
}

void TzvSqlRootNode::SetCopyBlobs(bool aValue) {
  FCopyBlobs = aValue;
  for (TzvSqlRootNode* root : FRoots)
    root->SetCopyBlobs(aValue);
}

void TzvSqlRootNode::SetDatabase(TzvSqlDatabaseProxy* aDatabase) {
  FDatabase = aDatabase;
  for (TzvSqlRootNode* root : FRoots)
    root->SetDatabase(aDatabase);
}

TzvSqlBlock* TzvSqlRootNode::FindParentBlock() const {
  for (TzvSqlNode* p = Parent(); p != nullptr; p = p->Parent())
    if (auto* block = dynamic_cast<TzvSqlBlock*>(p)) return block;
  return nullptr;
}

TzvSqlBlock* TzvSqlRootNode::ParentBlock() {
  if (FParentBlock == nullptr) FParentBlock = FindParentBlock();
  return FParentBlock;
}

void TzvSqlRootNode::IncParmCount() {
  if (TzvSqlBlock* block = ParentBlock()) block->IncParmCount();
}

TzvVariant* TzvSqlRootNode::GetParmPtr(int32_t aIndex) {
  TzvSqlBlock* block = ParentBlock();
  if (block == nullptr || block->ParmList() == nullptr) return nullptr;
  TVariantListEntry* entry = block->ParmList()->GetValuePtr(aIndex);
  return entry != nullptr ? &entry->V : nullptr;
}

TzvLocaleDescriptor* TzvSqlRootNode::GetParameterLocale(int32_t aIndex) {
  TzvSqlBlock* block = ParentBlock();
  if (block == nullptr || block->ParmList() == nullptr) return nullptr;
  TVariantListEntry* entry = block->ParmList()->GetValuePtr(aIndex);
  return entry != nullptr ? entry->LocaleDesc : nullptr;
}

TzvFieldType TzvSqlRootNode::GetParameterFieldType(int32_t aIndex) {
  TzvSqlBlock* block = ParentBlock();
  if (block == nullptr || block->ParmList() == nullptr) return TzvFieldType::zvtBoolean;
  TVariantListEntry* entry = block->ParmList()->GetValuePtr(aIndex);
  return entry != nullptr ? entry->ValueType : TzvFieldType::zvtBoolean;
}

void TzvSqlColumnDefiner::AddColumnDef(TzvSqlFieldDefList*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".AddColumnDef");
}

// ---------------------------------------------------------------------------------------------------------------
// Text operations.

namespace {

bool zvSqlIsAsciiLetter(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
bool zvSqlIsDigit(char16_t c) noexcept {
  return c >= u'0' && c <= u'9';
}

} // namespace

TzvString ValidColumnName(std::u16string_view aName) {
  static constexpr std::u16string_view allowed = u" !#$%&()+-.[]^_{}~@";
  TzvString result(aName);
  for (char16_t& c : result)
    if (!(zvSqlIsAsciiLetter(c) || zvSqlIsDigit(c) || allowed.find(c) != std::u16string_view::npos)) c = u'_';
  return result;
}

TzvString DataTypeToStr(TzvFieldType aType, int32_t aDecimals, int32_t aSize) {
  static constexpr const char16_t* names[zvFieldTypeCount] = {
      u" BOOL",     u" CHAR",      u" NCHAR",       u" TINYINT",    u" WORD",     u" DWORD",  u" SHORTINT",
      u" SMALLINT", u" INT",       u" LARGEINT",    u" AUTOINC",    u" FLOAT",    u" REAL",   u" EXTENDED",
      u" MONEY",    u" DATE",      u" TIME",        u" DATETIME",   u" INTERVAL", u" BLOB",   u" TEXT",
      u" IMAGE",    u" BYTEARRAY", u" SHORTSTRING", u" NULLSTRING", u" NVARCHAR", u" RECREV", u" GUID",
      u" DECIMAL",  u" NTEXT",     u" FMTBCD",      u" REFNR"};
  const auto ordinal = static_cast<size_t>(aType);
  if (ordinal >= static_cast<size_t>(zvFieldTypeCount)) throw ERangeError(u"Range check error");
  TzvString text = names[ordinal];
  switch (aType) {
  case TzvFieldType::zvtSingle:
  case TzvFieldType::zvtDouble:
  case TzvFieldType::zvtExtended:
  case TzvFieldType::zvtCurrency:
    if (aDecimals != 0) text += zvFormat(u"(%d)", {aDecimals});
    break;
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    text += zvFormat(u"(%d)", {aSize});
    break;
  case TzvFieldType::zvtBCD:
  case TzvFieldType::zvtFmtBCD:
    text += zvFormat(u"(%d, %d)", {aSize, aDecimals});
    break;
  default:
    break;
  }
  return text;
}

int32_t PosCh(char16_t aCh, std::u16string_view aText) noexcept {
  const size_t p = aText.find(aCh);
  return p == std::u16string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

void SplitString(char16_t aCh, std::u16string_view aText, TzvString& aAfter, TzvString& aBefore) {
  const size_t p = aText.find(aCh);
  if (p == std::u16string_view::npos) {
    aBefore.clear();
    aAfter = TzvString(aText);
    return;
  }
  aBefore = TzvString(aText.substr(0, p));
  aAfter = TzvString(aText.substr(p + 1));
}

TzvString StripQuotes(std::u16string_view aName) {
  if (aName.size() >= 2 && (aName.front() == u'"' || aName.front() == u'\'') && aName.back() == aName.front())
    return TzvString(aName.substr(1, aName.size() - 2));
  return TzvString(aName);
}

bool ContainsInvalidIdentChars(std::u16string_view aText) noexcept {
  if (aText.empty()) return false;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    const bool ok = zvSqlIsAsciiLetter(c) || c == u'@' || c == u'_' || (i > 0 && zvSqlIsDigit(c));
    if (!ok) return true;
  }
  return false;
}

void CheckGlobalTempName(std::u16string_view aTokenText) {
  if (StripQuotes(aTokenText).rfind(u"###", 0) != 0)
    throw EzvInternalSQLException(TzvString(u"The name of a global temporary table must start with a ### prefix"));
}

void CheckLocalTempName(std::u16string_view aTokenText) {
  if (StripQuotes(aTokenText).rfind(u"#", 0) != 0)
    throw EzvInternalSQLException(
        TzvString(u"The name of a local temporary table must start with either a # or a ## prefix"));
}
