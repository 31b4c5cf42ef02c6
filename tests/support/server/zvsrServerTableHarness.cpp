/*
 * Sets up a real engine with one folder on a temporary directory and makes root tables in that
 * folder. CreateTable and OpenTable both get their object from NewTable and then run the file step
 * on it; a nonzero result frees the object, so the caller gets either a table whose step succeeded
 * or nil. Setup goes from registrations to engine to folder, and the destructor undoes it in
 * reverse.
 */
#include "zvsrServerTableHarness.h"

#include <filesystem>

#include "zvllException.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAllEngines.h"
#include "zvsrTestDoubles.h"

TzvServerTableHarness::TzvServerTableHarness() : Temp("zvsrTable") {
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  Engine = new TzvServerEngine(nullptr);
  Engine->SetMaxRAM(64);
  Engine->SetTempStoreSize(0);
  Engine->SetTempStorePath(Temp.PathString());
  Engine->ChangeState(TzvState::zvsStopped);
  Folder = new TzvServerFolder(Engine, Temp.PathString(), false);
}

TzvServerTableHarness::~TzvServerTableHarness() {
  // A test may free the folder early if it then sets Folder to nil. Engine has no such check and
  // must stay alive until here.
  if (Folder != nullptr) Folder->Free();
  Engine->ChangeState(TzvState::zvsInactive);
  Engine->Free();
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
}

std::unique_ptr<TzvServerDataDict> TzvServerTableHarness::NewDictionary() {
  auto dict = std::make_unique<TzvServerDataDict>();
  dict->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict->FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  return dict;
}

TzvServerRootTable* TzvServerTableHarness::NewTable(const TzvString& aName, TzvTableScope aScope,
                                                    TzvOpenMode aOpenMode, TzvShareMode aShareMode) {
  // The scope goes last here, although NewTable takes it right after the name.
  return zvCreateServerObject<TzvServerRootTable>(Folder, aName, aOpenMode, aShareMode, aScope);
}

TzvServerRootTable* TzvServerTableHarness::CreateTable(const TzvString& aName, TzvDataDictionary* aDict,
                                                       const TzvUnicodeStrings& aPasswords, TzvTableScope aScope,
                                                       TzvResult* aResult) {
  TzvServerRootTable* table = NewTable(aName, aScope);
  TzvFileAttributes attributes;
  // A persistent table gets no attributes, tsTempGlobal and tsTempDatabase get both zvfaTemporary
  // and zvfaMemTable, and another temporary scope gets zvfaTemporary alone.
  if (aScope != TzvTableScope::tsPersistent) attributes.Include(TzvFileAttribute::zvfaTemporary);
  if (aScope == TzvTableScope::tsTempGlobal || aScope == TzvTableScope::tsTempDatabase)
    attributes.Include(TzvFileAttribute::zvfaMemTable);
  TzvResult r = 0;
  {
    // The inner block ends the transaction's life, after its commit or rollback, before a failed
    // table is freed below.
    TzvTestTransaction trans(Engine->BufferManager());
    r = table->srtCreateFiles(&trans, aPasswords, aName, nullptr, attributes, aDict, false);
    if (r == 0)
      trans.Commit();
    else
      trans.Rollback();
  }
  if (aResult != nullptr) *aResult = r;
  if (r == 0) return table;
  table->Free();
  return nullptr;
}

TzvServerRootTable* TzvServerTableHarness::OpenTable(const TzvString& aName, TzvResult* aResult, bool* aIsReadOnly,
                                                     TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                                     const TzvUnicodeStrings& aPasswords) {
  TzvServerRootTable* table = NewTable(aName, TzvTableScope::tsPersistent, aOpenMode, aShareMode);
  bool readOnly = false;
  const TzvResult r = table->srtOpenFiles(nullptr, aPasswords, false, {}, readOnly);
  if (aResult != nullptr) *aResult = r;
  // Written on failure too; it is then False unless srtOpenFiles set it before failing.
  if (aIsReadOnly != nullptr) *aIsReadOnly = readOnly;
  if (r == 0) return table;
  table->Free();
  return nullptr;
}

bool TzvServerTableHarness::FileExists(const std::string& aName) const {
  // With an error code, a path that cannot be queried answers False instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(Temp.File(aName), ec);
}

TzvTestTableCursor::~TzvTestTableCursor() {
  // The table must not keep a link to a cursor that is gone.
  if (stclTable != nullptr) stclTable->sbtUnlinkCursor(this);
  // Tags land in the order of destruction, so the vector must outlive the cursor.
  if (fFreed != nullptr) fFreed->push_back(fTag);
}

bool TzvTestTableCursor::stclGetNextLSN(TzvLSN& aLSN) {
  aLSN = NextLSN;
  return NextLSN != 0;
}
