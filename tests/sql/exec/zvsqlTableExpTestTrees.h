// Hand-built query trees for the query node tests: column and literal expressions, select items, conditions from
// text, and the stream round trip of a node.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlLogList.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"

// The lines of a script's plan log without their stamps and indentation.
inline std::vector<std::string> zvqPlanLogLines(TzvSqlLogList* aList) {
  std::vector<std::string> lines;
  for (int32_t i = 0; aList != nullptr && i < aList->Count(); ++i) {
    std::string line = zvStringToUtf8(aList->Strings(i));
    const size_t text = line.find("] ");
    line = text == std::string::npos ? line : line.substr(text + 2);
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
  }
  return lines;
}

// Frees a node tree at the end of a scope.
struct TzvNodeFree {
  void operator()(TzvSqlNode* aNode) const {
    if (aNode != nullptr) aNode->Free();
  }
};
template <class T> using TzvNodePtr = std::unique_ptr<T, TzvNodeFree>;

// table.field (table may be empty) as a one-factor expression under aParent.
inline TzvSqlSimpleExpression* zvqColumn(TzvSqlNode* aParent, const TzvString& aTable, const TzvString& aField) {
  auto* expression = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expression);
  expression->AddTerm(term);
  auto* factor = new TzvSqlFacColumn(term);
  term->AddFactor(factor);
  auto* ref = new TzvSqlFieldRef(factor);
  ref->SetTableNameStr(aTable);
  ref->SetFieldNameStr(aField);
  factor->SetFieldRef(ref);
  return expression;
}

// An integer literal as a one-factor expression under aParent.
inline TzvSqlSimpleExpression* zvqInteger(TzvSqlNode* aParent, int64_t aValue) {
  auto* expression = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expression);
  expression->AddTerm(term);
  auto* factor = new TzvSqlFacLit(term);
  term->AddFactor(factor);
  auto* literal = new TzvSqlIntegerLiteral(factor);
  literal->FValue = aValue;
  factor->SetLiteral(literal);
  return expression;
}

// Makers of the select items the tests use: a, b, t.b and the literal 7.
inline TzvSqlSimpleExpression* zvqColA(TzvSqlNode* aParent) {
  return zvqColumn(aParent, u"", u"a");
}
inline TzvSqlSimpleExpression* zvqColB(TzvSqlNode* aParent) {
  return zvqColumn(aParent, u"", u"b");
}
inline TzvSqlSimpleExpression* zvqColTB(TzvSqlNode* aParent) {
  return zvqColumn(aParent, u"t", u"b");
}
inline TzvSqlSimpleExpression* zvqLit7(TzvSqlNode* aParent) {
  return zvqInteger(aParent, 7);
}

// Appends an item (expression with an optional alias) to the select list of aSelect, created when absent.
inline TzvSqlSelection* zvqSelect(TzvSqlSELECT* aSelect, TzvSqlSimpleExpression* (*aMake)(TzvSqlNode*),
                                  const TzvString& aAlias = TzvString()) {
  if (aSelect->SelectionList() == nullptr) aSelect->SetSelectionList(new TzvSqlSelectionList(aSelect));
  auto* item = new TzvSqlSelection(aSelect->SelectionList());
  item->SetSimpleExpression(aMake(item));
  if (!aAlias.empty()) {
    auto* alias = new TzvSqlColumn(item);
    alias->SetColumnNameStr(aAlias);
    item->SetColumn(alias);
  }
  aSelect->SelectionList()->Add(item);
  return item;
}

// Conditions compiled from text; the texts and tokens live as long as the holder.
class TzvqConditions {
public:
  TzvSqlCondExp* Make(const TzvString& aText, TzvSqlNode* aParent) {
    fCompiled.push_back(zvSqlCompileCondition(aText, aParent));
    auto* condition = dynamic_cast<TzvSqlCondExp*>(fCompiled.back().Condition.release());
    EXPECT_NE(condition, nullptr) << zvStringToUtf8(aText);
    return condition;
  }

private:
  std::vector<TzvSqlCompiledCondition> fCompiled;
};

inline TzvBytes zvqStreamBytes(const TzvSqlNode& aNode, bool aEnvelope = true) {
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  if (aEnvelope)
    writer.WriteNode(aNode);
  else
    aNode.SaveToStream(writer);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return TzvBytes(data, data + stream.Size());
}

// The node read back from aBytes (under aOwner; nil for a stand-alone tree).
inline TzvSqlNode* zvqReadNode(const TzvBytes& aBytes, TzvSqlNode* aOwner = nullptr) {
  TzvMemoryStream stream;
  if (!aBytes.empty()) stream.WriteBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  TzvSqlPSMReader reader(stream);
  return reader.ReadNode(aOwner);
}

// A write, then a read of the same bytes: the copy.
template <class T> TzvNodePtr<T> zvqRoundTrip(const T& aNode) {
  TzvSqlNode* read = zvqReadNode(zvqStreamBytes(aNode));
  auto* typed = dynamic_cast<T*>(read);
  EXPECT_NE(typed, nullptr);
  if (typed == nullptr && read != nullptr) read->Free();
  return TzvNodePtr<T>(typed);
}

// The message aCall raised ("" when it returned).
template <class F> std::string zvqRaised(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return zvStringToUtf8(e.ErrorString());
  } catch (const Exception& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}

// Little-endian byte helpers for expected streams.
inline void zvqPutInt(TzvBytes& aBytes, int32_t aValue) {
  for (int i = 0; i < 4; ++i) aBytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(aValue) >> (8 * i)));
}
inline void zvqPutLString(TzvBytes& aBytes, const std::string& aText) {
  zvqPutInt(aBytes, static_cast<int32_t>(aText.size()));
  aBytes.insert(aBytes.end(), aText.begin(), aText.end());
}
inline void zvqPutBytes(TzvBytes& aBytes, const TzvBytes& aMore) {
  aBytes.insert(aBytes.end(), aMore.begin(), aMore.end());
}
