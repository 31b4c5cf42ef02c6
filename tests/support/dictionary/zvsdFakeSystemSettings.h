// A system database as the settings table store sees it: the settings table in a map, with transactions that
// keep their rows apart until commit. Tests install it through zvSetSystemDatabaseProvider.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "zvllVariant.h"
#include "zvsdSystemSettings.h"

// State shared by reference between the database and table doubles, so it must outlive both. Rows
// holds committed values, Pending those posted since the last start, commit or rollback; both are
// keyed by the first two fields.
struct TzvFakeSystemSettings {
  bool TableExists = false;
  std::map<std::pair<TzvString, TzvString>, TzvVariant> Rows;
  std::map<std::pair<TzvString, TzvString>, TzvVariant> Pending;
};

class TzvFakeSystemSettingsTable : public TzvSystemTableAccess {
public:
  explicit TzvFakeSystemSettingsTable(TzvFakeSystemSettings& aSystem) : fSys(aSystem) {}
  bool FindKey(const TzvVariant& a0, const TzvVariant& a1) override {
    // Searches committed rows only, so a posted row is not found before TransactionCommit.
    auto it = fSys.Rows.find({a0.AsOleStr(), a1.AsOleStr()});
    // The buffer is filled on a miss too: the keys asked for and a default value.
    fBuffer[0] = a0;
    fBuffer[1] = a1;
    fBuffer[2] = it != fSys.Rows.end() ? it->second : TzvVariant();
    return it != fSys.Rows.end();
  }
  TzvResult Edit() override { return 0; }
  TzvResult Insert() override {
    fBuffer[0] = fBuffer[1] = fBuffer[2] = TzvVariant::Null();
    return 0;
  }
  TzvResult Post() override {
    // Posting the same key twice keeps the last value.
    fSys.Pending[{fBuffer[0].AsOleStr(), fBuffer[1].AsOleStr()}] = fBuffer[2];
    return 0;
  }
  TzvResult Cancel() override { return 0; }
  // The index is not checked; only 0 to 2 are valid.
  TzvVariant GetFieldValue(int32_t aField) override { return fBuffer[aField]; }
  void SetFieldValue(int32_t aField, const TzvVariant& aValue) override { fBuffer[aField] = aValue; }

private:
  TzvFakeSystemSettings& fSys;
  TzvVariant fBuffer[3];
};

class TzvFakeSystemSettingsDatabase : public TzvSystemDatabaseAccess {
public:
  explicit TzvFakeSystemSettingsDatabase(TzvFakeSystemSettings& aSystem) : fSys(aSystem) {}
  bool TableExists(const TzvString& aName) override { return aName == zvSystemSettingsTableName && fSys.TableExists; }
  bool EnsureTable(const TzvString&, TzvDataDictionary&) override {
    // True means the table was created by this call.
    if (fSys.TableExists) return false;
    fSys.TableExists = true;
    return true;
  }
  std::unique_ptr<TzvSystemTableAccess> GetTable(const TzvString&) override {
    return std::make_unique<TzvFakeSystemSettingsTable>(fSys);
  }
  TzvResult TransactionStart() override {
    fSys.Pending.clear();
    return 0;
  }
  TzvResult TransactionCommit() override {
    // Adds or replaces rows and never removes one: pending {A, B} = 2 over a stored 1 leaves 2.
    for (auto& [k, v] : fSys.Pending) fSys.Rows[k] = v;
    fSys.Pending.clear();
    return 0;
  }
  TzvResult TransactionRollback() override {
    fSys.Pending.clear();
    return 0;
  }

private:
  TzvFakeSystemSettings& fSys;
};
