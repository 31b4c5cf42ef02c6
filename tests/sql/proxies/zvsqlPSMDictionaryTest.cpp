// The stored-module dictionary on the real engine: the module tables a database gets, storing and loading node
// streams byte for byte, the disabled mode, the queries, damaged streams, read-only databases and two sessions at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlStream.h"
#include "zvsqlTestNodes.h"
#include "zvsrServerLayer.h"
#include "zvsqlFieldDefs.h"

namespace {

// A stored module for the dependency tests: Text lists "TABLE" or "TABLE.COLUMN" words it refers to.
class TzvSqlTestModule : public TzvSqlTestStatement {
public:
  ZV_SQL_NODE(TzvSqlTestModule)
  explicit TzvSqlTestModule(TzvSqlNode* aParent) : TzvSqlTestStatement(aParent) {}
  // Matches the table alone or in front of a column: for ORDERS both "ORDERS" and "ORDERS.QTY"
  // count, while "ORDERS2" does not, because the name must be followed by a space or a dot.
  bool RefersTo(const TzvString& aTableName) override { return Has(aTableName + u" ") || Has(aTableName + u"."); }
  // Wants the qualified word, so a bare "ORDERS" in Text is no reference to a column. The closing
  // space keeps "ORDERS.ID" from matching inside "ORDERS.IDX".
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override {
    return Has(aTableName + u"." + aColumnName + u" ");
  }

private:
  // Text is padded with a space at both ends so that its first and last words are found like those
  // between: "ORDERS.QTY" becomes " ORDERS.QTY " and the search for " ORDERS." hits at position 0.
  // The comparison is case sensitive, so tests must write table words in the same case in Text and
  // in the query.
  bool Has(const TzvString& aWord) const { return (u" " + Text + u" ").find(u" " + aWord) != TzvString::npos; }
};

// The node stream of a module whose text is aText.
TzvBytes ModuleStream(const TzvString& aText) {
  // Tests use the result both as what gets stored and as what a load must return, so the same text
  // has to give the same bytes on each call.
  TzvSqlTestModule node(nullptr);
  node.Text = aText;
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  // The bytes are copied out because the stream and its memory end with this function.
  TzvBytes bytes(static_cast<size_t>(stream.Size()));
  std::memcpy(bytes.data(), stream.Memory(), bytes.size());
  return bytes;
}

// Copies from the start of the stream's memory whatever its position is, and moves nothing, so a
// reader can still be put on the same stream afterwards. The stream stays with the caller. The
// empty case skips the copy because data() of an empty vector may be null.
TzvBytes StreamBytes(TzvMemoryStream* aStream) {
  TzvBytes bytes(static_cast<size_t>(aStream->Size()));
  if (!bytes.empty()) std::memcpy(bytes.data(), aStream->Memory(), bytes.size());
  return bytes;
}

// The message of what aCall raises (empty when it returns); aCode gets the code.
TzvString Raised(const std::function<void()>& aCall, TzvResult* aCode = nullptr) {
  try {
    // The handlers are tried in order, so an EzvBaseException yields its own text and code before
    // the general handler is considered. Only that first handler writes aCode; after any other
    // exception it keeps the caller's value, which is why callers preset it.
    aCall();
  } catch (const EzvBaseException& e) {
    if (aCode != nullptr) *aCode = e.ErrorCode();
    return e.ErrorString();
  } catch (const std::exception& e) {
    return zvUtf8ToString(e.what());
  }
  return {};
}

// Adds the server layer, a registered test node type and helpers for module dictionaries to the
// proxy fixture. Tests get a dictionary through Dictionary, fill it through Store, and go behind
// its back with OpenModuleTable when they need to check the format or plant damaged bytes.
class PSMDictionaryTest : public SqlProxyFixture {
public:
  static void SetUpTestSuite() {
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
    // A node stream names the class of its node, so the type must be registered before anything
    // reads a module back, be it a direct ReadNode or one of the dependency searches.
    RegisterNodeType<TzvSqlTestModule>();
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of SetUpTestSuite: the node type, then the server layer,
    // then the base fixture.
    UnregisterNodeType(TzvSqlTestModule::NodeClassName);
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }

  // Makes a new proxy on each call, but not necessarily a new dictionary: proxies of one database
  // in the same shared mode get the same one. The result is reached through the proxy and must not
  // be freed by the test.
  TzvSqlPSMDictionary* Dictionary(TzvServerDatabase* aDb = nullptr,
                                  TzvSqlPSMDictionaryMode aMode = TzvSqlPSMDictionaryMode::dmPersistant) {
    TzvSqlDatabaseProxy* p = DatabaseProxyFromDatabase(aDb != nullptr ? aDb : Db, 1033, aMode);
    // The proxy goes into the fixture's list. Tests that clear a proxy themselves therefore make
    // it directly and keep it out of this list.
    Proxies.push_back(p);
    return p->PsmDictionary();
  }

  // Stores a function (procedure, view, trigger on aTarget) whose node stream refers to aText.
  static void Store(TzvSqlPSMDictionary* aDict, TzvSqlPSMDictionary::TzvKind aKind, const TzvString& aName,
                    const TzvString& aText, bool aOverwrite = false, const TzvString& aTarget = u"T") {
    // One lock spans the begin and the end call, so the pair works as one step. The guard below
    // releases it when either call raises, which the tests of refused stores count on: they go on
    // using the same dictionary.
    aDict->Lock();
    struct Unlock {
      TzvSqlPSMDictionary* D;
      ~Unlock() { D->Unlock(); }
    } unlock{aDict};
    const TzvBytes bytes = ModuleStream(aText);
    using K = TzvSqlPSMDictionary::TzvKind;
    // Begin makes the checks on the name and returns the stream that takes the code. ViewAddBegin
    // has no overwrite argument, so aOverwrite has no effect for a view and storing an existing
    // view name raises even with true.
    TzvMemoryStream* s = aKind == K::kFunction    ? aDict->FunctionAddBegin(aName, aOverwrite)
                         : aKind == K::kProcedure ? aDict->ProcedureAddBegin(aName, aOverwrite)
                         : aKind == K::kTrigger   ? aDict->TriggerAddBegin(aName, aOverwrite)
                                                  : aDict->ViewAddBegin(aName);
    s->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    switch (aKind) {
      case K::kFunction:
        // The stream from the begin call is handed to the end call and not freed here. Description
        // and source are derived from the arguments, "d:F" and "src ORDERS" for a function F with
        // text ORDERS, so that later queries can tell which store they see.
        aDict->FunctionAddEnd(aName, u"d:" + aName, u"src " + aText, s, aOverwrite);
        break;
      case K::kProcedure:
        aDict->ProcedureAddEnd(aName, u"d:" + aName, u"src " + aText, s, aOverwrite);
        break;
      case K::kTrigger:
        // Only a trigger has a target table; aTarget is ignored for the other kinds.
        aDict->TriggerAddEnd(aName, aTarget, u"d:" + aName, u"src " + aText, s, aOverwrite);
        break;
      case K::kView:
        aDict->ViewAddEnd(aName, u"d:" + aName, u"src " + aText, s);
        break;
    }
  }

  // The Code bytes of one stored module, read through an administrator's own cursor on the table.
  TzvSqlTableProxy* OpenModuleTable(TzvSqlDatabaseProxy* aProxy, const TzvString& aTable) {
    // The caller owns the returned cursor, and the tests wrap it in a SqlTableRef. It is opened
    // shared for writing because the dictionary may have its own cursor open on the same table.
    return aProxy->TableByName(nullptr, u"", aTable, u"", TzvSqlOpenmode::somWriteShared, true, u"");
  }
};

using K = TzvSqlPSMDictionary::TzvKind;

// Checks the tables column by column and index by index, then makes a second proxy and compares
// the dictionary ids, which shows that opening existing tables does not restructure them.
TEST_F(PSMDictionaryTest, AWritableDatabaseGetsTheFourTablesOnceInTheirFormat) {
  TzvSqlPSMDictionary* dict = Dictionary();
  ASSERT_NE(dict, nullptr);
  for (TzvSqlTableProxy* t : {dict->ProcedureTable, dict->ViewTable, dict->FunctionTable, dict->TriggerTable}) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->IndexName(), u"ixName") << zvStringToUtf8(t->Name());
  }
  struct Expected {
    const char16_t* Table;
    const char16_t* FileDesc;
    std::vector<std::pair<const char16_t*, TzvFieldType>> Fields;
  };
  using FT = TzvFieldType;
  // Columns are compared by position as well as by name and type, so a reordering in the code
  // under test must be followed here. The trigger table has three columns more than the others:
  // Target, Order and Disabled.
  const std::vector<Expected> tables = {
      {u"$SQL$PROCEDURES", u"Stored procedures",
       {{u"Name", FT::zvtNullString}, {u"Description", FT::zvtWideString}, {u"Code", FT::zvtBlob},
        {u"Source", FT::zvtBlobWideMemo}, {u"Filler", FT::zvtByteArray}}},
      {u"$SQL$VIEWS", u"Stored procedures",
       {{u"Name", FT::zvtNullString}, {u"Description", FT::zvtWideString}, {u"Code", FT::zvtBlob},
        {u"Source", FT::zvtBlobWideMemo}, {u"Filler", FT::zvtByteArray}}},
      {u"$SQL$FUNCTIONS", u"Functions",
       {{u"Name", FT::zvtNullString}, {u"Description", FT::zvtWideString}, {u"Code", FT::zvtBlob},
        {u"Source", FT::zvtBlobWideMemo}, {u"Filler", FT::zvtByteArray}}},
      {u"$SQL$TRIGGERS", u"Triggers",
       {{u"Name", FT::zvtNullString}, {u"Target", FT::zvtNullString}, {u"Description", FT::zvtWideString},
        {u"Code", FT::zvtBlob}, {u"Source", FT::zvtBlobWideMemo}, {u"Order", FT::zvtWord32},
        {u"Disabled", FT::zvtBoolean}, {u"Filler", FT::zvtByteArray}}},
  };
  std::vector<int32_t> ids;
  for (const Expected& e : tables) {
    SCOPED_TRACE(zvStringToUtf8(e.Table));
    SqlTableRef t(OpenModuleTable(dict->Database(), e.Table));
    ASSERT_NE(t, nullptr) << "the session knows the module-table password";
    TzvDataDictionary& d = *t->Cursor()->Dictionary();
    // Kept for the comparison at the end of the test, in the order of the tables list.
    ids.push_back(d.CurrentID());
    EXPECT_EQ(zvCompareTextOrdinal(d.EncryptionEngine(), u"sw5zcbqklxo"), 0);
    TzvFileDescriptor* file = d.FilesDescriptor()->FileDescriptor(0);
    EXPECT_EQ(file->BlockSize(), TzvBlockSize::zvbs4k);
    EXPECT_EQ(file->Desc(), e.FileDesc);
    TzvFieldsDescriptor* f = d.FieldsDescriptor();
    ASSERT_EQ(f->FieldCount(), static_cast<int32_t>(e.Fields.size()));
    for (int32_t i = 0; i < f->FieldCount(); ++i) {
      EXPECT_EQ(f->FieldDescriptor(i)->Name(), e.Fields[static_cast<size_t>(i)].first);
      EXPECT_EQ(f->FieldDescriptor(i)->FieldType(), e.Fields[static_cast<size_t>(i)].second);
    }
    EXPECT_EQ(f->FieldDescriptor(0)->Units(), 128);
    EXPECT_TRUE(f->FieldDescriptor(0)->Required());
    TzvMainIndicesDescriptor* indices = d.IndicesDescriptor();
    const int32_t ixName = indices->GetIndexFromName(u"ixName");
    ASSERT_GE(ixName, 0);
    EXPECT_EQ(indices->DefaultIndex(), ixName);
    TzvIndexDescriptor* name = indices->IndexDescriptor(ixName);
    // No duplicates together with a key that ignores case means one record per name, with "F" and
    // "f" being the same name. The lookups in other case throughout these tests rest on this.
    EXPECT_EQ(name->Dups(), TzvIndexDups::idNone);
    auto* key = static_cast<TzvCompKeyDescriptor*>(name->KeyDescriptor());
    // The cast gives null for a key field that is not a text key, so the assertion after it also
    // proves the kind of the key before IgnoreCase is asked.
    auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(key->KeyFields(0));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->IgnoreCase());
    const int32_t ixTarget = indices->GetIndexFromName(u"ixTarget");
    // Only triggers are looked up by target. Several triggers may sit on one table, hence
    // duplicates are allowed on that index; in the other three tables the lookup of its name must
    // give a negative number.
    if (zvCompareTextOrdinal(e.Table, u"$SQL$TRIGGERS") == 0) {
      ASSERT_GE(ixTarget, 0);
      EXPECT_LT(ixTarget, ixName) << "ixTarget comes first";
      EXPECT_EQ(indices->IndexDescriptor(ixTarget)->Dups(), TzvIndexDups::idAll);
    } else {
      EXPECT_LT(ixTarget, 0);
    }
  }
  // A second proxy only opens them: no structure change.
  ASSERT_NE(Dictionary(), nullptr);
  for (size_t i = 0; i < tables.size(); ++i) {
    SqlTableRef t(OpenModuleTable(dict->Database(), tables[i].Table));
    EXPECT_EQ(t->Cursor()->Dictionary()->CurrentID(), ids[i]);
  }
}

// Builds the older table by hand, stores one record and then lets a persistent dictionary find it.
// Both the name lookup and the reference search must succeed afterwards, so key and Code are each
// proved to have come through the conversion.
TEST_F(PSMDictionaryTest, ANameOfAnotherStringTypeIsConvertedKeepingTheRecords) {
  // An older functions table whose Name is a wide string, with one module.
  TzvSqlDatabaseProxy* plain = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  // A disabled proxy builds no module tables, which leaves the name $SQL$FUNCTIONS free for the
  // handmade one.
  Proxies.push_back(plain);
  TzvSqlFieldDefList fields;
  const TzvVariant none;
  fields.AddField(u"Name", u"", TzvFieldType::zvtWideString, 128, 0, 1, 1, true, TzvSqlDefaultType::dtNull, none,
                  false, nullptr, nullptr, nullptr);
  fields.AddField(u"Description", u"", TzvFieldType::zvtWideString, 128, 0, 1, 1, false, TzvSqlDefaultType::dtNull,
                  none, false, nullptr, nullptr, nullptr);
  fields.AddField(u"Code", u"", TzvFieldType::zvtBlob, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, none, false,
                  nullptr, nullptr, nullptr);
  fields.AddField(u"Source", u"", TzvFieldType::zvtBlobWideMemo, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, none,
                  false, nullptr, nullptr, nullptr);
  const TzvString password = zvSqlModuleTablePassword();
  // The table is given the module-table password so that the later opens, by this test and by the
  // dictionary, can get at it. Apart from the type of Name it has the columns, in the same order,
  // that the current format starts with.
  plain->CreateTable(plain, u"$SQL$FUNCTIONS", fields, nullptr, TzvBlockSize::zvbs4k, 4, 1, u"Functions", u"",
                     u"sw5zcbqklxo", password, nullptr, 0, 0, password, nullptr, nullptr,
                     TzvTableScope::tsPersistent, false, false, false, false, false);
  {
    // The braces close this cursor before the dictionary is made, so that it is no longer open
    // when the table gets converted.
    SqlTableRef old(OpenModuleTable(plain, u"$SQL$FUNCTIONS"));
    old->Insert();
    old->FieldByName(u"Name")->SetValue(TzvVariant(TzvString(u"Old")));
    old->FieldByName(u"Code")->SetValue(TzvVariant(ModuleStream(u"ORDERS")));
    ASSERT_EQ(old->Post(false), 0);
  }
  // Making the persistent dictionary is the step that converts the table; the lines after it only
  // look at the outcome.
  TzvSqlPSMDictionary* dict = Dictionary();
  EXPECT_EQ(dict->FunctionTable->FieldByName(u"Name")->GetRealType(), TzvFieldType::zvtNullString);
  // Found although stored as "Old", so the rebuilt index ignores case. The name that the search
  // below returns is still spelled as it was stored.
  EXPECT_TRUE(dict->FunctionExists(u"OLD"));
  TzvString module;
  EXPECT_TRUE(dict->AnyFunctionRefersTo(u"ORDERS", module));
  EXPECT_EQ(module, u"Old");
}

TEST_F(PSMDictionaryTest, ModulesStoreAndLoadByteForByte) {
  TzvSqlPSMDictionary* dict = Dictionary();
  for (K kind : {K::kFunction, K::kProcedure, K::kTrigger, K::kView}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // All four kinds use the name M1, which works because each kind has its own table. The double
    // space, the umlauts and the Chinese character would expose any trimming, narrowing to eight
    // bits or change of encoding.
    Store(dict, kind, u"M1", u"ORDERS.ID  öü\u4e2d");
    dict->Lock();
    TzvMemoryStream* s = kind == K::kFunction    ? dict->FunctionLoadBegin(u"m1")
                         : kind == K::kProcedure ? dict->ProcedureLoadBegin(u"m1")
                         : kind == K::kTrigger   ? dict->TriggerLoadBegin(u"m1")
                                                 : dict->ViewLoadBegin(u"m1");
    // The load leaves the stream at its start, so a reader can be put on it without a seek.
    EXPECT_EQ(s->Position(), 0);
    EXPECT_EQ(StreamBytes(s), ModuleStream(u"ORDERS.ID  öü\u4e2d"));
    // Read back through the node reader without parsing any text.
    TzvSqlPSMReader reader(*s);
    // The node is new, has no parent and belongs to the test, which frees it below.
    TzvSqlNode* node = reader.ReadNode(nullptr);
    ASSERT_NE(dynamic_cast<TzvSqlTestModule*>(node), nullptr);
    EXPECT_EQ(static_cast<TzvSqlTestModule*>(node)->Text, u"ORDERS.ID  öü\u4e2d");
    node->Free();
    // Ends the load for all four kinds here, not just for functions. It has to come before Unlock
    // and after the last use of the stream.
    dict->FunctionLoadEnd(s);
    dict->Unlock();
  }
  TzvString description, source, target;
  EXPECT_TRUE(dict->TriggerQueryInfo(u"M1", target, description, source));
  EXPECT_EQ(target, u"T");
  EXPECT_EQ(description, u"d:M1");
  EXPECT_EQ(source, u"src ORDERS.ID  öü\u4e2d");
  // Each Lock, including those inside Store, has been matched by an Unlock; the query above was
  // made without holding the lock.
  EXPECT_EQ(dict->LockCount(), 0);
}

TEST_F(PSMDictionaryTest, StoredModulesSurviveARestartByteForByte) {
  Store(Dictionary(), K::kProcedure, u"Keep", u"ORDERS.ID ITEMS");
  // The pointer from before the stop is deliberately not kept: a new dictionary is asked for after
  // the start, so what it finds must come from what was stored and not from state in memory.
  StopEngine();
  StartEngine();
  TzvSqlPSMDictionary* dict = Dictionary();
  dict->Lock();
  TzvMemoryStream* s = dict->ProcedureLoadBegin(u"KEEP");
  EXPECT_EQ(StreamBytes(s), ModuleStream(u"ORDERS.ID ITEMS"));
  dict->ProcedureLoadEnd(s);
  dict->Unlock();
  TzvString module;
  EXPECT_TRUE(dict->AnyProcedureRefersTo(u"ITEMS", module));
}

TEST_F(PSMDictionaryTest, NamesOverwritingAndTheErrorTexts) {
  TzvSqlPSMDictionary* dict = Dictionary();
  Store(dict, K::kFunction, u"f", u"A");
  // The stored name is "f" and the message repeats the name as the caller wrote it, "F".
  EXPECT_EQ(Raised([&] { Store(dict, K::kFunction, u"F", u"B"); }),
            u"Error in FunctionAddBegin: Function already exists: F");
  Store(dict, K::kFunction, u"F", u"B", true);
  // Still one record: overwriting replaced the module "f" instead of adding "F" beside it.
  EXPECT_EQ(dict->FunctionList()->Count(), 1);

  Store(dict, K::kTrigger, u"T1", u"A", false, u"Orders");
  // The target check ignores case, so ORDERS is accepted for Orders and becomes the stored
  // spelling. That is why the next message says "from ORDERS" and not "from Orders".
  Store(dict, K::kTrigger, u"t1", u"B", true, u"ORDERS");
  EXPECT_EQ(Raised([&] { Store(dict, K::kTrigger, u"T1", u"C", true, u"Items"); }),
            u"Can't change target table of existing trigger T1 from ORDERS to Items");
  TzvString target, description, source;
  ASSERT_TRUE(dict->TriggerQueryInfo(u"T1", target, description, source));
  EXPECT_EQ(source, u"src B") << "the refused overwrite left the trigger unchanged";

  Store(dict, K::kView, u"V", u"A");
  EXPECT_EQ(Raised([&] { Store(dict, K::kView, u"v", u"B", true); }),
            u"Error in ViewAddBegin: View already exists: v");

  struct Case {
    const char* What;
    std::function<void()> Call;
    const char16_t* Message;
  };
  // The cases call the begin, load and drop methods directly instead of through Store, so the lock
  // is taken once around them all. It stays held although each call raises.
  dict->Lock();
  const std::vector<Case> cases = {
      {"blank function", [&] { dict->FunctionAddBegin(u"", false); }, u"Function name cannot be blank"},
      {"blank procedure", [&] { dict->ProcedureAddBegin(u"", true); }, u"Procedure name cannot be blank"},
      {"blank trigger", [&] { dict->TriggerAddBegin(u"", true); }, u"Trigger name cannot be blank"},
      {"blank view", [&] { dict->ViewAddBegin(u""); }, u"View name cannot be blank"},
      {"load function", [&] { dict->FunctionLoadBegin(u"nope"); }, u"Error loading function nope"},
      {"load procedure", [&] { dict->ProcedureLoadBegin(u"nope"); }, u"Error loading procedure nope"},
      {"load trigger", [&] { dict->TriggerLoadBegin(u"nope"); }, u"Error loading trigger nope"},
      {"load view", [&] { dict->ViewLoadBegin(u"nope"); }, u"Error loading view nope"},
      {"drop function", [&] { dict->FunctionDrop(u"nope"); }, u"Function nope was not found"},
      {"drop procedure", [&] { dict->ProcedureDrop(u"nope"); }, u"Procedure nope was not found"},
      {"drop trigger", [&] { dict->TriggerDrop(u"nope"); }, u"Trigger nope was not found"},
      {"drop view", [&] { dict->ViewDrop(u"nope"); }, u"View nope was not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Raised(c.Call), c.Message) << c.What;
  dict->FunctionDrop(u"F");
  EXPECT_FALSE(dict->FunctionExists(u"f"));
  dict->Unlock();

  // A missing table: a dictionary whose trigger table is gone raises the kind's own text.
  TzvSqlTableProxy* triggers = dict->TriggerTable;
  // Taking the cursor away imitates a database without a trigger table. The checks that follow do
  // not end the test on failure, so the pointer is put back below before anything else uses this
  // shared dictionary.
  dict->TriggerTable = nullptr;
  dict->Lock();
  EXPECT_EQ(Raised([&] { dict->TriggerLoadBegin(u"T1"); }), u"No trigger table is available for this database");
  // The new stream is handed over even though the call raises; the test does not free it.
  EXPECT_EQ(Raised([&] { dict->TriggerAddEnd(u"T9", u"X", u"", u"", new TzvMemoryStream(), false); }),
            u"No trigger table is available for this database");
  // Queries answer "no" or an empty list where loads and changes raise.
  EXPECT_FALSE(dict->TriggerExists(u"T1"));
  EXPECT_EQ(dict->GetTriggerList()->Count(), 0);
  dict->Unlock();
  dict->TriggerTable = triggers;
}

TEST_F(PSMDictionaryTest, DisabledModeSeesNothingAndChangesNothing) {
  TzvSqlPSMDictionary* dict = Dictionary(nullptr, TzvSqlPSMDictionaryMode::dmDisabled);
  // Preset to true so that a call which did not write the result would fail the check.
  bool exists = true;
  ASSERT_EQ(Db->TableExists(u"$SQL$FUNCTIONS", u"", exists, true), 0);
  EXPECT_FALSE(exists) << "disabled: nothing built";
  TzvString a, b, c;
  EXPECT_FALSE(dict->FunctionExists(u"F"));
  EXPECT_FALSE(dict->TriggerQueryInfo(u"T", a, b, c));
  EXPECT_EQ(dict->ViewList()->Count(), 0);
  EXPECT_EQ(dict->TriggerListByTarget(u"T")->Count(), 0);
  dict->Lock();
  // One call of each sort, begin, end, load and drop, spread over the four kinds. All must raise
  // the same text and code, in contrast to the queries above, which just find nothing.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { dict->FunctionAddBegin(u"F", false); },
           [&] { dict->ProcedureAddEnd(u"P", u"", u"", new TzvMemoryStream(), false); },
           [&] { dict->ViewLoadBegin(u"V"); }, [&] { dict->TriggerDrop(u"T"); }}) {
    TzvResult code = 0;
    EXPECT_EQ(Raised(call, &code), u"PSM Dictionary mode has been set to dmDisabled");
    EXPECT_EQ(code, 12289);
  }
  dict->Unlock();

  // A proxy made inside a snapshot transaction is disabled whatever it was asked for.
  TzvSqlDatabaseProxy* outer = NewProxy();
  // The transaction must be open before the next proxy is made, because it decides the mode of
  // that proxy's dictionary. Aborting it at the end leaves the database without an open
  // transaction.
  ASSERT_EQ(outer->StartTransaction(true, false, false, false), 0);
  TzvSqlPSMDictionary* inSnapshot = Dictionary();
  EXPECT_EQ(inSnapshot->Mode(), TzvSqlPSMDictionaryMode::dmDisabled);
  outer->AbortTransaction();
}

TEST_F(PSMDictionaryTest, ListsAndDependencyQueries) {
  TzvSqlPSMDictionary* dict = Dictionary();
  // Stored as Tb, Ta, Tc so that the list checks below can tell name order from storing order.
  Store(dict, K::kTrigger, u"Tb", u"ITEMS", false, u"Items");
  Store(dict, K::kTrigger, u"Ta", u"ORDERS.QTY", false, u"Items");
  Store(dict, K::kTrigger, u"Tc", u"X", false, u"Orders");
  auto byTarget = dict->TriggerListByTarget(u"ITEMS");
  ASSERT_EQ(byTarget->Count(), 2);
  // The dictionary has one cursor for the trigger table, shared by its methods. A search by target
  // must therefore leave it on ixName, where the other methods expect it, also when nothing was
  // found.
  EXPECT_EQ(dict->TriggerTable->IndexName(), u"ixName");
  EXPECT_EQ(dict->TriggerListByTarget(u"Customers")->Count(), 0);
  EXPECT_EQ(dict->TriggerTable->IndexName(), u"ixName") << "also for a table without triggers";
  auto all = dict->GetTriggerList();
  ASSERT_EQ(all->Count(), 3);
  EXPECT_EQ(all->Get(0), u"Ta");
  EXPECT_EQ(all->Get(2), u"Tc");

  TzvString module;
  // Ta is the answer because its text is "ORDERS.QTY". Tc has Orders as its target, but its text
  // does not mention the table, and the target does not count as a reference.
  EXPECT_TRUE(dict->AnyTriggerRefersTo(u"ORDERS", module));
  EXPECT_EQ(module, u"Ta");
  EXPECT_TRUE(dict->AnyTriggerRefersTo(u"ORDERS", u"QTY", module));
  EXPECT_FALSE(dict->AnyTriggerRefersTo(u"ORDERS", u"ID", module));
  EXPECT_FALSE(dict->AnyFunctionRefersTo(u"ORDERS", module));

  // Views: V refers to itself and is skipped; a damaged view is skipped by the table-only form.
  Store(dict, K::kView, u"V", u"V");
  // V is the only view at this point, so skipping the one that bears the searched name leaves
  // nothing to find.
  EXPECT_FALSE(dict->AnyViewRefersTo(u"V", module));
  Store(dict, K::kView, u"W", u"V");
  // Named A so that it comes before W in name order: the search meets the damaged record first and
  // has to get past it to find W.
  Store(dict, K::kView, u"A", u"V");
  {
    SqlTableRef views(OpenModuleTable(dict->Database(), u"$SQL$VIEWS"));
    views->SetIndex(u"ixName");
    views->SetRange1(TzvVariant(TzvString(u"A")));
    ASSERT_TRUE(views->First());
    // The code starts with 0xFF, as a node stream does, and ends after three bytes, so it cannot
    // be read as a complete node.
    views->FieldByName(u"Code")->SetValue(TzvVariant(TzvBytes{0xFF, 1, 2}));
    ASSERT_EQ(views->Update(), 0);
  }
  EXPECT_TRUE(dict->AnyViewRefersTo(u"V", module));
  EXPECT_EQ(module, u"W") << "the damaged view A did not stop the search";
  EXPECT_THROW(dict->AnyViewRefersTo(u"V", u"C", module), std::exception) << "the column form does not skip it";
}

TEST_F(PSMDictionaryTest, DamagedCodeRaisesTheReadersErrorAndTheServerGoesOn) {
  TzvSqlPSMDictionary* dict = Dictionary();
  const TzvBytes good = ModuleStream(u"ORDERS");
  // Three kinds of damage are prepared: a stream cut in half, one of full length with a single bit
  // changed in its first byte, and one with an absurd count.
  TzvBytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  TzvBytes flipped = good;
  flipped[0] ^= 0x40;
  // The envelope, then a text whose count claims 2^31 bytes.
  TzvBytes huge(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size()));
  {
    TzvMemoryStream s;
    TzvSqlPSMWriter w(s);
    w.WriteByte(0xFF);
    w.WriteInt(1);
    w.WritePString(u"TzvSqlTestModule");
    // INT32_MIN has only the top bit set, which is 2147483648 when taken as unsigned. A reader
    // that reserved memory by this count before comparing it with the rest of the stream would
    // fail on the allocation instead of reporting damage.
    w.WriteInt(INT32_MIN);
    huge.assign(static_cast<uint8_t*>(s.Memory()), static_cast<uint8_t*>(s.Memory()) + s.Size());
  }
  int n = 0;
  for (const TzvBytes& code : {truncated, flipped, huge}) {
    SCOPED_TRACE(n);
    // The names run D0, D1, D2, one for each damaged stream.
    const TzvString name = u"D" + TzvString(1, static_cast<char16_t>(u'0' + n++));
    // A valid module is stored first because Store can only write sound streams; its Code is then
    // replaced through a separate cursor.
    Store(dict, K::kFunction, name, u"ORDERS");
    {
      // An administrator's own cursor writes the damaged bytes.
      SqlTableRef functions(OpenModuleTable(dict->Database(), u"$SQL$FUNCTIONS"));
      functions->SetIndex(u"ixName");
      functions->SetRange1(TzvVariant(name));
      ASSERT_TRUE(functions->First());
      functions->FieldByName(u"Code")->SetValue(TzvVariant(code));
      ASSERT_EQ(functions->Update(), 0);
    }
    dict->Lock();
    // Loading hands over the bytes as they are, damaged or not. The damage shows only when
    // ReadNode parses them.
    TzvMemoryStream* s = dict->FunctionLoadBegin(name);
    EXPECT_EQ(StreamBytes(s), code);
    TzvSqlPSMReader reader(*s);
    const TzvString message = Raised([&] {
      TzvSqlNode* node = reader.ReadNode(nullptr);
      node->Free();
    });
    // The reader's own verdicts on damage: an invalid stream, or reading past the end.
    EXPECT_TRUE(message.rfind(u"Invalid node stream: ", 0) == 0 || message == u"Stream read error")
        << zvStringToUtf8(message);
    // The failed read does not end the load, so the stream and the lock still have to be given
    // back.
    dict->FunctionLoadEnd(s);
    dict->Unlock();
    TzvString module;
    // The function search does not skip a damaged module as the table-only view search does; it
    // passes the error on.
    EXPECT_THROW(dict->AnyFunctionRefersTo(u"ORDERS", module), std::exception);
    dict->Lock();
    // Dropping works without reading the code. It is needed here because a damaged record left
    // behind would make the search after the loop raise too.
    dict->FunctionDrop(name);
    dict->Unlock();
  }
  // The dictionary and the database go on serving.
  Store(dict, K::kFunction, u"Fine", u"ORDERS");
  TzvString module;
  EXPECT_TRUE(dict->AnyFunctionRefersTo(u"ORDERS", module));
}

// A stored tree larger than the running statement's memory cap is damaged: loading refuses it before reading it; the
// same tree loads under a cap it fits and outside any statement.
TEST_F(PSMDictionaryTest, CodeBeyondTheStatementsMemoryCapIsRefusedUnread) {
  TzvSqlPSMDictionary* dict = Dictionary();
  const TzvString text(5000, u'x');
  Store(dict, K::kProcedure, u"Big", text);
  // The length of the stored stream, envelope included, is what gets compared with the cap, not
  // the 5000 characters of the text.
  const size_t stored = ModuleStream(text).size();
  // Zero stands for no cap. The other two values sit on the boundary: one byte too few is refused,
  // and exactly the stored size is accepted.
  for (const uint64_t cap : {uint64_t(0), uint64_t(stored - 1), uint64_t(stored)}) {
    SCOPED_TRACE(cap);
    // Declared before the scope that refers to it, so the scope ends first and never points to a
    // destroyed budget.
    TzvSqlMemoryBudget budget(cap);
    TzvSqlMemoryBudgetScope scope(budget);
    dict->Lock();
    if (cap != 0 && cap < stored) {
      // The load raises before FunctionLoadEnd is reached. Should it not raise, the nested call
      // still gives the stream back, so a failing test does not leave a load open.
      const TzvString message = Raised([&] { dict->FunctionLoadEnd(dict->ProcedureLoadBegin(u"big")); });
      EXPECT_TRUE(message.rfind(u"Invalid node stream: ", 0) == 0) << zvStringToUtf8(message);
      // A peak of zero shows that nothing was charged to the budget: the refusal came from the
      // size alone.
      EXPECT_EQ(budget.Peak(), 0u);
    } else {
      TzvMemoryStream* s = dict->ProcedureLoadBegin(u"big");
      EXPECT_EQ(StreamBytes(s), ModuleStream(text));
      dict->ProcedureLoadEnd(s);
    }
    dict->Unlock();
  }
  EXPECT_EQ(dict->LockCount(), 0);
}

TEST_F(PSMDictionaryTest, AReadOnlyDatabaseWithoutTablesSeesNoModules) {
  TzvAbstractDatabase* ro = nullptr;
  ASSERT_EQ(Session->DatabaseOpen(ro, u"Path", Under("db2"), nullptr, TzvOpenMode::omReadOnly, TzvShareMode::smShared,
                                  1000),
            0);
  TzvSqlPSMDictionary* dict = Dictionary(static_cast<TzvServerDatabase*>(ro));
  ASSERT_NE(dict, nullptr);
  EXPECT_FALSE(dict->FunctionExists(u"F"));
  EXPECT_EQ(dict->ProcedureList()->Count(), 0);
  TzvString module;
  EXPECT_FALSE(dict->AnyViewRefersTo(u"T", module));
  // The lock can be taken although there are no tables; the refusal comes from the calls made
  // under it.
  dict->Lock();
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { dict->FunctionAddEnd(u"F", u"", u"", new TzvMemoryStream(), false); },
           [&] { dict->ViewDrop(u"V"); }}) {
    TzvResult code = 0;
    EXPECT_EQ(Raised(call, &code), u"One or more system tables can not be opened. Encrypted but no or wrong "
                                   u"password, or check that file access is not read only?");
    EXPECT_EQ(code, 10503);
  }
  dict->Unlock();
}

// Runs two races: first both sessions make their dictionary at the same moment, when the module
// tables do not exist yet, then both store the same procedure name.
TEST_F(PSMDictionaryTest, TwoSessionsAtFirstUseAndOnOneName) {
  TzvServerSession* other = NewSession();
  TzvServerDatabase* db2 = OpenDb(other);
  TzvSqlDatabaseProxy* proxies[2] = {};
  // Each thread writes only its own slot and the slots are read after the joins, so they need no
  // lock.
  std::string errors[2];
  {
    std::thread a([&] {
      // An exception that leaves a thread's function ends the whole process, so it is caught here
      // and checked on the main thread.
      try {
        proxies[0] = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
      } catch (const EzvBaseException& e) {
        errors[0] = zvStringToUtf8(e.Message());
      }
    });
    std::thread b([&] {
      try {
        proxies[1] = DatabaseProxyFromDatabase(db2, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
      } catch (const EzvBaseException& e) {
        errors[1] = zvStringToUtf8(e.Message());
      }
    });
    a.join();
    b.join();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "");
    ASSERT_NE(proxies[i], nullptr);
    // Added after both threads have ended, since the list is not made for use by two threads at
    // once.
    Proxies.push_back(proxies[i]);
  }
  // Both store one name without overwrite at once: one wins, the other fails, one record stays.
  std::atomic<int> failures{0};
  std::string failure[2];
  {
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        try {
          Store(proxies[i]->PsmDictionary(), K::kProcedure, u"P", u"X");
        } catch (const EzvBaseException& e) {
          failure[i] = zvStringToUtf8(e.Message());
          ++failures;
        }
      });
    for (std::thread& t : threads) t.join();
  }
  // Zero failures would mean that one store silently replaced or doubled the other, two that
  // neither got through. The texts are printed to show which thread lost and why.
  EXPECT_EQ(failures.load(), 1) << failure[0] << " / " << failure[1];
  EXPECT_EQ(proxies[0]->PsmDictionary()->ProcedureList()->Count(), 1);
  EXPECT_EQ(proxies[1]->PsmDictionary()->ProcedureList()->Count(), 1);
}

} // namespace

namespace {

// The Code bytes of function aName as loaded through aDict.
TzvBytes LoadFunction(TzvSqlPSMDictionary* aDict, const TzvString& aName) {
  // The bytes are copied before the load ends, because the stream must not be used afterwards. The
  // guard gives the lock back when the load raises, so a caller may expect that error and go on
  // with the same dictionary.
  aDict->Lock();
  struct Unlock {
    TzvSqlPSMDictionary* D;
    ~Unlock() { D->Unlock(); }
  } unlock{aDict};
  TzvMemoryStream* s = aDict->FunctionLoadBegin(aName);
  const TzvBytes bytes = StreamBytes(s);
  aDict->FunctionLoadEnd(s);
  return bytes;
}

TEST_F(PSMDictionaryTest, OneDictionaryPerDatabaseKeptBetweenItsProxies) {
  // Made directly and not through Dictionary, because this test clears the proxies itself to
  // control when the last reference goes.
  TzvSqlDatabaseProxy* a = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  TzvSqlDatabaseProxy* b = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  TzvSqlPSMDictionary* shared = a->PsmDictionary();
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->IsShared());
  EXPECT_EQ(b->PsmDictionary(), shared);
  // Remembered to show later that the same cursor is still there, so the tables were not closed
  // and opened again in between.
  TzvSqlTableProxy* functions = shared->FunctionTable;
  Store(shared, K::kFunction, u"F", u"ORDERS");
  ClearProxy(a);
  ClearProxy(b);
  // No proxy holds it now; the next one finds it with its tables still open.
  TzvSqlPSMDictionary* again = Dictionary();
  EXPECT_EQ(again, shared);
  EXPECT_EQ(again->FunctionTable, functions);
  EXPECT_TRUE(again->FunctionExists(u"f"));
  // Another mode of the same database and a disabled proxy have dictionaries of their own.
  EXPECT_NE(Dictionary(nullptr, TzvSqlPSMDictionaryMode::dmTemporaryDatabase), shared);
  TzvSqlPSMDictionary* disabled = Dictionary(nullptr, TzvSqlPSMDictionaryMode::dmDisabled);
  EXPECT_FALSE(disabled->IsShared());
  EXPECT_FALSE(disabled->FunctionExists(u"F"));

  // A database that closes takes its dictionary with it; one opened later gets a fresh one over the same tables.
  TzvServerDatabase* db2 = OpenDb(Session);
  TzvSqlDatabaseProxy* onDb2 = DatabaseProxyFromDatabase(db2, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  TzvSqlPSMDictionary* ofDb2 = onDb2->PsmDictionary();
  // The dictionary belongs to the open database object, not to the stored data: db2 sees the same
  // modules through a dictionary of its own.
  EXPECT_NE(ofDb2, shared);
  EXPECT_EQ(LoadFunction(ofDb2, u"F"), ModuleStream(u"ORDERS"));
  // Taken while db2's dictionary still counts. Closing db2 must take one away and db3 adds one, so
  // an equal number below proves the removal; a dictionary left behind would give one more.
  const int32_t before = TzvSqlPSMDictionary::SharedCount();
  ClearProxy(onDb2);
  db2->Free();
  TzvServerDatabase* db3 = OpenDb(Session);
  TzvSqlDatabaseProxy* onDb3 = DatabaseProxyFromDatabase(db3, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  Proxies.push_back(onDb3);
  EXPECT_EQ(TzvSqlPSMDictionary::SharedCount(), before) << "the closed database's dictionary went";
  EXPECT_EQ(LoadFunction(onDb3->PsmDictionary(), u"F"), ModuleStream(u"ORDERS"));
  // A proxy that outlives its database gives its reference back without touching the cursors the database freed.
  TzvServerDatabase* db4 = OpenDb(Session);
  TzvSqlDatabaseProxy* onDb4 = DatabaseProxyFromDatabase(db4, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  EXPECT_TRUE(onDb4->PsmDictionary()->FunctionExists(u"F"));
  // The opposite order to db2 above: here the database goes first, while its proxy still holds the
  // dictionary.
  db4->Free();
  ClearProxy(onDb4);
  // The dictionary of the first database is not affected by the closing of the others.
  EXPECT_TRUE(Dictionary()->FunctionExists(u"F"));
}

TEST_F(PSMDictionaryTest, TwoSessionsSeeEachOthersChangesAtTheNextCall) {
  TzvServerDatabase* db2 = OpenDb(NewSession());
  // Both dictionaries are open before anything is stored, and stay so.
  TzvSqlPSMDictionary* mine = Dictionary();
  TzvSqlPSMDictionary* theirs = Dictionary(db2);
  ASSERT_NE(mine, theirs);
  TzvString module;
  // Asked while the table is still empty, so the positive answers below show that the open
  // dictionary does not hold on to its earlier result.
  EXPECT_FALSE(theirs->AnyFunctionRefersTo(u"ORDERS", module));

  Store(mine, K::kFunction, u"F", u"ORDERS");
  EXPECT_TRUE(theirs->FunctionExists(u"F"));
  EXPECT_EQ(LoadFunction(theirs, u"F"), ModuleStream(u"ORDERS"));
  EXPECT_TRUE(theirs->AnyFunctionRefersTo(u"ORDERS", module));

  // Overwritten by one session: the other loads the new code, never the old.
  Store(mine, K::kFunction, u"F", u"ITEMS", true);
  EXPECT_EQ(LoadFunction(theirs, u"F"), ModuleStream(u"ITEMS"));
  EXPECT_FALSE(theirs->AnyFunctionRefersTo(u"ORDERS", module));
  TzvString description, source;
  ASSERT_TRUE(theirs->FunctionQueryInfo(u"F", description, source));
  EXPECT_EQ(source, u"src ITEMS");

  // Stored and dropped by the other session, through a proxy of a statement now gone.
  {
    // On the same database and in the same mode as theirs, so this proxy shares that dictionary.
    // It is cleared below, and the trigger must nevertheless stay visible to the first session.
    TzvSqlDatabaseProxy* statement = DatabaseProxyFromDatabase(db2, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
    Store(statement->PsmDictionary(), K::kTrigger, u"T1", u"ORDERS", false, u"Orders");
    ClearProxy(statement);
  }
  EXPECT_EQ(mine->TriggerListByTarget(u"orders")->Count(), 1);
  theirs->Lock();
  theirs->FunctionDrop(u"F");
  theirs->Unlock();
  EXPECT_FALSE(mine->FunctionExists(u"F"));
  // LoadFunction releases its lock while the error passes through, so the calls after this one can
  // use the dictionary.
  EXPECT_EQ(Raised([&] { LoadFunction(mine, u"F"); }), u"Error loading function F");
  EXPECT_EQ(mine->FunctionList()->Count(), 0);
  // Stored without the overwrite flag, which succeeds only if this session has noticed that the
  // other one dropped F; otherwise it would raise that the function already exists.
  Store(mine, K::kFunction, u"F", u"CUSTOMERS");
  EXPECT_EQ(LoadFunction(theirs, u"f"), ModuleStream(u"CUSTOMERS"));
}

} // namespace
