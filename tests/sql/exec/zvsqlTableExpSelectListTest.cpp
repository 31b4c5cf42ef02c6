// The select list, ORDER BY items and the USING, VALUES and ORDER BY lists of the query node model: result-column
// names, qualification, ownership of shared items, the text and stream forms of ORDER BY items, VALUES rows and
// their determinism, and the scope of unqualified ORDER BY names.
#include <gtest/gtest.h>
#include <cctype>
#include <unordered_set>

#include <memory>
#include <vector>

#include "zvllLocale.h"
#include "zvllStreams.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsrRequestDeadline.h"
#include "zvsqlStartup.h"
#include "zvsqlTableExp.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"

// Checks the nodes behind the select list, USING, VALUES and ORDER BY, together with the registry
// of node classes. Most tests compile small expressions from text, clone them into items under a
// shared statement node, and then compare the printed text, the generated result-column names or
// the answers to qualification questions. Stream tests write a node to bytes and read it back
// under the same statement, so equality and text can be compared on both sides. The fixture frees
// the nodes it was handed before the compiled texts and the statement, and a test must hand over
// or free whatever else it creates.
TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode);


namespace {

// A statement with a result-column list.
class TzvSelTestOwner : public TzvSqlColumnListOwner {
public:
  // The column list is created here and freed in the destructor, so the owner can take result
  // columns as soon as it exists.
  explicit TzvSelTestOwner(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) { FColumnList = new TzvColumnList; }
  ~TzvSelTestOwner() override { FColumnList->Free(); }
  const char16_t* ClassName() const noexcept override { return u"TzvSelTestOwner"; }
};

// A literal that is not deterministic.
class TzvSelTestVolatile : public TzvSqlTestFacLit {
public:
  using TzvSqlTestFacLit::TzvSqlTestFacLit;
  // Answers false whatever the context, while value and text stay those of an ordinary test
  // literal. A difference between the two can therefore come only from the determinism question.
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }
};

class SqlSelectList : public ::testing::Test {
protected:
  SqlSelectList() { Owner = new TzvSelTestOwner(&Script); }
  // The order matters: the nodes hold clones that still use tokens kept by Compiled, and they have
  // Owner above them as parent. They go first, then the compiled texts, then the statement. A node
  // must be in Nodes at most once and must not also be freed by the test or by a list.
  ~SqlSelectList() override {
    for (TzvSqlNode* node : Nodes)
      node->Free();
    Compiled.clear();
    Owner->Free();
  }

  // A value expression compiled from text, cloned under aParent (the tokens stay with the fixture).
  TzvSqlSimpleExpression* Expr(const TzvString& aText, TzvSqlNode* aParent) {
    // The text is parsed as a whole condition, and the wanted expression is the left side of its
    // first primary. The casts are not checked, so the text must be one that parses to a simple
    // primary, such as "a + x.d".
    Compiled.push_back(zvSqlCompileCondition(aText, Owner));
    const auto* c = dynamic_cast<const TzvSqlCondExp*>(Compiled.back().Condition.get());
    const auto* p = dynamic_cast<const TzvSqlCPSimple*>(c->CondTerm(0)->CondFactor(0)->FCondPrimary);
    // The clone belongs under aParent, while the parsed original stays in Compiled until the
    // fixture ends.
    return static_cast<TzvSqlSimpleExpression*>(p->FSimpleExp1->Clone(aParent));
  }
  // The item is not entered in Nodes: the caller passes it to a list, which frees it. Only a
  // non-empty alias creates a column node, so an item without one takes its result name from the
  // expression.
  TzvSqlSelection* Item(const TzvString& aText, const TzvString& aAlias = TzvString()) {
    auto* item = new TzvSqlSelection(Owner);
    item->SetSimpleExpression(Expr(aText, item));
    if (!aAlias.empty()) {
      auto* alias = new TzvSqlColumn(item);
      alias->SetColumnNameStr(aAlias);
      item->SetColumn(alias);
    }
    return item;
  }
  // The list is entered in Nodes and so must not be freed by the test. Its items have Owner as
  // parent, not the list. List({}) gives an empty list for tests that add items with aliases or a
  // star themselves.
  TzvSqlSelectionList* List(std::initializer_list<const char16_t*> aTexts) {
    auto* list = new TzvSqlSelectionList(Owner);
    Nodes.push_back(list);
    for (const char16_t* text : aTexts)
      list->Add(Item(text));
    return list;
  }
  // A node read back under the statement.
  TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes) {
    // The stream's constructor takes a non-const pointer, hence the cast. Stream and reader are
    // local, so a temporary passed as aBytes lives long enough. The returned node has Owner as
    // parent and belongs to the caller, who must free it before the fixture goes.
    TzvStaticMemoryStream stream(const_cast<uint8_t*>(aBytes.data()), static_cast<int32_t>(aBytes.size()));
    TzvSqlPSMReader reader(stream);
    return reader.ReadNode(Owner);
  }
  std::vector<TzvString> ColumnNames() {
    std::vector<TzvString> names;
    for (int32_t i = 0; i < Owner->Columns()->Count(); ++i)
      names.push_back(Owner->Columns()->GetColumn(i)->Name());
    return names;
  }

  // Declared first so that it is constructed before Owner is built on its address and destroyed
  // after Owner has been freed.
  TzvSqlBlock Script;
  TzvSelTestOwner* Owner;
  std::vector<TzvSqlCompiledCondition> Compiled;
  std::vector<TzvSqlNode*> Nodes;
};

// Builds an item over a column reference; the column is handed to the item, and the item to the
// caller, who either adds it to a list or frees it.
TzvSqlOrderItem* zvSelOrderItem(TzvSqlNode* aParent, const TzvString& aTable, const TzvString& aField) {
  auto* item = new TzvSqlOrderItem(aParent);
  auto* column = new TzvSqlOrderColumn(item);
  column->SetTableNameStr(aTable);
  column->SetFieldNameStr(aField);
  item->SetColumn(column);
  return item;
}

} // namespace

// ---- select list ----

TEST_F(SqlSelectList, ResultColumnNames) {
  // As long as a result name may get in these cases: the clash below is resolved by cutting the
  // name to 126 letters, so that with "_2" it is 128 characters again.
  const TzvString long128(128, u'A');
  struct Case {
    std::vector<std::pair<TzvString, TzvString>> Items; // expression, alias
    std::vector<TzvString> Names;
  };
  // Names clash without regard to letter case, but each keeps its own spelling: after NAME and
  // NAME_2 the third item, name, becomes name_3. Expressions that are not plain columns share the
  // title EXPR and are numbered in the same way.
  const std::vector<Case> cases = {
      {{{u"NAME", u""}, {u"NAME", u""}, {u"name", u""}}, {u"NAME", u"NAME_2", u"name_3"}},
      {{{u"a", long128}, {u"b", long128}}, {long128, TzvString(126, u'A') + u"_2"}},
      {{{u"a + b", u""}, {u"c || d", u""}}, {u"EXPR", u"EXPR_2"}},
      // The alias clashes and is numbered; the expression's title is never taken in its place.
      {{{u"a", u""}, {u"b", u"a"}}, {u"a", u"a_2"}},
  };
  for (const Case& c : cases) {
    // The cases share one Owner, so names left from the previous case would count as clashes in
    // this one.
    Owner->Columns()->Clear();
    TzvSqlSelectionList* list = List({});
    for (const auto& [text, alias] : c.Items)
      list->Add(Item(text, alias));
    for (int32_t i = 0; i < list->Count(); ++i)
      list->GetItem(i)->AddColumnDef(Owner);
    EXPECT_EQ(ColumnNames(), c.Names);
    // Compares addresses: the result column refers to the item's own expression, not to a copy.
    EXPECT_EQ(Owner->Columns()->GetColumn(0)->FInfo, list->GetItem(0)->SimpleExpression());
  }
}

TEST_F(SqlSelectList, ManyEqualNamesGetDistinctNamesInOnePass) {
  // 5,000 items of one name (the old search re-scanned the list for every candidate suffix: hours for 10^4 items),
  // with an alias in the middle that takes a name the numbering would have given. No request deadline: the search
  // checks one when the thread has it, and a loaded machine must not turn this into a time-out.
  zvSetTimeout(0, true);
  Owner->Columns()->Clear();
  TzvSqlSelectionList* list = List({});
  // Items 0 to 9 become a, a_2 up to a_10, and item 10 takes A_12 by its alias. Item 11 then gets
  // a_11, and item 12 must skip a_12, which is taken in another letter case, and gets a_13.
  for (int32_t i = 0; i < 5000; ++i)
    list->Add(Item(u"a", i == 10 ? u"A_12" : u""));
  for (int32_t i = 0; i < list->Count(); ++i)
    list->GetItem(i)->AddColumnDef(Owner);
  // Names are folded to upper case before they are counted, so a_12 beside A_12 would leave fewer
  // than 5,000 entries.
  std::unordered_set<std::string> names;
  for (int32_t i = 0; i < Owner->Columns()->Count(); ++i) {
    std::string name = zvStringToUtf8(Owner->Columns()->GetColumn(i)->Name());
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    for (char& c : name)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 5000u);
  EXPECT_EQ(Owner->Columns()->GetColumn(1)->Name(), u"a_2");
  EXPECT_EQ(Owner->Columns()->GetColumn(10)->Name(), u"A_12");
  EXPECT_EQ(Owner->Columns()->GetColumn(11)->Name(), u"a_11");
  EXPECT_EQ(Owner->Columns()->GetColumn(12)->Name(), u"a_13");
}

TEST_F(SqlSelectList, QualificationQuestions) {
  // The qualifier is compared without regard to letter case on either side, and one item without
  // it makes the answer false. A list with no items counts as qualified, since nothing in it
  // contradicts.
  EXPECT_TRUE(List({u"t.a", u"T.b"})->IsQualifiedColumnList(u"T"));
  EXPECT_TRUE(List({u"t.a", u"T.b"})->IsQualifiedColumnList(u"t"));
  EXPECT_FALSE(List({u"t.a", u"a"})->IsQualifiedColumnList(u"T"));
  EXPECT_FALSE(List({u"t.a"})->IsQualifiedColumnList(u""));
  EXPECT_TRUE(List({})->IsQualifiedColumnList(u"T"));
  // Only a to z fold: an accented letter must match exactly (the qualifier prints quoted).
  TzvSqlSelectionList* accented = List({u"\u00e9.a"});
  EXPECT_TRUE(accented->IsQualifiedColumnList(u"\"\u00e9\"")) << zvStringToUtf8(accented->ToString());
  EXPECT_FALSE(accented->IsQualifiedColumnList(u"\"\u00c9\""));

  TzvSqlSelectionList* star = List({});
  star->AddSelectAll();
  EXPECT_TRUE(star->IsStarSelection());
  // The star item is placed under the list's parent, not under the list itself, as Item does for
  // the other items.
  EXPECT_EQ(star->GetItem(0)->Parent(), Owner);
  EXPECT_FALSE(List({u"a"})->IsStarSelection());

  TzvStringList refs;
  // Unlike a look at the item's prefix, this question concerns the column references themselves; a
  // single bare one, here b, is enough for a false answer.
  EXPECT_TRUE(List({u"t.a", u"t.b"})->AllColumnReferencesQualified(u"t", &refs));
  EXPECT_FALSE(List({u"t.a", u"b"})->AllColumnReferencesQualified(u"t", &refs));
}

TEST_F(SqlSelectList, QualifyColumnsLeavesQualifiedReferencesAndCalls) {
  // One item for each situation: a bare column gets the prefix, a foreign qualifier stays, a call
  // has its argument qualified but not its name, and in a mixed expression only the bare column
  // changes. The prefix is printed in the spelling given, tT.
  TzvSqlSelectionList* list = List({u"a", u"u.b", u"f(c)", u"a + x.d"});
  list->QualifyColumns(u"tT");
  EXPECT_EQ(zvStringToUtf8(list->ToString()), " tT.a,  u.b,  f(tT.c),  tT.a + x.d");
  list->QualifyColumns(u".");
  TzvSqlSelectionList* dotted = List({u"a"});
  dotted->QualifyColumns(u".");
  dotted->QualifyColumns(u"");
  EXPECT_EQ(zvStringToUtf8(dotted->ToString()), " a");
  // Items that already print with the prefix are left alone.
  TzvSqlSelectionList* done = List({u"t.a + b"});
  // The prefix matches t without regard to letter case, and the match settles the whole item: b
  // stays bare, although it would be qualified in an item that does not begin this way.
  done->QualifyColumns(u"T");
  EXPECT_EQ(zvStringToUtf8(done->ToString()), " t.a + b");
}

TEST_F(SqlSelectList, SharedItemIsFreedOnceAndCopiesAreDeep) {
  // Not entered in Nodes, because the test frees this list itself further down.
  auto* list = new TzvSqlSelectionList(Owner);
  TzvSqlSelection* item = Item(u"a", u"x");
  list->Add(item);
  list->Add(Item(u"b"));
  // The same pointer now stands at positions 0 and 2. The list must free it once, while Clone
  // makes a separate item for each position.
  list->Add(item);
  TzvSqlSelectionList* copy = list->Clone(Owner);
  // The original goes before the copy is examined, so a copy that still shared items or
  // expressions with it would read freed memory.
  list->Free(); // the sanitizer build sees a second free of item
  Nodes.push_back(copy);
  ASSERT_EQ(copy->Count(), 3);
  EXPECT_NE(copy->GetItem(0), copy->GetItem(2));
  EXPECT_EQ(zvStringToUtf8(copy->ToString()), " a AS x,  b,  a AS x");
  // The item is entered in Nodes before Remove, since afterwards the list no longer leads to it.
  Nodes.push_back(copy->GetItem(1)); // Remove leaves the item to the caller
  copy->Remove(1);
  EXPECT_EQ(copy->Count(), 2);
  Nodes.push_back(copy->GetItem(0)); // Remove leaves the item to the caller
  copy->Remove(0);
  // Of the copies only the last one, a AS x, is left; it stood at position 2 and now stands at 0.
  EXPECT_EQ(copy->GetItem(0)->Index(), 0);

  // Stream round trip of an aliased item.
  TzvSqlSelectionList* source = List({u"a * 2"});
  source->GetItem(0)->SetColumn(new TzvSqlColumn(source->GetItem(0)));
  // The alias contains a blank, so the round trip also covers a name that is not a plain
  // identifier.
  source->GetItem(0)->Column()->SetColumnNameStr(u"two a");
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> back(zvSqlReadBytes(zvSqlWriteBytes(*source)),
                                                         [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(back->Equals(source));
  EXPECT_EQ(back->ToString(), source->ToString());
  EXPECT_TRUE(source->GetItem(0)->Equals(back.get() == nullptr ? nullptr : static_cast<TzvSqlSelectionList*>(back.get())->GetItem(0)));
}

// ---- ORDER BY items ----

TEST_F(SqlSelectList, OrderItemText) {
  // Nodes are released through Free, so the smart pointer carries its own deleter. As a local it
  // is gone before the fixture frees Owner, the item's parent. The item has no column and orders
  // by result position.
  std::unique_ptr<TzvSqlOrderItem, void (*)(TzvSqlOrderItem*)> item(new TzvSqlOrderItem(Owner),
                                                                    [](TzvSqlOrderItem* n) { n->Free(); });
  item->SetIndex(2);
  item->SetDescending(true);
  EXPECT_EQ(item->ToString(), u" 2 DESC");
  TzvStringList refs;
  EXPECT_TRUE(item->AllColumnReferencesQualified(u"t", &refs)) << "a result position needs no qualifier";

  // The same item runs through all placements, each replacing the one before. nbTop adds no text,
  // so it prints like an item on which no placement was set.
  const std::vector<std::pair<TzvNullBehaviour, const char16_t*>> nulls = {
      {TzvNullBehaviour::nbTop, u" 2 DESC"},
      {TzvNullBehaviour::nbBottom, u" 2 DESC NULLS LAST"},
      {TzvNullBehaviour::nbAsAscend, u" 2 DESC NULLS AS ASCEND"},
      {TzvNullBehaviour::nbFilterNull, u" 2 DESC NO NULLS"},
      {TzvNullBehaviour::nbFilterNonNull, u" 2 DESC NULLS ONLY"},
  };
  for (const auto& [nb, text] : nulls) {
    item->SetNullBehaviour(nb);
    EXPECT_EQ(item->ToString(), text);
  }

  std::unique_ptr<TzvSqlOrderItem, void (*)(TzvSqlOrderItem*)> named(zvSelOrderItem(Owner, u"t", u"last name"),
                                                                     [](TzvSqlOrderItem* n) { n->Free(); });
  named->SetIgnoreCase(true);
  // The flags node is created under the item and handed to it, so it is not freed here.
  auto* flags = new TzvSqlCompareFlags(named.get());
  flags->FIgnoreWidth = true;
  named->SetCompareFlags(flags);
  // The options print in the order the grammar reads them; flags without a collation follow LOCALE 0, and the
  // column is quoted where its bare name would not read back.
  EXPECT_EQ(named->ToString(), u"t.\"last name\" LOCALE 0 IGNORE WIDTH IGNORE CASE");
  named->SetDescending(true);
  named->SetNullBehaviour(TzvNullBehaviour::nbBottom);
  named->SetCollationNameStr(u"it's");
  EXPECT_EQ(named->ToString(), u"t.\"last name\" COLLATE 'it''s' IGNORE WIDTH IGNORE CASE DESC NULLS LAST");
  // A locale number other than 0 wins over the collation name, which is still set but no longer
  // printed.
  named->SetLocaleInt(1033);
  named->Column()->SetTableNameStr(u"ORDER");
  EXPECT_EQ(named->ToString(), u"\"ORDER\".\"last name\" LOCALE 1033 IGNORE WIDTH IGNORE CASE DESC NULLS LAST");
  EXPECT_EQ(named->Column()->QualifiedName(), u"ORDER.\"last name\"") << "the lookup name keeps the table bare";
  named->Column()->SetTableNameStr(u"t");
  EXPECT_EQ(named->Column()->QualifiedName(), u"t.\"last name\"");
  // SELECT is a reserved word: the lookup name quotes it, while the printed form gives it bare
  // after a blank. The two texts are not interchangeable.
  named->Column()->SetFieldNameStr(u"SELECT");
  named->Column()->SetTableNameStr(u"");
  EXPECT_EQ(named->Column()->QualifiedName(), u"\"SELECT\"");
  EXPECT_EQ(named->Column()->ToString(), u" SELECT");
  EXPECT_FALSE(named->AllColumnReferencesQualified(u"t", &refs));
}

TEST_F(SqlSelectList, OrderItemCollation) {
  const TzvString german = zvCollationNameFromLocale(1031);
  // A precondition, hence ASSERT: the checks below mean something only if the platform maps the
  // name back to the locale it came from.
  ASSERT_EQ(zvLocaleFromCollation(german), 1031);
  std::unique_ptr<TzvSqlOrderItem, void (*)(TzvSqlOrderItem*)> item(zvSelOrderItem(Owner, u"", u"a"),
                                                                    [](TzvSqlOrderItem* n) { n->Free(); });
  item->SetCollationNameStr(german);
  EXPECT_EQ(item->ToString(), u"a COLLATE '" + german + u"'") << "no locale is shown before it is read";
  // Reading the locale has a side effect: the name is resolved to 1031 and the number is stored in
  // the item, which changes the text printed next.
  EXPECT_EQ(item->Locale(), 1031u);
  EXPECT_EQ(item->ToString(), u"a LOCALE 1031");

  // Copied after the locale was resolved, so the number 1031 carries over and the copy needs no
  // name to order in the same way.
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> copy(item->Clone(Owner), [](TzvSqlNode* n) { n->Free(); });
  auto* clone = static_cast<TzvSqlOrderItem*>(copy.get());
  EXPECT_EQ(clone->CollationNameStr(), u"") << "the copy drops the collation name";
  EXPECT_EQ(clone->LocaleInt(), 1031);
  EXPECT_TRUE(clone->Equals(item.get())) << "the collation name takes no part in equality";

  // A stored number would be returned without looking at the name; setting it back to 0 makes the
  // next read resolve the new name.
  item->SetLocaleInt(0);
  item->SetCollationNameStr(u"No such collation");
  // Asked twice because a failed lookup must leave no trace: had the first call stored its failure
  // as a number, the second would return it instead of raising the error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(zvSqlRaised([&] { item->Locale(); }), u"EzvInternalSQLException: Unknown collation:No such collation");
    EXPECT_EQ(item->LocaleInt(), 0) << "never -1";
  }
  item->SetCollationNameStr(u"");
  EXPECT_EQ(item->Locale(), 0u);
}

TEST_F(SqlSelectList, OrderItemStreamBytes) {
  std::unique_ptr<TzvSqlOrderItem, void (*)(TzvSqlOrderItem*)> item(zvSelOrderItem(Owner, u"t", u"a"),
                                                                    [](TzvSqlOrderItem* n) { n->Free(); });
  item->SetDescending(true);
  item->SetIgnoreCase(true);
  item->SetLocaleInt(1033);
  item->SetNullBehaviour(TzvNullBehaviour::nbBottom);
  item->SetCollationNameStr(u"C");
  // Class names are written as one length byte followed by the characters, without a terminator.
  auto pstring = [](const char* s) {
    TzvBytes b{static_cast<uint8_t>(std::strlen(s))};
    b.insert(b.end(), s, s + std::strlen(s));
    return b;
  };
  TzvBytes expected = {0xFF, 1, 0, 0, 0};
  auto append = [&](const TzvBytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
  append(pstring("TzvSqlOrderItem"));
  // The column is nested in the item: it opens with the same five bytes as the item, followed by
  // its own class name, before the item's remaining fields.
  append({0xFF, 1, 0, 0, 0});
  append(pstring("TzvSqlOrderColumn"));
  // Strings in the fields carry a four-byte length, low byte first, unlike the single length byte
  // of the class names.
  append({1, 0, 0, 0, 't', 1, 0, 0, 0, 'a'}); // table, field
  append({1});                                 // DESC
  append({0, 0, 0, 0});                        // index
  append({1});                                 // IGNORE CASE
  append({0});                                 // no comparison flags
  // 1033 is 0x0409, written low byte first as 09 04 00 00.
  append({0x09, 0x04, 0, 0});                  // locale 1033
  append({1, 0, 0, 0});                        // NULLS LAST
  append({1, 0, 0, 0, 'C'});                   // collation name
  EXPECT_EQ(zvSqlWriteBytes(*item), expected);

  // Reads the hand-made bytes, not the writer's output, so writer and reader are held to the same
  // layout independently.
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> back(zvSqlReadBytes(expected), [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(back->Equals(item.get()));
  // Checked separately because equality ignores the collation name. The stream keeps the name,
  // whereas Clone drops it.
  EXPECT_EQ(static_cast<TzvSqlOrderItem*>(back.get())->CollationNameStr(), u"C");

  // A positional item writes an empty column and reads back without one.
  std::unique_ptr<TzvSqlOrderItem, void (*)(TzvSqlOrderItem*)> pos(new TzvSqlOrderItem(Owner),
                                                                   [](TzvSqlOrderItem* n) { n->Free(); });
  pos->SetIndex(3);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> pback(zvSqlReadBytes(zvSqlWriteBytes(*pos)),
                                                          [](TzvSqlNode* n) { n->Free(); });
  EXPECT_EQ(static_cast<TzvSqlOrderItem*>(pback.get())->Column(), nullptr);
  EXPECT_TRUE(pback->Equals(pos.get()));
  EXPECT_EQ(pback->ToString(), u" 3");

  // A NULL placement outside the enumeration is refused.
  TzvBytes bad = expected;
  // Counted from the end: the collation name takes 5 bytes (a length of 4 and one letter) and the
  // placement the 4 before it, so size - 9 is the placement's low byte.
  bad[bad.size() - 9] = 7;
  // Position 0 means that the message begins with this text; whatever detail follows is left open.
  // Free is reached only if the read wrongly succeeds.
  EXPECT_EQ(zvSqlRaised([&] { zvSqlReadBytes(bad)->Free(); }).find(u"EzvInternalSQLException: Invalid node stream"),
            0u);
}

// ---- USING, VALUES, ORDER BY lists and the ORDER BY scope ----

TEST_F(SqlSelectList, ValuesRowsTextAndDeterminism) {
  auto* rows = new TzvSqlValueListList(Owner);
  Nodes.push_back(rows);
  // The new row has rows as its parent but is not yet in the list, so each result must be added to
  // have an owner. An item of kind 0 gets neither the default mark nor an expression, and that is
  // what makes it NULL.
  auto row = [&](std::initializer_list<int> aKinds) { // 0 NULL, 1 DEFAULT, 2 constant, 3 volatile
    auto* r = new TzvSqlValueList(rows);
    for (int kind : aKinds) {
      auto* v = new TzvSqlValueItem(r);
      v->SetDefault(kind == 1);
      if (kind >= 2) {
        auto* e = new TzvSqlSimpleExpression(v);
        auto* t = new TzvSqlTerm(e);
        e->AddTerm(t);
        // Both literals hold 7 and print alike, so the last row reads "( 7,  7)" although only one
        // of its values is constant.
        TzvSqlTestFacLit* lit = kind == 2 ? new TzvSqlTestFacLit(t) : new TzvSelTestVolatile(t);
        lit->Value = TzvVariant(int32_t(7));
        t->AddFactor(lit);
        v->SetSimplex(e);
      }
      r->Add(v);
    }
    return r;
  };
  TzvSqlValueList* constant = row({0, 1, 2});
  EXPECT_TRUE(constant->IsDeterministic());
  rows->Add(constant);
  rows->Add(row({2}));
  EXPECT_TRUE(rows->IsDeterministic());
  // One volatile value is enough to make the row not deterministic, and adding that row turns the
  // answer of the whole clause from true to false.
  TzvSqlValueList* changing = row({2, 3});
  EXPECT_FALSE(changing->IsDeterministic());
  rows->Add(changing);
  EXPECT_FALSE(rows->IsDeterministic());
  EXPECT_EQ(rows->ToString(), u"VALUES (NULL , DEFAULT ,  7),\r\n( 7),\r\n( 7,  7)");

  // A bare NULL has no type of its own, so asking for one raises an error, while DEFAULT answers
  // with size 1 and no decimals even without a context.
  EXPECT_EQ(zvSqlRaised([&] { constant->GetItem(0)->GetType(nullptr); }), u"EzvInternalSQLException: undefined");
  EXPECT_EQ(constant->GetItem(1)->GetSize(nullptr), 1);
  EXPECT_EQ(constant->GetItem(1)->GetDecimals(nullptr), 0);
  EXPECT_TRUE(constant->GetItem(0)->IsNull());
  // Neither a value item nor a row, so both lists refuse it by an assertion. As neither takes it
  // over, the test still owns it and frees it.
  auto* stranger = new TzvSqlUsingItem(constant);
  EXPECT_THROW(constant->Add(stranger), EAssertionFailed);
  EXPECT_THROW(rows->Add(stranger), EAssertionFailed);
  stranger->Free();

  // Merge moves the rows and keeps the target's flag.
  TzvSqlValueListList* fresh = new TzvSqlValueListList(Owner);
  Nodes.push_back(fresh);
  // Both lists are in Nodes; since rows ends up empty, each row is still freed only once.
  fresh->Merge(rows);
  EXPECT_EQ(rows->Count(), 0);
  EXPECT_EQ(fresh->Count(), 3);
  EXPECT_TRUE(fresh->IsDeterministic());

  // Stream round trip of the whole clause.
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> back(zvSqlReadBytes(zvSqlWriteBytes(*fresh)),
                                                         [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(back->Equals(fresh));
  EXPECT_EQ(back->ToString(), fresh->ToString());
}

TEST_F(SqlSelectList, UsingOrderListsAndScope) {
  auto* usingList = new TzvSqlUsingList(Owner);
  Nodes.push_back(usingList);
  auto* k = new TzvSqlUsingItem(usingList);
  k->SetColumnNameStr(u"k");
  usingList->Add(k);
  // A USING column belongs to both sides of the join, so the table name plays no part in the
  // answer; only the column name is compared, without regard to letter case.
  EXPECT_TRUE(usingList->RefersToColumn(u"any", u"K"));
  EXPECT_FALSE(usingList->RefersToColumn(u"any", u"k2"));
  EXPECT_EQ(usingList->ToString(), u" k");

  auto* order = new TzvSqlOrderList(Owner);
  Nodes.push_back(order);
  order->Add(zvSelOrderItem(order, u"T", u"a"));
  order->Add(zvSelOrderItem(order, u"", u"b"));
  // A qualified item answers only for its own table, so T.a matches t but not u. The bare b could
  // come from any table and therefore also matches u.
  EXPECT_TRUE(order->RefersTo(u"t", u"A"));
  EXPECT_TRUE(order->RefersTo(u"u", u"B"));
  EXPECT_FALSE(order->RefersTo(u"u", u"a"));
  TzvStringList refs;
  EXPECT_FALSE(order->AllColumnReferencesQualified(u"t", &refs));
  // Added so that the round trip covers a qualified, a bare and a positional item in one list.
  auto* positional = new TzvSqlOrderItem(order);
  positional->SetIndex(1);
  order->Add(positional);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> back(zvSqlReadBytes(zvSqlWriteBytes(*order)),
                                                         [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(back->Equals(order));

  // The first match wins without regard to letter case: B is found at 0, where b stands, although
  // position 2 has the exact spelling. The second argument decides whether an unknown name raises
  // an error or returns -1.
  TzvSqlOrderByScope scope;
  scope.AddColumn(u"b");
  scope.AddColumn(u"a");
  scope.AddColumn(u"B");
  EXPECT_EQ(scope.FindColumn(u"b", true), 0);
  EXPECT_EQ(scope.FindColumn(u"B", true), 0);
  EXPECT_EQ(scope.FindColumn(u"a", true), 1);
  EXPECT_EQ(scope.FindColumn(u"c", false), -1);
  EXPECT_EQ(zvSqlRaised([&] { scope.FindColumn(u"c", true); }),
            u"EzvInternalSQLException: Unknown column in ORDER BY clause:c");
  scope.Clear();
  EXPECT_EQ(scope.FindColumn(u"a", false), -1);
}

TEST_F(SqlSelectList, HostileListStreamsAreRefused) {
  // A VALUES row whose item is another class, and a select list whose item is not a select item.
  auto* row = new TzvSqlValueList(Owner);
  Nodes.push_back(row);
  // Calls the base class's Add by its qualified name to get round the row's own type check, which
  // would stop the wrong item with an assertion. The writer then produces a well-formed stream
  // that only the reader can refuse.
  row->TzvSqlNodeList::Add(new TzvSqlUsingItem(row));
  EXPECT_EQ(zvSqlRaised([&] { zvSqlReadBytes(zvSqlWriteBytes(*row))->Free(); }).find(u"EzvInternalSQLException: Invalid node stream"),
            0u);
  auto* list = new TzvSqlSelectionList(Owner);
  Nodes.push_back(list);
  list->TzvSqlNodeList::Add(new TzvSqlUsingItem(list));
  EXPECT_EQ(zvSqlRaised([&] { zvSqlReadBytes(zvSqlWriteBytes(*list))->Free(); }).find(u"EzvInternalSQLException: Invalid node stream"),
            0u);
}

TEST(SqlQueryRegistration, StorableClassesAreRegisteredAndOthersAreNot) {
  // Node streams carry class names, as the bytes of the order item show, so a class that is to be
  // read back must be known by exactly this name.
  for (const char16_t* name :
       {u"TzvSqlGroupColumn", u"TzvSqlGroupColumnList", u"TzvSqlJoinTableExp", u"TzvSqlNonJoinTableExp",
        u"TzvSqlNonJoinTablePrimary", u"TzvSqlNonJoinTableTerm", u"TzvSqlOrderColumn", u"TzvSqlOrderItem",
        u"TzvSqlOrderList", u"TzvSqlSELECT", u"TzvSqlSelection", u"TzvSqlSelectionList", u"TzvSqlTableExp",
        u"TzvSqlTableRef", u"TzvSqlTableRefList", u"TzvSqlUsingItem", u"TzvSqlUsingList", u"TzvSqlValueItem",
        u"TzvSqlValueList", u"TzvSqlValueListList"})
    EXPECT_TRUE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
  for (const char16_t* name : {u"TzvSqlAggregateList", u"TzvSqlOrderByScope", u"TzvSqlExecParm", u"TzvInternalTableRef"})
    EXPECT_FALSE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
  // A second start-up registers nothing twice.
  EXPECT_NO_THROW(zvsqlInitialize());
}
