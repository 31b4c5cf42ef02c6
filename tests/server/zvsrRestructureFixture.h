// The fixture of the restructure tests: a server engine on real files (the storage road's), one real session with
// its transaction context and database, tables built from a list of fields through the database, internal table
// cursors on them, and a driver that does what the restructure task does with a record mapping: a record mapper
// engine for the source and target cursors, BeforeFirstRecord, MapRecord of every source record into an initialised
// buffer and insert, BeforeCommit, commit (rolled back on the first failure).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllVariant.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrRecordMapperEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTestUtils.h"
#include "zvsrServerTransContext.h"

// One field of a test table.
struct TzvRsField {
  TzvRsField(std::u16string aName, TzvFieldType aType, int32_t aUnits = 0, int32_t aDecPl = 0, uint16_t aCodePage = 0,
             std::optional<TzvVariant> aDefault = std::nullopt, bool aRequired = false)
      : Name(std::move(aName)), Type(aType), Units(aUnits), DecPl(aDecPl), CodePage(aCodePage),
        Default(std::move(aDefault)), Required(aRequired) {}
  std::u16string Name;
  TzvFieldType Type;
  int32_t Units = 0;
  int32_t DecPl = 0;
  uint16_t CodePage = 0;
  std::optional<TzvVariant> Default;
  bool Required = false;
};

// A value of a test record: a variant for ordinary fields, the bytes of a BLOB for BLOB fields, nothing for NULL.
struct TzvRsValue {
  std::optional<TzvVariant> Value;
  std::optional<std::string> Blob;
  static TzvRsValue Null() { return {}; }
  static TzvRsValue Of(TzvVariant aValue) { return {std::move(aValue), std::nullopt}; }
  static TzvRsValue Bytes(std::string aBytes) { return {std::nullopt, std::move(aBytes)}; }
};

inline bool zvRsIsBlob(TzvFieldType aType) {
  return aType == TzvFieldType::zvtBlob || aType == TzvFieldType::zvtBlobMemo || aType == TzvFieldType::zvtBlobGraphic ||
         aType == TzvFieldType::zvtBlobWideMemo;
}

inline constexpr uint32_t zvcRsTimeout = 5000;

class TzvRestructureFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Session = zvCreateServerObject<TzvServerSession>(Road->Engine(), zvcRsTimeout, TzvString(u"restructure"),
                                                     TzvString(), TzvString(u"localhost"), 19999);
    TzvAbstractTransContext* context = nullptr;
    ASSERT_EQ(Session->TransContextCreate(context, zvcRsTimeout), 0);
    Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    ASSERT_EQ(Session->DatabaseOpen(database, u"Path", zvUtf8ToString(Folder.Path()), Context,
                                    TzvOpenMode::omReadWrite, TzvShareMode::smShared, zvcRsTimeout),
              0);
    Database = static_cast<TzvServerDatabase*>(database);
  }
  void TearDown() override {
    for (TzvServerTableCursor* c : Cursors) c->Free();
    Cursors.clear();
    if (Session != nullptr) Session->Free();
    Road.reset();
  }

  // Builds table aName with aFields (a unique index "ByID" on the first field when aIndexed) and opens an internal
  // cursor on it, as the restructure task's cursors are. C may be a test descendant of the table cursor.
  template <class C = TzvServerTableCursor>
  C* Build(const TzvString& aName, const std::vector<TzvRsField>& aFields, bool aIndexed = true,
           const TzvString& aPassword = TzvString()) {
    auto dict = std::make_unique<TzvServerDataDict>();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    bool blobs = false;
    for (const TzvRsField& field : aFields) {
      TzvFieldDescriptor* d = f->AddField(field.Name, u"", field.Type, field.Units, field.DecPl, field.Required);
      if (field.CodePage != 0) d->AddLocaleDescriptor()->SetOverrideStorageCodepage(field.CodePage);
      if (field.Default)
        static_cast<TzvConstDefaultValueDescriptor*>(d->AddDefaultValue())->SetAsVariant(*field.Default);
      blobs = blobs || zvRsIsBlob(field.Type);
    }
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    if (aIndexed) {
      TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false);
      static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(aFields.front().Name);
    }
    if (blobs) {
      auto* heap = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
      heap->SetBlobEngine(u"sw5zCbqklxo");
      heap->AddHeapDescriptor()->AddBlockHeapDescriptor();
    }
    EXPECT_EQ(Database->TableBuild(false, aName, aPassword, dict.get(), TzvTableScope::tsPersistent, false), 0)
        << zvStringToUtf8(LastMessage());
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(Database->sdGetTable(table, aName, aPassword, false, readOnly, false, false), 0);
    auto* c = zvCreateServerObject<C>(Database, table, zvcRsTimeout, TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, TzvString(), -1, false, true);
    Cursors.push_back(c);
    return c;
  }

  static TzvFieldsDescriptor* FieldsOf(TzvServerTableCursor* aCursor) { return aCursor->Table()->FieldsDescriptor(); }

  // Inserts one record of aValues (in field order) through aCursor.
  void Insert(TzvServerTableCursor* aCursor, const std::vector<TzvRsValue>& aValues) {
    TzvFieldsDescriptor* f = FieldsOf(aCursor);
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    f->InitRecord(r.data());
    for (size_t i = 0; i < aValues.size(); ++i) {
      const auto field = static_cast<int32_t>(i);
      if (aValues[i].Blob) {
        TzvBlobNr nr = 0;
        ASSERT_EQ(aCursor->BlobCreate(zvInsertRecID, field, nr), 0) << zvStringToUtf8(LastMessage());
        const std::string& bytes = *aValues[i].Blob;
        if (!bytes.empty()) {
          ASSERT_EQ(aCursor->BlobWrite(zvInsertRecID, field, nr, 0, uint32_t(bytes.size()), bytes.data()), 0);
        }
        f->SetRecordField(field, r.data(), &nr);
      } else if (aValues[i].Value) {
        f->fsdSetFieldByIndexAsVariant(r.data(), field, *aValues[i].Value);
      }
    }
    ASSERT_EQ(aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }

  // The records of aCursor's table in its index order, each as its record buffer.
  std::vector<std::vector<uint8_t>> Records(TzvServerTableCursor* aCursor) {
    std::vector<std::vector<uint8_t>> result;
    TzvFieldsDescriptor* f = FieldsOf(aCursor);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    for (;;) {
      std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
      if (aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) != 0) break;
      result.push_back(std::move(r));
    }
    return result;
  }

  // A field's value as a variant (NULL for a NULL field).
  static TzvVariant ValueOf(TzvServerTableCursor* aCursor, const std::vector<uint8_t>& aRecord, int32_t aField) {
    return FieldsOf(aCursor)->fsdGetFieldByIndexAsVariant(aRecord.data(), aField);
  }
  // A BLOB field's content ("<NULL>" for a NULL field).
  static std::string BlobOf(TzvServerTableCursor* aCursor, const std::vector<uint8_t>& aRecord, int32_t aField) {
    TzvFieldsDescriptor* f = FieldsOf(aCursor);
    if (f->IsRecordFieldNull(aField, aRecord.data())) return "<NULL>";
    TzvBlobNr nr = 0;
    bool isNull = false;
    f->GetRecordField(aField, aRecord.data(), isNull, &nr);
    TzvMemoryStream s;
    EXPECT_EQ(aCursor->sbcBlobRead(zvEmptyRecID, aField, nr, 0, 1u << 24, &s, false, nullptr), 0);
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }

  // The restructure task's work for one table mapping: 0, or the failing code with the thread's message in Message.
  TzvResult Restructure(TzvBaseRecordMapperDescriptor* aMapping, TzvServerTableCursor* aSource,
                        TzvServerTableCursor* aTarget) {
    Message.clear();
    TzvResult result = Database->TransactionStart(false, false);
    if (result != 0) return result;
    try {
      TzvDescriptorPtr<TzvBaseRecordMapperEngine> engine(TzvBaseRecordMapperEngine::CreateFor(aMapping, aSource, aTarget));
      engine->BeforeFirstRecord();
      TzvFieldsDescriptor* source = FieldsOf(aSource);
      TzvFieldsDescriptor* target = FieldsOf(aTarget);
      std::vector<uint8_t> in(static_cast<size_t>(source->RecordLength()) + 8);
      std::vector<uint8_t> out(static_cast<size_t>(target->RecordLength()) + 8);
      result = aSource->SetToBegin();
      while (result == 0 && aSource->RecordGetNext(TzvLockType::zvltNoLock, in.data()) == 0) {
        target->InitRecord(out.data());
        result = engine->MapRecord(in.data(), out.data());
        // Inserted as mapped: no insert defaults and no auto-increment numbering of the cursor's own.
        if (result == 0) result = aTarget->sbcRecordInsert(TzvLockType::zvltNoLock, TzvInsertOptions(), out.data(), nullptr);
      }
      if (result == 0) engine->BeforeCommit();
    } catch (const EzvBaseException& e) {
      result = e.ErrorCode();
      Message = zvStringToUtf8(e.Message());
    } catch (const Exception& e) {
      // Errors outside the result-code family become 15521 at the task's boundary.
      result = zvrcUnexpectedException;
      Message = zvStringToUtf8(e.ClassName()) + ": " + zvStringToUtf8(e.Message());
    }
    if (result != 0) {
      if (Message.empty()) Message = zvStringToUtf8(LastMessage());
      Database->TransactionRollback();
      return result;
    }
    return Database->TransactionCommit();
  }

  TzvTestTempFolder Folder{"zvRestructure"};
  std::unique_ptr<TzvStorageRoad> Road;
  TzvServerSession* Session = nullptr;
  TzvServerTransContext* Context = nullptr;
  TzvServerDatabase* Database = nullptr;
  std::vector<TzvServerTableCursor*> Cursors;
  std::string Message;
};
