// The system database: the folder and the private engine, the database wrapper, the cursor wrapper over a real
// table, its field errors, BLOB text and key search, and the settings store on the real road.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "zvllCipherUtils.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvllSettings.h"
#include "zvplFile.h"
#include "zvplHomeFolder.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdSystemSettings.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrSystemStorage.h"

namespace {

// A table "T": ID Int32 (key), Name wide string 40, Memo (8-bit memo), Wide (wide memo), Data (BLOB).
TzvDataDictionary* SystemStorageTestDictionary() {
  auto* d = new TzvServerDataDict;
  TzvFieldsDescriptor* f = d->FieldsDescriptor();
  f->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  f->AddField(u"Name", u"", TzvFieldType::zvtWideString, 40, 0, false);
  f->AddField(u"Memo", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
  f->AddField(u"Wide", u"", TzvFieldType::zvtBlobWideMemo, 0, 0, false);
  f->AddField(u"Data", u"", TzvFieldType::zvtBlob, 0, 0, false);
  TzvIndexDescriptor* index = d->IndicesDescriptor()->AddIndex(u"byID", 0, TzvIndexDups::idNone);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  // Name is the second key field, so a key search on this index needs two values, an ID and a
  // name.
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(1);
  // The index just added is the last one, so count - 1 is its number.
  d->IndicesDescriptor()->SetDefaultIndex(d->IndicesDescriptor()->IndexCount() - 1);
  return d;
}

class SystemStorage : public ::testing::Test {
protected:
  std::unique_ptr<TzvSystemDatabase> Open() {
    std::unique_ptr<TzvSystemDatabase> db;
    EXPECT_TRUE(zvGetSystemDatabaseEx(db));
    return db;
  }
  // The table T with the rows 1..aRows ("n1" ..), through the wrapper.
  TzvRef<TzvsdCursorWrapper> Table(TzvSystemDatabase& aDb, int32_t aRows) {
    // T may exist already: EnsureTable then leaves it as it is and the rows are added to it. The
    // dictionary stays the caller's and is freed here in both cases.
    TzvDataDictionary* d = SystemStorageTestDictionary();
    aDb.EnsureTable(u"T", d);
    d->Free();
    TzvRef<TzvsdCursorWrapper> t = aDb.GetTable(u"T");
    for (int32_t i = 1; i <= aRows; ++i) {
      t->cwInsert();
      t->cwSetFieldByName(u"ID", TzvVariant(i));
      t->cwSetFieldByName(u"Name", TzvVariant(TzvString(u"n") + zvIntToDecStr(i)));
      t->cwPost();
    }
    // After the inserts the cursor is on the last posted row; tests expect to begin on the record
    // with ID 1.
    if (aRows > 0) t->cwFirst();
    return t;
  }
  // As a fixture member it outlives the databases and cursors that are locals of a test body.
  TzvSystemStorageTestScope Scope;
};

TEST(SystemStorageFolder, TheFolderIsSetOnceAndTheEngineMadeOnceOnTheFirstOpen) {
  // With false the scope leaves the folder unset, so the test can see the state before it: no
  // database, no engine and a plain false instead of an exception.
  TzvSystemStorageTestScope scope(false);
  std::unique_ptr<TzvSystemDatabase> db;
  EXPECT_FALSE(zvGetSystemDatabaseEx(db));
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(zvSystemServerEngine(), nullptr);
  ASSERT_TRUE(zvSetSystemDatabaseFolder(scope.Folder()));
  // Two threads racing the first open get one engine.
  TzvServerEngine* seen[2] = {};
  std::thread other([&] {
    std::unique_ptr<TzvSystemDatabase> d;
    EXPECT_TRUE(zvGetSystemDatabaseEx(d));
    seen[1] = zvSystemServerEngine();
  });
  {
    std::unique_ptr<TzvSystemDatabase> d;
    EXPECT_TRUE(zvGetSystemDatabaseEx(d));
    seen[0] = zvSystemServerEngine();
  }
  // Each thread writes its own element of seen, and the join comes before the first read of
  // seen[1].
  other.join();
  // Checked before the comparison, because two null pointers would compare equal as well.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->MaxRAM(), 1);
  EXPECT_EQ(seen[0]->TempStoreSize(), 0);
  EXPECT_EQ(seen[0]->DataFolders(), scope.Folder());
  EXPECT_TRUE(seen[0]->Options().Has(TzvServerEngineOption::seoForceFailSafe));
  // The folder is fixed by now, so a second set is refused and the first one stays in force.
  EXPECT_FALSE(zvSetSystemDatabaseFolder(scope.Temp.PathString() + u"elsewhere"));
  EXPECT_EQ(zvSystemDatabaseFolder(), scope.Folder());
  // Each get is a database of its own with a session of its own.
  std::unique_ptr<TzvSystemDatabase> a, b;
  ASSERT_TRUE(zvGetSystemDatabaseEx(a));
  ASSERT_TRUE(zvGetSystemDatabaseEx(b));
  EXPECT_NE(a->Session(), b->Session());
  EXPECT_NE(a->Database(), b->Database());
  EXPECT_EQ(a->Session()->ConnectedFrom(), u"internal system database");
  // The stop refuses while a database is open.
  EXPECT_THROW(zvSystemStorageStop(), EzvBaseException);
  a.reset();
  b.reset();
}

TEST(SystemStorageFolder, ARelativeFolderLiesBelowTheExecutableAndAnUncreatableOneIsNamed) {
  EXPECT_EQ(zvResolveSystemDatabasePath(u"/abs/x"), u"/abs/x");
  // The relative name is appended to the executable's folder as it stands, with no separator put
  // between them.
  EXPECT_EQ(zvResolveSystemDatabasePath(u"rel"), zvExecutableFolder() + u"rel");
  TzvSystemStorageTestScope scope(false);
  // /proc accepts no new directories, not even from root, so the creation fails on any account.
  // Setting the folder still succeeds; the failure comes with the first open.
  ASSERT_TRUE(zvSetSystemDatabaseFolder(u"/proc/zv-no/$SYSTEM"));
  std::unique_ptr<TzvSystemDatabase> db;
  try {
    zvGetSystemDatabaseEx(db);
    FAIL() << "an uncreatable folder was taken";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorString(), u"Could not create system database folder: /proc/zv-no/$SYSTEM");
  }
  EXPECT_EQ(zvSystemServerEngine(), nullptr);
}

TEST(SystemStorageFolder, AFolderLockedByAnotherServerIsRefusedWithTheWholeText) {
  TzvSystemStorageTestScope scope(false);
  ASSERT_TRUE(zvplForceDirectories(zvStringToUtf8(scope.Folder())));
  const std::string lock = zvStringToUtf8(scope.Folder()) + "/zvSystem.lock";
  // A flock lock belongs to the open file description, so this descriptor conflicts with another
  // open of the same file even inside one process. That lets the test play the other server
  // without starting one.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(zvSetSystemDatabaseFolder(scope.Folder()));
  std::unique_ptr<TzvSystemDatabase> db;
  try {
    zvGetSystemDatabaseEx(db);
    FAIL() << "the locked folder was opened";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorString(), zvcSystemDatabaseInUseText);
    // rfind with position 0 tests for a prefix: it gives 0 if the text starts with the sentence
    // and npos otherwise.
    EXPECT_EQ(TzvString(zvcSystemDatabaseInUseText).rfind(u"Zorvane Server is already active from this folder.", 0),
              0u);
  }
  // A refused open leaves no engine behind. Once the descriptor is closed and its lock gone, the
  // next get succeeds with the folder set earlier.
  EXPECT_EQ(zvSystemServerEngine(), nullptr);
  ::close(fd);
  EXPECT_TRUE(zvGetSystemDatabaseEx(db));
}

TEST_F(SystemStorage, EnsureTableBuildsOnceAndGetTableStandsOnTheFirstRecord) {
  auto db = Open();
  EXPECT_FALSE(db->TableExists(u"T"));
  // A name with a slash is answered with false, like a table that does not exist, and not with an
  // exception.
  EXPECT_FALSE(db->TableExists(u"bad/name"));
  TzvDataDictionary* d = SystemStorageTestDictionary();
  EXPECT_TRUE(db->EnsureTable(u"T", d));
  EXPECT_FALSE(db->EnsureTable(u"T", d));
  d->Free();
  {
    // The cursor that wrote the rows is released at the end of this block, so the position checked
    // below comes from GetTable itself and not from the cwFirst in Table.
    TzvRef<TzvsdCursorWrapper> t = Table(*db, 3);
  }
  TzvRef<TzvsdCursorWrapper> t = db->GetTable(u"T");
  EXPECT_EQ(t->cwGetFieldByName(u"ID"), TzvVariant(1));
  EXPECT_TRUE(t->IsBof());
  EXPECT_FALSE(t->IsEof());
  EXPECT_THROW(db->GetTable(u"Missing"), EzvBaseDictionaryException);
}

TEST_F(SystemStorage, TheCursorWrapperKeepsItsFlagsAsSpecified) {
  auto db = Open();
  TzvRef<TzvsdCursorWrapper> t = Table(*db, 3);
  // The steps share one cursor and each starts where the one before left it, so their order is
  // part of the test. Id is 0 where a move ran off either end and no record is compared.
  struct TStep {
    const char* Name;
    std::function<void()> Do;
    int32_t Id; // 0: not checked
    bool Bof, Eof;
  };
  // Bof and Eof tell how the cursor got there, not just where it is. Prior from record 2 to record
  // 1 leaves Bof false; the next Prior, which finds nothing, sets it. First and Last set their
  // flag at once although they stand on a record.
  const TStep steps[] = {
      {"First", [&] { t->cwFirst(); }, 1, true, false},
      {"Next", [&] { t->cwNext(); }, 2, false, false},
      {"Prior", [&] { t->cwPrior(); }, 1, false, false},
      {"Prior at the start", [&] { t->cwPrior(); }, 0, true, false},
      {"Last on a record still sets Eof", [&] { t->cwLast(); }, 3, false, true},
      {"Next at the end", [&] { t->cwNext(); }, 0, false, true},
      {"Delete of the first stands on the new first", [&] { t->cwFirst(); t->cwDelete(); }, 2, true, false},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Name);
    s.Do();
    if (s.Id != 0) {
      EXPECT_EQ(t->cwGetFieldByName(u"ID"), TzvVariant(s.Id));
    }
    EXPECT_EQ(t->IsBof(), s.Bof);
    EXPECT_EQ(t->IsEof(), s.Eof);
    // The start value 1 is neither of the two answers, -1 for true and 0 for false, so a call that
    // leaves its argument untouched is caught.
    int16_t bof = 1, eof = 1;
    EXPECT_EQ(t->Bof(bof), zvS_OK);
    EXPECT_EQ(t->Eof(eof), zvS_OK);
    EXPECT_EQ(bof, s.Bof ? -1 : 0);
    EXPECT_EQ(eof, s.Eof ? -1 : 0);
  }
  // Three rows were inserted and the last step deleted one.
  EXPECT_EQ(t->cwRecordCount(), 2);
  t->cwEmptyTable();
  EXPECT_TRUE(t->IsBof());
  EXPECT_TRUE(t->IsEof());
  // On an empty table a move to the end keeps both flags set, where on records it would clear Bof.
  t->cwLast();
  EXPECT_TRUE(t->IsBof());
  EXPECT_TRUE(t->IsEof());
  // The only record deleted leaves both flags.
  t->cwInsert();
  t->cwSetFieldByName(u"ID", TzvVariant(9));
  t->cwPost();
  t->cwFirst();
  t->cwDelete();
  EXPECT_TRUE(t->IsBof());
  EXPECT_TRUE(t->IsEof());
}

TEST_F(SystemStorage, StatesPostingAndLocks) {
  auto db = Open();
  TzvRef<TzvsdCursorWrapper> t = Table(*db, 2);
  t->cwInsert();
  try {
    t->cwEdit();
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorString(), u"Already in Insert or Edit mode");
  }
  // Back to browsing, so the cwPost below meets a cursor that is neither inserting nor editing.
  t->cwCancel();
  try {
    t->cwPost();
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorString(), u"Not in Insert or Edit mode");
  }
  EXPECT_THROW(t->cwSetFieldByIndex(1, TzvVariant(TzvString(u"x"))), EzvBaseException);
  // Post re-reads the record; PostBuffer leaves the buffer as posted.
  t->cwFirst();
  t->cwEdit();
  t->cwSetFieldByName(u"Name", TzvVariant(TzvString(u"changed")));
  t->cwPostBuffer();
  EXPECT_EQ(t->cwGetFieldByName(u"Name"), TzvVariant(TzvString(u"changed")));
  // Leaving edit releases the record lock: a second session can lock the record.
  auto other = Open();
  TzvRef<TzvsdCursorWrapper> o = other->GetTable(u"T");
  t->cwFirst();
  t->cwEdit();
  // The buffer comes from the second cursor and has to be given back to that cursor with
  // RecordBufferFree.
  PzvRecordBuffer b = o->Cursor()->RecordBufferAlloc();
  // The refused lock waits for the holder until the cursor's time-out (0, none, leaves it to the database's ten
  // seconds); a quarter of a second gives the same refusal.
  o->Cursor()->SetTimeout(250);
  EXPECT_NE(o->Cursor()->RecordGet(TzvLockType::zvltWriteLock, b), 0);
  t->cwCancel();
  EXPECT_EQ(o->Cursor()->RecordGet(TzvLockType::zvltWriteLock, b), 0);
  // This lock was taken directly on the cursor and not through cwEdit, so no cwCancel or cwPost of
  // the wrapper would end it.
  o->Cursor()->RecordLockRelease(true, true);
  o->Cursor()->RecordBufferFree(b);
  int32_t type = 0;
  EXPECT_EQ(t->GetFieldType(0, type), zvS_OK);
  // The interface reports the field type as the enumeration's value plus 100.
  EXPECT_EQ(type, static_cast<int32_t>(TzvFieldType::zvtInt32) + 100);
}

TEST_F(SystemStorage, UnknownFieldsRaiseTheirErrorsAndTheInterfaceFormsAnswerAStatus) {
  auto db = Open();
  TzvRef<TzvsdCursorWrapper> t = Table(*db, 1);
  // An unknown name is looked up as field number -1, and the error is about that number, so the
  // message does not contain the name.
  try {
    t->cwGetFieldByName(u"Nope");
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidDescriptorNumber);
    EXPECT_EQ(e.ErrorString(), u"Index out of bounds: -1");
  }
  // Setting a field outside insert and edit raises an error of its own, so edit mode is needed to
  // reach the check of the index.
  t->cwEdit();
  try {
    t->cwSetFieldByIndex(99, TzvVariant::Null());
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorString(), u"Index out of bounds: 99");
  }
  // The same bad index raises a different exception when the value is not null: ERangeError here,
  // against the descriptor's "Index out of bounds" for a null above.
  EXPECT_THROW(t->cwSetFieldByIndex(99, TzvVariant(1)), ERangeError);
  EXPECT_THROW(t->FieldName(99), ERangeError);
  t->cwCancel();
  TzvVariant v;
  // The interface forms let no exception out. They answer zvE_UNEXPECTED and keep the message,
  // which LastError hands over afterwards.
  EXPECT_EQ(t->GetFieldByIndex(-5, v), zvE_UNEXPECTED);
  TzvString text;
  EXPECT_EQ(t->LastError(text), zvS_OK);
  EXPECT_NE(text.find(u"Index out of bounds: -5"), TzvString::npos);
  int32_t n = 0;
  // The table has the five fields 0 to 4, so 7 is out of range.
  EXPECT_EQ(t->GetFieldLength(7, n), zvE_UNEXPECTED);
  int16_t required = 0;
  EXPECT_EQ(t->GetFieldRequired(0, required), zvS_OK);
  EXPECT_EQ(required, -1);
  // The edit was cancelled above, so this is the error cwPost would raise, here turned into a
  // status.
  EXPECT_EQ(t->Post(), zvE_UNEXPECTED);
  EXPECT_EQ(t->LastError(text), zvS_OK);
  EXPECT_EQ(text.find(u"Not in Insert or Edit mode") != TzvString::npos, true);
}

TEST_F(SystemStorage, BlobTextAndFindKey) {
  auto db = Open();
  TzvRef<TzvsdCursorWrapper> t = Table(*db, 3);
  // A memo that was never written reads as empty text and is no error.
  EXPECT_EQ(t->GetBlob(u"Memo"), u"");
  EXPECT_THROW(t->GetBlob(u"Nope"), EzvBaseException);
  try {
    // Data holds raw bytes, and GetBlob reads text, so the field type is refused. GetBlobBytes is
    // the call for such a field.
    t->GetBlob(u"Data");
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidFieldType);
  }
  try {
    // The cursor is not in edit mode here, yet the error reported is the one about the name.
    t->SetBlobValue(u"Nope", u"x");
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidFieldName);
  }
  // A new BLOB's number lands in the buffer; a 1 MB wide memo round-trips; a shorter text truncates; "" sets NULL.
  TzvString big(512 * 1024, u'x');
  for (size_t i = 0; i < big.size(); i += 7)
    big[i] = static_cast<char16_t>(0x400 + i % 200);
  t->cwEdit();
  EXPECT_TRUE(t->FieldsDescriptor()->IsRecordFieldNull(3, t->RecordBuffer()));
  t->SetBlobValue(u"Wide", big);
  EXPECT_FALSE(t->FieldsDescriptor()->IsRecordFieldNull(3, t->RecordBuffer())) << "the new BLOB's number is in the buffer";
  t->SetBlobValue(u"Memo", u"long memo text");
  t->cwPost();
  EXPECT_EQ(t->GetBlob(u"Wide"), big);
  t->cwEdit();
  // "short" is five characters long and so is "long ", so without the truncation the memo would
  // read back as "shortmemo text".
  t->SetBlobValue(u"Memo", u"short");
  t->cwPost();
  EXPECT_EQ(t->GetBlob(u"Memo"), u"short");
  // "" sets the field NULL in the buffer (the truncated BLOB stays behind).
  t->cwEdit();
  t->SetBlobValue(u"Memo", u"");
  EXPECT_TRUE(t->cwGetFieldByName(u"Memo").IsNull());
  EXPECT_EQ(t->GetBlob(u"Memo"), u"");
  t->cwCancel();
  // A wide memo of an odd byte count fails.
  t->cwEdit();
  // The reference to the big BLOB is dropped and the record posted first, so the field is NULL
  // when the test puts in a BLOB it makes itself.
  t->cwSetFieldByName(u"Wide", TzvVariant::Null());
  t->cwPost();
  t->cwEdit();
  TzvBlobNr nr = 0;
  const TzvRecID id = t->Cursor()->acGetRecID(t->RecordBuffer());
  ASSERT_EQ(t->Cursor()->BlobCreate(id, 3, nr), 0);
  // Three bytes are one whole two-byte character and half of another. SetBlobValue takes whole
  // characters, so the bytes are written directly through the cursor.
  const uint8_t odd[3] = {'a', 0, 'b'};
  ASSERT_EQ(t->Cursor()->BlobWrite(id, 3, nr, 0, 3, odd), 0);
  // BlobCreate and BlobWrite leave the record alone. The BLOB belongs to the field once its number
  // is in the buffer and the record is posted.
  t->FieldsDescriptor()->SetRecordField(3, t->RecordBuffer(), &nr);
  t->cwPost();
  try {
    t->GetBlob(u"Wide");
    FAIL() << "an odd wide memo was read";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidFieldType);
  }
  // FindKey: one value is a range error; with three the first two are used on the current index.
  EXPECT_THROW(t->FindKey(u"", {TzvVariant(2)}), ERangeError);
  EXPECT_TRUE(t->FindKey(u"ignored", {TzvVariant(2), TzvVariant(TzvString(u"n2")), TzvVariant(77)}));
  EXPECT_EQ(t->cwGetFieldByName(u"ID"), TzvVariant(2));
  // ID 2 and the name "n3" both exist, but in different records. The search matches the whole key,
  // so nothing is found.
  EXPECT_FALSE(t->FindKey(u"", {TzvVariant(2), TzvVariant(TzvString(u"n3"))}));
}

TEST_F(SystemStorage, BlobBytesOfAnyBlobField) {
  auto db = Open();
  TzvRef<TzvsdCursorWrapper> t = Table(*db, 1);
  EXPECT_TRUE(t->GetBlobBytes(u"Data").empty());
  // The zeros inside and at the end would expose code that stops at a terminator, and 0xFF and
  // 0x80 code that converts the bytes as text.
  const TzvBytes bytes{0xFF, 0x00, 0x80, 'a', 0x00};
  t->cwEdit();
  t->SetBlobBytes(u"Data", bytes);
  t->SetBlobBytes(u"Memo", TzvBytes{'h', 'i'});
  t->cwPost();
  EXPECT_EQ(t->GetBlobBytes(u"Data"), bytes);
  EXPECT_EQ(t->GetBlob(u"Memo"), u"hi");
  // Shorter bytes truncate; none set the field NULL.
  t->cwEdit();
  t->SetBlobBytes(u"Data", TzvBytes{7});
  t->cwPost();
  EXPECT_EQ(t->GetBlobBytes(u"Data"), TzvBytes{7});
  t->cwEdit();
  t->SetBlobBytes(u"Data", {});
  EXPECT_TRUE(t->cwGetFieldByName(u"Data").IsNull());
  t->cwCancel();
  for (const char16_t* field : {u"Name", u"Nope"}) {
    try {
      t->SetBlobBytes(field, bytes);
      // ADD_FAILURE does not leave the test as FAIL would, so the second field is still tried
      // after a failure with the first.
      ADD_FAILURE() << "wrote a BLOB into " << zvStringToUtf8(field);
    } catch (const EzvBaseException& e) {
      // Both names begin with N, so the second letter decides: Name exists but is no BLOB and
      // gives the type error, while Nope does not exist and gives the name error.
      EXPECT_EQ(e.ErrorCode(), field[0] == u'N' && field[1] == u'a' ? zvrcInvalidFieldType : zvrcInvalidFieldName);
    }
    EXPECT_THROW(t->GetBlobBytes(field), EzvBaseException);
  }
}

TEST_F(SystemStorage, TheSettingsStoreRunsOnTheRealRoadAndKeepsItsValuesAcrossAStop) {
  const TzvString folder = Scope.Folder();
  TzvString key = Scope.Temp.PathString() + u"settings.key";
  zvSetSettingsKeyFile(key);
  zvInstallSettingsSecretCodec();
  {
    TzvDBServerConfiguration config;
    EXPECT_TRUE(config.EnsureStorage());
    config.WriteRow(u"Engine", u"Path_Value", u"/data/\u0444\u0430\u0439\u043b");
    // WriteRow is not asked for a result; a failed write shows up in the list of errors.
    EXPECT_TRUE(config.Errors().Count() == 0) << zvStringToUtf8(config.Errors().Text());
    TzvSettings settings;
    settings.AddSetting(new TzvSetting(u"Secret", TzvVariant(u""), TzvSettingType::zvstPasswordMemo, u"Secret"));
    config.EnsureComponentConfiguration(u"Engine", settings);
    // The deleter calls Free in place of delete. The section is declared after config and is
    // therefore released before it.
    std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)> section(
        config.GetComponentConfiguration(u"Engine"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
    section->SetValue(u"Secret", TzvVariant(u"hunter2"));
    // The setting Secret is stored in the row Secret_Value. ReadRow returns the stored form, which
    // must differ from the plain text given to SetValue.
    EXPECT_NE(config.ReadRow(u"Engine", u"Secret_Value", TzvVariant()), TzvVariant(u"hunter2"));
  }
  // The configuration and its section ended with the block above. The order matters, because the
  // stop refuses while a system database is open.
  zvSystemStorageStop();
  zvSystemStorageStart();
  // A set folder cannot be replaced while the storage runs, but after a stop and a start it has to
  // be given again.
  ASSERT_TRUE(zvSetSystemDatabaseFolder(folder));
  {
    TzvDBServerConfiguration config;
    // False means the storage was already there, so the values read below come from the files the
    // first block left.
    EXPECT_FALSE(config.EnsureStorage());
    EXPECT_EQ(config.ReadRow(u"Engine", u"Path_Value", TzvVariant()), TzvVariant(TzvString(u"/data/\u0444\u0430\u0439\u043b")));
    TzvSettings settings;
    settings.AddSetting(new TzvSetting(u"Secret", TzvVariant(u""), TzvSettingType::zvstPasswordMemo, u"Secret"));
    config.EnsureComponentConfiguration(u"Engine", settings);
    std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)> section(
        config.GetComponentConfiguration(u"Engine"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
    // Read through the section the value is plain again, so the new start could decode what the
    // earlier one had stored.
    EXPECT_EQ(section->GetValue(u"Secret", TzvVariant()), TzvVariant(u"hunter2"));
    // An emptied value is stored as such.
    config.WriteRow(u"Engine", u"Path_Value", u"");
    EXPECT_TRUE(config.Errors().Count() == 0) << zvStringToUtf8(config.Errors().Text());
    // The default passed here is 1, so an empty result can only be the stored empty text and not a
    // missing row.
    EXPECT_EQ(config.ReadRow(u"Engine", u"Path_Value", TzvVariant(1)), TzvVariant(TzvString()));
    // Password-type values pass through the settings codec: stored wrapped, read back plain.
    config.WriteRow(u"Engine", u"Other_Value", u"plain");
    EXPECT_EQ(config.ReadRow(u"Engine", u"Other_Value", TzvVariant()), TzvVariant(TzvString(u"plain")));
  }
  zvSetSettingsKeyFile(TzvString());
}

TEST_F(SystemStorage, TheInteropDatabaseYieldsACursorOverARealTable) {
  auto db = Open();
  { TzvRef<TzvsdCursorWrapper> t = Table(*db, 2); }
  TzvAbstractCursor* c = nullptr;
  // Opened directly on the database the result is a bare cursor held by a raw pointer, so the test
  // frees it itself.
  ASSERT_EQ(db->Database()->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                       true, {}, 500, nullptr),
            0);
  c->Free();
  // A host's database interface over a database of its own session: its tables come as cursor wrappers.
  TzvAbstractSession* session = nullptr;
  ASSERT_EQ(zvSystemServerEngine()->SessionOpenEx(session, u"", u"", u"host", 1000, 47500), 0);
  TzvAbstractDatabase* hostDb = nullptr;
  ASSERT_EQ(session->DatabaseOpen(hostDb, u"Path", db->Path(), nullptr, TzvOpenMode::omReadWrite,
                                  TzvShareMode::smShared, 1000),
            0);
  {
    TzvRef<IzvDatabase> host = zvNew<TzvInterfacedDatabase>(hostDb, u"system");
    TzvRef<IzvCursor> cursor;
    // GetTable answers twice: the interface status as its return value and the engine's result in
    // this variable. It starts at -1 so that the check for 0 shows it was written.
    int32_t result = -1;
    ASSERT_EQ(host->GetTable(u"T", u"", 0, 0, 1000, cursor, result), zvS_OK);
    ASSERT_EQ(result, 0);
    int32_t count = 0;
    EXPECT_EQ(cursor->RecordCount(count), zvS_OK);
    EXPECT_EQ(count, 2);
    TzvVariant name;
    EXPECT_EQ(cursor->GetFieldByName(u"Name", name), zvS_OK);
    EXPECT_EQ(name, TzvVariant(TzvString(u"n1")));
    EXPECT_EQ(cursor->Next(), zvS_OK);
    EXPECT_EQ(cursor->GetFieldByName(u"Name", name), zvS_OK);
    EXPECT_EQ(name, TzvVariant(TzvString(u"n2")));
  }
  // The wrappers host and cursor were released with the block above, so nothing of the interface
  // still refers to the session when it goes.
  session->Free();
}

} // namespace

// Users' keys and settings are the owner's alone: every file of the system folder is 0600 whatever the umask, a file
// an older build left readable is narrowed at the first open, and files elsewhere keep the umask's mode.
TEST_F(SystemStorage, TheFolderFilesAreOwnerOnly) {
  // The umask belongs to the whole process. A known value makes the modes expected below
  // independent of the account that runs the test.
  const mode_t oldMask = ::umask(022);
  // The destructor puts the old mask back even when a failed ASSERT leaves the test early.
  struct TMask {
    mode_t Mask;
    ~TMask() { ::umask(Mask); }
  } restore{oldMask};
  const std::string folder = zvStringToUtf8(zvResolveSystemDatabasePath(Scope.Folder()));
  ASSERT_TRUE(zvplForceDirectories(folder));
  // This file must exist before Open, since the narrowing happens at the first open. Its mode is
  // 0644 & ~022 = 0644, so everyone can read it at that point.
  const std::string old = folder + "/older.dat";
  ::close(::open(old.c_str(), O_CREAT | O_WRONLY, 0644));
  auto db = Open();
  {
    TzvRef<TzvsdCursorWrapper> t = Table(*db, 3);
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  // In an empty folder the loop would check nothing and still pass, so a least number of files is
  // required.
  EXPECT_GE(files, 3) << "the table's files, the old file and the lock";
  int error = 0;
  // This file lies beside the system folder and not in it. Under the mask 022 the usual 0666
  // becomes 0644, which shows that the owner-only mode is not applied to every file the process
  // creates.
  const std::string outside = Scope.Temp.File("outside.dat");
  const int fd = zvplFileOpen(outside, TzvplAccess::aReadWrite, TzvplShare::sNone, false, true, error);
  ASSERT_GE(fd, 0);
  zvplFileClose(fd, error);
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
