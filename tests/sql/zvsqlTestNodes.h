// Node classes of the SQL tests: a statement and an expression that carry a text and optional children, stand-ins
// for the query layer's SELECT and table expression, and a node whose stream version is chosen by the test and
// that records the reader's Version around its child. They register under their own names in the test
// environment.
#pragma once

#include <functional>
#include <vector>

#include "zvsqlBase.h"
#include "zvllException.h"
#include "zvsqlStream.h"

// A statement with a text and an optional child node.
class TzvSqlTestStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTestStatement)
  explicit TzvSqlTestStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTestStatement() override { FreeChild(Child); }

  int32_t GetVersion() const override { return zvSqlTextVersion({&Text}); }
  void Assign(const TzvSqlNode& aSource) override {
    const auto* s = dynamic_cast<const TzvSqlTestStatement*>(&aSource);
    if (s == nullptr) RaiseNotCompatible(aSource);
    TzvSqlRootNode::Assign(aSource);
    Text = s->Text;
    FreeChild(Child);
    if (s->Child != nullptr) Child = s->Child->Clone(this);
  }
  bool Equals(const TzvSqlNode* aNode) const override {
    const auto* s = dynamic_cast<const TzvSqlTestStatement*>(aNode);
    return s != nullptr && s->Text == Text && NodesIdentical(Child, s->Child);
  }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override {
    aStream.WriteText(Text, GetVersion());
    aStream.WriteNodeOpt(Child);
  }
  void LoadFromStream(TzvSqlPSMReader& aStream) override {
    Text = aStream.ReadText();
    Child = aStream.ReadNodeOpt(this);
  }
  TzvString ToString() const override { return u" STMT " + Text; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override {
    aCallback(this, aUserData);
    if (Child != nullptr) Child->Traverse(aCallback, aUserData, aIncludeNested);
  }

  TzvString Text;
  TzvSqlNode* Child = nullptr;
};

// An expression with a text and optional children (a node list of them when given).
class TzvSqlTestExpr : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTestExpr)
  explicit TzvSqlTestExpr(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTestExpr() override { FreeChild(Child); }

  int32_t GetVersion() const override { return zvSqlTextVersion({&Text}); }
  void Assign(const TzvSqlNode& aSource) override {
    const auto* s = dynamic_cast<const TzvSqlTestExpr*>(&aSource);
    if (s == nullptr) RaiseNotCompatible(aSource);
    Text = s->Text;
    FreeChild(Child);
    if (s->Child != nullptr) Child = s->Child->Clone(this);
  }
  bool Equals(const TzvSqlNode* aNode) const override {
    const auto* s = dynamic_cast<const TzvSqlTestExpr*>(aNode);
    return s != nullptr && s->Text == Text && NodesIdentical(Child, s->Child);
  }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override {
    aStream.WriteText(Text, GetVersion());
    aStream.WriteNodeOpt(Child);
  }
  void LoadFromStream(TzvSqlPSMReader& aStream) override {
    Text = aStream.ReadText();
    Child = aStream.ReadNodeOpt(this);
  }
  TzvString ToString() const override { return u" " + Text; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override {
    aCallback(this, aUserData);
    if (Child != nullptr) Child->Traverse(aCallback, aUserData, aIncludeNested);
  }
  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtInt32; }

  TzvString Text;
  TzvSqlNode* Child = nullptr;
};

// Stand-in of the query layer's SELECT: a statement that answers IsSelectNode, with one optional child.
class TzvSqlTestSelect : public TzvSqlTestStatement {
public:
  explicit TzvSqlTestSelect(TzvSqlNode* aParent) : TzvSqlTestStatement(aParent) { ReChooseLockContainer(); }
  static constexpr const char16_t* NodeClassName = u"TzvSqlTestSelect";
  static TzvSqlNode* NodeCreate(TzvSqlNode* aParent) { return new TzvSqlTestSelect(aParent); }
  const char16_t* ClassName() const noexcept override { return NodeClassName; }
  TzvSqlNode* NewInstance(TzvSqlNode* aParent) const override { return new TzvSqlTestSelect(aParent); }
  bool IsSelectNode() const noexcept override { return true; }
};

// Stand-in of the table expression of UNION, EXCEPT and INTERSECT.
class TzvSqlTestTableExp : public TzvSqlTestStatement {
public:
  explicit TzvSqlTestTableExp(TzvSqlNode* aParent) : TzvSqlTestStatement(aParent) { ReChooseLockContainer(); }
  static constexpr const char16_t* NodeClassName = u"TzvSqlTestTableExp";
  static TzvSqlNode* NodeCreate(TzvSqlNode* aParent) { return new TzvSqlTestTableExp(aParent); }
  const char16_t* ClassName() const noexcept override { return NodeClassName; }
  TzvSqlNode* NewInstance(TzvSqlNode* aParent) const override { return new TzvSqlTestTableExp(aParent); }
  bool IsTableExpNode() const noexcept override { return true; }
};

// Writes the version of its Level, records the reader's Version before and after its child, and may fail on load.
class TzvSqlTestProbe : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTestProbe)
  explicit TzvSqlTestProbe(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTestProbe() override { FreeChild(Child); }

  int32_t GetVersion() const override { return Level; }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override {
    aStream.WriteInt(Level);
    aStream.WriteNodeOpt(Child);
  }
  void LoadFromStream(TzvSqlPSMReader& aStream) override {
    Level = aStream.ReadInt();
    Seen.push_back(aStream.Version());
    Child = aStream.ReadNodeOpt(this);
    Seen.push_back(aStream.Version());
    if (Level < 0) RaiseStatementError(u"probe refused");
  }

  int32_t Level = 1;
  TzvSqlNode* Child = nullptr;
  std::vector<int32_t> Seen;
};

// What aCall raised as "Class: text" (for the exception family the raiser's text, without the family's frame);
// empty when it returned.
template <class F> TzvString zvSqlRaised(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return TzvString(e.ClassName()) + u": " + e.ErrorString();
  } catch (const Exception& e) {
    return TzvString(e.ClassName()) + u": " + e.Message();
  }
  return {};
}

// The bytes of a written node.
TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode);
// A node read from bytes (nil parent); the caller frees it.
TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes);
