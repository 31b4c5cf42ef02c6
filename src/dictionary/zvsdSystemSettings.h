// The running server's settings store: the table "$SERVER$SYSTEMSETTINGS" of the system database, one row per
// stored value (Component = the section, Name = the setting's name + "_Value", Value = the text as a memo).
//
// The store reaches the system database through TzvSystemDatabaseAccess and TzvSystemTableAccess, which the server
// engine's module installs with zvSetSystemDatabaseProvider (tests install a fake): the operations of the system
// database wrapper (table exists, ensure table, get table, transactions) and of its cursor wrapper (find key, edit,
// insert, post, cancel, field values as variants).
//
// Every operation of the store runs under its padlock. Failed writes are cancelled and rolled back and each adds an
// Errors line naming section and setting (never the value). Password-type settings (learned from the descriptions
// EnsureComponentConfiguration receives) pass through the password codec of zvllSettings and are not written
// without one.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "zvllSettings.h"
#include "zvllSync.h"
#include "zvsdDataDictionary.h"

// The cursor over one table of the system database.
class TzvSystemTableAccess {
public:
  virtual ~TzvSystemTableAccess() = default;
  // Positions on the record of the default index whose first two fields equal the values; answers whether found.
  virtual bool FindKey(const TzvVariant& aValue0, const TzvVariant& aValue1) = 0;
  virtual TzvResult Edit() = 0;
  virtual TzvResult Insert() = 0;
  virtual TzvResult Post() = 0;
  virtual TzvResult Cancel() = 0;
  // Fields of the current record buffer by number, as variants (NULL as a Null variant).
  virtual TzvVariant GetFieldValue(int32_t aField) = 0;
  virtual void SetFieldValue(int32_t aField, const TzvVariant& aValue) = 0;
};

// One opened system database.
class TzvSystemDatabaseAccess {
public:
  virtual ~TzvSystemDatabaseAccess() = default;
  virtual bool TableExists(const TzvString& aTableName) = 0;
  // Builds the table from the dictionary when it does not exist; true when it built it. Raises on failure.
  virtual bool EnsureTable(const TzvString& aTableName, TzvDataDictionary& aDict) = 0;
  // A new cursor open on the table; raises when it cannot be opened.
  virtual std::unique_ptr<TzvSystemTableAccess> GetTable(const TzvString& aTableName) = 0;
  virtual TzvResult TransactionStart() = 0;
  virtual TzvResult TransactionCommit() = 0;
  virtual TzvResult TransactionRollback() = 0;
};

// Opens the system database; nil when no system-database folder is set. A folder that cannot be created raises.
using TzvSystemDatabaseProvider = std::function<std::unique_ptr<TzvSystemDatabaseAccess>()>;
// Installs the provider (empty: none) and answers the previous one.
TzvSystemDatabaseProvider zvSetSystemDatabaseProvider(TzvSystemDatabaseProvider aProvider);
// Opens the system database through the installed provider; nil without a provider or a system-database folder.
std::unique_ptr<TzvSystemDatabaseAccess> zvOpenSystemDatabase();

inline constexpr char16_t zvSystemSettingsTableName[] = u"$SERVER$SYSTEMSETTINGS";

// The layout of the settings table: Component and Name (wide strings of 200 characters, required), Value (UTF-8 memo
// BLOB); the default index "defaultindex" on Component, Name. The caller frees it.
TzvDataDictionary* zvCreateSystemSettingsDictionary();

class TzvDBServerConfiguration : public TzvBaseServerConfiguration {
public:
  // Nothing is opened yet; aFileName is not used.
  explicit TzvDBServerConfiguration(const TzvString& aFileName = TzvString());
  ~TzvDBServerConfiguration() override;

  // Opens the system database and creates the settings table when missing; true when it created it (the caller
  // then takes the settings from a settings file instead). False once the store is open, and without a system
  // database.
  bool EnsureStorage();
  TzvBaseComponentConfiguration* GetComponentConfiguration(const TzvString& aComponent) override;
  // Stores no descriptions; remembers which of the settings are password-type.
  void EnsureComponentConfiguration(const TzvString& aComponent, TzvBaseSettings& aSettings) override;
  void Save() override {}
  void Flush() {}
  void Lock() { dbscPadlock.Lock(); }
  void Unlock() { dbscPadlock.Unlock(); }

  // The stored text of the row (section, name), a NULL value as empty text; aDefault when there is no such row or
  // no system database.
  TzvVariant ReadRow(const TzvString& aComponent, const TzvString& aName, const TzvVariant& aDefault);
  // Edits or inserts the row in a transaction, unless it already holds aValue; failures are rolled back and listed
  // in Errors.
  void WriteRow(const TzvString& aComponent, const TzvString& aName, const TzvString& aValue);
  bool IsPasswordSetting(const TzvString& aComponent, const TzvString& aName);

private:
  // Whether the row exists and its text is aValue (a NULL value reads as empty text, as ReadRow answers it).
  bool StoredTextEquals(const TzvString& aComponent, const TzvString& aName, const TzvString& aValue);
  TzvPadlock dbscPadlock;
  std::unique_ptr<TzvSystemDatabaseAccess> SystemDatabase;
  std::unique_ptr<TzvSystemTableAccess> fTable;
  struct TCaseless {
    bool operator()(const TzvString& a, const TzvString& b) const { return zvCmpStrUC(a, b) < 0; }
  };
  std::set<TzvString, TCaseless> dbscPasswordSettings; // "<section>\n<name>"
};

class TzvDBComponentConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvDBComponentConfiguration(TzvDBServerConfiguration* aServerConfiguration, const TzvString& aComponent);

  void SetValueStream(const TzvString& aName, TzvStream& aStream) override;
  void GetValueStream(const TzvString& aName, TzvStream& aStream) override;
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override;
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override;

private:
  TzvDBServerConfiguration* fServerConfiguration;
  TzvString fComponent;
};
