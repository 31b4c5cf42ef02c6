// Table references over real tables of the embedded engine, table functions through a stand-in function node, the
// statement table registry and the FROM list: lookups by alias and name, derived column lists, database qualifiers
// and their fallback, open failures, the function-result cache, generated names and repeated aliases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableExp.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestFields.h"
#include "zvsqlTestNodes.h"
#include "zvsrRequestDeadline.h"

TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode);
TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes);

namespace {
// A node read back under a statement.
TzvSqlNode* zvRefReadUnder(const TzvBytes& aBytes, TzvSqlNode* aOwner) {
  // The stream constructor takes a non-const pointer, hence the const_cast. The owner passed on to
  // ReadNode is the one difference from reading with no statement above the node.
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aBytes.data()), static_cast<int32_t>(aBytes.size()));
  TzvSqlPSMReader reader(stream);
  return reader.ReadNode(aOwner);
}
} // namespace

namespace {

// Engine nodes end through their own Free() and not through delete, so a unique_ptr needs this
// deleter to hold one.
template <class T> struct TzvRefFree {
  void operator()(T* aNode) const {
    if (aNode != nullptr) aNode->Free();
  }
};
template <class T> using TzvRefHolder = std::unique_ptr<T, TzvRefFree<T>>;

// A literal whose determinism across rows and within a row the test chooses.
class TzvRefTestArg : public TzvSqlTestFacLit {
public:
  using TzvSqlTestFacLit::TzvSqlTestFacLit;
  // The caller asks one of two questions and aWithinRow selects the answering flag. Both flags
  // true describe a constant, AcrossRows false alone a value that may change from row to row, and
  // both false a value that may change between two calls in the same row.
  bool IsDeterministic(TzvSqlContext*, bool aWithinRow) override { return aWithinRow ? WithinRow : AcrossRows; }
  bool AcrossRows = true;
  bool WithinRow = true;
};

// A table function: counts its calls, records its arguments and answers a new one-column result table each time.
class TzvRefTestFunction : public TzvSqlNode, public IzvSqlTableFunction {
public:
  explicit TzvRefTestFunction(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  const char16_t* ClassName() const noexcept override { return u"TzvRefTestFunction"; }

  // The declared parameter count is the length of Modes, so a test sets the signature by filling
  // the fixture's Modes before the lookup creates the node; the node holds its own copy from then
  // on.
  int32_t GetArgCount() override { return static_cast<int32_t>(Modes.size()); }
  TzvSqlParmMode GetArgMode(int32_t aIndex) override { return Modes.at(static_cast<size_t>(aIndex)); }
  void SetFunctionDatabase(TzvSqlDatabaseProxy* aDatabase) override { Database = aDatabase; }
  // Requires Calls, LastArguments and Database to be set: the first two come from the fixture's
  // lookup, the last from SetFunctionDatabase. The counter and the argument list live in the
  // fixture, so a test can read them without reaching the node.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext*, IzvVariantList* aArguments) override {
    ++(*Calls);
    // Clearing first makes the list describe the latest call alone; a null argument list therefore
    // leaves it empty.
    LastArguments->clear();
    for (int32_t i = 0; aArguments != nullptr && i < aArguments->GetCount(); ++i) {
      TzvVariant v;
      aArguments->GetValue(i, v);
      LastArguments->push_back(v);
    }
    // One nullable Int32 column named R is enough, since the tests look at call counts and object
    // identity and not at rows.
    TzvSqlFieldDefList defs;
    defs.AddField(u"R", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, true, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                  false, nullptr, nullptr, nullptr);
    return Database->CreateTemporaryTableWithoutIndex(nullptr, defs);
  }
  // A fixed true lets a test see that the table reference passes the question on to its function
  // node.
  bool RefersToContextVars(TzvSqlContext*) override { return true; }

  std::vector<TzvSqlParmMode> Modes;
  TzvSqlDatabaseProxy* Database = nullptr;
  int32_t* Calls = nullptr;
  std::vector<TzvVariant>* LastArguments = nullptr;
};

// Builds a block with one SELECT over a fresh proxy and a table T, and keeps lists of what the
// tests create. Nothing here runs the SELECT; tests call the references directly and TearDown
// releases the pieces in a fixed order.
class SqlTableRefTest : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    ASSERT_EQ(Build(u"T"), 0);
    Proxy = NewProxy();
    Script = new TzvSqlBlock;
    Select = new TzvSqlSELECT(Script);
    Select->SetDatabase(Proxy);
    // The lambda captures this fixture, so it must be uninstalled before the fixture dies;
    // TearDown does that first. Names other than F yield null, which a reference reports as a
    // function that was not found.
    zvSqlSetFunctionLookup([this](TzvSqlDatabaseProxy*, const TzvString& aName, TzvSqlNode* aParent) -> TzvSqlNode* {
      if (aName != u"F") return nullptr;
      auto* f = new TzvRefTestFunction(aParent);
      // Copied at creation: changing the fixture's Modes later affects nodes created afterwards,
      // not this one.
      f->Modes = Modes;
      f->Calls = &Calls;
      f->LastArguments = &LastArguments;
      return f;
    });
  }
  void TearDown() override {
    zvSqlSetFunctionLookup({});
    // The SELECT's registry lets go of the references and tables before they are freed.
    if (Select->TablesReferencedByOrder != nullptr) Select->TablesReferencedByOrder->Clear();
    // References go before the tables they point to, and both go before the SELECT that is the
    // default parent of the references.
    for (TzvSqlNode* node : Nodes)
      node->Free();
    for (TzvSqlTableProxy* table : Tables)
      table->Free();
    // The contexts were constructed with Proxy, so they are destroyed before the base fixture's
    // TearDown.
    Contexts.clear();
    // The child goes before the block it was created under.
    Select->Free();
    Script->Free();
    SqlProxyFixture::TearDown();
  }

  // The reference is parented to the SELECT but not added to a FROM list. Nodes records it and
  // TearDown frees it, so a test must not free it as well.
  TzvSqlTableRef* Ref(const TzvString& aTable, const TzvString& aAlias = u"", TzvSqlNode* aParent = nullptr) {
    auto* ref = new TzvSqlTableRef(aParent != nullptr ? aParent : Select);
    ref->SetTablenameStr(aTable);
    ref->SetAliasStr(aAlias);
    Nodes.push_back(ref);
    return ref;
  }
  // Builds a reference with an empty table name and the function name F. The makers run in order
  // and each product is wrapped as expression, term and factor, because AddParm takes a whole
  // expression; an empty list gives a call without arguments.
  TzvSqlTableRef* FuncRef(std::initializer_list<TzvSqlFac*(*)(TzvSqlNode*)> aArgs = {}) {
    TzvSqlTableRef* ref = Ref(u"");
    ref->SetFuncNameStr(u"F");
    for (auto make : aArgs) {
      auto* e = new TzvSqlSimpleExpression(ref);
      auto* t = new TzvSqlTerm(e);
      e->AddTerm(t);
      t->AddFactor(make(t));
      ref->AddParm(e);
    }
    return ref;
  }
  // Returns a raw pointer that stays valid until TearDown: the vector may grow, but the contexts
  // themselves sit behind unique_ptr and do not move.
  TzvSqlContext* NewContext() {
    Contexts.push_back(std::make_unique<TzvSqlContext>(Proxy, 0, nullptr));
    return Contexts.back().get();
  }
  // A table the test frees (the statement that would own it does not exist here).
  TzvSqlTableProxy* Keep(TzvSqlTableProxy* aTable) {
    // Records a table for freeing when it has an owner that is not a table reference. A null
    // table, one without an owner or one owned by a reference passes through unrecorded. The
    // argument comes back unchanged, so the call can wrap a GetTable inside an assertion.
    if (aTable != nullptr && aTable->Owner() != nullptr && dynamic_cast<TzvSqlTableRef*>(aTable->Owner()) == nullptr)
      Tables.push_back(aTable);
    return aTable;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  TzvSqlBlock* Script = nullptr;
  TzvSqlSELECT* Select = nullptr;
  std::vector<TzvSqlNode*> Nodes;
  std::vector<TzvSqlTableProxy*> Tables;
  std::vector<std::unique_ptr<TzvSqlContext>> Contexts;
  std::vector<TzvSqlParmMode> Modes;
  int32_t Calls = 0;
  std::vector<TzvVariant> LastArguments;
};

// Leaves both determinism flags at true and fixes the value at 5, which the tests expect to see
// among the recorded arguments and in the printed text.
TzvSqlFac* zvRefConstant(TzvSqlNode* aParent) {
  auto* f = new TzvRefTestArg(aParent);
  f->Value = TzvVariant(int32_t(5));
  return f;
}
TzvSqlFac* zvRefOuterColumn(TzvSqlNode* aParent) {
  // The downcast holds because zvRefConstant creates a TzvRefTestArg in every case; its return
  // type is wider to fit the maker signature FuncRef takes.
  auto* f = static_cast<TzvRefTestArg*>(zvRefConstant(aParent));
  f->AcrossRows = false;
  return f;
}
TzvSqlFac* zvRefVolatile(TzvSqlNode* aParent) {
  auto* f = static_cast<TzvRefTestArg*>(zvRefConstant(aParent));
  f->AcrossRows = f->WithinRow = false;
  return f;
}

} // namespace

TEST_F(SqlTableRefTest, AliasAndNameLookups) {
  TzvSqlTableRef* ref = Ref(u"t", u"x");
  TzvSqlContext* c = NewContext();
  TzvString text;
  // No GetTable precedes this call, so FindField has to open the table itself; the TableInternal()
  // calls below depend on it. Qualifier and column match regardless of case (X for x, name for
  // Name), and the field keeps the table's own spelling.
  TzvSqlFieldProxy* field = ref->FindField(c, u"", u"X", u"name", u"", text);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->Name(), u"Name");
  EXPECT_EQ(ref->TableInternal()->Alias(), u"x");
  EXPECT_EQ(ref->FindField(c, u"", u"t", u"name", u"", text), nullptr) << "an aliased table is not named by its name";
  EXPECT_EQ(ref->FindField(c, u"", u"x", u"nosuch", u"", text), nullptr);
  EXPECT_EQ(ref->FindField(c, u"otherdb", u"x", u"ID", u"", text), nullptr);
  EXPECT_EQ(ref->FindTable(c, Select, u"", u"X"), ref->TableInternal());
  // FindTable accepts the real name even when an alias is set, unlike FindField above, which
  // refuses the qualifier t for the same reference.
  EXPECT_EQ(ref->FindTable(c, Select, u"", u"T"), ref->TableInternal());
  EXPECT_EQ(ref->FindTable(c, Select, u"", u"u"), nullptr);
  EXPECT_TRUE(ref->HasColumn(u"id"));
  EXPECT_FALSE(ref->HasColumn(u"zz"));
  EXPECT_TRUE(ref->IsResultTable(ref->TableInternal()));
  EXPECT_EQ(ref->SQLName(), u"x");
  EXPECT_TRUE(ref->RefersTo(u"T"));
  EXPECT_FALSE(ref->RefersTo(u"x")) << "the alias is not a table name";

  // Without an alias the table name takes over as column qualifier and as SQLName; with neither,
  // SQLName falls back to UNNAMED.
  TzvSqlTableRef* plain = Ref(u"t");
  EXPECT_NE(plain->FindField(c, u"", u"T", u"ID", u"", text), nullptr);
  EXPECT_EQ(plain->SQLName(), u"t");
  EXPECT_EQ(Ref(u"")->SQLName(), u"UNNAMED");
}

TEST_F(SqlTableRefTest, DerivedColumnListRenamesOnEveryOpen) {
  TzvSqlTableRef* ref = Ref(u"t", u"x");
  auto* columns = new TzvSqlNodeList(ref);
  // Two names for the two columns of T, applied by position: field 0 becomes a and field 1 becomes
  // b.
  for (const char16_t* name : {u"a", u"b"}) {
    auto* item = new TzvSqlInsertItem(columns);
    item->SetColumnNameStr(name);
    columns->Add(item);
  }
  ref->SetColumnList(columns);
  TzvSqlContext* c = NewContext();
  TzvSqlTableProxy* first = Keep(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->FieldCount(), 2);
  EXPECT_EQ(first->FieldNC(0)->Name(), u"a");
  EXPECT_EQ(first->FieldNC(1)->Name(), u"b");
  EXPECT_EQ(ref->TableInternal(), first);
  // A second open yields another proxy, so the renaming has to be applied again and not just once
  // per reference.
  TzvSqlTableProxy* second = Keep(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
  ASSERT_NE(second, nullptr);
  // Compares addresses only; first has been freed by now and must not be dereferenced.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->FieldNC(0)->Name(), u"a");
  EXPECT_EQ(ref->TableInternal(), second);
  // The first renamed proxy was handed to the reference and freed when the second replaced it.
  std::erase(Tables, first);
  EXPECT_EQ(ref->ToString(), u" t AS x") << "a named reference prints no column list";
}

TEST_F(SqlTableRefTest, QualifiersAndTheirFallback) {
  TzvSqlContext* c = NewContext();
  TzvSqlTableRef* missing = Ref(u"nosuchtable");
  missing->SetDatabaseNameStr(Under("nosuchfolder"));
  // Caught by hand because the test checks the error code and not just the exception type;
  // ADD_FAILURE covers the case where nothing is thrown.
  try {
    missing->GetTable(c, Select, TzvSqlOpenmode::somReadOnly);
    ADD_FAILURE() << "a missing folder must fail";
  } catch (const EzvSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), 10018);
  }

  Proxy->SetDefaultDatabaseStr(u"db1");
  TzvSqlTableRef* t = Ref(u"t");
  // DatabaseNameStr shows the proxy's default database when the reference has no name of its own,
  // while OwnDatabaseName tells what the reference itself holds. The two must be kept apart, or
  // the fallback would turn into a stored qualifier.
  EXPECT_EQ(t->DatabaseNameStr(), u"db1");
  EXPECT_EQ(t->ToString(), u" db1.t");
  t->SetDatabaseNameStr(u"db1");
  EXPECT_EQ(t->OwnDatabaseName(), u"") << "writing the shown value leaves the reference unqualified";
  ASSERT_NE(Keep(t->GetTable(c, Select, TzvSqlOpenmode::somReadOnly)), nullptr) << "the fallback is this database";

  TzvRefHolder<TzvSqlNode> back(zvSqlReadBytes(zvSqlWriteBytes(*t)));
  // Read back under no statement, the reference holds the name it was written with.
  EXPECT_EQ(static_cast<TzvSqlTableRef*>(back.get())->OwnDatabaseName(), u"db1");

  // A copy into a statement with the same fallback stays unqualified; another statement's copy is qualified.
  TzvRefHolder<TzvSqlNode> same(t->Clone(Select));
  EXPECT_EQ(static_cast<TzvSqlTableRef*>(same.get())->OwnDatabaseName(), u"");
  // The other statement's proxy and default database are not those of Select, so an unqualified
  // copy would lose its meaning there; the clone has to carry db1 explicitly.
  TzvSqlBlock other;
  auto* otherSelect = new TzvSqlTestSelect(&other);
  TzvRefHolder<TzvSqlNode> moved(t->Clone(otherSelect));
  EXPECT_EQ(static_cast<TzvSqlTableRef*>(moved.get())->OwnDatabaseName(), u"db1");
  // The clone is released before otherSelect, its parent, and otherSelect before the block that
  // goes out of scope at the end of the test.
  moved.reset();
  otherSelect->Free();

  // A token survives writing the text it shows.
  TzvSqlCompiledCondition tokens = zvSqlCompileCondition(u"zz = 1", Select);
  t->SetTablenameToken(tokens.Tokens->TokenPtr(0));
  EXPECT_EQ(t->TablenameStr(), u"zz");
  const TzvString location = t->LocationStr();
  EXPECT_FALSE(location.empty());
  t->SetTablenameStr(u"zz");
  EXPECT_EQ(t->LocationStr(), location);
  t->SetTablenameStr(u"t");
  EXPECT_EQ(t->LocationStr(), u"");
}

TEST_F(SqlTableRefTest, MissingTablesAndTablesThatCannotBeOpened) {
  TzvSqlContext* c = NewContext();
  {
    // Another session holds the table exclusively: the open fails with the engine's reason, not as a missing table.
    TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
    // The lock lasts as long as held, so the inner block must end before the rest of the test
    // opens tables.
    SqlTableRef held(other->TableByName(nullptr, u"", u"T", u"", TzvSqlOpenmode::somWriteExclusive, true, u""));
    ASSERT_NE(held, nullptr);
    // Bounds the wait for the locked table; the setting is put back after the try block, also when
    // the expected exception was caught.
    zvSetTimeout(300, true);
    // Starting at 0 makes a successful open fail the first check below. The second check keeps a
    // locked table distinct from an absent one, which could otherwise be mistaken for a view name.
    TzvResult code = 0;
    try {
      Keep(Ref(u"t")->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
    } catch (const EzvSqlDatabaseProxyException& e) {
      code = e.ErrorCode();
    }
    zvSetTimeout(0, true);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, zvSqlRcTableDoesNotExist);
  }

  TzvSqlTableRef* missing = Ref(u"missing");
  // An absent table is reported by a null result and not by an exception.
  EXPECT_EQ(missing->GetTable(c, Select, TzvSqlOpenmode::somReadOnly), nullptr);
  EXPECT_FALSE(missing->IsView);

  // A view opener stands in for the view statements.
  int opened = 0;
  // The process-wide opener is put back however the test ends: later tests of this program serve real views through
  // it.
  struct TRestore {
    TzvSqlViewOpener Previous;
    // The opener captures opened and other locals by reference. restore is declared after opened
    // and is therefore destroyed first, so the opener is gone before what it refers to.
    ~TRestore() { zvSqlSetViewOpener(std::move(Previous)); }
  } restore{zvSqlSetViewOpener([&](TzvSqlTableRef* aRef, TzvSqlBlock* aBlock, TzvSqlContext*, const TzvString& aName,
                                   TzvSqlDatabaseProxy* aDb) -> TzvSqlTableProxy* {
    ++opened;
    EXPECT_EQ(aBlock, Script);
    EXPECT_EQ(aDb, Proxy);
    // Null means that no such view exists, so GetTable on the name missing still ends in null.
    if (aName != u"V") return nullptr;
    // Serves the view from the real table T, which is enough to show that the reference marks
    // itself as a view.
    return aDb->TableByName(aRef, u"", u"T", u"", TzvSqlOpenmode::somReadOnly, true, u"");
  })};
  EXPECT_EQ(Ref(u"missing")->GetTable(c, Select, TzvSqlOpenmode::somReadOnly), nullptr);
  TzvSqlTableRef* view = Ref(u"V");
  EXPECT_NE(view->GetTable(c, Select, TzvSqlOpenmode::somReadOnly), nullptr);
  EXPECT_TRUE(view->IsView);
  EXPECT_EQ(opened, 2);
  view->RefreshView(c);
  EXPECT_EQ(opened, 3);
  EXPECT_TRUE(static_cast<bool>(view->Refresh()));
}

TEST_F(SqlTableRefTest, AProxyFreedElsewhereIsForgotten) {
  TzvSqlContext* c = NewContext();
  TzvSqlTableRef* ref = Ref(u"t");
  // Not passed through Keep, because the test frees this table itself and TearDown would free it a
  // second time.
  TzvSqlTableProxy* table = ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly);
  ASSERT_NE(table, nullptr);
  // A second holder of the same proxy: freeing the table must reset both the reference and this
  // registry entry to null, or one of them would be left dangling.
  TzvInternalTableRef entry(u"", u"t", ref, table, false, false, {}, nullptr);
  // Freed below by its owner.
  EXPECT_EQ(entry.Table(), table);
  table->Free(); // its owner, the statement, lets it go
  EXPECT_EQ(ref->TableInternal(), nullptr);
  EXPECT_EQ(entry.Table(), nullptr);
  TzvSqlTableProxy* again = Keep(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
  EXPECT_NE(again, nullptr);
  // Unbind makes the reference drop its table pointer while the proxy still exists.
  ref->Unbind();
  EXPECT_EQ(ref->TableInternal(), nullptr);
}

TEST_F(SqlTableRefTest, TableFunctionCallsFollowTheContext) {
  struct Case {
    const char* Name;
    TzvSqlFac* (*Arg)(TzvSqlNode*);
    int CallsAfterRepeat;  // a second GetTable in the same state
    int CallsAfterRowMove; // then the rows-read counter moves
  };
  // The first number is the call count after repeating GetTable unchanged, the second after
  // RecordsRead moves. A constant stays at 1 and 1; an outer column reuses its result within the
  // row and is called again for the next, 1 then 2; a volatile argument calls at each request, 2
  // then 3.
  for (const Case& k : {Case{"constant", &zvRefConstant, 1, 1}, Case{"outer column", &zvRefOuterColumn, 1, 2},
                        Case{"volatile", &zvRefVolatile, 2, 3}}) {
    SCOPED_TRACE(k.Name);
    Calls = 0;
    Modes = {TzvSqlParmMode::pmIn};
    TzvSqlTableRef* ref = FuncRef({k.Arg});
    TzvSqlContext* c = NewContext();
    TzvSqlTableProxy* result = ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly);
    ASSERT_NE(result, nullptr);
    // Recorded directly, because Keep would skip a table that has no owner or is owned by a
    // reference.
    Tables.push_back(result);
    EXPECT_EQ(Calls, 1);
    ASSERT_EQ(LastArguments.size(), 1u);
    EXPECT_EQ(LastArguments[0].AsInt64(), 5);
    // The function answers a new table per call, yet the reference must hand out the same proxy,
    // since callers may hold on to it across calls.
    EXPECT_EQ(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly), result) << "the result object stays";
    EXPECT_EQ(Calls, k.CallsAfterRepeat);
    c->RecordsRead += 1;
    ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly);
    EXPECT_EQ(Calls, k.CallsAfterRowMove);
    // The counts differ by case at this point, so the remaining checks are relative: a new
    // generation adds one call and a different context one more, even for a constant argument.
    const int before = Calls;
    c->IncGeneration();
    ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly);
    EXPECT_EQ(Calls, before + 1) << "a new generation calls again";
    ref->GetTable(NewContext(), Select, TzvSqlOpenmode::somReadOnly);
    EXPECT_EQ(Calls, before + 2) << "another context calls again";
    EXPECT_EQ(ref->GetFuncTable(), result);
    EXPECT_TRUE(ref->RefersToContextVars(c)) << "the function node answers";
  }
}

TEST_F(SqlTableRefTest, TableFunctionArgumentsAndErrors) {
  // An OUT parameter passed a local variable receives Null; an IN one the variable's value.
  TzvSqlParmDef local(u"V", nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmInOut, nullptr, u"", 0, u"", 0, 0,
                      TzvFieldType::zvtInt32);
  TzvSqlContext* c = NewContext();
  c->DefineLocals({{u"V", &local}});
  c->SetValue(u"V", TzvVariant(int32_t(9)), nullptr);
  // Both parameters receive the same variable V, holding 9. The OUT position must hide the value
  // and the IN position must pass it, giving Null and 9.
  Modes = {TzvSqlParmMode::pmOut, TzvSqlParmMode::pmIn};
  TzvSqlTableRef* ref = FuncRef();
  for (int i = 0; i < 2; ++i) {
    TzvSqlFacColumn* fac = zvTestColumnExpr(ref, u"V");
    // zvTestColumnExpr returns the innermost factor; two steps up, past the term, lies the
    // expression that AddParm needs.
    ref->AddParm(static_cast<TzvSqlSimpleExpression*>(fac->Parent()->Parent()));
  }
  Tables.push_back(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
  ASSERT_EQ(LastArguments.size(), 2u);
  EXPECT_TRUE(LastArguments[0].IsNull());
  EXPECT_EQ(LastArguments[1].AsInt64(), 9);
  EXPECT_EQ(ref->ToString(), u" TABLE(F( V,  V) )");

  TzvSqlTableRef* unknown = Ref(u"");
  // The fixture's lookup answers null for G, which leads to the not-found error.
  unknown->SetFuncNameStr(u"G");
  EXPECT_EQ(zvSqlRaised([&] { unknown->GetTable(c, Select, TzvSqlOpenmode::somReadOnly); }),
            u"EzvInternalSQLException: Function \"G\" not found");
  // Two declared modes against one argument. The count is checked before the call and the message
  // names both numbers.
  Modes = {TzvSqlParmMode::pmIn, TzvSqlParmMode::pmIn};
  TzvSqlTableRef* few = FuncRef({&zvRefConstant});
  EXPECT_EQ(zvSqlRaised([&] { few->GetTable(c, Select, TzvSqlOpenmode::somReadOnly); }),
            u"EzvInternalSQLException: Function \"F\" expects 2 arguments, 1 given");
}

TEST_F(SqlTableRefTest, CopiesComparisonsTextAndStream) {
  // The names differ in the case of a non-ASCII letter, so a comparison folding ASCII alone would
  // call them different. Database and alias differ in case too.
  TzvSqlTableRef* named = Ref(u"\u00c4rger", u"x");
  named->SetDatabaseNameStr(u"db2");
  TzvSqlTableRef* lower = Ref(u"\u00e4rger", u"X");
  lower->SetDatabaseNameStr(u"DB2");
  EXPECT_TRUE(named->Equals(lower)) << "Equals folds case by the locale";
  EXPECT_EQ(named->ToString(), u" db2.\"\u00c4rger\" AS x") << "quoted as a column reference would be";
  TzvRefHolder<TzvSqlNode> back(zvSqlReadBytes(zvSqlWriteBytes(*named)));
  EXPECT_TRUE(back->Equals(named));
  EXPECT_EQ(back->ToString(), named->ToString());

  Modes = {TzvSqlParmMode::pmIn, TzvSqlParmMode::pmIn};
  // Two arguments for the two modes set above; f2 has another function name and no arguments, yet
  // equals f1 because the alias agrees.
  TzvSqlTableRef* f1 = FuncRef({&zvRefConstant, &zvRefConstant});
  f1->SetAliasStr(u"r");
  EXPECT_EQ(f1->ToString(), u" TABLE(F( 5,  5) ) AS r");
  TzvSqlTableRef* f2 = FuncRef();
  f2->SetFuncNameStr(u"Other");
  f2->SetAliasStr(u"r");
  EXPECT_TRUE(f1->Equals(f2)) << "function names and arguments take no part";
  TzvRefHolder<TzvSqlNode> fback(zvRefReadUnder(zvSqlWriteBytes(*f1), Select));
  EXPECT_EQ(fback->ToString(), f1->ToString());
  auto* copy = static_cast<TzvSqlTableRef*>(f1->Clone(Select));
  Nodes.push_back(copy);
  EXPECT_EQ(copy->ParmCount(), 2);
  // Different expression pointers show that the clone has its own parameter trees, so the copy and
  // the original can be freed separately.
  EXPECT_NE(copy->GetParm(0)->ValueExp(), f1->GetParm(0)->ValueExp());
  EXPECT_EQ(copy->ToString(), f1->ToString());

  // Reserved words and names a bare identifier cannot spell print quoted, so that the text reads back.
  TzvSqlTableRef* reserved = Ref(u"ORDER", u"select");
  reserved->SetDatabaseNameStr(u"my db");
  EXPECT_EQ(reserved->ToString(), u" \"my db\".\"ORDER\" AS \"select\"");
  f2->SetFuncNameStr(u"FROM");
  EXPECT_EQ(f2->ToString(), u" TABLE(\"FROM\"() ) AS r");

  // The leading # marks a temporary table name; no table has to exist for this answer.
  EXPECT_TRUE(Ref(u"#tmp")->RefersToTemp());
  EXPECT_FALSE(Ref(u"t")->RefersToTemp());
}

TEST_F(SqlTableRefTest, RegistryNamesAndAliases) {
  TzvSqlContext* c = NewContext();
  Select->TableAliases->Clear();
  TzvInternalTableRefList* registry = Select->TablesReferencedByOrder;
  // An index into the still empty registry raises an error instead of returning null.
  EXPECT_EQ(zvSqlRaised([&] { registry->GetItem(0); }), u"EzvInternalSQLException: Index out of range");
  Ref(u"t", u"a")->AddTableReference(c, Select);
  // Three function references with neither name nor alias. Their registry names must differ to be
  // found apart: the first is $$UNNAMED and the next two get the suffixes _2 and _3.
  for (int i = 0; i < 3; ++i)
    FuncRef()->AddTableReference(c, Select);
  ASSERT_EQ(registry->Count(), 4);
  // The entry is named by the table, t, although the reference has the alias a; FindTableRef below
  // still finds it by that alias.
  EXPECT_EQ(registry->GetItem(0)->Name, u"t");
  EXPECT_EQ(registry->GetItem(1)->Name, u"$$UNNAMED");
  EXPECT_EQ(registry->GetItem(2)->Name, u"$$UNNAMED_2");
  EXPECT_EQ(registry->GetItem(3)->Name, u"$$UNNAMED_3");
  EXPECT_EQ(registry->IndexOf(u"", u"T"), 0);
  // A database name that does not match hides the entry, and -1 stands for not found.
  EXPECT_EQ(registry->IndexOf(u"nodb", u"T"), -1);
  EXPECT_EQ(registry->FindTableRef(u"", u"A", c), registry->GetItem(0)->TableRef2);
  EXPECT_EQ(registry->FindTableRef(u"", u"zz", c), nullptr);

  // A repeated alias fails with the position of the second one.
  TzvSqlCompiledCondition tokens = zvSqlCompileCondition(u"x = a", Select);
  TzvSqlTableRef* second = Ref(u"u");
  second->SetAliasToken(tokens.Tokens->TokenPtr(2));
  EXPECT_EQ(zvSqlRaised([&] { second->AddTableReference(c, Select); }),
            u"EzvInternalSQLException: Error in statement: Ambiguous table reference:a" + second->AliasLocationStr());
  // The failed call must leave the registry as it was, without a half-added fifth entry.
  EXPECT_EQ(registry->Count(), 4);
  registry->Clear();
  EXPECT_EQ(registry->Count(), 0);
}

TEST_F(SqlTableRefTest, TemporaryTableIsReopenedBeforeEachRun) {
  TzvSqlContext* c = NewContext();
  // A statement temporary table #W (over a cursor of a table of the database) with one row.
  ASSERT_EQ(Build(u"Stash", false, false), 0);
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(Db->CursorOpen(cursor, u"Stash", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                           false, {}, 500, nullptr),
            0);
  // The dynamic_cast gives null if the opened cursor is not a TzvSqlAbstractCursor; the engine's
  // cursor has to implement that interface for the temporary table to work.
  Proxy->MakeTempFromCursor(u"#W", dynamic_cast<TzvSqlAbstractCursor*>(cursor));
  // Opens its own writable proxy for each insert and releases it on return, so rows arrive behind
  // the back of the read-only proxy under test.
  auto insert = [&](int32_t aId) {
    SqlTableRef w(Proxy->TableByName(nullptr, u"", u"#W", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    w->Insert();
    w->FieldsDescriptor()->SetRecordField(0, w->RecordBuffer(), &aId);
    w->Post(false);
  };
  insert(1);

  TzvSqlTableRef* ref = Ref(u"#W");
  TzvSqlTableProxy* table = Keep(ref->GetTable(c, Select, TzvSqlOpenmode::somReadOnly));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(table->IsTemp());
  TzvInternalTableRef entry(u"", u"#W", ref, table, false, false, {}, nullptr);
  EXPECT_EQ(Ids(table), std::vector<int32_t>({1}));
  // Row 2 is added after table was opened, so seeing it below depends on Refresh. The reopening
  // must happen inside the same proxy, because the entry and the reference both point to it.
  insert(2);
  entry.Refresh(c);
  EXPECT_EQ(entry.Table(), table) << "the entry keeps its proxy";
  EXPECT_EQ(ref->TableInternal(), table);
  std::vector<int32_t> ids = Ids(table);
  // Sorted because the order of the rows is not part of what is tested.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<int32_t>({1, 2}));
}

TEST_F(SqlTableRefTest, CountsOfTheFirstGroupColumnNeedNoRows) {
  TzvSqlContext* c = NewContext();
  TzvSqlTableRef* ref = Ref(u"t");
  // Opens T so that the aggregate arguments below can be bound to real fields.
  TzvSqlTableProxy* table = ref->GetResultTable(c);
  ASSERT_NE(table, nullptr);
  auto* groups = new TzvSqlGroupColumnList(Select);
  auto* first = new TzvSqlGroupColumn(groups);
  first->SetFieldNameStr(u"ID");
  groups->Add(first);
  Select->SetGroupColumnList(groups);
  auto* list = new TzvSqlAggregateList(Select);
  std::vector<TzvSqlAggregate*> aggregates;
  // Adds one aggregate to the list; a null column gives COUNT(*). The argument's field is bound by
  // hand, as no statement is prepared here that would resolve it.
  auto add = [&](TzvSQLAggFunction aFunction, const char16_t* aColumn) {
    auto* a = new TzvSqlAggregate(list);
    a->SetAgFunction(aFunction);
    if (aColumn != nullptr) {
      TzvSqlFacColumn* fac = zvTestColumnExpr(a, aColumn);
      fac->FieldRef()->SetField(table->FieldByName(aColumn));
      a->SetArgument(static_cast<TzvSqlSimpleExpression*>(fac->Parent()->Parent()));
    }
    aggregates.push_back(a);
    a->AddAggregate(list);
  };
  add(TzvSQLAggFunction::agCount, nullptr);
  add(TzvSQLAggFunction::agCount, u"ID");
  // With ID as first group column, COUNT(*) and COUNT(ID) can be answered without reading records.
  EXPECT_FALSE(list->NeedToReadRecords(c));
  first->SetFieldNameStr(u"id");
  EXPECT_TRUE(list->NeedToReadRecords(c)) << "the field name compares case-sensitively";
  first->SetFieldNameStr(u"ID");
  // Name is not the first group column, so one such count is enough to require the records,
  // whatever the other aggregates are.
  add(TzvSQLAggFunction::agCount, u"Name");
  EXPECT_TRUE(list->NeedToReadRecords(c));
  // Empties the list without freeing the aggregates; the vector still holds them for the cleanup
  // at the end.
  list->Clear();
  add(TzvSQLAggFunction::agCount, nullptr);
  // SUM needs the records even over the group column, so the shortcut is tied to the function as
  // well as to the column.
  add(TzvSQLAggFunction::agSum, u"ID");
  EXPECT_TRUE(list->NeedToReadRecords(c));

  list->Free(); // does not own the aggregates
  for (TzvSqlAggregate* a : aggregates)
    a->Free();
  // Detached before it is freed, because TearDown still frees Select and would otherwise find a
  // pointer to a dead list.
  Select->SetGroupColumnList(nullptr);
  groups->Free();
}

namespace {

// A FROM item that is a join of two named tables, with an ON condition from text (none when empty).
TzvSqlTableRef* zvRefJoinItem(TzvSqlTableRefList* aFrom, TzvSqlJoinType aType, const TzvString& aLeft,
                              const TzvString& aRight, std::vector<TzvSqlCompiledCondition>& aTexts,
                              const TzvString& aOn = u"") {
  // Builds the nesting a parsed join has: a reference without a table name holding a table
  // expression, which holds the join with its two named sides.
  auto* item = new TzvSqlTableRef(aFrom);
  auto* exp = new TzvSqlTableExp(item);
  item->SetTableExp(exp);
  auto* join = new TzvSqlJoinTableExp(exp);
  exp->SetJoinTableExp(join);
  join->SetJoinType(aType);
  auto* left = new TzvSqlTableRef(join);
  left->SetTablenameStr(aLeft);
  join->SetTableRef1(left);
  auto* right = new TzvSqlTableRef(join);
  right->SetTablenameStr(aRight);
  join->SetTableRef2(right);
  if (!aOn.empty()) {
    // The compiled text stays in aTexts while its condition is released to the join, so the
    // caller's vector must outlive the tree that uses its tokens.
    aTexts.push_back(zvSqlCompileCondition(aOn, join));
    join->SetCondExp(static_cast<TzvSqlCondExp*>(aTexts.back().Condition.release()));
  }
  aFrom->Add(item);
  return item;
}

// Lists the FROM items in order. An item without a table name shows as (join), so a join that was
// not flattened stands out in a comparison.
std::vector<TzvString> zvRefNames(const TzvSqlTableRefList* aFrom) {
  std::vector<TzvString> names;
  for (int32_t i = 0; i < aFrom->Count(); ++i)
    names.push_back(aFrom->GetItem(i)->TablenameStr().empty() ? u"(join)" : aFrom->GetItem(i)->TablenameStr());
  return names;
}

} // namespace

TEST_F(SqlTableRefTest, SimpleJoinsAreFlattenedInPlace) {
  TzvSqlContext* c = NewContext();
  // Declared before the SELECTs of the blocks below, so the compiled texts outlive the conditions
  // taken from them.
  std::vector<TzvSqlCompiledCondition> texts;
  auto named = [&](TzvSqlTableRefList* aFrom, const TzvString& aName) {
    auto* ref = new TzvSqlTableRef(aFrom);
    ref->SetTablenameStr(aName);
    aFrom->Add(ref);
  };

  {
    // t CROSS JOIN u, v
    TzvRefHolder<TzvSqlSELECT> s(new TzvSqlSELECT(Script));
    auto* from = new TzvSqlTableRefList(s.get());
    s->SetTableRefList(from);
    zvRefJoinItem(from, TzvSqlJoinType::jtCross, u"t", u"u", texts);
    named(from, u"v");
    // The join item is replaced at its own position by its two sides, so t, u comes before v.
    // Keeping the order matters because it decides the column order of a SELECT *.
    EXPECT_TRUE(from->Simplify(c));
    EXPECT_EQ(zvRefNames(from), (std::vector<TzvString>{u"t", u"u", u"v"}));
    // The sides were children of the join; they must be reparented to the list, since the join is
    // no longer part of it.
    EXPECT_EQ(from->GetItem(0)->Parent(), from);
    // The return value tells whether something changed, so a second pass over plain tables answers
    // false.
    EXPECT_FALSE(from->Simplify(c));
    EXPECT_EQ(s->CondExpWhere(), nullptr) << "a cross join adds no condition";
  }
  {
    // v, t JOIN u ON t.k = u.k without WHERE
    TzvRefHolder<TzvSqlSELECT> s(new TzvSqlSELECT(Script));
    auto* from = new TzvSqlTableRefList(s.get());
    s->SetTableRefList(from);
    named(from, u"v");
    zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts, u"t.k = u.k");
    EXPECT_TRUE(from->Simplify(c));
    EXPECT_EQ(zvRefNames(from), (std::vector<TzvString>{u"v", u"t", u"u"}));
    // With no WHERE present, the ON condition becomes one: a single alternative with the single
    // factor t.k = u.k, owned by the SELECT.
    ASSERT_NE(s->CondExpWhere(), nullptr);
    ASSERT_EQ(s->CondExpWhere()->CondTermCount(), 1);
    EXPECT_EQ(s->CondExpWhere()->GetCondTerm(0)->CondFactorCount(), 1);
    EXPECT_EQ(s->CondExpWhere()->Parent(), s.get());
    EXPECT_NE(s->CondExpWhere()->ToString().find(u"t.k"), TzvString::npos);
  }
  {
    // The ON condition joins every alternative of an existing WHERE.
    TzvRefHolder<TzvSqlSELECT> s(new TzvSqlSELECT(Script));
    auto* from = new TzvSqlTableRefList(s.get());
    s->SetTableRefList(from);
    // AND binds tighter than OR, so this has the alternatives a = 1 and b = 2 AND c = 3. Adding
    // the two ON factors to both gives 1 + 2 = 3 and 2 + 2 = 4 factors; adding them to just one
    // would let the other alternative skip the join condition.
    texts.push_back(zvSqlCompileCondition(u"a = 1 OR b = 2 AND c = 3", s.get()));
    s->SetCondExpWhere(static_cast<TzvSqlCondExp*>(texts.back().Condition.release()));
    zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts, u"t.k = u.k AND t.j = u.j");
    EXPECT_TRUE(from->Simplify(c));
    EXPECT_EQ(zvRefNames(from), (std::vector<TzvString>{u"t", u"u"}));
    ASSERT_EQ(s->CondExpWhere()->CondTermCount(), 2);
    EXPECT_EQ(s->CondExpWhere()->GetCondTerm(0)->CondFactorCount(), 3);
    EXPECT_EQ(s->CondExpWhere()->GetCondTerm(1)->CondFactorCount(), 4);
  }
  {
    // Left, USING, NATURAL, an ON of two alternatives, an inner join without ON and an aliased join stay.
    TzvRefHolder<TzvSqlSELECT> s(new TzvSqlSELECT(Script));
    auto* from = new TzvSqlTableRefList(s.get());
    s->SetTableRefList(from);
    zvRefJoinItem(from, TzvSqlJoinType::jtLeftOuter, u"t", u"u", texts, u"t.k = u.k");
    TzvSqlTableRef* usingItem = zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts);
    TzvSqlJoinTableExp* usingJoin = usingItem->TableExp()->JoinTableExp();
    auto* columns = new TzvSqlUsingList(usingJoin);
    auto* k = new TzvSqlUsingItem(columns);
    k->SetColumnNameStr(u"k");
    columns->Add(k);
    usingJoin->SetUsingList(columns);
    // Apart from the NATURAL flag this is the join that was flattened above, so the flag alone
    // must keep it.
    zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts, u"t.k = u.k")->TableExp()->JoinTableExp()->SetNatural(true);
    // Two alternatives in ON cannot simply be appended as factors to a WHERE alternative, so this
    // join stays.
    zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts, u"t.k = u.k OR t.j = u.j");
    zvRefJoinItem(from, TzvSqlJoinType::jtInner, u"t", u"u", texts);
    // A cross join is otherwise flattened; the alias prevents it, because flattening would remove
    // the item that carries the name x.
    zvRefJoinItem(from, TzvSqlJoinType::jtCross, u"t", u"u", texts)->SetAliasStr(u"x");
    EXPECT_FALSE(from->Simplify(c));
    EXPECT_EQ(from->Count(), 6);
    EXPECT_EQ(s->CondExpWhere(), nullptr);
  }
}
