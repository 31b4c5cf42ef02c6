// The fixture of the table cursor tests: a started engine with a folder (TzvServerTableHarness), a fake session with
// a transaction-context double and a database, and the table "Orders" with the fields ID (Int32) and Name (string
// of 20), the indices ById (unique) and ByNameId (Name, ID), ById the default, and the records 10 to 50 filled
// through the engines. Cursors opened through Open are freed after the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllException.h"
#include "zvsdFakeSession.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTestUtils.h"

// Index numbers of the test table: 0 the sequential access index, 1 ById (unique), 2 ByNameId (Name, ID).
inline constexpr int32_t cById = 1, cByNameId = 2;

// A record of the test table (and of tables that begin with its fields): ID aId, Name aName or "n<id>".
inline std::vector<uint8_t> zvTestCursorRecord(TzvServerBaseTable* aTable, int32_t aId, const std::string& aName = "") {
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
  f->InitRecord(r.data());
  f->SetRecordField(0, r.data(), &aId);
  const std::string name = aName.empty() ? "n" + std::to_string(aId) : aName;
  uint8_t shortString[21] = {};
  shortString[0] = static_cast<uint8_t>(name.size());
  std::memcpy(shortString + 1, name.data(), name.size());
  f->SetRecordField(1, r.data(), shortString);
  return r;
}

class TzvTableCursorFixture : public ::testing::Test {
protected:
  void SetUp() override {
    fake.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*fake);
    context = zvCreateServerObject<TzvCursorTestTransContext>(session, 5000u, H.Engine->BufferManager());
    database = session->OpenFakeDatabase(u"Fake", context);
    table = CreateMainTable();
  }
  // The table of the test ("table"): here the test table with the records 10 to 50.
  virtual TzvServerRootTable* CreateMainTable() { return MakeTable(u"Orders", {10, 20, 30, 40, 50}); }
  void TearDown() override {
    for (TzvServerTableCursor* c : cursors)
      if (c != nullptr) c->Free();
    cursors.clear();
    for (TzvCursorTestTransContext* c : {context, otherContext})
      if (c != nullptr) c->DropAll();
    for (TzvFakeSession* s : {session, otherSession})
      if (s != nullptr) s->Close();
    fake.Free();
  }

  // The test table (see the head of the unit) named aName with one record per id (named "n<id>"). aPrepare may
  // change the dictionary before the table is created.
  TzvServerRootTable* MakeTable(const TzvString& aName, const std::vector<int32_t>& aIds,
                                TzvTableScope aScope = TzvTableScope::tsPersistent, int32_t aDefaultIndex = cById,
                                const std::function<void(TzvServerDataDict*)>& aPrepare = {}) {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    TzvIndexDescriptor* byName = dict->IndicesDescriptor()->AddIndex(u"ByNameId", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
    static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"ID");
    dict->IndicesDescriptor()->SetDefaultIndex(aDefaultIndex);
    if (aPrepare) aPrepare(dict.get());
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(aName, dict.get(), {}, aScope, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    if (t == nullptr) return nullptr;
    Fill(t, aIds);
    return t;
  }
  // Adds one record per id through the engines in a committed transaction; aNames (when given) names them, aShape
  // may change each record before it is stored.
  void Fill(TzvServerRootTable* aTable, const std::vector<int32_t>& aIds, const std::vector<std::string>& aNames = {},
            const std::function<void(std::vector<uint8_t>&, int32_t)>& aShape = {}) {
    TzvTestTransaction trans(H.Engine->BufferManager());
    for (size_t i = 0; i < aIds.size(); ++i) {
      std::vector<uint8_t> record = Record(aTable, aIds[i], i < aNames.size() ? aNames[i] : std::string());
      if (aShape) aShape(record, aIds[i]);
      TzvRefNr refNr = 0;
      aTable->RecordEngine()->AddRecord(&trans, refNr, record.data());
      EXPECT_EQ(aTable->IndicesEngine()->InsertKeys(&trans, refNr, record.data(), nullptr), 0);
      refNrs[aTable][aIds[i]] = refNr;
    }
    trans.Commit();
  }
  static std::vector<uint8_t> Record(TzvServerBaseTable* aTable, int32_t aId, const std::string& aName = "") {
    return zvTestCursorRecord(aTable, aId, aName);
  }
  template <class C = TzvServerTableCursor>
  C* Open(TzvServerBaseTable* aTable = nullptr, const TzvString& aIndexName = u"", int32_t aIndexID = -1,
          TzvShareMode aShareMode = TzvShareMode::smShared, TzvOpenMode aOpenMode = TzvOpenMode::omReadWrite,
          TzvAbstractDatabase* aDatabase = nullptr, uint32_t aTimeout = 5000u) {
    C* c = zvCreateServerObject<C>(aDatabase != nullptr ? aDatabase : database, aTable != nullptr ? aTable : table,
                                   aTimeout, aOpenMode, aShareMode, aIndexName, aIndexID, false, false);
    cursors.push_back(c);
    return c;
  }
  // The key of id in the cursor's current index, as a record buffer (the cursor builds the key).
  std::vector<uint8_t> RecordKey(int32_t aId, const std::string& aName = "") { return Record(table, aId, aName); }
  int32_t IdAt(TzvServerTableCursor* aCursor) {
    for (const auto& [id, refNr] : refNrs[aCursor->Table()])
      if (refNr == aCursor->IndexPath()->RefNr) return id;
    return -1;
  }
  // The database of a second session (its own transaction context), made on first use.
  TzvAbstractDatabase* OtherDatabase() {
    if (otherSession == nullptr) {
      otherSession = zvOpenFakeSession(*fake, u"other");
      otherContext = zvCreateServerObject<TzvCursorTestTransContext>(otherSession, 5000u, H.Engine->BufferManager());
      otherDatabase = otherSession->OpenFakeDatabase(u"Fake", otherContext);
    }
    return otherDatabase;
  }

  TzvServerTableHarness H;
  TzvFreeGuard<TzvFakeServerEngine> fake;
  TzvFakeSession* session = nullptr;
  TzvCursorTestTransContext* context = nullptr;
  TzvFakeDatabase* database = nullptr;
  TzvFakeSession* otherSession = nullptr;
  TzvCursorTestTransContext* otherContext = nullptr;
  TzvFakeDatabase* otherDatabase = nullptr;
  TzvServerRootTable* table = nullptr;
  std::map<TzvServerBaseTable*, std::map<int32_t, TzvRefNr>> refNrs;
  std::vector<TzvServerTableCursor*> cursors;
};
