// Function nodes: the routine every SQL call by name reaches (stored, built-in, scripted and .NET functions).
//
// TzvSqlAbstractFunc is a statement node (a routine is also a CREATE statement) with the declared result, the
// parameter list and the name. A column reference that finds a function through the resolver hubs talks to it only
// through the operations below: the argument count, the declared result, determinism, the result size for one call
// and the value for a list of argument values.
//
// Ownership: a caller that received a node from a resolver calls Release when done. A node served from a registry
// entry (built-in and assembly functions) is shared: Release drops the caller's reference on that entry, which frees
// the node with itself once the resolver has let go of it too. A node without an entry (a stored routine read for
// the call) is freed by InternalRelease.
//
// TzvSqlBuiltinFunc is the base of the routines implemented in code: one shared, stateless instance per name, never
// copied, printed or stored as a node.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlBase.h"
#include "zvsqlParserBase.h"

class IzvTypedVariantList;
class TzvSqlParmDef;
class TzvSqlSimpleExpressionList;

// How the type of a call's result is fixed.
enum class TzvSqlReturnTypeType : uint8_t {
  rttExplicit,
  rttAsArg1x,
  rttAsArg2x,
  rttPromotedInt,
  rttPromotedFloat,
  rttPromotedText,
  rttCursor
};

class TzvSqlAbstractFunc : public TzvSqlRootNode {
public:
  // An empty parameter list and no result locale.
  explicit TzvSqlAbstractFunc(TzvSqlNode* aParent);
  ~TzvSqlAbstractFunc() override;

  // ---- virtual operations added, in slot order ----
  virtual int32_t GetArgCount() = 0;
  // The declared result size: FReturnSize.
  virtual int32_t GetReturnSize() { return FReturnSize; }
  // Whether a condition on a call over a column may use that column's index (not exactly).
  virtual bool CanOptimizeOn() { return false; }
  virtual bool IsDeterministic() = 0;
  // The result size of one call with these argument expressions. The caller keeps it per call: the node is shared
  // and holds no per-call state. The base answers GetReturnSize.
  virtual int32_t CalcReturnSize(TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext);
  // The value for the typed argument values; aOwner is the calling node. A Null result is the Null variant.
  virtual void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult,
                        TzvSqlContext* aContext) = 0;
  // Called when a user lets go of the node; frees it here.
  virtual void InternalRelease();

  // ---- non-virtual operations ----
  // Lets go of a node received from a resolver: drops the reference on its registry entry when it has one, else
  // InternalRelease. Nil does nothing.
  static void Release(TzvSqlAbstractFunc* aFunc);
  TzvSqlParmDef* GetParm(int32_t aIndex) const;
  int32_t ParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
  void SetReturnType(TzvFieldType aDataType, int32_t aDecimalPlaces, int32_t aSize, const TzvString& aCharacterSet,
                     int32_t aCodePage, const TzvString& aCollationName, int32_t aLocale);
  // The locale of the result value (not owned; nil unless set).
  virtual TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);

  // The name and description: the parser's token while one is held, else the text set by code or a stream.
  TzvString FuncNameStr() const;
  void SetFuncNameStr(const TzvString& aText);
  void SetFuncNameToken(PTokenRecord aToken);
  TzvString DescriptionStr() const;
  void SetDescriptionStr(const TzvString& aText);
  void SetDescriptionToken(PTokenRecord aToken);

  TzvSqlReturnTypeType ReturnTypeType() const noexcept { return FReturnTypeType; }
  TzvFieldType ReturnType2() const noexcept { return FReturnType; }
  int32_t ReturnDecimals() const noexcept { return FReturnDecimals; }
  int32_t ArgCount() { return GetArgCount(); }
  int32_t ReturnSize() { return GetReturnSize(); }

  // The registry entry that serves this node (shared nodes only); set by the entry, kept alive by its users.
  IzvInterface* RegistryEntry() const noexcept { return FRegistryEntry; }
  void SetRegistryEntry(IzvInterface* aEntry) noexcept { FRegistryEntry = aEntry; }

  TzvString FReturnCharacterSet;
  int32_t FReturnCodePage = 0;
  TzvString FReturnCollationName;
  int32_t FReturnLocale = 0;
  // The parameters in declaration order; the definitions are freed by the subclass that added them.
  std::vector<TzvSqlParmDef*> FParmList;
  PTokenRecord FFuncName = nullptr;
  TzvString FFuncNameStr;
  PTokenRecord FDescription = nullptr;
  TzvString FDescriptionStr;
  TzvFieldType FReturnType = TzvFieldType::zvtBoolean;
  TzvSqlReturnTypeType FReturnTypeType = TzvSqlReturnTypeType::rttExplicit;
  int32_t FReturnDecimals = 0;
  int32_t FReturnSize = 0;
  TzvLocaleDescriptor* fLocale = nullptr; // not owned

private:
  IzvInterface* FRegistryEntry = nullptr; // not counted: the entry owns the node
};

class TzvSqlBuiltinFunc : public TzvSqlAbstractFunc {
public:
  explicit TzvSqlBuiltinFunc(TzvSqlNode* aParent) : TzvSqlAbstractFunc(aParent) {}

  int32_t GetArgCount() override { return FArgCount; }
  bool IsDeterministic() override { return true; }
  // Built-in instances are shared through the registry and outlive every statement.
  void InternalRelease() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  void Unbind() override {}

  // A built-in routine is never copied, printed or stored: these raise "Method not implemented:".
  void Assign(const TzvSqlNode& aSource) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  bool Simplify(TzvSqlContext* aContext) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  TzvSqlNode* NewInstance(TzvSqlNode* aParent) const override;

  int32_t FArgCount = 0;
};
