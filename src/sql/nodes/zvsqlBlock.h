// Statement blocks and scripts: TzvSqlStatementBlock (a BEGIN ... END list of statements), TzvSqlBlock (the script
// root the parser builds) and TzvSqlCustomSwitch (one #OPT directive of the prologue).
//
// The statement list (add, assign, compare, print, traverse, stream) and the prologue's settings the parser fills
// are in zvsqlBlock.cpp; executing, binding and logging (the run-time half) in exec/zvsqlBlockExec.cpp.
#pragma once

#include <cstdint>
#include <typeinfo>
#include <vector>

#include "zvsqlBase.h"
#include "zvsqlVariantList.h"

class TzvStringList;
class TzvSqlLogList;
class TzvExtendableServerObject;

// The calling thread's no-processing counter: scripts under NO_PROCESSING raise it while they run; statements that
// change data or definitions refuse to run while it is above 0. The statement object resets it before each execution.
int32_t& zvSqlNoProcessingCounter() noexcept;

// One option's effective value as an owner's options chain answers it. The chain is walked again only for another
// owner or after an option changed anywhere (zvOptionsGeneration), so a SET, a routine's local option or an #OPT
// of an earlier statement is seen by the next read.
class TzvSqlOptionAnswer {
public:
  explicit TzvSqlOptionAnswer(const char16_t* aName) : FName(aName) {}
  // The value, or nil when the option is not set for aOwner (or aOwner is nil).
  const TzvString* Get(TzvExtendableServerObject* aOwner);

private:
  TzvString FName;
  TzvExtendableServerObject* FOwner = nullptr;
  uint64_t FGeneration = 0;
  bool FRead = false;
  bool FFound = false;
  TzvString FValue;
};

class TzvSqlStatementBlock : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlStatementBlock)

  explicit TzvSqlStatementBlock(TzvSqlNode* aParent);
  ~TzvSqlStatementBlock() override;

  // The body block of a stored routine answers true (the routine layer's class).
  virtual bool IsPsmBlock() const { return false; }

  // Appends; nil is ignored.
  void AddStatement(TzvSqlRootNode* aStatement);
  // Frees the statements.
  void Clear();
  int32_t Count() const noexcept { return static_cast<int32_t>(FStatementList.size()); }
  TzvSqlRootNode* Statement(int32_t aIndex) const;
  const std::vector<TzvSqlRootNode*>& StatementList() const noexcept { return FStatementList; }
  bool Atomic() const noexcept { return FAtomic; }
  void SetAtomic(bool aValue) noexcept { FAtomic = aValue; }
  // The block and, through each statement's Database, every statement.
  void SetDatabase(TzvSqlDatabaseProxy* aDatabase) override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // Each statement's text followed by "; ".
  TzvString ToString() const override;
  // The block itself, then each statement.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  bool FAtomic = false;
  bool AnyViewsBound = false;

protected:
  std::vector<TzvSqlRootNode*> FStatementList;
};

// One #OPT directive: group, item and value tokens (the value nil when none is given). The token type is the
// parser's; the switch only keeps the pointers.
class TzvSqlCustomSwitch : public TzvObject {
public:
  TzvSqlCustomSwitch(const void* aGroup, const void* aItem, const void* aValue) noexcept
      : FSwitchGroup(aGroup), FSwitchName(aItem), FSwitchValue(aValue) {}

  const void* SwitchGroup() const noexcept { return FSwitchGroup; }
  const void* SwitchName() const noexcept { return FSwitchName; }
  const void* SwitchValue() const noexcept { return FSwitchValue; }

  const void* FSwitchGroup;
  const void* FSwitchName;
  const void* FSwitchValue;
};

class TzvSqlBlock : public TzvSqlStatementBlock {
public:
  ZV_SQL_NODE(TzvSqlBlock)

  // A script root has no parent; the argument is not used.
  explicit TzvSqlBlock(TzvSqlNode* aParent = nullptr);
  ~TzvSqlBlock() override;

  // The last statement, nil for an empty script.
  TzvSqlRootNode* LastStatement() const noexcept { return FStatementList.empty() ? nullptr : FStatementList.back(); }
  void AddSwitch(const void* aGroup, const void* aItem, const void* aValue);
  const std::vector<TzvSqlCustomSwitch*>& Switches() const noexcept { return FSwitches; }

  // The #F switches: name and on/off, in prologue order (the first entry for a name counts).
  struct TzvFeatureSwitch {
    TzvString Name;
    bool On = false;
  };
  // Keeps a copy; nil leaves the list unchanged.
  void SetFeatureSwitches(const std::vector<TzvFeatureSwitch>* aSwitches);
  const std::vector<TzvFeatureSwitch>& FeatureSwitches() const noexcept { return FFeatureSwitches; }

  // The prologue's #L and #V. Logging on makes the log list with the engine-version line, off frees it; verbose on
  // also switches logging on and logs "Verbose=ON"; logging off ends both.
  void SetLogging(bool aValue);
  void SetVerboseLogging(bool aValue);
  // Nil while logging is off.
  TzvSqlLogList* LogList() const noexcept { return FLogList; }
  // With logging on: the indentation (two blanks per level) and the text; an empty text adds a line of one blank.
  void LogNormal(const TzvString& aText) override;
  void LogVerbose(const TzvString& aText) override;
  // The #F switch of aFeatureName, else aDefault; a differing answer is logged verbosely.
  bool FeatureEnabled(const TzvString& aFeatureName, bool aDefault);
  bool GetLogging() const override { return FLogging; }
  bool GetVerboseLogging() const override { return FVerboseLogging; }
  // One step more or less of indentation for the following log lines; Outdent at 0 does nothing.
  void Indent() override { ++FIndentation; }
  void Outdent() override {
    if (FIndentation > 0) --FIndentation;
  }
  int32_t Indentation() const noexcept { return FIndentation; }

  int32_t ParmCount() const noexcept { return FParmCount; }
  void IncParmCount() noexcept { ++FParmCount; }
  // The typed parameter list; nil before the first SetParameter.
  IzvTypedVariantList* ParmList() const noexcept { return FParmList.Get(); }
  // Creates the list with ParmCount entries on first use ("Error: Attempt to set parameter on non-parameterized
  // query" without parameters).
  void SetParameter(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocale, TzvFieldType aFieldType);
  // "Error: Attempt to get parameter on non-parameterized query" without parameters or before the first set.
  TzvVariant GetParameter(int32_t aIndex);

  // Binds the script to aDatabase: a context on it with aLocale, Bind(true) on every statement, then Simplify until
  // nothing changes when a view was bound.
  void BindDatabase(TzvSqlDatabaseProxy* aDatabase, TzvLocaleDescriptor* aLocale);
  // The single statement's answers; another count raises "Stand-alone SQL statement expected".
  bool WhereIsValidFilterStatement() override;
  void BindWhere(TzvSqlContext* aContext) override;
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext) override;
  TzvVariant EvaluateFirst(TzvSqlContext* aContext) override;
  // Every statement that allows it, until it changes nothing, with the verbose log of each round.
  bool Simplify(TzvSqlContext* aContext) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // The statement object as a server object (nil without one).
  TzvExtendableServerObject* OwnerServerObject() const noexcept;
  // Applies the #OPT directives to their owners (code 8712 for an unknown owner).
  void ApplySwitches(TzvSqlDatabaseProxy* aProxy);

  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;

  // The #T token (nil without one).
  const void* FTimeoutStr = nullptr;
  // The statement object that prepared the script.
  TzvObject* FOwnerStatement = nullptr;
  // The script's start as its last execution read it.
  TzvDateTime FStartDateTime = 0;

private:
  // OwnerServerObject's last answer, kept for the same object of the same class (every execution asks).
  mutable const TzvObject* fOwnerCastOf = nullptr;
  mutable const std::type_info* fOwnerCastType = nullptr;
  mutable TzvExtendableServerObject* fOwnerCast = nullptr;
  int32_t FParmCount = 0;
  TzvRef<IzvTypedVariantList> FParmList;
  int32_t FIndentation = 0;
  bool FLogging = false;
  bool FVerboseLogging = false;
  TzvSqlLogList* FLogList = nullptr;
  int32_t FSimplifyLoop = 0;
  std::vector<TzvFeatureSwitch> FFeatureSwitches;
  std::vector<TzvSqlCustomSwitch*> FSwitches;
  // The options each execution reads from the statement object's chain.
  TzvSqlOptionAnswer FAutoCommitOnDDL{u"AUTOCOMMITONDDL"};
  TzvSqlOptionAnswer FNoProcessing{u"NO_PROCESSING"};
};
