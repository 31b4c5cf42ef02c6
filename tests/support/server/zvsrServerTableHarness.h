// A started server engine with one folder on a fresh temporary directory, for the tests of server tables and of the
// objects built on them (transactions, databases, cursors): build a dictionary, create a table's files in a
// committed transaction, open a table as the database would, and a cursor double on the tables' cursor-list seam.
//
//   TzvServerTableHarness h;
//   auto dict = TzvServerTableHarness::NewDictionary();
//   TzvServerRootTable* t = h.CreateTable(u"Orders", dict.get());   // open, owned by the folder
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"

class TzvServerTableHarness {
public:
  // Registers the dictionary classes and the engines (counted), starts an engine with a 64 MB cache and makes a
  // folder on a new temporary directory.
  TzvServerTableHarness();
  // Frees the folder (and with it every open table), stops and frees the engine.
  ~TzvServerTableHarness();

  // A dictionary with the fields "ID" (Int32) and "Name" (string of 20), the static record engine and the
  // sequential access index.
  static std::unique_ptr<TzvServerDataDict> NewDictionary();

  // A root table named aName (not opened).
  TzvServerRootTable* NewTable(const TzvString& aName, TzvTableScope aScope = TzvTableScope::tsPersistent,
                               TzvOpenMode aOpenMode = TzvOpenMode::omReadWrite,
                               TzvShareMode aShareMode = TzvShareMode::smExclusive);
  // Creates the files of table aName from aDict in a transaction committed on success (rolled back otherwise);
  // answers the open table, or nil with the code in aResult (the table is then freed).
  TzvServerRootTable* CreateTable(const TzvString& aName, TzvDataDictionary* aDict,
                                  const TzvUnicodeStrings& aPasswords = {},
                                  TzvTableScope aScope = TzvTableScope::tsPersistent, TzvResult* aResult = nullptr);
  // Opens the existing table aName with no transaction; nil with the code in aResult on failure (table freed).
  TzvServerRootTable* OpenTable(const TzvString& aName, TzvResult* aResult = nullptr, bool* aIsReadOnly = nullptr,
                                TzvOpenMode aOpenMode = TzvOpenMode::omReadWrite,
                                TzvShareMode aShareMode = TzvShareMode::smExclusive,
                                const TzvUnicodeStrings& aPasswords = {});

  // The path of a file in the folder.
  std::string FilePath(const std::string& aName) const { return Temp.File(aName); }
  bool FileExists(const std::string& aName) const;

  TzvTestTempFolder Temp;
  TzvServerEngine* Engine = nullptr;
  TzvServerFolder* Folder = nullptr;
};

// A cursor double on the tables' cursor-list seam: records close requests and its destruction, supplies a next LSN
// when one is given, and names a database and session for the statistics.
class TzvTestTableCursor : public TzvServerTableCursorLink {
public:
  // aFreed (may be nil) gets the cursor's tag appended when the cursor is freed.
  explicit TzvTestTableCursor(int aTag = 0, std::vector<int>* aFreed = nullptr) : fTag(aTag), fFreed(aFreed) {}
  ~TzvTestTableCursor() override;

  void stclRequestClose() override { ++CloseRequests; }
  void stclFree() override { delete this; }
  bool stclGetNextLSN(TzvLSN& aLSN) override;
  const void* stclDatabase() const noexcept override { return Database; }
  const void* stclSession() const noexcept override { return Session; }

  int CloseRequests = 0;
  // The LSN to supply; 0: none (stclGetNextLSN answers False).
  TzvLSN NextLSN = 0;
  const void* Database = nullptr;
  const void* Session = nullptr;

private:
  int fTag;
  std::vector<int>* fFreed;
};
