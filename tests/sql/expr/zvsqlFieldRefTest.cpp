// Column references over the field doubles (tests/support/sql): what a name resolves to and in which order, values
// of locals, external columns and columns, the assignment table, printing, equality, copies and streams, the
// refusal of arguments on a column, the rebinding after a table is freed; the column factor; the column list.
#include <gtest/gtest.h>

#include <memory>

#include "zvsqlContext.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlParmDef.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestFields.h"
#include "zvsqlTestNodes.h"

namespace {

using FT = TzvFieldType;

// A statement with a table T (column C Int32 = 7, column S WideString 'abc') and a context with a local of the same
// name C (Double), a local L (NullString, size 5, decimals 1) and, when asked, an external column X.
struct TzvRefFixture {
  // The local C holds the Double 2.5 and the column C the Int32 7, so both the type and the value
  // of an answer tell which of the two a name was bound to. The statement gets a bare pointer to
  // the table; Table keeps the ownership.
  TzvRefFixture()
      : Root(new TzvSqlTestBindingStatement(nullptr)), Table(std::make_unique<TzvSqlTestTable>(u"T")),
        LocalC(u"C", nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmIn, nullptr, u"", 0, u"", 0, 0,
               FT::zvtDouble),
        LocalL(u"L", nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmIn, nullptr, u"", 0, u"", 5, 1,
               FT::zvtNullString),
        Context(nullptr, 0, nullptr) {
    Table->AddField(u"C", FT::zvtInt32, TzvVariant(int32_t(7)));
    Table->AddField(u"S", FT::zvtWideString, TzvVariant(u"abc"));
    Root->Tables.push_back(Table.get());
    Context.DefineLocals({{u"C", &LocalC}, {u"L", &LocalL}});
    Context.SetValue(u"C", TzvVariant(2.5), nullptr);
    Context.SetValue(u"L", TzvVariant(u"ab"), nullptr);
  }
  ~TzvRefFixture() { Root->Free(); }
  TzvRefFixture(const TzvRefFixture&) = delete;
  TzvRefFixture& operator=(const TzvRefFixture&) = delete;

  // A reference under the statement (owned by a holder expression freed with the statement).
  TzvSqlFieldRef* Ref(const TzvString& aName, const TzvString& aTable = u"") {
    TzvSqlFacColumn* fac = zvTestColumnExpr(Root, aName, aTable);
    // The factor's parent is the term, and the term's parent is the expression. Holders takes the
    // expression, the top of that chain, so the returned reference stays usable as long as the
    // fixture lives.
    Holders.emplace_back(fac->Parent()->Parent(), [](TzvSqlNode* n) { n->Free(); });
    return fac->FieldRef();
  }
  void WithExternal() {
    // A result of -1 means the name is unknown; otherwise it is the index passed on to the getter,
    // where 3 becomes 100 + 3 = 103. C is accepted beside X so that the row in which a column
    // competes with an external column has a real rival.
    Context.FExternalColumnResolver = [](const TzvString& aName, TzvFieldType& aType, int32_t& aSize, int32_t& aDec,
                                         TzvLocaleDescriptor*& aLocale) {
      if (aName != u"X" && aName != u"C") return -1;
      aType = FT::zvtInt64;
      aSize = aDec = 0;
      aLocale = nullptr;
      return 3;
    };
    Context.FExternalColumnGetter = [](int32_t aIndex) { return TzvVariant(int64_t(100 + aIndex)); };
  }

  // Members are built in this order and destroyed in reverse. The field doubles come first and so
  // stay in force for the whole life of the table, context and references below.
  TzvSqlTestFieldAccessScope Doubles;
  TzvSqlTestBindingStatement* Root;
  std::unique_ptr<TzvSqlTestTable> Table;
  TzvSqlParmDef LocalC, LocalL;
  TzvSqlContext Context;
  std::vector<std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)>> Holders;
};

TzvVariant zvrValue(TzvSqlFieldRef* aRef, TzvSqlContext* aContext) {
  TzvVariant v;
  aRef->GetValue(aContext, v);
  return v;
}

TEST(SqlFieldRef, ResolutionOrder) {
  struct Row {
    const char* Name;
    const char16_t* RefName;
    const char16_t* Table;
    bool External;
    FT Type;
    TzvVariant Value;
    bool Local;
  };
  const std::vector<Row> rows = {
      {"a column wins over a local of the same name", u"C", u"", false, FT::zvtInt32, TzvVariant(int32_t(7)), false},
      {"a column wins over an external column", u"C", u"", true, FT::zvtInt32, TzvVariant(int32_t(7)), false},
      {"a qualified name is never a local", u"C", u"T", false, FT::zvtInt32, TzvVariant(int32_t(7)), false},
      {"a local", u"L", u"", false, FT::zvtNullString, TzvVariant(u"ab   "), true},
      {"an external column", u"X", u"", true, FT::zvtInt64, TzvVariant(int64_t(103)), false},
  };
  for (const Row& row : rows) {
    TzvRefFixture fx;
    if (row.External) fx.WithExternal();
    TzvSqlFieldRef* ref = fx.Ref(row.RefName, row.Table);
    EXPECT_EQ(ref->GetType(&fx.Context), row.Type) << row.Name;
    EXPECT_EQ(zvrValue(ref, &fx.Context), row.Value) << row.Name;
    TzvString local;
    EXPECT_EQ(ref->IsLocalVariable(&fx.Context, local), row.Local) << row.Name;
    // The type of the expected value stands in for its source: only the external row holds an
    // Int64. For X the first check expects true and the second false, for the column C the
    // reverse, and for L the Local flag decides both.
    EXPECT_EQ(ref->RefersToContextVar(&fx.Context), row.Local || row.Value.VarType() == zvVarInt64) << row.Name;
    EXPECT_EQ(ref->IsColumnRef(), !row.Local && row.Value.VarType() != zvVarInt64) << row.Name;
  }

  // Nothing of that name: unresolved, and the next use tries again.
  TzvRefFixture fx;
  TzvSqlFieldRef* ref = fx.Ref(u"N");
  // zvSqlRaised answers the class name and message of what was thrown, so position 0 means that
  // the text begins with this class. When nothing is thrown the text is empty and the search gives
  // npos.
  EXPECT_EQ(zvSqlRaised([&] { ref->GetType(&fx.Context); }).find(u"EzvInternalSQLException"), 0u);
  // If the failed lookup were remembered as final, the column N added below could not be found.
  EXPECT_FALSE(ref->TypeKnown);
  EXPECT_FALSE(ref->IsDeterministic(&fx.Context, true));
  fx.Table->AddField(u"N", FT::zvtWideString, TzvVariant(u"later"));
  EXPECT_EQ(ref->GetType(&fx.Context), FT::zvtWideString);
  EXPECT_EQ(zvrValue(ref, &fx.Context), TzvVariant(u"later"));
  EXPECT_TRUE(ref->IsDeterministic(&fx.Context, true));
  EXPECT_FALSE(ref->IsDeterministic(&fx.Context, false));
}

TEST(SqlFieldRef, FreedTablesAreForgottenAndRebound) {
  TzvRefFixture fx;
  TzvSqlFieldRef* ref = fx.Ref(u"C");
  EXPECT_EQ(zvrValue(ref, &fx.Context), TzvVariant(int32_t(7)));
  EXPECT_EQ(zvrValue(ref, &fx.Context), TzvVariant(int32_t(7)));
  EXPECT_EQ(fx.Root->Binds, 1) << "bound once";
  // The table goes away; a new one with the column takes its place. The reference must not read the freed one.
  fx.Root->Tables.clear();
  // The statement's list was emptied first, so it does not hold a pointer to a destroyed table.
  // The new table has the same name and column but the value 8, so a stale 7 would show.
  fx.Table.reset();
  auto second = std::make_unique<TzvSqlTestTable>(u"T");
  second->AddField(u"C", FT::zvtInt32, TzvVariant(int32_t(8)));
  fx.Root->Tables.push_back(second.get());
  EXPECT_EQ(zvrValue(ref, &fx.Context), TzvVariant(int32_t(8)));
  EXPECT_EQ(fx.Root->Binds, 2);
  EXPECT_TRUE(ref->DependsOn(&fx.Context, zvTestTableProxy(second.get())));
  fx.Root->Tables.clear();
  second.reset();
  // With no table left to bind to, the reference must raise instead of repeating the last value,
  // 8.
  EXPECT_EQ(zvSqlRaised([&] { zvrValue(ref, &fx.Context); }), u"Exception: Invalid field");
}

TEST(SqlFieldRef, RefusalsAndAssignmentTable) {
  TzvRefFixture fx;
  // A column with arguments (a name that is no local: a local's binding errors are dropped).
  TzvSqlFieldRef* withArgs = fx.Ref(u"S");
  auto* arg = new TzvSqlSimpleExpression(withArgs);
  auto* term = new TzvSqlTerm(arg);
  arg->AddTerm(term);
  term->AddFactor(zvTestLit(term, TzvVariant(int32_t(1)), FT::zvtInt32));
  withArgs->AddArg(arg);
  EXPECT_EQ(zvSqlRaised([&] { withArgs->GetType(&fx.Context); }),
            u"EzvSqlException: Arguments not allowed for field reference: S(1)");
  // UPPER without an argument list.
  TzvSqlFieldRef* upper = fx.Ref(u"upper");
  TzvSqlSimpleExpression* argument = nullptr;
  // The name is recognised without regard to case, as it is written in small letters here. UPPER
  // with nothing to work on raises, while a plain column such as C just answers false.
  EXPECT_EQ(zvSqlRaised([&] { upper->IsUpperExpr(argument); }),
            u"EzvInternalSQLException: UPPER expression is empty: ");
  EXPECT_FALSE(fx.Ref(u"C")->IsUpperExpr(argument));

  struct Row {
    FT Own;
    FT Expected;
    bool Accepted;
  };
  const std::vector<Row> rows = {
      {FT::zvtBoolean, FT::zvtInt32, false}, // only with NONSTRICTASSIGNMENT "1"
      {FT::zvtBoolean, FT::zvtBoolean, true},   {FT::zvtChar, FT::zvtBlobWideMemo, true},
      {FT::zvtWideString, FT::zvtInt32, false}, {FT::zvtInt8, FT::zvtFmtBCD, true},
      {FT::zvtDate, FT::zvtTime, true},         {FT::zvtDate, FT::zvtInt32, false},
      {FT::zvtBlob, FT::zvtWideString, true},   {FT::zvtBlob, FT::zvtBlobMemo, false},
      {FT::zvtGuid, FT::zvtWideString, false},  {FT::zvtInterval, FT::zvtDate, false},
  };
  for (const Row& row : rows) {
    // Each pair gets its own table, because the column under test bears the same name V every time
    // and differs only in its type.
    TzvRefFixture local;
    local.Table->AddField(u"V", row.Own);
    TzvSqlFieldRef* ref = local.Ref(u"V");
    // An accepted pair leaves this text empty. A refused one must also mention the type mismatch,
    // so that an unrelated error, such as a column that is not found, cannot pass for a refusal.
    const TzvString raised = zvSqlRaised([&] { ref->MatchType(&local.Context, row.Expected); });
    EXPECT_EQ(raised.empty(), row.Accepted) << int(row.Own) << " -> " << int(row.Expected);
    if (!row.Accepted) {
      EXPECT_NE(raised.find(u"Type mismatch"), TzvString::npos);
    }
  }
}

TEST(SqlFieldRef, PrintingEqualityCopiesAndStreams) {
  TzvRefFixture fx;
  struct Row {
    const char16_t* Name;
    const char16_t* Table;
    const char16_t* Database;
    bool Wildcard;
    const char16_t* Printed;
    const char16_t* Title;
  };
  // The printed form begins with a blank and quotes what cannot stand bare: a reserved word or a
  // name with a space. The title has no quotes and leaves out the database, so DB.T.C gets the
  // title T.C. An empty name becomes * whether the wildcard flag is set or not.
  const std::vector<Row> rows = {
      {u"C", u"", u"", false, u" C", u"C"},           {u"SELECT", u"T", u"", false, u" T.\"SELECT\"", u"T.SELECT"},
      {u"a b", u"", u"", false, u" \"a b\"", u"a b"}, {u"", u"T", u"", false, u" T.*", u"T.*"},
      {u"", u"T", u"", true, u" T.*", u"T.*"},        {u"C", u"T", u"DB", false, u" DB.T.C", u"T.C"},
  };
  for (const Row& row : rows) {
    TzvSqlFieldRef* ref = fx.Ref(row.Name, row.Table);
    ref->SetDatabaseNameStr(row.Database);
    ref->FWasWildcard = row.Wildcard;
    EXPECT_EQ(ref->ToString(), row.Printed);
    EXPECT_EQ(ref->GetTitle(true, false), row.Title);
  }
  // A wildcard of a table and an empty name of the same table are equal; the names compare without case.
  TzvSqlFieldRef* wildcard = fx.Ref(u"", u"T");
  wildcard->FWasWildcard = true;
  EXPECT_TRUE(wildcard->Equals(fx.Ref(u"", u"t")));
  EXPECT_FALSE(wildcard->Equals(fx.Ref(u"C", u"T")));
  EXPECT_TRUE(fx.Ref(u"c", u"T")->Equals(fx.Ref(u"C", u"t")));
  EXPECT_FALSE(fx.Ref(u"C", u"T")->Equals(fx.Ref(u"C", u"U")));

  // A quoted name keeps its quotes out of the name and remembers them.
  TzvSqlFieldRef* quoted = fx.Ref(u"\"C\"");
  EXPECT_TRUE(quoted->Quoted());
  EXPECT_FALSE(fx.Ref(u"C")->Quoted());

  // The name token's location survives a copy; the stream keeps name, qualifier and arguments.
  const TzvString text = u"SELECT\n  T.C";
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
  TzvSqlFieldRef* located = fx.Ref(u"", u"T");
  // Blanks and the line break give no tokens of their own, so SELECT, T, the dot and C are numbers
  // 0 to 3. On the second line two blanks, T and the dot take positions 1 to 4, which puts C at 5.
  located->SetFieldNameToken(tokens->TokenPtr(3));
  auto* arg = new TzvSqlSimpleExpression(located);
  auto* term = new TzvSqlTerm(arg);
  arg->AddTerm(term);
  term->AddFactor(zvTestLit(term, TzvVariant(int32_t(1)), FT::zvtInt32));
  located->AddArg(arg);
  EXPECT_EQ(located->FieldNameStr(), u"C");
  EXPECT_EQ(located->LocationStr(), u" at line 2, pos 5");
  // The copy is not entered in Holders, hence the explicit Free below. Its printed form, C(1),
  // omits the qualifier T now that there is an argument, although the stream still writes it.
  auto* copy = static_cast<TzvSqlFieldRef*>(located->Clone(fx.Root));
  EXPECT_EQ(copy->LocationStr(), u" at line 2, pos 5");
  EXPECT_TRUE(copy->Equals(located));
  EXPECT_EQ(copy->ToString(), u" C(1)");
  copy->Free();

  fx.Root->Child = located->Parent()->Clone(fx.Root); // the column factor
  const TzvBytes bytes = zvSqlWriteBytes(*fx.Root->Child);
  // Factor base (Int, Bool), then the reference: LString name, LString qualifier, Int count, the argument.
  const size_t factorHead = 1 + 4 + 1 + 15 + 4 + 1, refHead = 1 + 4 + 1 + 14;
  // The names TzvSqlFacColumn and TzvSqlFieldRef are 15 and 14 characters long. The heads come to
  // 26 and 20 bytes, so the window compared next starts at offset 46. It is 14 bytes wide: two
  // texts of 4 + 1 bytes and a count of 4. More must follow, because the argument comes after its
  // count.
  ASSERT_GT(bytes.size(), factorHead + refHead + 14);
  EXPECT_EQ(TzvBytes(bytes.begin() + factorHead + refHead, bytes.begin() + factorHead + refHead + 14),
            (TzvBytes{1, 0, 0, 0, 'C', 1, 0, 0, 0, 'T', 1, 0, 0, 0}));
  auto* holder = new TzvSqlTestStatement(nullptr);
  holder->Child = fx.Root->Child->Clone(holder);
  // Equals ignores the case of names, so comparing the bytes as well catches differences that
  // Equals lets through. The node read back belongs to the test, as the holder does, and both are
  // freed by hand.
  TzvSqlNode* back = zvSqlReadBytes(zvSqlWriteBytes(*holder));
  EXPECT_TRUE(back->Equals(holder));
  EXPECT_EQ(zvSqlWriteBytes(*back), zvSqlWriteBytes(*holder));
  back->Free();
  holder->Free();
}

TEST(SqlFieldRef, ColumnFactor) {
  TzvRefFixture fx;
  TzvSqlFieldRef* text = fx.Ref(u"S", u"T");
  auto* fac = static_cast<TzvSqlFacColumn*>(text->Parent());
  fac->FUnaryMinus = true;
  EXPECT_EQ(zvSqlRaised([&] { fac->GetType(&fx.Context); }),
            u"EzvInternalSQLException: Error in statement: Operator/operand mismatch  [- T.S]");
  auto* number = static_cast<TzvSqlFacColumn*>(fx.Ref(u"C")->Parent());
  number->FUnaryMinus = true;
  // The minus leaves the reported type at the column's Int32; the sign is applied when the value
  // is read, turning 7 into -7.
  EXPECT_EQ(number->GetType(&fx.Context), FT::zvtInt32);
  TzvVariant v;
  number->GetValue(&fx.Context, v);
  EXPECT_EQ(v, TzvVariant(int64_t(-7)));
  // Never cached: the next row's value is read.
  fx.Table->Find(u"C")->Value = TzvVariant(int32_t(9));
  number->GetValue(&fx.Context, v);
  EXPECT_EQ(v, TzvVariant(int64_t(-9)));
  fx.Table->Find(u"C")->Value = TzvVariant::Null();
  number->GetValue(&fx.Context, v);
  EXPECT_TRUE(v.IsNull());
  TzvSqlFieldProxy* field = nullptr;
  EXPECT_FALSE(number->IsField(&fx.Context, field)) << "a negated column is no plain field";
  number->FUnaryMinus = false;
  EXPECT_TRUE(number->IsField(&fx.Context, field));
  EXPECT_EQ(field, zvTestFieldProxy(fx.Table->Find(u"C")));
  TzvString database, table, column;
  // fac still carries its minus from the first step. Unlike IsField, which refused the negated
  // number, IsColumn and the title look past the sign: the title is T.S, not - T.S.
  EXPECT_TRUE(fac->IsColumn(database, table, column));
  EXPECT_EQ(table + u"." + column, u"T.S");
  EXPECT_EQ(fac->GetTitle(true), u"T.S");
  EXPECT_TRUE(fac->RefersTo(u"t"));
  EXPECT_TRUE(fac->RefersTo(u"T", u"s"));
  TzvStringList qualified;
  EXPECT_TRUE(fac->AllColumnReferencesQualified(u"T", &qualified));
  EXPECT_EQ(qualified.Count(), 1);
  EXPECT_FALSE(number->AllColumnReferencesQualified(u"T", &qualified));
}

// An info object that counts its destruction.
class TzvCountedInfo : public TzvObject {
public:
  explicit TzvCountedInfo(int32_t& aFreed) : fFreed(aFreed) {}
  ~TzvCountedInfo() override { ++fFreed; }

private:
  int32_t& fFreed;
};

TEST(SqlColumnList, IndexOfClearAndFieldRef) {
  int32_t freed = 0;
  // The test owns this object while the list gets a bare pointer to it. If Clear deleted it as
  // well, it would be destroyed twice.
  auto visible = std::make_unique<TzvCountedInfo>(freed);
  {
    TzvColumnList list;
    list.AddColumn(u"A", visible.get());
    list.AddColumn(u"b", new TzvCountedInfo(freed), true);
    list.AddColumn(u"B", nullptr);
    // Lookup ignores case, so b at 1 and B at 2 both fit, and the lower index wins.
    EXPECT_EQ(list.IndexOf(u"B"), 1) << "the first of two equal names";
    EXPECT_EQ(list.IndexOf(u"c"), -1);
    EXPECT_TRUE(list.Exists(u"a"));
    list.Clear();
    EXPECT_EQ(freed, 1) << "only the hidden column's info";
    EXPECT_EQ(list.Count(), 0);
  }
  EXPECT_EQ(freed, 1);

  TzvRefFixture fx;
  TzvSqlFieldRef* ref = fx.Ref(u"C");
  // Three parents up, past factor and term, is the expression. A column over an expression made of
  // one plain reference gives that reference; over the literal 1, further down, it gives null.
  TzvColumn column(nullptr, ref->Parent()->Parent()->Parent());
  EXPECT_EQ(column.FieldRef(), ref);
  auto* constant = new TzvSqlSimpleExpression(fx.Root);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> keep(constant, [](TzvSqlNode* n) { n->Free(); });
  auto* term = new TzvSqlTerm(constant);
  constant->AddTerm(term);
  term->AddFactor(zvTestLit(term, TzvVariant(int32_t(1)), FT::zvtInt32));
  EXPECT_EQ(TzvColumn(nullptr, constant).FieldRef(), nullptr);

  // Named columns: quoting, equality rules, streams.
  auto* named = new TzvSqlColumn(fx.Root);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> keepNamed(named, [](TzvSqlNode* n) { n->Free(); });
  named->SetColumnNameStr(u"FROM");
  EXPECT_EQ(named->ToString(), u" \"FROM\"");
  named->SetColumnNameStr(u"x y");
  EXPECT_EQ(named->ToString(), u" \"x y\"");
  auto* item = new TzvSqlInsertItem(fx.Root);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> keepItem(item, [](TzvSqlNode* n) { n->Free(); });
  item->SetColumnNameStr(u"Name");
  EXPECT_EQ(item->ToString(), u"Name");
  auto* other = static_cast<TzvSqlInsertItem*>(item->Clone(fx.Root));
  other->SetColumnNameStr(u"NAME");
  EXPECT_TRUE(item->Equals(other));
  other->Free();
  // The name closes the stream: four length bytes, low byte first, then the letters in the case
  // they were given, although Equals takes Name and NAME as the same.
  const TzvBytes bytes = zvSqlWriteBytes(*item);
  EXPECT_EQ(TzvBytes(bytes.end() - 8, bytes.end()), (TzvBytes{4, 0, 0, 0, 'N', 'a', 'm', 'e'}));
}

} // namespace
