// The system tables over the registry, stored modules and server state: #META, #DUMMY, ...
#include <algorithm>
#include <functional>

#include "zvllComponent.h"
#include "zvllLocale.h"
#include "zvplIcu.h"
#include "zvsdDatabase.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdSession.h"
#include "zvsdSessionStatsSnapshot.h"
#include "zvsrSecurityMonitorUser.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlSystemTablesImpl.h"

namespace {

using T = TzvFieldType;

// A table over a list of entries counted by the subclass; RecIX is the position.
class TzvSqlDicListTable : public TzvSqlDicTable {
public:
  using TzvSqlDicTable::TzvSqlDicTable;
  // Null off the list (before the first row, or on an empty list).
  TzvVariant ColumnValue(int32_t aColumn) final {
    // Both bounds are tested here, so a subclass's EntryValue can index its own list with RecIX
    // unchecked: with 3 entries only positions 0 to 2 get through. Code that calls EntryValue by
    // another path must make the same test.
    return RecIX >= 0 && RecIX < EntryCount() ? EntryValue(aColumn) : TzvVariant::Null();
  }

protected:
  // The value of column aColumn for entry RecIX.
  virtual TzvVariant EntryValue(int32_t aColumn) = 0;
  // Nothing to load: the rows come from EntryCount and EntryValue, not from the database's tables.
  void LoadTableList() override {}
  // Asked again on every step of the walk and for every column value, so it should be cheap and
  // keep its answer for the length of a walk.
  virtual int32_t EntryCount() = 0;
  // A subclass that gathers its rows per walk must fill its list first and call this last, because
  // the result depends on the EntryCount of that moment.
  bool DoFirst() override {
    RecIX = 0;
    return EntryCount() > 0;
  }
  bool DoNext() override {
    // At the end RecIX stays on the last entry instead of moving past it: with 3 entries and RecIX
    // 2, the test is 3 >= 3 and the position remains 2.
    if (RecIX + 1 >= EntryCount()) return false;
    ++RecIX;
    return true;
  }
  // Zero-based; DoFirst and DoNext move it, and the subclasses read it as the index into their own
  // list.
  int32_t RecIX = 0;
};

// ---- #META ----

class TzvSqlDicTableMeta : public TzvSqlDicListTable {
public:
  TzvSqlDicTableMeta(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicListTable(aOwner, aDataBase, u"#META") {
    // The order here fixes the column numbers that EntryValue switches on; a column added in the
    // middle shifts the cases below.
    DefineColumns({{u"METATABLE_INDEX", T::zvtWord32, 4},
                   {u"METATABLE_NAME", T::zvtWideString, 128},
                   {u"METATABLE_DESCRIPTION", T::zvtWideString, 256}});
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    // Reads the registry in place, without a copy, so METATABLE_INDEX is simply the table's
    // position in it, starting at 0.
    const TzvSqlDicRegistryEntry& entry = zvSqlDicRegistry()[static_cast<size_t>(RecIX)];
    switch (aColumn) {
    case 0:
      return TzvVariant(static_cast<uint32_t>(RecIX));
    case 1:
      return TzvString(entry.Name);
    case 2:
      return TzvString(entry.Description);
    default:
      return TzvVariant::Null();
    }
  }

protected:
  int32_t EntryCount() override { return static_cast<int32_t>(zvSqlDicRegistry().size()); }
};

// ---- #DUMMY ----

class TzvSqlDicTableNull : public TzvSqlDicListTable {
public:
  TzvSqlDicTableNull(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicListTable(aOwner, aDataBase, u"#DUMMY") {
    // A single column that bears the table's own name; its value is Null on the only row.
    DefineColumns({{u"#DUMMY", T::zvtBoolean, 1}});
  }
  TzvVariant EntryValue(int32_t) override { return TzvVariant::Null(); }

protected:
  // One row exactly, so a query that selects only expressions from this table gets one result row;
  // a count of 0 would give it none.
  int32_t EntryCount() override { return 1; }
};

// ---- #ASSEMBLIES / #ASSEMBLYFUNCTIONS ----

// The function storages the stored-module dictionary's hub reaches (hubs inside it are followed), each once by
// SQL name; with aFunctions one entry per function of each storage.
class TzvSqlDicTableAssemblies : public TzvSqlDicListTable {
public:
  TzvSqlDicTableAssemblies(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName, bool aFunctions)
      : TzvSqlDicListTable(aOwner, aDataBase, aName), fFunctions(aFunctions) {
    // The first two columns are the same in both shapes, which lets EntryValue answer them before
    // it looks at fFunctions. From column 2 on the same number means different things in the two
    // tables.
    if (aFunctions)
      DefineColumns({{u"METATABLE_INDEX", T::zvtWord32, 4},
                     {u"ASSEMBLY_NAME", T::zvtWideString, 128},
                     {u"ASSEMBLY_FUNCTION_NAME", T::zvtWideString, 128},
                     {u"ASSEMBLY_FUNCTION_ENABLED", T::zvtBoolean, 1}});
    else
      DefineColumns({{u"METATABLE_INDEX", T::zvtWord32, 4},
                     {u"ASSEMBLY_NAME", T::zvtWideString, 128},
                     {u"ASSEMBLY_TYPE", T::zvtWideString, 32},
                     {u"ASSEMBLY_LOCATION", T::zvtWideString, 1024},
                     {u"ASSEMBLY_UNLOADABLE", T::zvtBoolean, 1}});
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    const TEntry& e = fEntries[static_cast<size_t>(RecIX)];
    // The number is the row's place in the current walk, not a lasting id: it can change when
    // storages are added or removed.
    if (aColumn == 0) return TzvVariant(static_cast<uint32_t>(RecIX));
    if (aColumn == 1) return zvSqlDicTruncate(e.Name);
    if (fFunctions) {
      if (aColumn == 2) return zvSqlDicTruncate(e.Function);
      if (aColumn == 3) return TzvVariant(e.Enabled);
    } else {
      if (aColumn == 2) return e.Type;
      if (aColumn == 3) return e.Location;
      if (aColumn == 4) return TzvVariant(e.Removable);
    }
    return TzvVariant::Null();
  }

protected:
  bool DoFirst() override {
    // Both lists must be emptied together. If fSeen kept its pointers from the last walk, Collect
    // would take each storage for a repeat and a second walk would give no rows.
    fEntries.clear();
    fSeen.clear();
    // A missing database, dictionary or hub is not an error here: the chain ends in null, nothing
    // is collected and the walk is empty.
    TzvSqlPSMDictionary* psm = FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr;
    TzvDatabaseResolverHub* hub = psm != nullptr ? psm->FunctionHub() : nullptr;
    if (hub != nullptr) Collect(hub);
    // Comes after Collect, since the base method decides from the filled list whether there is a
    // first row.
    return TzvSqlDicListTable::DoFirst();
  }
  int32_t EntryCount() override { return static_cast<int32_t>(fEntries.size()); }

private:
  // One shape serves both tables. An assembly row leaves Function empty and Enabled false; a
  // function row leaves Type and Location empty and Removable false, and EntryValue does not read
  // the unused fields.
  struct TEntry {
    TzvString Name, Type, Location, Function;
    bool Removable = false;
    bool Enabled = false;
  };
  // Walks the hub depth first and calls itself for each hub found inside. A hub holding storage A
  // and an inner hub with A and B gives A, then B: the second A is stopped by fSeen.
  void Collect(TzvBaseResolverHub* aHub) {
    aHub->IterateResolvers([this](TzvBaseSqlFunctionResolver* aResolver) {
      // The hub test goes first, so a resolver that is both a hub and a storage is only walked
      // through and gets no row of its own.
      if (auto* inner = dynamic_cast<TzvBaseResolverHub*>(aResolver)) {
        Collect(inner);
        return;
      }
      // Resolvers that are no function storage give null in this cast and are passed over.
      auto* storage = dynamic_cast<TzvBaseFunctionStorage*>(aResolver);
      // A storage two hubs share is listed once.
      if (storage == nullptr || std::find(fSeen.begin(), fSeen.end(), storage) != fSeen.end()) return;
      // Recorded before the name is compared, so a storage turned away for its name is not
      // examined again when another hub reaches it.
      fSeen.push_back(storage);
      const TzvString name = storage->SqlName();
      if (!fFunctions) {
        // Two different storages may carry the same name. Names are compared without regard to
        // ASCII case, so "Calc" and "CALC" give one row, that of the storage met first. The
        // function table skips this test and lists the functions of both.
        for (const TEntry& e : fEntries)
          if (zvSameTextAscii(e.Name, name)) return;
        fEntries.push_back(
            {name, storage->FunctionTypeStr(), storage->StorageInfo(), TzvString(), storage->CanRemove(), false});
        return;
      }
      // A storage without functions adds no rows. Function names are not compared, so functions of
      // the same name each keep a row.
      storage->IterateFunctions([&](TzvBaseSqlFunction* aFunction) {
        fEntries.push_back({name, TzvString(), TzvString(), aFunction->FunctionName(), false, aFunction->Enabled()});
      });
    });
  }
  // Set together with the columns in the constructor; it must not change afterwards, or Collect
  // and EntryValue would answer for the other table's columns.
  bool fFunctions;
  std::vector<TEntry> fEntries;
  // Not owned, and used only for comparing addresses during one walk.
  std::vector<TzvBaseFunctionStorage*> fSeen;
};

// ---- #SERVER_SETTINGS ----

// The setting descriptions one component gives, looked up by name.
class TzvSettingsForSqlDic : public TzvBaseSettings {
public:
  ~TzvSettingsForSqlDic() override { Clear(); }
  // Takes ownership: the setting is released by RemoveSetting, Clear or the destructor, so the
  // caller may use the returned pointer but must not free it.
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override {
    fList.push_back(aSetting);
    return aSetting;
  }
  // The index must be valid, as it is not checked. Settings behind the removed one move down by
  // one, so a loop that removes several should run from the end.
  void RemoveSetting(int32_t aIndex) override {
    fList[static_cast<size_t>(aIndex)]->Free();
    fList.erase(fList.begin() + aIndex);
  }
  TzvBaseSetting* Setting(int32_t aIndex) const override { return fList[static_cast<size_t>(aIndex)]; }
  // Replacing an entry is refused with an exception; a list is changed only by adding, removing or
  // clearing.
  void SetSetting(int32_t, TzvBaseSetting*) override {
    throw EzvInternalSQLException(u"TzvSettingsForSqlDic.SetSetting is not supported");
  }
  int32_t Count() const override { return static_cast<int32_t>(fList.size()); }
  // Linear search that ignores ASCII case and returns the first match, or null for an unknown
  // name. The setting stays owned by the list.
  TzvBaseSetting* Lookup(const TzvString& aName) const {
    for (TzvBaseSetting* setting : fList)
      if (zvSameTextAscii(setting->Name(), aName)) return setting;
    return nullptr;
  }
  // Pointers obtained from AddSetting, Setting or Lookup are invalid after this call.
  void Clear() {
    for (TzvBaseSetting* setting : fList)
      setting->Free();
    fList.clear();
  }

private:
  // Owning pointers, released with Free rather than delete, which is why the vector's own cleanup
  // is not enough.
  std::vector<TzvBaseSetting*> fList;
};

// Holds its own texts, so a row stays valid after the setting description it was built from is
// freed.
struct TzvSqlDicSettingRow {
  TzvString Component, Name, Value;
};

// Receives a component's saved values and keeps those a query may show: never a setting marked not queryable or
// hidden, and never a password or key.
class TzvListConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvListConfiguration() : TzvBaseComponentConfiguration(nullptr) {}
  // The decision rests on the description, not on the value: a name with no description in
  // fCurrentSettings is dropped like a hidden one. The descriptions of the component must
  // therefore be loaded before its values arrive.
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override {
    TzvBaseSetting* setting = fCurrentSettings.Lookup(aName);
    if (setting == nullptr || setting->NotQueryable() || setting->HideFromGUI()) return;
    // Tested by type as well as by flag, so a password setting whose description carries neither
    // of the two flags still gives no row.
    if (setting->SettingType() == TzvSettingType::zvstPasswordString ||
        setting->SettingType() == TzvSettingType::zvstPasswordMemo)
      return;
    // The name is stored as the description spells it, which may differ in case from aName. A null
    // or empty value still gives a row, with an empty text, so the setting is seen to exist.
    fList.push_back(
        {fCurrentComponent, setting->Name(), aValue.IsNull() || aValue.IsEmpty() ? TzvString() : aValue.ToString()});
  }
  // Values saved as streams are ignored and give no row.
  void SetValueStream(const TzvString&, TzvStream&) override {}

  // Grows over all components of one collection; unlike fCurrentSettings it is not cleared between
  // them.
  std::vector<TzvSqlDicSettingRow> fList;
  // Must be set before a component saves its values, because SetValue stamps it on each row.
  TzvString fCurrentComponent;
  // Holds the descriptions of one component at a time. Leftovers from another could match by name
  // and lend the wrong type or flags to a value.
  TzvSettingsForSqlDic fCurrentSettings;
};

// The values are gathered once, when the table object is made. Each walk goes over that same
// snapshot, so a later change of a setting shows only in a newly made table. A user who is not an
// administrator gets an empty table, not an error.
class TzvSqlDicServerSettings : public TzvSqlDicListTable {
public:
  TzvSqlDicServerSettings(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicListTable(aOwner, aDataBase, u"#SERVER_SETTINGS") {
    DefineColumns(
        {{u"Component", T::zvtWideString, 256}, {u"Name", T::zvtWideString, 256}, {u"Value", T::zvtBlobMemo, 0}});
    // Settings are the server's business: administrators only.
    if (UserIsAdmin()) Collect();
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    const TzvSqlDicSettingRow& row = fSettings.fList[static_cast<size_t>(RecIX)];
    if (aColumn == 0) return row.Component;
    if (aColumn == 1) return row.Name;
    if (aColumn == 2) return row.Value;
    return TzvVariant::Null();
  }

protected:
  int32_t EntryCount() override { return static_cast<int32_t>(fSettings.fList.size()); }

private:
  void Collect() {
    TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
    TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
    // The engine is reached through the session and must also be a TzvComponent, as its dependents
    // are what gets listed. If any link is missing the table stays empty.
    auto* engine = session != nullptr ? dynamic_cast<TzvComponent*>(session->ServerEngine()) : nullptr;
    if (engine == nullptr) return;
    // The list is released with Free through the custom deleter, also when a component throws
    // while it is being read.
    std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(
        engine->IterateDependentsEx({u"TzvSession", u"TzvDatabase", u"TzvCursor", u"TzvServerSession",
                                     u"TzvServerDatabase", u"TzvServerTableCursor"}),
        [](TzvIterationList* aList) { aList->Free(); });
    for (int32_t i = 0; i < list->Count(); ++i) {
      TzvComponent* component = list->Components(i);
      // A component without a name is listed under its class name, so several unnamed ones of one
      // class share the same Component text.
      fSettings.fCurrentComponent = !component->Name().empty() ? component->Name() : component->ClassName();
      // The order matters: drop the previous component's descriptions, load this one's, then let
      // it save. With SaveConfig before GetConfigSettings, SetValue would find no description and
      // drop every value.
      fSettings.fCurrentSettings.Clear();
      component->GetConfigSettings(fSettings.fCurrentSettings);
      component->SaveConfig(fSettings);
    }
    // Frees the last component's descriptions, which the rows no longer need.
    fSettings.fCurrentSettings.Clear();
  }
  TzvListConfiguration fSettings;
};

// ---- #COLLATIONS / #CODEPAGES ----

class TzvSqlDicTableIdNames : public TzvSqlDicListTable {
public:
  TzvSqlDicTableIdNames(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName, bool aCollations)
      : TzvSqlDicListTable(aOwner, aDataBase, aName), fCollations(aCollations) {
    // aCollations selects both the column names here and the id list and name lookup used later,
    // so the flag and the table name must be passed as a matching pair.
    if (aCollations)
      DefineColumns({{u"COLLATION_ID", T::zvtWord32, 4}, {u"COLLATION_NAME", T::zvtWideString, 128}});
    else
      DefineColumns({{u"CODEPAGE_ID", T::zvtWord32, 4}, {u"CODEPAGE_NAME", T::zvtWideString, 128}});
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    // The list holds the ids themselves, so column 0 needs no lookup and only the name is worked
    // out per row.
    const uint32_t id = Ids()[static_cast<size_t>(RecIX)];
    if (aColumn == 0) return TzvVariant(id);
    if (fCollations) return zvSqlDicTruncate(zvCollationNameFromLocale(id));
    // The ids are kept unsigned for both tables, while the code page lookup takes a signed number,
    // hence the cast.
    return zvCharacterSetNameFromCodepage(static_cast<int32_t>(id));
  }

protected:
  int32_t EntryCount() override { return static_cast<int32_t>(Ids().size()); }

private:
  // Returns a reference to the list of the ICU layer, so calling this for each value and each step
  // copies nothing.
  const std::vector<uint32_t>& Ids() const {
    return fCollations ? zvplIcuSupportedLocales() : zvplIcuSupportedCodePages();
  }
  bool fCollations;
};

// ---- #SCHEMAS ----

class TzvSqlDicTableSchemas : public TzvSqlDicListTable {
public:
  TzvSqlDicTableSchemas(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicListTable(aOwner, aDataBase, u"#SCHEMAS"), fAliases(true) {
    DefineColumns({{u"SCHEMA_NAME", T::zvtWideString, 128}, {u"SCHEMA_PATH", T::zvtWideString, 260}});
    // The aliases are read once, at construction, and every walk of this object goes over that
    // list. Without a database or session it stays empty.
    TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
    TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
    // A nonzero result means failure; whatever was added before it is thrown away, so the table
    // shows all aliases or none.
    if (session != nullptr && session->AliasGetList(fAliases) != 0) fAliases.Clear();
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    // The object attached to a list entry may be absent or of another type. The name then comes
    // from the entry's text and the path is Null.
    auto* alias = dynamic_cast<TzvAliasDescriptor*>(fAliases.Objects(RecIX));
    if (aColumn == 0) return alias != nullptr ? alias->adAlias : fAliases.Get(RecIX);
    // Paths are the server's business: administrators only.
    if (aColumn == 1 && alias != nullptr && UserIsAdmin()) return alias->adPath;
    return TzvVariant::Null();
  }

protected:
  int32_t EntryCount() override { return fAliases.Count(); }

private:
  TzvStringList fAliases;
};

// ---- #SESSIONS_STATS / #CURRENT_SESSION_STATS ----

class TzvSqlDicSessionStats : public TzvSqlDicListTable {
public:
  TzvSqlDicSessionStats(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName, bool aCurrentOnly)
      : TzvSqlDicListTable(aOwner, aDataBase, aName), fCurrentOnly(aCurrentOnly) {
    // The first five columns are answered one by one; from column 5 on, the order must equal that
    // of Counters.Values, because EntryValue finds the counter by subtraction alone. A counter
    // inserted in one place only would shift the figures under the wrong headings.
    DefineColumns({{u"NUMBER", T::zvtInt32, 4},
                   {u"STARTED", T::zvtDateTime, 8},
                   {u"CLOSED", T::zvtDateTime, 8},
                   {u"USERNAME", T::zvtWideString, 256},
                   {u"CONNECTED_FROM", T::zvtWideString, 0},
                   {u"EXECUTED_CALLS", T::zvtInt64, 8},
                   {u"EXECUTED_QUERIES", T::zvtInt64, 8},
                   {u"EXECUTED_FOR_MSEC", T::zvtInt64, 8},
                   {u"EXECUTED_FOR_CYCLES", T::zvtInt64, 8},
                   {u"BLOCKS_READ", T::zvtInt64, 8},
                   {u"BLOCKS_WRITTEN", T::zvtInt64, 8},
                   {u"TRANSACTIONS_COMMIT", T::zvtInt64, 8},
                   {u"TRANSACTIONS_ROLLBACK", T::zvtInt64, 8},
                   {u"TRANSACTIONS_NESTED_COMMIT", T::zvtInt64, 8},
                   {u"TRANSACTIONS_NESTED_ROLLBACK", T::zvtInt64, 8},
                   {u"TRANSACTIONS_DEADLOCK", T::zvtInt64, 8},
                   {u"TRANSACTIONS_CORRUPTED", T::zvtInt64, 8}});
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    const TzvSessionStatsRow& row = fRows[static_cast<size_t>(RecIX)];
    switch (aColumn) {
    case 0:
      return TzvVariant(row.SessionNumber);
    case 1:
      return TzvVariant::Date(row.Started);
    case 2:
      // A closing time of 0 is shown as Null, so an open session does not appear with a
      // meaningless date.
      return row.Closed == 0 ? TzvVariant::Null() : TzvVariant::Date(row.Closed);
    case 3:
      return row.UserName;
    case 4:
      return row.ConnectedFrom;
    default:
      // Column 5 is Values[0]; BLOCKS_READ, column 9, is Values[4]. The upper bound comes from the
      // counter count, so a column beyond the array gives Null instead of reading past it.
      if (aColumn >= 5 && aColumn < 5 + zvcSessionStatsCounterCount)
        return TzvVariant(static_cast<int64_t>(row.Counters.Values[aColumn - 5]));
      return TzvVariant::Null();
    }
  }

protected:
  // The rows are copied when the walk starts; other users' sessions only for administrators.
  bool DoFirst() override {
    // Can be null when no session statistics are current; the restricted case below then gives no
    // rows.
    TzvSessionStats* current = TzvSessionStats::Current();
    // For a user who is not an administrator #SESSIONS_STATS thus gives the same rows as
    // #CURRENT_SESSION_STATS: the current session alone, without an error.
    if (fCurrentOnly || !UserIsAdmin())
      fRows = current != nullptr ? zvSessionStatsSnapshot(current) : std::vector<TzvSessionStatsRow>();
    else
      fRows = zvSessionStatsSnapshot();
    // Last, because it tests the count of the rows just copied.
    return TzvSqlDicListTable::DoFirst();
  }
  int32_t EntryCount() override { return static_cast<int32_t>(fRows.size()); }

private:
  bool fCurrentOnly;
  std::vector<TzvSessionStatsRow> fRows;
};

// ---- #USERS / #USERTABLEPASSWORDS / #USERACCESS ----

// The enumerator comes from the logged-in user of the session's security extender; without one the table is empty.
class TzvSqlDicUserTable : public TzvSqlDicTable {
public:
  // Decides the columns in the constructor and the enumerator in Bind; the two must list the same
  // fields in the same order.
  enum class TKind { Users, TablePasswords, Access };
  TzvSqlDicUserTable(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName, TKind aKind)
      : TzvSqlDicTable(aOwner, aDataBase, aName), fKind(aKind) {
    // Each column here has its getter at the same position in Bind. A column without a getter
    // would read as Null, as ColumnValue checks only the size of fGetters.
    switch (aKind) {
    case TKind::Users:
      DefineColumns({{u"USERID", T::zvtGuid, 16},
                     {u"USERNAME", T::zvtWideString, 256},
                     {u"DISABLED", T::zvtBoolean, 1},
                     {u"GLOBAL_READ", T::zvtBoolean, 1},
                     {u"GLOBAL_WRITE", T::zvtBoolean, 1},
                     {u"GLOBAL_ADMIN", T::zvtBoolean, 1}});
      break;
    case TKind::TablePasswords:
      DefineColumns(
          {{u"USERID", T::zvtGuid, 16}, {u"ALIASNAME", T::zvtWideString, 256}, {u"TABLENAME", T::zvtWideString, 256}});
      break;
    case TKind::Access:
      DefineColumns({{u"USERID", T::zvtGuid, 16},
                     {u"ALIASNAME", T::zvtWideString, 256},
                     {u"TABLENAME", T::zvtWideString, 256},
                     {u"READ", T::zvtBoolean, 1},
                     {u"WRITE", T::zvtBoolean, 1},
                     {u"ADMIN", T::zvtBoolean, 1}});
      break;
    }
  }
  TzvVariant ColumnValue(int32_t aColumn) override {
    // Until Bind has run there are no getters, so each column is Null. A getter reads whatever
    // record the enumerator stands on, so the value belongs to the current row only.
    return aColumn >= 0 && aColumn < static_cast<int32_t>(fGetters.size()) ? fGetters[static_cast<size_t>(aColumn)]()
                                                                           : TzvVariant::Null();
  }

protected:
  void LoadTableList() override {}
  bool DoFirst() override {
    // The extender is asked on the first walk only, and the flag is set before asking. Later walks
    // reuse the enumerator; if none was obtained, the table stays empty for the life of this
    // object.
    if (!fAsked) {
      fAsked = true;
      TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
      TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
      TzvRef<IzvInterface> found;
      // Both a zero result and a filled reference are required before the extender is used.
      if (session != nullptr &&
          session->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr,
                                     &zvIID<IzvSecurityExtender31000>, found) == 0 &&
          found) {
        // Each step may yield nothing: the object may lack the extender interface, or its user the
        // in-process one. Either way Bind is skipped and the walk ends at once.
        TzvRef<IzvSecurityExtender31000> extender = zvQueryInterface<IzvSecurityExtender31000>(found);
        TzvRef<IzvLoggedInUserInProcessOnly> user =
            extender ? zvQueryInterface<IzvLoggedInUserInProcessOnly>(extender->GetLoggedInUser())
                     : TzvRef<IzvLoggedInUserInProcessOnly>();
        if (user) Bind(user.Get());
      }
    }
    IzvBaseEnumerator* e = Enumerator();
    if (e == nullptr) return false;
    // Reset lets a repeated walk start over on the same enumerator; MoveNext then steps onto the
    // first record, so its result tells whether there is one.
    e->Reset();
    return e->MoveNext();
  }
  bool DoNext() override {
    IzvBaseEnumerator* e = Enumerator();
    return e != nullptr && e->MoveNext();
  }

private:
  // Takes the enumerator of the table's kind and one getter per column, in column order.
  void Bind(IzvLoggedInUserInProcessOnly* aUser) {
    // The lambdas hold a plain pointer, kept alive by the reference stored in the member beside
    // it. Anyone who replaces that reference must rebuild fGetters too, or the getters would read
    // a released object.
    if (fKind == TKind::Users) {
      IzvUserEnumerator* e = (fUsers = aUser->GetUserEnumerator()).Get();
      fGetters = {[e] { return e->UserID(); },     [e] { return e->UserName(); },    [e] { return e->Disabled(); },
                  [e] { return e->GlobalRead(); }, [e] { return e->GlobalWrite(); }, [e] { return e->GlobalAdmin(); }};
    } else if (fKind == TKind::TablePasswords) {
      IzvUserTablePasswordsEnumerator* e = (fPasswords = aUser->GetUserTablePasswordsEnumerator()).Get();
      fGetters = {[e] { return e->UserID(); }, [e] { return e->AliasName(); }, [e] { return e->TableName(); }};
    } else {
      IzvUserAccessEnumerator* e = (fAccess = aUser->GetUserAccessEnumerator()).Get();
      fGetters = {[e] { return e->UserID(); },     [e] { return e->AliasName(); },   [e] { return e->TableName(); },
                  [e] { return e->ReadAccess(); }, [e] { return e->WriteAccess(); }, [e] { return e->AdminAccess(); }};
    }
  }
  // Bind fills just the member that fits fKind, so the first one set is the table's enumerator.
  // Null means nothing was bound, which DoFirst and DoNext treat as no rows.
  IzvBaseEnumerator* Enumerator() const {
    if (fUsers) return fUsers.Get();
    if (fPasswords) return fPasswords.Get();
    if (fAccess) return fAccess.Get();
    return nullptr;
  }
  TKind fKind;
  bool fAsked = false;
  TzvRef<IzvUserEnumerator> fUsers;
  TzvRef<IzvUserTablePasswordsEnumerator> fPasswords;
  TzvRef<IzvUserAccessEnumerator> fAccess;
  // Indexed by column number.
  std::vector<std::function<TzvVariant()>> fGetters;
};

// ---- #FUNCTIONS / #PROCEDURES / #VIEWS ----

// Names from the stored-module dictionary, taken afresh by each walk; description and source read per access under
// the dictionary's lock (sources only for administrators: they can hold table passwords).
class TzvSqlDicTableRoutines : public TzvSqlDicListTable {
public:
  enum class TKind { Functions, Procedures, Views };
  TzvSqlDicTableRoutines(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName, TKind aKind)
      : TzvSqlDicListTable(aOwner, aDataBase, aName), fKind(aKind) {
    // The three tables differ in this prefix: #VIEWS gets VIEW_INDEX, VIEW_NAME and so on.
    const TzvString prefix = aKind == TKind::Functions    ? u"FUNCTION"
                             : aKind == TKind::Procedures ? u"PROCEDURE"
                                                          : u"VIEW";
    // The column list below keeps only pointers into these strings, so they need to be named
    // variables that live until DefineColumns has run; temporaries would leave the pointers
    // dangling.
    const TzvString index = prefix + u"_INDEX", name = prefix + u"_NAME", description = prefix + u"_DESCRIPTION",
                    source = prefix + u"_SOURCE";
    std::vector<TzvSqlDicColumn> columns = {{index.c_str(), T::zvtWord32, 4},
                                            {name.c_str(), T::zvtWideString, 128},
                                            {description.c_str(), T::zvtWideString, 128},
                                            {source.c_str(), T::zvtBlobWideMemo, 0}};
    // Only views have a column 4, which is why EntryValue can answer that number without asking
    // for the kind.
    if (aKind == TKind::Views) columns.push_back({u"TABLE_SCHEMA", T::zvtWideString, 128});
    DefineColumns(columns);
  }
  TzvVariant EntryValue(int32_t aColumn) override {
    const TzvString& name = fNames[static_cast<size_t>(RecIX)];
    // The columns that need nothing from the dictionary are answered first, so they take no lock.
    if (aColumn == 0) return TzvVariant(static_cast<uint32_t>(RecIX));
    if (aColumn == 1) return zvSqlDicTruncate(name);
    if (aColumn == 4) return DatabaseAlias();
    TzvString description, source;
    bool found = false;
    if (TzvSqlPSMDictionary* psm = FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr) {
      psm->Lock();
      // Unlocks when the block is left, also when a query below throws. The texts are already
      // copied into local variables by then.
      struct TUnlock {
        TzvSqlPSMDictionary* D;
        ~TUnlock() { D->Unlock(); }
      } unlock{psm};
      // One call fetches description and source together, so reading both columns of a row asks
      // the dictionary twice. The result is false when the routine was dropped after the names
      // were taken.
      found = fKind == TKind::Functions    ? psm->FunctionQueryInfo(name, description, source)
              : fKind == TKind::Procedures ? psm->ProcedureQueryInfo(name, description, source)
                                           : psm->ViewQueryInfo(name, description, source);
    }
    // For a dropped routine the row remains, with its name, an empty description and a Null
    // source.
    if (aColumn == 2) return found ? zvSqlDicTruncate(description) : TzvString();
    if (aColumn == 3) return found && UserIsAdmin() ? TzvVariant(source) : TzvVariant::Null();
    return TzvVariant::Null();
  }

protected:
  bool DoFirst() override {
    fNames.clear();
    if (TzvSqlPSMDictionary* psm = FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr) {
      psm->Lock();
      struct TUnlock {
        TzvSqlPSMDictionary* D;
        ~TUnlock() { D->Unlock(); }
      } unlock{psm};
      // The list returned may be null, which the loop condition below checks on each pass.
      std::unique_ptr<TzvFastStringListIC> list = fKind == TKind::Functions    ? psm->FunctionList()
                                                  : fKind == TKind::Procedures ? psm->ProcedureList()
                                                                               : psm->ViewList();
      // Copying the names lets the lock go before the first row is read; no lock is held while the
      // query works through the rows.
      for (int32_t i = 0; list && i < list->Count(); ++i)
        fNames.push_back(list->Get(i));
    }
    return TzvSqlDicListTable::DoFirst();
  }
  int32_t EntryCount() override { return static_cast<int32_t>(fNames.size()); }

private:
  TKind fKind;
  std::vector<TzvString> fNames;
};

} // namespace

namespace {

// Extra arguments are passed on by value after owner and database, so they must stand in the order
// of the table's constructor.
template <class TTable, class... TArgs>
TzvSqlTableProxy* Make(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TArgs... aArgs) {
  return new TTable(aOwner, aDataBase, aArgs...);
}

using TRoutines = TzvSqlDicTableRoutines;
using TUsers = TzvSqlDicUserTable;

} // namespace

TzvSqlTableProxy* zvSqlDicMakeMeta(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TzvSqlDicTableMeta>(o, d);
}
TzvSqlTableProxy* zvSqlDicMakeNull(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TzvSqlDicTableNull>(o, d);
}
TzvSqlTableProxy* zvSqlDicMakeFunctions(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // Name and kind are independent arguments: the name only labels the table, while the kind
  // selects the columns and the dictionary calls. They have to be kept matching here.
  return Make<TRoutines>(o, d, TzvString(u"#FUNCTIONS"), TRoutines::TKind::Functions);
}
TzvSqlTableProxy* zvSqlDicMakeProcedures(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TRoutines>(o, d, TzvString(u"#PROCEDURES"), TRoutines::TKind::Procedures);
}
TzvSqlTableProxy* zvSqlDicMakeViews(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TRoutines>(o, d, TzvString(u"#VIEWS"), TRoutines::TKind::Views);
}
TzvSqlTableProxy* zvSqlDicMakeCollations(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // true selects the ICU locales; the code page table below passes false to the same class.
  return Make<TzvSqlDicTableIdNames>(o, d, TzvString(u"#COLLATIONS"), true);
}
TzvSqlTableProxy* zvSqlDicMakeCodePages(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TzvSqlDicTableIdNames>(o, d, TzvString(u"#CODEPAGES"), false);
}
TzvSqlTableProxy* zvSqlDicMakeAssemblies(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TzvSqlDicTableAssemblies>(o, d, TzvString(u"#ASSEMBLIES"), false);
}
TzvSqlTableProxy* zvSqlDicMakeAssemblyFunctions(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // Same class as #ASSEMBLIES; true turns one row per storage into one row per function.
  return Make<TzvSqlDicTableAssemblies>(o, d, TzvString(u"#ASSEMBLYFUNCTIONS"), true);
}
TzvSqlTableProxy* zvSqlDicMakeServerSettings(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // Making this table already gathers the settings when the user is an administrator, before any
  // row is asked for.
  return Make<TzvSqlDicServerSettings>(o, d);
}
TzvSqlTableProxy* zvSqlDicMakeSchemas(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // The alias list is read during this call, not at the first row.
  return Make<TzvSqlDicTableSchemas>(o, d);
}
TzvSqlTableProxy* zvSqlDicMakeSessionStats(TzvObject* o, TzvSqlDatabaseProxy* d) {
  // false allows all sessions, though the table narrows this to the current one for users who are
  // not administrators.
  return Make<TzvSqlDicSessionStats>(o, d, TzvString(u"#SESSIONS_STATS"), false);
}
TzvSqlTableProxy* zvSqlDicMakeCurrentSessionStats(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TzvSqlDicSessionStats>(o, d, TzvString(u"#CURRENT_SESSION_STATS"), true);
}
TzvSqlTableProxy* zvSqlDicMakeUsers(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TUsers>(o, d, TzvString(u"#USERS"), TUsers::TKind::Users);
}
TzvSqlTableProxy* zvSqlDicMakeUserTablePasswords(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TUsers>(o, d, TzvString(u"#USERTABLEPASSWORDS"), TUsers::TKind::TablePasswords);
}
TzvSqlTableProxy* zvSqlDicMakeUserAccess(TzvObject* o, TzvSqlDatabaseProxy* d) {
  return Make<TUsers>(o, d, TzvString(u"#USERACCESS"), TUsers::TKind::Access);
}

// ---- helpers shared by the table units ----

TzvString zvSqlDicTrimmed(const TzvString& aText) {
  // b and e bound the half-open part to keep, b inclusive and e exclusive.
  size_t b = 0, e = aText.size();
  // Everything up to and including the space counts as blank, so tabs and line breaks go too. For
  // a space, a tab, "ab" and a space, b stops at 2 and e at 4, which leaves "ab".
  while (b < e && aText[b] <= u' ')
    ++b;
  // Testing against b rather than 0 keeps e from passing it: for a text of blanks alone both meet
  // at the end and the result is empty.
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

// The limit counts string elements, not bytes: with a limit of 128 a text of 130 loses its last 2,
// and one of exactly 128 is returned whole.
TzvString zvSqlDicTruncate(const TzvString& aText, size_t aLimit) {
  return aText.size() > aLimit ? aText.substr(0, aLimit) : aText;
}

TzvString zvSqlDicTypeName(TzvFieldType aType, int32_t aDecimals) {
  // The second argument is a flag that is true only for 0 decimals, so the number of decimals
  // itself does not reach the name.
  return GetFieldTypeName(aType, aDecimals == 0);
}

// Turns one comparison option of a locale into a column value. A missing locale gives Null, not
// false, so "no locale" can be told from "option off"; flag numbers outside 0 to 4 give Null as
// well.
TzvVariant zvSqlDicLocaleFlag(const TzvLocaleDescriptor* aLocale, int32_t aFlag) {
  if (aLocale == nullptr) return TzvVariant::Null();
  switch (aFlag) {
  case 0:
    return TzvVariant(aLocale->IgnoreKanaType());
  case 1:
    return TzvVariant(aLocale->IgnoreNonSpace());
  case 2:
    return TzvVariant(aLocale->IgnoreSymbols());
  case 3:
    return TzvVariant(aLocale->IgnoreWidth());
  case 4:
    return TzvVariant(aLocale->UseStringSort());
  default:
    return TzvVariant::Null();
  }
}
