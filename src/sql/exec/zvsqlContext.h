// The execution context: the run-time state of one execution, binding pass or compiled filter that the node tree
// does not hold (database proxy, start time, string-literal locale, local variables, the chain of execution scopes
// that drives blocks and loops, counters, the filter hooks), and the two process-wide counters that tell contexts
// and evaluation generations apart. A context belongs to the thread that runs its statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlVariantList.h"

class TzvSqlDatabaseProxy;
class TzvSqlTableProxy;
class TzvSqlParmDef;
class TzvLocaleDescriptor;

enum class TzvSqlTriggerAction : uint8_t { taNone, taInserting, taUpdating, taDeleting };
enum class TzvSqlExecScopeType : uint8_t { estMainBlock = 0, estBlock = 1, estLoop = 2 };

// The index of a column of the record under test, -1 when the name is not one.
using TzvSqlExternalColumnResolver =
    std::function<int32_t(const TzvString& aColumnName, TzvFieldType& aColType, int32_t& aColSize, int32_t& aColDec,
                          TzvLocaleDescriptor*& aColLocaleDesc)>;
using TzvSqlExternalColumnGetter = std::function<TzvVariant(int32_t aIndex)>;

// The locals of a script, ready for its executions: the declared ones (definitions not owned) and the two implicit
// ones (owned), sorted without regard to case; the index is the value slot. A prepared statement builds it once and
// hands it to the context of every execution, which then only makes the value slots.
class TzvSqlLocalDefs {
public:
  using TEntries = std::vector<std::pair<TzvString, TzvSqlParmDef*>>;
  explicit TzvSqlLocalDefs(const TEntries& aDeclared);
  ~TzvSqlLocalDefs();
  TzvSqlLocalDefs(const TzvSqlLocalDefs&) = delete;
  TzvSqlLocalDefs& operator=(const TzvSqlLocalDefs&) = delete;
  const TEntries& Entries() const noexcept { return FEntries; }
  // Every slot's default is Null (TzvSqlContext::DefaultIsNull of each definition, which never changes once made):
  // a reused list of fresh Null slots then needs no default set.
  bool AllDefaultsNull() const noexcept { return FAllDefaultsNull; }

private:
  TEntries FEntries;
  bool FAllDefaultsNull = true;
  std::vector<TzvSqlParmDef*> FImplicit; // owned
};

// The scope one block or loop pushes while it runs; it belongs to the pusher (usually a local), never to the context.
struct TzvSqlExecScope {
  explicit TzvSqlExecScope(TzvSqlExecScopeType aScopeType) noexcept : FScopeType(aScopeType) { Reset(); }
  void Reset() noexcept {
    FPC = -1;
    FEndPC = -1;
    FBreakCalled = false;
  }
  // The next statement; true while there is one.
  bool Next() noexcept { return ++FPC < FEndPC; }
  bool Done() const noexcept { return FPC >= FEndPC; }
  void Break() noexcept {
    FPC = FEndPC;
    FBreakCalled = true;
  }
  // Ends the current pass of a loop; any other scope raises "Continue is not allowed here".
  void Continue();
  void Free() noexcept {}

  TzvSqlExecScope* esPrev = nullptr;
  int32_t FPC = -1;
  int32_t FEndPC = -1;
  TzvSqlExecScopeType FScopeType;
  bool FBreakCalled = false;
};

class TzvSqlContext : public TzvObject {
  friend class TzvSqlLocalDefs; // judges its definitions' defaults with DefaultIsNull once

public:
  // Takes a new ContextID.
  TzvSqlContext(TzvSqlDatabaseProxy* aDatabase, TzvDateTime aStartDateTime,
                TzvLocaleDescriptor* aDefaultStringLiteralLocale);
  ~TzvSqlContext() override;

  // StartDateTime := now (local, milliseconds).
  void UpdateTime();
  // A new evaluation generation from the process-wide counter.
  void IncGeneration();

  void PushExecScope(TzvSqlExecScope& aScope);
  TzvSqlExecScope* PopExecScope(bool aFree = false);
  bool Next();
  bool Done();
  int32_t PC() const;
  void SetEndPC(int32_t aEndPC);
  bool BreakCalled() const;
  // BREAK and LEAVE; CONTINUE and ITERATE; RETURN.
  void Break();
  void Continue();
  void Return();
  TzvSqlExecScope* ExecScopesTail() const noexcept { return FExecScopesTail; }

  // The declared locals of one execution (names with their definitions, not owned); adds the two implicit locals,
  // sorts the names without regard to case (slots follow that order), sets every slot Null and then to its default.
  void DefineLocals(const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList);
  // The same with the definitions prepared once (kept alive by the context while it runs). aSpare, the list an
  // earlier execution of the same statement gave back (`TakeLocalsForReuse`), is taken when it has the slots' count.
  void UseLocals(std::shared_ptr<const TzvSqlLocalDefs> aDefs, TzvRef<TzvVariantList> aSpare = nullptr);
  // The locals' list for the next execution of the same statement, every slot back to a Null of a fresh slot; nil
  // when anyone else holds the list or a cursor of a local is still open.
  TzvRef<TzvVariantList> TakeLocalsForReuse() noexcept;
  // The value slot of the local and its definition; nil when there are no locals or the name is not defined.
  TVariantListEntry* LookUpLocal(const TzvString& aVarName, TzvSqlParmDef*& aLocalDef);
  int32_t LookUpLocalIndex(const TzvString& aVarName) const;
  TzvLocaleDescriptor* LookUpLocalLocaleDesc(const TzvString& aVarName);
  TzvVariant GetValue(const TzvString& aVarName);
  TzvVariant TryGetValue(const TzvString& aVarName);
  void SetValue(const TzvString& aVarName, const TzvVariant& aValue, TzvLocaleDescriptor* aLocale);
  void SetToDefault(const TzvString& aVarName);
  // The local names in slot order.
  std::vector<TzvString> LocalNames() const;
  // The cursors this run opened and has not closed yet; the context closes them when it ends.
  void RememberCursor(TzvSqlParmDef* aDef);
  void ForgetCursor(TzvSqlParmDef* aDef) noexcept;
  int32_t OpenCursorCount() const noexcept { return static_cast<int32_t>(FOpenCursors.size()); }

  TzvSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDataBase; }
  TzvDateTime StartDateTime() const noexcept { return FStartDateTime; }
  void SetStartDateTime(TzvDateTime aValue) noexcept { FStartDateTime = aValue; }
  // A clock reading its maker took as the run started, for the block it runs next to take as its start instead of
  // reading the clock again (once: the block's later statements and any block run after it read their own).
  void OfferStartReading(TzvDateTime aNow) noexcept { FStartReading = aNow; }
  // The reading offered, or 0 when none is (any more).
  TzvDateTime TakeStartReading() noexcept { return std::exchange(FStartReading, TzvDateTime(0)); }
  // The running statement's start time, offered by its block while the statement runs, for the first transaction a
  // run of it starts to date from (once: a later one reads the clock); 0 when none is (any more).
  void OfferRunStart(TzvDateTime aTime) noexcept { FRunStart = aTime; }
  TzvDateTime TakeRunStart() noexcept { return std::exchange(FRunStart, TzvDateTime(0)); }
  TzvLocaleDescriptor* DefaultStringLiteralLocale() const noexcept { return FDefaultStringLiteralLocale; }
  int32_t ContextID() const noexcept { return FContextID; }
  int32_t Generation() const noexcept { return FGeneration; }
  // Puts a saved generation back (the row builder restores its caller's after a run).
  void SetGeneration(int32_t aValue) noexcept { FGeneration = aValue; }
  // The memory budget of this execution (no cap until the statement sets its limit). Structures charge the thread's
  // current budget, which the statement object makes this one while it runs (zvsqlMemoryBudget.h).
  TzvSqlMemoryBudget& MemoryBudget() noexcept { return FMemoryBudget; }
  // The carrier proxy (TzvSqlTableProxy::NewCarrier) the statement lends this execution: the query that hands its
  // result cursor on takes it (nil when none is lent or it is taken); an untaken one goes back to the statement with
  // TakeSpareCarrier or is freed with the context.
  void LendCarrier(TzvSqlTableProxy* aCarrier) noexcept;
  TzvSqlTableProxy* TakeSpareCarrier() noexcept;

  uint32_t FExceptionErrorCode = 0;
  TzvString FExceptionMessage;
  TzvSqlExternalColumnResolver FExternalColumnResolver;
  TzvSqlExternalColumnGetter FExternalColumnGetter;
  TzvSqlTriggerAction FTriggerAction = TzvSqlTriggerAction::taNone;
  int32_t FRowsAffected = 0;
  int32_t FRowsRead = 0;
  bool FIsSqlFilter = false;
  bool AllowNull = false;
  const void* fIteratorValues = nullptr;
  const void* fIteratorData = nullptr;
  std::vector<TzvObject*>* GlobalFilters = nullptr;
  int32_t FetchStatus = -1;
  bool ExecDirect = false;
  bool PadValues = true;
  int64_t RecordsRead = 0;

private:
  TzvSqlExecScope& Tail() const;
  // Ends every scope from the innermost out to the first of aType (included); false without one.
  bool BreakThrough(TzvSqlExecScopeType aType);
  void SetSlotToDefault(int32_t aSlot);
  // Whether SetSlotToDefault puts Null into a slot of aDef (nil: a slot without definition); keep the two alike.
  static bool DefaultIsNull(const TzvSqlParmDef* aDef) noexcept;
  [[noreturn]] static void RaiseLocalNotFound(const char16_t* aOperation, const TzvString& aVarName);

  TzvSqlDatabaseProxy* FDataBase;
  // The list's own class (every list here is made by UseLocals): its count, entries and references are read
  // without the interface's dispatch.
  TzvRef<TzvVariantList> FLocalValues;
  const TzvSqlLocalDefs::TEntries& Locals() const noexcept { return FLocalDefs ? FLocalDefs->Entries() : cNoLocals; }
  static inline const TzvSqlLocalDefs::TEntries cNoLocals{};
  std::shared_ptr<const TzvSqlLocalDefs> FLocalDefs;
  std::vector<TzvSqlParmDef*> FOpenCursors;    // not owned
  TzvSqlExecScope* FExecScopesTail = nullptr;
  TzvDateTime FStartDateTime;
  TzvDateTime FStartReading = 0;
  TzvDateTime FRunStart = 0;
  TzvLocaleDescriptor* FDefaultStringLiteralLocale;
  int32_t FContextID = 0;
  int32_t FGeneration = 0;
  TzvSqlMemoryBudget FMemoryBudget;
  TzvSqlTableProxy* FSpareCarrier = nullptr; // owned
};

// Pushes a scope on a context and pops it again on every way out (also when the run between raises).
class TzvSqlExecScopeGuard {
public:
  explicit TzvSqlExecScopeGuard(TzvSqlContext* aContext) noexcept : fContext(aContext) {}
  ~TzvSqlExecScopeGuard() { Pop(); }
  TzvSqlExecScopeGuard(const TzvSqlExecScopeGuard&) = delete;
  TzvSqlExecScopeGuard& operator=(const TzvSqlExecScopeGuard&) = delete;
  void Push(TzvSqlExecScope& aScope) {
    fContext->PushExecScope(aScope);
    fPushed = true;
  }
  void Pop() {
    if (!fPushed) return;
    fPushed = false;
    fContext->PopExecScope();
  }

private:
  TzvSqlContext* fContext;
  bool fPushed = false;
};

// The two implicit locals of every context that defines locals.
inline constexpr const char16_t* zvSqlNoHashJoinLocal = u"$SQL$NO_HASH_JOIN";
inline constexpr const char16_t* zvSqlNoMergeJoinLocal = u"$SQL$NO_MERGE_JOIN";
