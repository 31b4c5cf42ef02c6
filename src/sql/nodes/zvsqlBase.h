// The base of the SQL node tree: every statement, clause and expression is a TzvSqlNode. The unit holds the node
// base with its contract (copy, clone, compare, stream, print back as SQL, traverse, bind a column name, log), the
// owning node list, the per-statement lock container behind TzvSqlLockNode, the statement base TzvSqlRootNode, the
// column-definer and column-list-owner bases, the three-valued truth type, the error operations every node uses and
// the small text operations of the layer.
//
// Ownership: a node frees the children it holds (its destructor calls Free on them). Nodes are TzvObjects: end them
// with Free() or zvFreeAndNil, never with a bare delete.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlExceptions.h"

class TzvSqlNode;
class TzvSqlRootNode;
class TzvSqlBlock;
class TzvSqlContext;
class TzvSqlPSMReader;
class TzvSqlPSMWriter;
class TzvSqlFieldProxy;
class TzvSqlDatabaseProxy;
class TzvSqlFieldDefList;
class TzvColumnList;
class TzvSqlTableProxy;
class TzvLocaleDescriptor;

// ---------------------------------------------------------------------------------------------------------------
// Shared types.

class TzvSqlMemoryAccount;

// Charges the nodes built on this thread to aAccount for the scope's lifetime (the previous scope's account comes
// back after it). The parser builds its trees inside one.
class TzvSqlNodeCharge {
public:
  explicit TzvSqlNodeCharge(TzvSqlMemoryAccount& aAccount) noexcept;
  ~TzvSqlNodeCharge();
  TzvSqlNodeCharge(const TzvSqlNodeCharge&) = delete;
  TzvSqlNodeCharge& operator=(const TzvSqlNodeCharge&) = delete;

private:
  TzvSqlMemoryAccount* FPrevious;
};

class TzvSqlNodeArena;

// While a scope is active on the thread, the nodes made on it take their memory from one arena of the scope's
// instead of one block each from the memory manager; a node freed gives back nothing but its count, and the arena's
// memory goes when the scope has ended and the last of its nodes is freed (on whichever thread). The parser opens
// one for the rows of a long VALUES list.
class TzvSqlNodeArenaScope {
public:
  TzvSqlNodeArenaScope();
  ~TzvSqlNodeArenaScope();
  TzvSqlNodeArenaScope(const TzvSqlNodeArenaScope&) = delete;
  TzvSqlNodeArenaScope& operator=(const TzvSqlNodeArenaScope&) = delete;

private:
  TzvSqlNodeArena* FArena;
  TzvSqlNodeArena* FPrevious;
};

// The result of every condition; Null maps to tsbUnknown.
enum class TzvSqlTriStateBool : uint8_t { tsbUnknown = 0, tsbFalse = 1, tsbTrue = 2 };
// Null gives tsbUnknown, a value equal to true tsbTrue, anything else tsbFalse.
TzvSqlTriStateBool VariantToTriStateBool(const TzvVariant& aValue);
// tsbFalse gives False, tsbTrue True, tsbUnknown Null.
TzvVariant TriStateBoolToVariant(TzvSqlTriStateBool aValue);

// How a column reference was bound: ordinary, to an outer query of a correlated subquery, into an embedded query.
enum class TzvSqlBindingStyle : uint8_t { bsNormal, bsCorrelation, bsEmbedded };

// The visitor of Traverse.
using TzvSqlCallback = std::function<void(TzvSqlNode* aNode, void* aUserData)>;

// The virtual constructor of a node class: a new node of the class under aParent.
using TzvSqlNodeFactory = TzvSqlNode* (*)(TzvSqlNode* aParent);

// Declares a node class's own name (its stream name and the name in messages) and its virtual constructor. Every
// concrete node class uses it once in its public section.
#define ZV_SQL_NODE(Name)                                                                                              \
  static constexpr const char16_t* NodeClassName = u## #Name;                                                          \
  static TzvSqlNode* NodeCreate(TzvSqlNode* aParent) {                                                                 \
    return new Name(aParent);                                                                                          \
  }                                                                                                                    \
  const char16_t* ClassName() const noexcept override {                                                                \
    return NodeClassName;                                                                                              \
  }                                                                                                                    \
  TzvSqlNode* NewInstance(TzvSqlNode* aParent) const override {                                                        \
    return new Name(aParent);                                                                                          \
  }

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNode

class TzvSqlNode : public TzvObject {
public:
  // Sets Parent; Owner is the parent when the parent is a statement, else the parent's Owner. A parent without an
  // owner is an internal assertion error.
  explicit TzvSqlNode(TzvSqlNode* aParent);
  ~TzvSqlNode() override;

  // While a TzvSqlNodeCharge is active on the thread (the parser's build pass), each node's bytes are charged to its
  // account before they are taken: a tree that would pass the statement's memory cap ends with the cap's error.
  // Every node's memory starts with a small head naming the arena it came from (none: the memory manager's block).
  static void* operator new(std::size_t aSize);
  static void operator delete(void* aP) noexcept;
  // Charges aBytes a node took besides itself (the growth of its lists) to the active charge scope, if any.
  static void ChargeBytes(std::size_t aBytes);

  // Frees the node. Hand-built or stored trees may be nested far deeper than the stack allows destructors to
  // recurse: a node that FreeMayBeDeferred, freed more than 128 levels below the outermost Free of the thread, is
  // queued instead, and that outermost Free frees the queue one node at a time after the rest of its work.
  void Free() override;

  virtual const char16_t* ClassName() const noexcept { return u"TzvSqlNode"; }
  // The virtual constructor (used by Clone and the stream reader).
  virtual TzvSqlNode* NewInstance(TzvSqlNode* aParent) const;

  // ---- virtual operations, in slot order ----
  // Stream version of the class; 1 in the base.
  virtual int32_t GetVersion() const { return 1; }
  // Name lookups stop at this node (routine bodies).
  virtual bool IsContextRoot() const { return false; }
  // Detaches outside references before the tree is freed.
  virtual void PrepareDestroy() {}
  // Copies a node of the same class into this one; another class raises RaiseNotCompatible.
  virtual void Assign(const TzvSqlNode& aSource);
  // Resolves a column name to a field proxy; the base asks ContextParent. At the top: nil unless aMustSucceed.
  // aSourceLoc is the location text of the name (" at line %d, pos %d"), empty when unknown.
  virtual TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                                       const TzvString& aTableName, const TzvString& aColumnName,
                                       const TzvString& aSourceLoc, TzvSqlNode*& aBindingNode,
                                       TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference, bool aMustSucceed);
  // Structural equality (class and structure).
  virtual bool Equals(const TzvSqlNode* aNode) const;
  virtual int32_t GetDecimals(TzvSqlContext* aContext);
  virtual int32_t GetSize(TzvSqlContext* aContext);
  // The base raises an internal assertion error: every node with a value overrides it.
  virtual TzvFieldType GetType(TzvSqlContext* aContext);
  virtual void LoadFromStream(TzvSqlPSMReader& aStream);
  virtual void SaveToStream(TzvSqlPSMWriter& aStream) const;
  // The node printed back as SQL; each piece begins with a blank.
  virtual TzvString ToString() const;
  // Calls the visitor for the node and its children; nested queries only with aIncludeNested.
  virtual void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested);
  // Logging forwards to the parent; the script root owns the log.
  virtual void LogNormal(const TzvString& aText);
  virtual void LogVerbose(const TzvString& aText);
  virtual bool GetLogging() const;
  virtual bool GetVerboseLogging() const;
  virtual void Indent();
  virtual void Outdent();

  // Class tests the query layer answers (a SELECT, a UNION/EXCEPT/INTERSECT table expression). A class that answers
  // true calls ReChooseLockContainer at the end of its constructor (C++ constructors dispatch to the base).
  virtual bool IsSelectNode() const noexcept { return false; }
  virtual bool IsTableExpNode() const noexcept { return false; }
  // A statement (TzvSqlRootNode).
  virtual bool IsRootNode() const noexcept { return false; }

  // A new node of the same class under aParent with this node's contents (Assign).
  TzvSqlNode* Clone(TzvSqlNode* aParent) const;

  TzvSqlNode* Parent() const noexcept { return FParent; }
  // Moves the node under aParent, which must belong to the same statement (the parser compiles a comparison's left
  // operand before it knows the predicate that holds it). The node's statement, and so every lock container chosen
  // beneath it, stays; another statement raises EAssertionFailed.
  void Reparent(TzvSqlNode* aParent);
  TzvSqlRootNode* Owner() const noexcept { return FOwner; }
  void SetOwner(TzvSqlRootNode* aOwner) noexcept { FOwner = aOwner; }
  // The node itself or the nearest ancestor that is a SELECT; nil without one (cached).
  TzvSqlNode* OwnerSelect();
  // nil when IsContextRoot, else Parent.
  TzvSqlNode* ContextParent() const { return IsContextRoot() ? nullptr : FParent; }
  int32_t SourceLine() const noexcept { return FSourceLine; }
  void SetSourceLine(int32_t aLine) noexcept { FSourceLine = aLine; }
  bool Logging() const { return GetLogging(); }
  bool NormalLogging() const { return GetLogging(); }
  bool VerboseLogging() const { return GetVerboseLogging(); }
  // A proper ancestor of aChildNode.
  bool IsParentTo(const TzvSqlNode* aChildNode) const noexcept;

  // Both nil, or both present and N1.Equals(N2).
  static bool NodesIdentical(const TzvSqlNode* aN1, const TzvSqlNode* aN2);

  // ---- error operations: all raise EzvInternalSQLException; all but RaiseNotCompatible read
  // "Error in statement: %s" ----
  [[noreturn]] static void RaiseStatementError(const TzvString& aText);
  [[noreturn]] static void RaiseUnknownColumn(const TzvString& aName);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(const TzvString& aTable, const TzvString& aColumn);
  // The token's text followed by its location (" at line %d, pos %d").
  [[noreturn]] static void RaiseUnknownColumnToken(const TzvString& aTokenText, const TzvString& aLocation);
  [[noreturn]] static void RaiseUnresolvedIdentifier(const TzvString& aQualifier, const TzvString& aName,
                                                     const TzvString& aSuffix);
  [[noreturn]] static void RaiseTableNotOpened(const TzvString& aName, const TzvString& aReason);
  // aLocation empty when there is no token.
  [[noreturn]] static void RaiseTableNotOpenedAt(const TzvString& aName, const TzvString& aLocation);
  [[noreturn]] static void RaiseInvalidColumnRef(const TzvString& aText);
  [[noreturn]] void RaiseTypeMismatch(const TzvString& aText) const;
  [[noreturn]] static void RaiseNotImplemented(const TzvString& aMethod);
  // Not wrapped: "%s not compatible with %s" (the other node's class, this node's class).
  [[noreturn]] void RaiseNotCompatible(const TzvSqlNode& aOther) const;

protected:
  // Frees a child node held in a field (nil does nothing).
  static void FreeChild(TzvSqlNode*& aChild);
  // The same for a field of a node class.
  template <class T> static void FreeChild(T*& aChild) {
    TzvSqlNode* node = aChild;
    aChild = nullptr;
    FreeChild(node);
  }
  // Whether Free may queue this node when it lies deep in a tree: then its destructor may run after its parent's and
  // its owner's, so it must reach neither (value expressions answer true).
  virtual bool FreeMayBeDeferred() const noexcept { return false; }

private:
  TzvSqlNode* FParent = nullptr;
  TzvSqlRootNode* FOwner = nullptr;
  TzvSqlNode* FOwnerSelect = nullptr;
  int32_t FSourceLine = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNodeList: an ordered list of nodes that frees its items while OwnsItems.

// Appends aItem to a node's own list at aAt and charges the list's growth to the active charge scope (the parser's
// build pass). The charge comes after the element is in the list, so a refused charge leaves a whole tree that its
// owner frees.
template <class T, class A>
void zvSqlInsertCharged(std::vector<T, A>& aList, typename std::vector<T, A>::const_iterator aAt, T aItem) {
  const std::size_t before = aList.capacity();
  aList.insert(aAt, aItem);
  if (aList.capacity() != before) TzvSqlNode::ChargeBytes((aList.capacity() - before) * sizeof(T));
}
template <class T, class A> void zvSqlAppendCharged(std::vector<T, A>& aList, T aItem) {
  zvSqlInsertCharged(aList, aList.cend(), aItem);
}

// The memory of a node list's items comes from where the nodes' does: the thread's node arena while a scope of one is
// open (a row of a long VALUES list then takes no block of its own), else the memory manager. Each block names its
// source, so it may be given back anywhere, in any order, like a node.
void* zvSqlNodeListTake(std::size_t aBytes);
void zvSqlNodeListGive(void* aP) noexcept;
template <class T> struct TzvSqlNodeListAllocator {
  using value_type = T;
  TzvSqlNodeListAllocator() noexcept = default;
  template <class U> TzvSqlNodeListAllocator(const TzvSqlNodeListAllocator<U>&) noexcept {}
  T* allocate(std::size_t aCount) {
    if (aCount > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(zvSqlNodeListTake(aCount * sizeof(T)));
  }
  void deallocate(T* aP, std::size_t) noexcept { zvSqlNodeListGive(aP); }
  friend bool operator==(const TzvSqlNodeListAllocator&, const TzvSqlNodeListAllocator&) noexcept { return true; }
};

class TzvSqlNodeList : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlNodeList)

  // aParent is also the list's owner node: the parent of clones made by Assign.
  explicit TzvSqlNodeList(TzvSqlNode* aParent);
  ~TzvSqlNodeList() override;

  virtual TzvSqlNode* Add(TzvSqlNode* aNode);
  // Makes room for aCount items in all, charged as the list's growth is.
  void Reserve(int32_t aCount);

  int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }
  TzvSqlNode* ListOwner() const noexcept { return FListOwner; }
  bool OwnsItems() const noexcept { return FOwnsItems; }
  void SetOwnsItems(bool aValue) noexcept { FOwnsItems = aValue; }
  // Range-checked (ERangeError). Inline: the run of a statement asks its lists for items per row.
  TzvSqlNode* GetItem(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= Count()) [[unlikely]]
      RaiseIndexOutOfBounds();
    return FList[static_cast<size_t>(aIndex)];
  }
  int32_t IndexOf(const TzvSqlNode* aNode) const noexcept;
  void Insert(int32_t aIndex, TzvSqlNode* aNode);
  // Frees the items when OwnsItems, then empties the list.
  void Clear();
  // Both nil, or both present and equal.
  static bool Identical(const TzvSqlNodeList* aList1, const TzvSqlNodeList* aList2);

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

private:
  [[noreturn]] static void RaiseIndexOutOfBounds();
  std::vector<TzvSqlNode*, TzvSqlNodeListAllocator<TzvSqlNode*>> FList;
  TzvSqlNode* FListOwner = nullptr;
  bool FOwnsItems = true;
};

// ---------------------------------------------------------------------------------------------------------------
// The per-statement lock: one thread at a time runs a compiled tree; the holder may nest, another thread is refused.

class IzvSqlLockContainer : public virtual IzvInterface {
public:
  virtual void slcBeginUse() = 0;
  virtual void slcEndUse() = 0;
  virtual void Lock() = 0;
  virtual void UnLock() = 0;
  virtual int32_t UseCount() = 0;
  virtual bool CanOwnerBeFreed() = 0;
};

class TzvPadlock;

class TzvSqlLockContainer : public TzvInterfacedObject, public IzvSqlLockContainer {
public:
  TzvSqlLockContainer() = default;
  ~TzvSqlLockContainer() override;

  void slcBeginUse() override;
  void slcEndUse() override;
  // The same uses with the holder's nested ones inline (a tree runs through several lock nodes sharing the
  // container, one call each); a first use and a last release go the general way above.
  void BeginUse() {
    if (std::atomic_ref<uint64_t>(slcInUseBy).load(std::memory_order_relaxed) == CurrentThreadId()) {
      std::atomic_ref<int32_t> count(slcInUse);
      count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
    TzvSqlLockContainer::slcBeginUse();
  }
  void EndUse() {
    std::atomic_ref<int32_t> count(slcInUse);
    const int32_t held = count.load(std::memory_order_relaxed);
    if (held > 1 && std::atomic_ref<uint64_t>(slcInUseBy).load(std::memory_order_relaxed) == CurrentThreadId()) {
      count.store(held - 1, std::memory_order_relaxed);
      return;
    }
    TzvSqlLockContainer::slcEndUse();
  }
  void Lock() override;
  void UnLock() override;
  int32_t UseCount() override;
  bool CanOwnerBeFreed() override;

  // The holding thread's id, 0 when free (tests).
  uint64_t InUseBy() const noexcept;

  // The id a holder is known by.
  static uint64_t CurrentThreadId() noexcept { return static_cast<uint64_t>(pthread_self()); }

private:
  TzvPadlock* EnsurePadlock();

  TzvPadlock* slcPadlock = nullptr;
  int32_t slcInUse = 0;
  uint64_t slcInUseBy = 0;
  // Threads inside Lock (counted after they took the padlock): a first use that meets one waits for the padlock.
  int32_t slcLockers = 0;
};

class TzvSqlLockNode : public TzvSqlNode {
public:
  // Chooses the container: the OwnerSelect's (not this node), else the Owner's SELECT's, else a table-expression
  // Owner's, else a new one.
  explicit TzvSqlLockNode(TzvSqlNode* aParent);
  ~TzvSqlLockNode() override;

  // Refuses (assertion error) while another thread holds the container. The node that made its container first
  // takes a use of it for the rest of its destruction (see zvsqlBase.cpp).
  void BeforeDestruction() override;
  // Copies no container: the copy keeps the one its place chose when it was created, so that every compiled
  // statement (a clone too) keeps its own and its nested lock nodes share it.
  void Assign(const TzvSqlNode& aSource) override;

  IzvSqlLockContainer* LockContainer() const noexcept { return snLockContainer.Get(); }
  void snBeginUse() {
    if (snConcreteContainer != nullptr) snConcreteContainer->BeginUse();
    else snLockContainer->slcBeginUse();
  }
  void snEndUse() {
    if (snConcreteContainer != nullptr) snConcreteContainer->EndUse();
    else snLockContainer->slcEndUse();
  }

protected:
  // Runs the container choice again; classes that answer IsSelectNode or IsTableExpNode call it at the end of their
  // constructor.
  void ReChooseLockContainer();

private:
  TzvRef<IzvSqlLockContainer> snLockContainer;
  // The same container when it is of the class above (its uses then take the inline way), else nil.
  TzvSqlLockContainer* snConcreteContainer = nullptr;
  bool snOwnsContainer = false;  // made the container (the other nodes sharing it are below this one)
  bool snDestructionUse = false; // holds the use BeforeDestruction took; the destructor ends it
};

// Brackets a use of a lock node's container.
class TzvSqlLockUse {
public:
  explicit TzvSqlLockUse(TzvSqlLockNode& aNode) : fNode(aNode) { fNode.snBeginUse(); }
  ~TzvSqlLockUse() { fNode.snEndUse(); }
  TzvSqlLockUse(const TzvSqlLockUse&) = delete;
  TzvSqlLockUse& operator=(const TzvSqlLockUse&) = delete;

private:
  TzvSqlLockNode& fNode;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRootNode: the base of every statement.

class TzvSqlRootNode : public TzvSqlLockNode {
public:
  // UseIndexes and AllowSimplification on; registers with the Owner's Roots.
  explicit TzvSqlRootNode(TzvSqlNode* aParent);
  ~TzvSqlRootNode() override;

  bool IsRootNode() const noexcept override { return true; }

  // ---- virtual operations added, in slot order ----
  // Parameters of the enclosing script, 0 without one.
  virtual int32_t GetParameters();
  virtual void ParametersChanged() {}
  virtual void Bind(bool aPrebinding, TzvSqlContext* aContext);
  virtual bool WhereIsValidFilterStatement() { return false; }
  virtual void BindWhere(TzvSqlContext*) {}
  virtual TzvSqlTriStateBool EvaluateWhere(TzvSqlContext*) { return TzvSqlTriStateBool::tsbFalse; }
  virtual TzvVariant EvaluateFirst(TzvSqlContext*) { return TzvVariant::Null(); }
  // A result code, 0 for success; aLiveResult asks for and reports a live cursor.
  virtual int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                          int32_t& aRowsAffected);
  virtual bool IsDDLStatement() { return false; }
  virtual bool NeedsUnbinding() { return false; }
  // What the statement does to the transaction level when it runs: +1 for BEGIN TRANSACTION, -1 for COMMIT and
  // ROLLBACK, 0 for every other statement (scripts track the level for their data-definition rule).
  virtual int32_t TransactionLevelChange() { return 0; }
  virtual bool RefersTo(const TzvString& aTableName);
  virtual bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  virtual bool RefersToContextVars(TzvSqlContext*) { return false; }
  virtual bool Simplify(TzvSqlContext* aContext);
  virtual void Unbind();

  bool UseIndexes() const noexcept { return FUseIndexes; }
  bool AllowSimplification() const noexcept { return FAllowSimplification; }
  void SetAllowSimplification(bool aValue) noexcept { FAllowSimplification = aValue; }
  bool CopyBlobs() const noexcept { return FCopyBlobs; }
  TzvSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
  // The setters reach every statement in Roots, recursively.
  void SetUseIndexes(bool aValue);
  void SetCopyBlobs(bool aValue);
  virtual void SetDatabase(TzvSqlDatabaseProxy* aDatabase);
  int32_t Parameters() { return GetParameters(); }
  // The statements whose Owner is this one.
  const std::vector<TzvSqlRootNode*>& Roots() const noexcept { return FRoots; }
  // The nearest enclosing script root (cached).
  TzvSqlBlock* ParentBlock();
  // One more parameter marker in the parent block.
  void IncParmCount();
  // The value slot of parameter aIndex in the block's typed list; nil without a list.
  TzvVariant* GetParmPtr(int32_t aIndex);
  TzvLocaleDescriptor* GetParameterLocale(int32_t aIndex);
  TzvFieldType GetParameterFieldType(int32_t aIndex);

  bool IsCreate = false;
  bool IsAlter = false;

private:
  TzvSqlBlock* FindParentBlock() const;

  bool FUseIndexes = true;
  bool FAllowSimplification = true;
  bool FCopyBlobs = false;
  TzvSqlBlock* FParentBlock = nullptr;
  std::vector<TzvSqlRootNode*> FRoots;
  TzvSqlDatabaseProxy* FDatabase = nullptr;
};

// The hook through which select items and insert items contribute column definitions.
class TzvSqlColumnDefiner : public TzvSqlNode {
public:
  using TzvSqlNode::TzvSqlNode;
  virtual void AddColumnDef(TzvSqlFieldDefList* aTarget);
};

// The base of SELECT, INSERT, UPDATE and DELETE: a statement with a column list (the column classes set it).
class TzvSqlColumnListOwner : public TzvSqlRootNode {
public:
  using TzvSqlRootNode::TzvSqlRootNode;
  TzvColumnList* Columns() const noexcept { return FColumnList; }

protected:
  TzvSqlTableProxy* FT = nullptr;
  TzvColumnList* FColumnList = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// Text operations.

// Every character above 255 or outside blank ! # $ % & ( ) + - . [ ] ^ _ { } ~ @ 0-9 A-Z a-z becomes "_".
TzvString ValidColumnName(std::u16string_view aName);
// The SQL type word with a leading blank, with "(decimals)", "(size)" or "(size, decimals)" where the type has them.
TzvString DataTypeToStr(TzvFieldType aType, int32_t aDecimals, int32_t aSize);
// The keyword table's test, defined with the keyword table.
bool IsKeyword(std::u16string_view aWord);
// True for a reserved word of the SQL keyword table.
inline bool IsReservedName(std::u16string_view aText) {
  return IsKeyword(aText);
}
// 1-based position of the character, 0 when absent.
int32_t PosCh(char16_t aCh, std::u16string_view aText) noexcept;
// Splits at the first aCh: aBefore the part before it, aAfter the part after it; without aCh aBefore is empty and
// aAfter the whole text.
void SplitString(char16_t aCh, std::u16string_view aText, TzvString& aAfter, TzvString& aBefore);
// Removes one pair of enclosing double or single quotes; other names come back unchanged.
TzvString StripQuotes(std::u16string_view aName);
// False for the empty text; true when the first character is not A-Z, a-z, @ or _, or a later one not also 0-9.
bool ContainsInvalidIdentChars(std::u16string_view aText) noexcept;
// Raise unless the name (quotes removed) starts with "###", respectively "#".
void CheckGlobalTempName(std::u16string_view aTokenText);
void CheckLocalTempName(std::u16string_view aTokenText);
