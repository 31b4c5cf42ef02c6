// The row builder's construction, output columns, result-row writer and plan log over real tables, and the small
// classes of its unit: join columns, record-id lists, group columns and the helpers.
#include <gtest/gtest.h>

#include <climits>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvllLocale.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlLogList.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"
#include "zvsqlTestNodes.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;

// The message of the assertion aCall raises (empty when none).
template <class F> std::string zvRowBuilderAssertion(F aCall) {
  // An exception of another type is not caught here and fails the calling test. An empty return
  // means aCall came back normally, which the HasSubstr checks of the callers then reject.
  try {
    aCall();
  } catch (const EAssertionFailed& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}

// Source table SRC (ID, Name) with rows 1 .. 10 and target table DST (ID, Name, One) with a unique index on ID.
class RowBuilderTest : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true); // no request deadline: the database calls would set theirs
    // Taken once the zero time-out is in place, so that is the value the lock holds. It outlasts
    // SetUp, so TearDown has to release it.
    zvLockTimeout();
    ASSERT_EQ(Build(u"SRC", false, false), 0);
    TzvServerDataDict dict;
    AddColumns(dict, {{u"ID", FT::zvtInt32, 0}, {u"Name", FT::zvtShortString, 20}, {u"One", FT::zvtInt32, 0}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    // Column 0 is ID. This key makes a second row with the same ID fail in WriteResultRowFailures,
    // and Written() reads the rows through it.
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(0);
    ASSERT_EQ(Db->TableBuild(false, u"DST", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Proxy = NewProxy();
    // Both tables are opened for writing: the rows below are posted through Src, and the builder
    // and the delete loop of the limit test change Dst.
    Src.reset(Proxy->TableByName(nullptr, u"", u"SRC", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    Dst.reset(Proxy->TableByName(nullptr, u"", u"DST", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    // Posted in ascending ID order. The limit test depends on a scan of Src meeting ID 1 first and
    // ID 10 last, because it equates row positions with IDs.
    for (int32_t id = 1; id <= 10; ++id) {
      SetRow(Src.get(), id);
      ASSERT_EQ(Src->Post(false), 0);
    }
    Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
  }
  void TearDown() override {
    // This also runs when an ASSERT in SetUp has failed, so every member may still be empty;
    // resetting an empty pointer does nothing. The context and the table references are let go
    // before the base fixture takes down what they were built on.
    zvUnlockTimeout();
    Context.reset();
    Src.reset();
    Dst.reset();
    SqlProxyFixture::TearDown();
  }
  // Without an owner the builder has no statement to log to. aLogFirstPassOnly takes effect
  // together with NotFirstPass, which the plan log test sets by hand.
  std::unique_ptr<TzvSqlRowBuilder> NewBuilder(TzvSqlBlock* aOwner = nullptr, bool aLogFirstPassOnly = false) {
    return std::make_unique<TzvSqlRowBuilder>(Context.get(), nullptr, nullptr, Proxy, aOwner, nullptr, false,
                                              aLogFirstPassOnly);
  }
  // The builder writes ID and Name as fields and One from a nil expression.
  void Columns(TzvSqlRowBuilder& aBuilder) {
    aBuilder.ClearColumnList();
    aBuilder.AddColumnField(Src->FieldByName(u"ID"), Dst->FieldByName(u"ID"));
    aBuilder.AddColumnField(Src->FieldByName(u"Name"), Dst->FieldByName(u"Name"));
    // A nil expression puts 1 into its target field, so source row 5 arrives in DST as 5/n5/1.
    aBuilder.AddColumnExpression(nullptr, Dst->FieldByName(u"One"));
    // The target fields above belong to Dst, so the table that receives the rows has to be the
    // same proxy.
    aBuilder.FTargetTable = Dst.get();
  }
  // Reads DST back as ID/Name/One texts in ID order. It leaves ByID as the active index of Dst,
  // and the next round of a test goes on with that.
  std::vector<std::string> Written() {
    std::vector<std::string> rows;
    Dst->SetIndex(u"ByID");
    for (bool ok = Dst->First(); ok; ok = Dst->Next())
      rows.push_back(zvStringToUtf8(Dst->FieldByName(u"ID")->GetValue().ToString() + u"/" +
                                    Dst->FieldByName(u"Name")->GetValue().ToString() + u"/" +
                                    Dst->FieldByName(u"One")->GetValue().ToString()));
    return rows;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  SqlTableRef Src, Dst;
  std::unique_ptr<TzvSqlContext> Context;
};

TEST_F(RowBuilderTest, ConstructionAndOutputColumns) {
  auto builder = NewBuilder();
  // -1 stands for no limit, whereas 0 is a real limit that lets no row through.
  EXPECT_EQ(builder->Limit, -1);
  EXPECT_EQ(builder->LimitStart, 0);
  EXPECT_EQ(builder->RecordsWritten, 0);
  EXPECT_EQ(builder->Sources()->Count(), 0);
  EXPECT_EQ(builder->Sources()->Owner(), builder.get());
  // The context is mandatory. The assertion text carries the unit's name, which tells this failure
  // from an assertion raised elsewhere.
  EXPECT_THAT(zvRowBuilderAssertion([&] {
                TzvSqlRowBuilder b(nullptr, nullptr, nullptr, Proxy, nullptr, nullptr, false, false);
              }),
              ::testing::HasSubstr("zvsqlTableExp"));
  EXPECT_THAT(zvRowBuilderAssertion([&] { builder->AddColumnField(nullptr, Dst->FieldNC(0)); }),
              ::testing::HasSubstr("zvsqlTableExp"));
  // The second constructor argument may be nil or a SELECT; a statement of another class fails the
  // cast instead of being ignored.
  TzvSqlTestStatement notASelect(nullptr);
  EXPECT_THROW(TzvSqlRowBuilder(Context.get(), &notASelect, nullptr, Proxy, nullptr, nullptr, false, false),
               EInvalidCast);
  // Under a SELECT the builder asks whether the query is a view's (no view statement above it: not one).
  TzvSqlBlock block;
  auto* select = new TzvSqlSELECT(&block);
  block.AddStatement(select);
  EXPECT_FALSE(select->IsView());
  EXPECT_NO_THROW(TzvSqlRowBuilder(Context.get(), select, nullptr, Proxy, &block, nullptr, false, false));
  // Plain fields keep whole-record copying possible; the first expression column ends it until the list is cleared.
  builder->AddColumnField(Src->FieldNC(0), Dst->FieldNC(0));
  EXPECT_FALSE(builder->Copier()->CantBlitSet());
  // Field 2 is One, the column that has no source field and therefore cannot come from a copied
  // record.
  builder->AddColumnExpression(nullptr, Dst->FieldNC(2));
  EXPECT_TRUE(builder->Copier()->CantBlitSet());
  EXPECT_EQ(builder->ColumnExpressionCount(), 1);
  builder->ClearColumnList();
  EXPECT_FALSE(builder->Copier()->CantBlitSet());
  EXPECT_EQ(builder->ColumnExpressionCount(), 0);
  // The order descriptor is owned: replacing and freeing it leaks nothing (ASan).
  builder->SetOrderByDescriptor(new TzvIndexDescriptor(nullptr, u"OrderBy", 0));
  builder->SetOrderByDescriptor(new TzvIndexDescriptor(nullptr, u"OrderBy", 0));
  builder->Sources()->Add(new TzvSqlRowRange(Src.get()));
}

TEST_F(RowBuilderTest, WriteResultRowAppliesTheLimit) {
  struct Case {
    int64_t Limit, LimitStart;
    std::vector<int32_t> Written;
    int32_t StopsAt; // the source row whose call answers false; 0 when none does
  };
  // With limit 3 from 4, rows 1 to 4 are skipped, 5 to 7 are written, and the call for row 8
  // answers false because 4 + 3 rows have passed. Limit 0 writes nothing yet answers true for all
  // ten rows, so LimitReached stays false.
  for (const Case& c : std::vector<Case>{{-1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
                                         {0, 0, {}, 0},
                                         {3, 4, {5, 6, 7}, 8},
                                         {2, 0, {1, 2}, 3}}) {
    SCOPED_TRACE(std::to_string(c.Limit) + " from " + std::to_string(c.LimitStart));
    // Goes back to the first row after each delete until none is left. Rows remaining from the
    // case before would collide with the new ones in the unique index.
    for (bool ok = Dst->First(); ok; ok = Dst->First()) ASSERT_EQ(Dst->Delete(), 0);
    // A new builder for each case, since the count of rows seen and LimitReached carry over from
    // call to call.
    auto builder = NewBuilder();
    Columns(*builder);
    builder->Limit = c.Limit;
    builder->LimitStart = c.LimitStart;
    int32_t stoppedAt = 0;
    int32_t row = 0;
    for (bool ok = Src->First(); ok; ok = Src->Next()) {
      ++row;
      // The builder takes its values from the row Src stands on, so moving the source is the
      // caller's task and a call without a move repeats the row.
      if (!builder->WriteResultRow(nullptr)) {
        stoppedAt = row;
        break;
      }
    }
    EXPECT_EQ(stoppedAt, c.StopsAt);
    EXPECT_EQ(builder->LimitReached, c.StopsAt != 0);
    std::vector<std::string> want;
    for (int32_t id : c.Written) want.push_back(std::to_string(id) + "/n" + std::to_string(id) + "/1");
    // Both lists are sorted as text because text order differs from ID order: "10/n10/1" sorts
    // between "1/n1/1" and "2/n2/1", while Written() returns it last.
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = Written();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    if (c.StopsAt != 0) { // every handler answers false from then on
      EXPECT_FALSE(builder->WriteResultRow(nullptr));
    }
  }
}

TEST_F(RowBuilderTest, WriteResultRowFailures) {
  // A failing post (a duplicate in the unique index) raises.
  auto builder = NewBuilder();
  Columns(*builder);
  ASSERT_TRUE(Src->First());
  // Src is not moved between the two calls, so both write ID 1 and the second one meets the unique
  // index.
  EXPECT_TRUE(builder->WriteResultRow(nullptr));
  EXPECT_ANY_THROW(builder->WriteResultRow(nullptr));
  // Limit + LimitStart beyond 64 bits.
  auto overflow = NewBuilder();
  Columns(*overflow);
  overflow->Limit = INT64_MAX;
  overflow->LimitStart = 1;
  EXPECT_TRUE(overflow->WriteResultRow(nullptr)); // the first row is skipped and counted
  // The end of the window is INT64_MAX + 1, one more than int64_t can hold. The sum must raise, as
  // a wrapped negative end would look as if the limit had long been reached. The first call
  // returned before it needed the sum.
  EXPECT_THROW(overflow->WriteResultRow(nullptr), EIntOverflow);
}

TEST_F(RowBuilderTest, PlanLogReachesTheOwnerStatement) {
  TzvSqlBlock block;
  block.SetLogging(true);
  block.SetVerboseLogging(true);
  const auto lines = [&] { return block.LogList()->Count(); };
  auto builder = NewBuilder(&block, true);
  EXPECT_TRUE(builder->Logging());
  EXPECT_TRUE(builder->VerboseLogging());
  // The checks count from here, so lines logged while the builder was made do not matter.
  int32_t before = lines();
  builder->LogNormal(u"normal");
  builder->LogVerboseBool(u"Unique", true);
  builder->LogVerboseInt(u"Estimate", 42);
  EXPECT_EQ(lines(), before + 3);
  // Three lines were added, so the Boolean is the last but one and the integer the last. Each
  // holds the caption, a space and the value, with Booleans in capitals.
  EXPECT_NE(block.LogList()->Strings(lines() - 2).find(u"Unique TRUE"), TzvString::npos);
  EXPECT_NE(block.LogList()->Strings(lines() - 1).find(u"Estimate 42"), TzvString::npos);
  // A builder run once per outer row logs its first pass only.
  builder->NotFirstPass = true;
  before = lines();
  builder->LogNormal(u"again");
  builder->LogVerbose(u"again");
  EXPECT_EQ(lines(), before);
  // Without an owner statement nothing is logged and nothing fails.
  auto silent = NewBuilder();
  silent->LogNormal(u"nowhere");
  EXPECT_FALSE(silent->Logging());
  EXPECT_FALSE(silent->VerboseLogging());
}

TEST(RowBuilderWords, PlanLogWords) {
  EXPECT_EQ(TzvString(zvSqlPlanRelOpWord(TzvSqlRelOp::roEQ)), u"=");
  EXPECT_EQ(TzvString(zvSqlPlanRelOpWord(TzvSqlRelOp::roBeginsWith)), u"%");
  EXPECT_EQ(TzvString(zvSqlPlanRelOpWord(TzvSqlRelOp::roNotInList)), u"NOTIN");
  EXPECT_EQ(TzvString(zvSqlPlanDupsWord(TzvIndexDups::idNull)), u"Unique (ignore nulls)");
  EXPECT_EQ(TzvString(zvSqlPlanDupsWord(TzvIndexDups::idAll)), u"Allow Dups");
  EXPECT_EQ(TzvString(zvSqlPlanNullsWord(TzvNullBehaviour::nbAsAscend)), u"nulls as ascend");
  EXPECT_EQ(TzvString(zvSqlPlanFilterWord(true)), u"Filtered");
  EXPECT_EQ(TzvString(zvSqlPlanDirectionWord(false)), u"descending");
  EXPECT_EQ(TzvString(zvSqlPlanCaseWord(true)), u"case-insensitive");
  EXPECT_EQ(TzvString(zvSqlPlanFlagWord(false)), u"No");
  // These two pin the ordinals of the enumerations, so inserting or reordering members shows up
  // here.
  EXPECT_EQ(static_cast<int>(TzvSqlOuterJoinMode::jmFull), 3);
  EXPECT_EQ(static_cast<int>(TzvSqlSortedState::ssOrdered), 2);
}

TEST_F(RowBuilderTest, TableNamesInThePlanLog) {
  SqlTableRef aliased(Proxy->TableByName(nullptr, u"", u"SRC", u"S1", TzvSqlOpenmode::somWriteShared, true, u""));
  EXPECT_EQ(TableNameStr(aliased.get()), u"SRC (S1)");
  EXPECT_EQ(TableNameStr(Src.get()), u"SRC");
  // A proxy with neither name nor alias is named by its serial, never by its address.
  const auto internal = [&](TzvSqlTableProxy* aOver) {
    auto* p = new TzvSqlTableProxy(nullptr, Proxy, aOver->Cursor(), u"", u"", TzvSqlOpenmode::somWriteShared, false);
    TzvString name = TableNameStr(p);
    EXPECT_NE(p->ProxySerial(), 0u);
    // The cursor is borrowed from aOver, so it is detached before the proxy is freed; Src goes on
    // using it.
    p->ReleaseCursor();
    p->Free();
    return name;
  };
  const TzvString first = internal(Src.get()), second = internal(Src.get());
  // A reverse search limited to position 0 finds the text only at the very start, which makes this
  // a test for the prefix.
  EXPECT_EQ(first.rfind(u"#INTERNAL_", 0), 0u);
  EXPECT_NE(first, second);
  char address[32];
  std::snprintf(address, sizeof address, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Src.get())));
  EXPECT_EQ(first.find(zvUtf8ToString(address)), TzvString::npos);
  // The function supplies the space before the parenthesis itself. A blank alias adds nothing, so
  // a table name without one has no trailing space.
  EXPECT_EQ(ParenIfNonBlank(u""), u"");
  EXPECT_EQ(ParenIfNonBlank(u"A"), u" (A)");
}

TEST_F(RowBuilderTest, JoinColumnsFreeTheirExpressionsOnly) {
  // Declared before both lists, so the parent of the expressions outlives them.
  TzvSqlTestStatement owner(nullptr);
  auto columns = std::make_unique<TzvSQLJoinColumns>();
  columns->AddObject(u"ID", Src->FieldNC(0));
  columns->AddObject(u"X", new TzvSqlSimpleExpression(&owner));
  columns->AddObject(u"Y", new TzvSqlSimpleExpression(&owner));
  EXPECT_EQ(columns->Count(), 3);
  // All three entries can be looked up by name, but only the two expressions are recorded for
  // freeing; the field proxy stays with its table.
  EXPECT_EQ(columns->expressions.size(), 2u);
  EXPECT_EQ(columns->IndexOf(u"id"), 0);
  columns.reset(); // frees the two expressions, not the field proxy (ASan)
  EXPECT_EQ(Src->FieldNC(0)->Name(), u"ID");
  TzvSQLJoinColumns again;
  again.AddObject(u"Z", new TzvSqlSimpleExpression(&owner));
  // Emptying the record as well as freeing keeps the destructor of the list from freeing the same
  // expression again.
  again.FreeExpressions();
  EXPECT_TRUE(again.expressions.empty());
}

TEST(RowBuilderRecPosList, GrowsBy512AndKeepsItsBuffer) {
  TzvSqlRecPosList list;
  // 513 is one more than a single growth step holds, so the buffer grows a second time, to 1024.
  // The last value is 512 * 3 = 1536.
  for (int64_t i = 0; i < 513; ++i) list.Add(i * 3);
  EXPECT_EQ(list.Count(), 513);
  EXPECT_EQ(list.Capacity(), 1024);
  EXPECT_EQ(list.Item(512), 1536);
  // Only the count goes back to zero. The next Add writes to the start of the buffer that is
  // already there.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 1024);
  list.Add(7);
  EXPECT_EQ(list.FBuffer[0], 7);
  // The buffer counts against the statement's memory cap.
  TzvSqlMemoryBudget budget(64 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  TzvSqlRecPosList capped;
  EXPECT_ANY_THROW({
    for (int64_t i = 0; i < 100000; ++i) capped.Add(i);
  });
  EXPECT_LE(capped.Count(), 64 * 1024 / 8);
  // At most 100,000,000 ids.
  TzvSqlRecPosList full;
  // The counters are set by hand, as really adding 100,000,000 ids would take 800 MB. The range
  // check must therefore come before any access to the buffer, which has no such size.
  full.FCount = full.FBufferCount = TzvSqlRecPosList::cMaxCount;
  EXPECT_THROW(full.Add(1), ERangeError);
  // Back to zero before the destructor runs, so that the counters match the real buffer again.
  full.FCount = full.FBufferCount = 0;
}

// ---- group columns ----

class GroupColumnTest : public ::testing::Test {
protected:
  TzvSqlGroupColumn* Column(TzvSqlNode* aParent, const TzvString& aTable, const TzvString& aField) {
    auto* c = new TzvSqlGroupColumn(aParent);
    c->SetTableNameStr(aTable);
    c->SetFieldNameStr(aField);
    return c;
  }
  // Returns a copy, because the memory belongs to the local stream and goes with it.
  TzvBytes Bytes(const TzvSqlNode& aNode) {
    TzvMemoryStream stream;
    TzvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    return TzvBytes(data, data + stream.Size());
  }
  TzvSqlTestStatement Owner{nullptr};
};

TEST_F(GroupColumnTest, TextNamesAndComparison) {
  TzvSqlGroupColumnList list(&Owner);
  // The asterisk counts as contained even in an empty list, while a name needs a matching item.
  EXPECT_TRUE(list.Contains(nullptr, u"*"));
  EXPECT_FALSE(list.Contains(nullptr, u"F"));
  list.Add(Column(&list, u"T", u"Field"));
  list.Add(Column(&list, u"", u"Other"));
  // ToString puts a space in front so that items can be strung together as SQL text; QualifiedName
  // below gives the bare name.
  EXPECT_EQ(list.Item(0)->ToString(), u" T.Field");
  EXPECT_EQ(list.Item(1)->ToString(), u" Other");
  EXPECT_EQ(list.Item(0)->QualifiedName(nullptr), u"T.Field");
  EXPECT_EQ(list.Item(1)->QualifiedName(nullptr), u"Other");
  EXPECT_TRUE(list.Contains(nullptr, u"fIELD"));
  EXPECT_TRUE(list.RefersToColumn(u"t", u"FIELD"));
  EXPECT_FALSE(list.RefersToColumn(u"U", u"Field"));
  EXPECT_TRUE(list.RefersToColumn(u"Anything", u"other")); // an item without a table name
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> copy(list.Clone(&Owner), [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(copy->Equals(&list));
  // This column has the list as its parent but is never added to it, so the pointer has to free
  // it. The names differ from item 0 only in case, and Equals ignores that.
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> same(Column(&list, u"t", u"FIELD"), [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(same->Equals(list.Item(0)));
  EXPECT_FALSE(list.Item(1)->Equals(list.Item(0)));
  EXPECT_THAT(SqlRaised<EzvInternalSQLException>([&] { list.Item(0)->Assign(Owner); }),
              ::testing::HasSubstr("not compatible with"));
}

TEST_F(GroupColumnTest, CollationLocale) {
  TzvSqlGroupColumnList list(&Owner);
  TzvSqlGroupColumn* c = static_cast<TzvSqlGroupColumn*>(list.Add(Column(&list, u"", u"F")));
  EXPECT_EQ(c->Locale(), 0);
  // Setting an unknown name is accepted; the lookup, and with it the error, comes when Locale() is
  // called. A valid name set afterwards works, so the failure leaves nothing behind.
  c->SetCollationNameStr(u"Bogus");
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { c->Locale(); }), "Unknown collation:Bogus");
  // Takes the first collation the list offers instead of a fixed name, so the test does not depend
  // on a particular one being present.
  const TzvString known = zvCollationList().Strings(0);
  c->SetCollationNameStr(known);
  EXPECT_EQ(c->Locale(), zvLocaleFromCollation(known));
  EXPECT_NE(c->Locale(), 0);
}

TEST_F(GroupColumnTest, StreamRoundTripIsByteExact) {
  TzvSqlGroupColumnList list(&Owner);
  list.Add(Column(&list, u"T", u"F"));
  // U+0142 does not fit in a single Latin-1 byte, so a writer that narrowed the name would lose
  // it.
  TzvSqlGroupColumn* c = static_cast<TzvSqlGroupColumn*>(list.Add(Column(&list, u"", u"G\u0142")));
  auto* flags = new TzvSqlCompareFlags(c);
  flags->FIgnoreWidth = true;
  c->SetCompareFlags(flags);
  c->SetCollationNameStr(zvCollationList().Strings(0));
  // Resolves the collation before writing, so the stream carries the locale number that is
  // compared after reading.
  c->Locale();
  const TzvBytes bytes = Bytes(list);
  TzvMemoryStream stream;
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
  TzvSqlPSMReader reader(stream);
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> read(reader.ReadNode(&Owner), [](TzvSqlNode* n) { n->Free(); });
  // Writing the node just read must give the same bytes again, which also covers values that the
  // checks below do not look at.
  EXPECT_EQ(Bytes(*read), bytes);
  auto* back = static_cast<TzvSqlGroupColumnList*>(read.get());
  EXPECT_EQ(back->Item(1)->FieldNameStr(), u"G\u0142");
  EXPECT_EQ(back->Item(1)->LocaleInt(), c->LocaleInt());
  ASSERT_NE(back->Item(1)->CompareFlags(), nullptr);
  EXPECT_TRUE(back->Item(1)->CompareFlags()->FIgnoreWidth);
  // A list item of another class is refused.
  TzvSqlNodeList other(&Owner);
  other.Add(new TzvSqlNodeList(&other));
  TzvBytes hostile = Bytes(other);
  const TzvString name = u"TzvSqlGroupColumnList";
  const TzvBytes listName = {'T', 'z', 'v', 'S', 'q', 'l', 'N', 'o', 'd', 'e', 'L', 'i', 's', 't'};
  // Renames the outer node only. The first five bytes stay, then come the new name's length, 21,
  // and its characters. The old length byte and the 14 characters of the old name are skipped, so
  // the rest starts at byte 20. The result claims to be a group column list but still holds a
  // plain node list as its item.
  TzvBytes patched(hostile.begin(), hostile.begin() + 5);
  patched.push_back(static_cast<uint8_t>(name.size()));
  for (char16_t ch : name) patched.push_back(static_cast<uint8_t>(ch));
  patched.insert(patched.end(), hostile.begin() + 6 + static_cast<std::ptrdiff_t>(listName.size()), hostile.end());
  TzvMemoryStream bad;
  bad.Write(patched.data(), static_cast<int32_t>(patched.size()));
  bad.SetPosition(0);
  TzvSqlPSMReader badReader(bad);
  EXPECT_THAT(SqlRaised<EzvInternalSQLException>([&] { badReader.ReadNode(&Owner); }),
              ::testing::HasSubstr("Invalid node stream"));
}

TEST(RowBuilderHelpers, SplitAndLocales) {
  TzvString name, prefix;
  SplitStringU(u'.', u"tab.col", name, prefix);
  EXPECT_EQ(name, u"COL");
  EXPECT_EQ(prefix, u"TAB");
  // Without a separator the whole text is the name, and the prefix left from the call before has
  // to be cleared. The accented letter shows that the upper-casing goes beyond ASCII.
  SplitStringU(u'.', u"col\u00e9", name, prefix);
  EXPECT_EQ(name, u"COL\u00c9");
  EXPECT_EQ(prefix, u"");
  TzvLocaleDescriptor english(nullptr), german(nullptr), none(nullptr);
  english.SetLocale(1033);
  german.SetLocale(1031);
  // Locale 0 means none and, like a missing descriptor, goes with every other. Only two different
  // real locales, here English 1033 and German 1031, are incompatible.
  none.SetLocale(0);
  EXPECT_TRUE(LocalesCompatible(nullptr, &english));
  EXPECT_TRUE(LocalesCompatible(&none, &german));
  EXPECT_TRUE(LocalesCompatible(&english, &english));
  EXPECT_FALSE(LocalesCompatible(&english, &german));
}

} // namespace

namespace {

// The row ranges' questions answered by the query nodes: a joined table with USING or NATURAL, the owning SELECT's
// WHERE clause.
TEST(RowBuilderQueryOps, JoinAndSelectAnswers) {
  // Has to come before the table of functions is used; the two ASSERTs then stop the test rather
  // than let it call an empty entry.
  zvsqlInitialize();
  const TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
  ASSERT_TRUE(ops.JoinMatchesByName);
  ASSERT_TRUE(ops.OwnerSelectWhere);
  TzvSqlSELECT select(nullptr);
  auto* where = new TzvSqlCondExp(&select);
  select.SetCondExpWhere(where);
  // The SELECT is only this join's parent and does not have it in its FROM list, so the test frees
  // it at the end.
  auto* join = new TzvSqlJoinTableExp(&select);
  EXPECT_FALSE(ops.JoinMatchesByName(join));
  join->SetNatural(true);
  EXPECT_TRUE(ops.JoinMatchesByName(join));
  // Any node may be passed in: one that is not a join, or none at all, is answered with false
  // instead of a failed cast.
  EXPECT_FALSE(ops.JoinMatchesByName(&select));
  EXPECT_FALSE(ops.JoinMatchesByName(nullptr));
  TzvSqlNode* owner = nullptr;
  // The search starts at the parent of the given node, so the join finds the SELECT above it and
  // gets both its WHERE clause and the SELECT itself.
  EXPECT_EQ(ops.OwnerSelectWhere(join, owner), where);
  EXPECT_EQ(owner, &select);
  // Cleared because the call before left the SELECT in it; otherwise the last check could not show
  // that a search without a result leaves the owner nil.
  owner = nullptr;
  EXPECT_EQ(ops.OwnerSelectWhere(&select, owner), nullptr); // a table owned by the SELECT itself
  EXPECT_EQ(owner, nullptr);
  join->Free();
}

} // namespace
