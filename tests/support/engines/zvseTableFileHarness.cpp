/*
 * Keeps in-memory table files on one shared buffer manager and owns them through fFiles, so the
 * raw pointers handed out stay valid until Reopen replaces the file or the harness ends. Create
 * writes a header in its own transaction, and CreateTable builds the engines on such a file. Open
 * registers given bytes instead, and Reopen feeds it the bytes of a file it has just dropped.
 */
#include "zvseTableFileHarness.h"

#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"

TzvTableFileHarness::TzvTableFileHarness() : BM(std::make_unique<TzvBufferManager>(u"/tmp")) {
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
}

TzvTableFileHarness::~TzvTableFileHarness() {
  // Teardown runs from dependents to what they use: block accesses, then the files' cache
  // registration, then the file objects, then the buffer manager, and the class registrations
  // last, in reverse order of the constructor.
  fAccesses.clear();
  for (auto& f : fFiles)
    BM->RemoveFile(f.get());
  fFiles.clear();
  BM.reset();
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
}

TzvTableFileHarness::TzvTableEngines TzvTableFileHarness::CreateTable(TzvDataDictionary& aDict) {
  TzvTableEngines t;
  t.File = Create();
  t.Access = std::make_unique<TzvBlockAccess>(t.File, nullptr, u"t", 0);
  {
    // This pair of engines serves only to create the table. They are declared after trans, so they
    // are destroyed before the transaction they were given.
    TzvTestTransaction trans(BM.get());
    std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&aDict, {t.Access.get()}, &trans));
    std::unique_ptr<TzvBaseIndicesEngine, FreeObject> made(
        TzvBaseIndicesEngine::CreateEngine(&aDict, TzvBlockAccessList{t.Access.get()}, records.get(), &trans, false));
    trans.Commit();
  }
  t.Records.reset(TzvBaseRecordEngine::CreateEngine(&aDict, {t.Access.get()}, nullptr));
  t.Indices.reset(
      TzvBaseIndicesEngine::CreateEngine(&aDict, TzvBlockAccessList{t.Access.get()}, t.Records.get(), nullptr, false));
  return t;
}

TzvMemoryBlockFile* TzvTableFileHarness::Create(const TzvBlockSignature& aSignature, TzvBlockSize aSize,
                                                const TzvString& aEncryption, const TzvString& aStreamEngine,
                                                const TzvString& aName, const TzvUnicodeStrings& aPasswords) {
  auto file = std::make_unique<TzvMemoryBlockFile>(BM.get(), aName, aSize);
  file->fiZorvaVersion = 47500;
  file->fiEncryptionEngineName = aEncryption;
  file->fiStreamEngineName = aStreamEngine;
  TzvMemoryBlockFile* f = file.get();
  // Ownership moves to fFiles before the header is written, so f stays valid even when AddHeader
  // fails and the exception leaves this method.
  fFiles.push_back(std::move(file));
  TzvTestTransaction trans(BM.get());
  try {
    const TzvResult rc = f->AddHeader(&trans, aPasswords, aSignature);
    // A result code is turned into an exception here so that both kinds of failure take the same
    // rollback path below.
    if (rc != 0) throw EzvBaseException(rc);
  } catch (...) {
    trans.Rollback();
    throw;
  }
  trans.Commit();
  return f;
}

TzvMemoryBlockFile* TzvTableFileHarness::Open(const std::vector<uint8_t>& aBytes, const TzvString& aName,
                                              const TzvUnicodeStrings& aPasswords) {
  auto file = std::make_unique<TzvMemoryBlockFile>(BM.get(), aName);
  file->Bytes = aBytes;
  TzvMemoryBlockFile* f = file.get();
  fFiles.push_back(std::move(file));
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  const TzvResult rc = BM->AddFile(f, nullptr, aPasswords, false, release, block, readOnly);
  // The block is given back before rc is examined, so a failing AddFile that still handed one out
  // does not leave it held.
  if (block != nullptr) release(block);
  if (rc != 0) throw EzvBaseException(rc);
  return f;
}

TzvMemoryBlockFile* TzvTableFileHarness::Reopen(TzvMemoryBlockFile* aFile, const TzvUnicodeStrings& aPasswords) {
  // Bytes and name are copied because the erase below destroys aFile, and Open needs both
  // afterwards.
  const std::vector<uint8_t> bytes = aFile->Bytes;
  const TzvString name = aFile->fiName;
  BM->RemoveFile(aFile);
  for (auto it = fFiles.begin(); it != fFiles.end(); ++it)
    if (it->get() == aFile) {
      fFiles.erase(it);
      break;
    }
  return Open(bytes, name, aPasswords);
}

std::unique_ptr<TzvBaseFileHeaderAccess> TzvTableFileHarness::Header(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                                                     bool aDirty) {
  // The block access is kept in fAccesses until the harness ends, so it outlives this call and
  // remains there behind the returned header access.
  fAccesses.push_back(std::make_unique<TzvBlockAccess>(aFile, nullptr, u"t", 0));
  return std::unique_ptr<TzvBaseFileHeaderAccess>(fAccesses.back()->HeaderAccess(aTrans, aDirty));
}
