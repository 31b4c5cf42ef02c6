/*
 * Keeps server settings as rows of one system database table, keyed by component and setting name,
 * with the value held as text. A replaceable provider opens the database; the server configuration
 * calls it at the first read or write, then holds on to the database and its table. Component
 * configurations turn a setting name into row names ending in "_Value" and "_Default" and pass
 * them to ReadRow and WriteRow. Password settings are encoded and decoded on the way, but only for
 * names that EnsureComponentConfiguration has registered beforehand. One padlock covers the shared
 * table and its current row.
 */
#include "zvsdSystemSettings.h"

#include <algorithm>
#include <mutex>

#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"

namespace {

std::mutex gProviderLock;
TzvSystemDatabaseProvider gProvider;

} // namespace

std::unique_ptr<TzvSystemDatabaseAccess> zvOpenSystemDatabase() {
  TzvSystemDatabaseProvider provider;
  {
    // The provider is copied under the lock and called after its release, so a slow open holds up
    // no one and a provider may itself call zvSetSystemDatabaseProvider; std::mutex must not be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(gProviderLock);
    provider = gProvider;
  }
  return provider ? provider() : nullptr;
}

namespace {

// Field numbers of the settings table.
constexpr int32_t fnComponent = 0;
// The numbers follow the order of the AddField calls in zvCreateSystemSettingsDictionary; moving a
// field there means renumbering here.
constexpr int32_t fnName = 1;
constexpr int32_t fnValue = 2;

} // namespace

TzvSystemDatabaseProvider zvSetSystemDatabaseProvider(TzvSystemDatabaseProvider aProvider) {
  std::lock_guard<std::mutex> lock(gProviderLock);
  // After the swap the parameter holds the previous provider, which is returned so that the caller
  // can put it back. Databases already opened are not affected.
  std::swap(gProvider, aProvider);
  return aProvider;
}

// The caller owns the result and releases it with Free(); when a step throws, the half-built
// dictionary is freed here.
TzvDataDictionary* zvCreateSystemSettingsDictionary() {
  auto* dict = new TzvDataDictionary;
  try {
    TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"Component", TzvString(), TzvFieldType::zvtWideString, 200, 0, true);
    fields->AddField(u"Name", TzvString(), TzvFieldType::zvtWideString, 200, 0, true);
    // The memo keeps its text in UTF-8 whatever the system's code page: alias paths and settings of any script
    // read back unchanged.
    TzvFieldDescriptor* value = fields->AddField(u"Value", TzvString(), TzvFieldType::zvtBlobMemo, 0, 0, false);
    value->AddLocaleDescriptor()->SetOverrideStorageCodepage(65001);
    TzvMainIndicesDescriptor* indices = dict->IndicesDescriptor();
    TzvIndexDescriptor* index = indices->AddIndex(u"defaultindex", 0, TzvIndexDups::idNone);
    // Component comes before name in the key, and the FindKey calls pass their two values in that
    // same order.
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    key->Add(fnComponent);
    key->Add(fnName);
    indices->SetDefaultIndex(indices->IndexCount() - 1);
  } catch (...) {
    dict->Free();
    throw;
  }
  return dict;
}

// ---- server configuration ------------------------------------------------------------------------------------------

TzvDBServerConfiguration::TzvDBServerConfiguration(const TzvString& aFileName)
    : TzvBaseServerConfiguration(aFileName), dbscPadlock(true) {}

TzvDBServerConfiguration::~TzvDBServerConfiguration() {
  // The table goes first because it was obtained from the database released next.
  fTable.reset();
  SystemDatabase.reset();
}

// Returns true only when this call created the table. ReadRow and WriteRow call it with
// dbscPadlock already held, so the padlock must let the same thread enter again.
bool TzvDBServerConfiguration::EnsureStorage() {
  TzvPadlockGuard guard(dbscPadlock);
  if (SystemDatabase) return false;
  bool created = false;
  {
    std::unique_ptr<TzvSystemDatabaseAccess> db = zvOpenSystemDatabase();
    if (!db) return false;
    if (!db->TableExists(zvSystemSettingsTableName)) {
      TzvDataDictionary* dict = zvCreateSystemSettingsDictionary();
      struct TFree {
        TzvDataDictionary* D;
        ~TFree() { D->Free(); }
      } freeDict{dict};
      created = db->EnsureTable(zvSystemSettingsTableName, *dict);
    }
  }
  // The instance used for the check and creation is closed by now; this second one is kept.
  // SystemDatabase is set last, so if GetTable throws, the next call starts over.
  std::unique_ptr<TzvSystemDatabaseAccess> db = zvOpenSystemDatabase();
  if (!db) return created;
  if (db->TableExists(zvSystemSettingsTableName)) fTable = db->GetTable(zvSystemSettingsTableName);
  SystemDatabase = std::move(db);
  return created;
}

TzvBaseComponentConfiguration* TzvDBServerConfiguration::GetComponentConfiguration(const TzvString& aComponent) {
  TzvPadlockGuard guard(dbscPadlock);
  return new TzvDBComponentConfiguration(this, aComponent);
}

void TzvDBServerConfiguration::EnsureComponentConfiguration(const TzvString& aComponent, TzvBaseSettings& aSettings) {
  TzvPadlockGuard guard(dbscPadlock);
  for (int32_t i = 0; i < aSettings.Count(); ++i) {
    const TzvBaseSetting* s = aSettings.Setting(i);
    // The line break keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
    // give the same entry.
    if (zvIsPasswordSettingType(s->SettingType())) dbscPasswordSettings.insert(aComponent + u"\n" + s->Name());
  }
}

bool TzvDBServerConfiguration::IsPasswordSetting(const TzvString& aComponent, const TzvString& aName) {
  TzvPadlockGuard guard(dbscPadlock);
  return dbscPasswordSettings.count(aComponent + u"\n" + aName) != 0;
}

TzvVariant TzvDBServerConfiguration::ReadRow(const TzvString& aComponent, const TzvString& aName,
                                             const TzvVariant& aDefault) {
  TzvPadlockGuard guard(dbscPadlock);
  EnsureStorage();
  if (!fTable || !fTable->FindKey(TzvVariant(aComponent), TzvVariant(aName))) return aDefault;
  const TzvVariant v = fTable->GetFieldValue(fnValue);
  // An empty field reads as an empty string, which lets GetValue tell it from a missing row.
  if (zvVarIsEmpty(v)) return TzvVariant(TzvString());
  return TzvVariant(zvSettingValueText(v));
}

// The caller holds the padlock and has checked fTable. A missing row gives false even for an empty
// aValue, so an empty setting still gets its row.
bool TzvDBServerConfiguration::StoredTextEquals(const TzvString& aComponent, const TzvString& aName,
                                                const TzvString& aValue) {
  if (!fTable->FindKey(TzvVariant(aComponent), TzvVariant(aName))) return false;
  const TzvVariant v = fTable->GetFieldValue(fnValue);
  return (zvVarIsEmpty(v) ? TzvString() : zvSettingValueText(v)) == aValue;
}

void TzvDBServerConfiguration::WriteRow(const TzvString& aComponent, const TzvString& aName,
                                        const TzvString& aValue) {
  TzvPadlockGuard guard(dbscPadlock);
  auto fail = [&](const TzvString& aWhy) {
    Errors().Add(zvFormat(u"%s.%s: setting not saved (%s)", {aComponent, aName, aWhy}));
  };
  EnsureStorage();
  if (!fTable) {
    fail(u"no system database");
    return;
  }
  // A row that already holds the text is left as it is: saving settings that did not change costs no commit (with
  // fail-safe commits each one syncs the journal and its folder, which made every stop of the server wait seconds).
  try {
    if (StoredTextEquals(aComponent, aName, aValue)) return;
  } catch (const Exception&) {
    // Unknown: written as usual.
  }
  if (SystemDatabase->TransactionStart() != 0) {
    fail(u"no transaction");
    return;
  }
  TzvString why;
  try {
    const bool found = fTable->FindKey(TzvVariant(aComponent), TzvVariant(aName));
    TzvResult r = found ? fTable->Edit() : fTable->Insert();
    if (r == 0) {
      fTable->SetFieldValue(fnComponent, TzvVariant(aComponent));
      fTable->SetFieldValue(fnName, TzvVariant(aName));
      fTable->SetFieldValue(fnValue, TzvVariant(aValue));
      r = fTable->Post();
      // The commit runs only after a successful Post; any nonzero code goes on to the cancel and
      // rollback below.
      if (r == 0) r = SystemDatabase->TransactionCommit();
    }
    if (r == 0) return;
    why = zvFormat(u"error %d", {r});
  } catch (const Exception& e) {
    why = e.Message();
  }
  // Cancel and rollback are guarded separately, so a failing Cancel does not prevent the rollback,
  // and the first reason in why is the one reported.
  try {
    fTable->Cancel();
  } catch (const Exception&) {
  }
  try {
    SystemDatabase->TransactionRollback();
  } catch (const Exception&) {
  }
  fail(why);
}

// ---- component configuration ---------------------------------------------------------------------------------------

TzvDBComponentConfiguration::TzvDBComponentConfiguration(TzvDBServerConfiguration* aServerConfiguration,
                                                         const TzvString& aComponent)
    : TzvBaseComponentConfiguration(aServerConfiguration), fServerConfiguration(aServerConfiguration),
      fComponent(aComponent) {}

// Looks in the "_Value" row, then the "_Default" row, then takes aDefault. With no "_Value" row
// and "5" in "_Default" the result comes from "5"; with neither row, d is the marker and aDefault
// is returned. A "_Value" row holding the marker itself also gives aDefault, passing over
// "_Default".
TzvVariant TzvDBComponentConfiguration::GetValue(const TzvString& aName, const TzvVariant& aDefault) {
  if (fComponent.empty()) return aDefault;
  const TzvVariant marker{TzvString(zvSettingAbsentMarker)};
  const TzvVariant d = fServerConfiguration->ReadRow(fComponent, aName + u"_Default", marker);
  // A found row never reads as Null, so Null stands for "no row".
  const TzvVariant stored = fServerConfiguration->ReadRow(fComponent, aName + u"_Value", TzvVariant::Null());
  TzvVariant v = stored;
  if (stored.IsNull()) {
    v = d;
  } else if (stored != marker && fServerConfiguration->IsPasswordSetting(fComponent, aName)) {
    TzvString text = zvSettingValueText(stored);
    fServerConfiguration->Lock();
    const bool ok = zvDecodeStoredPassword(fComponent, aName, text, fServerConfiguration->Errors());
    fServerConfiguration->Unlock();
    // A password that cannot be decoded falls back to the "_Default" text, which is used without
    // decoding.
    v = ok ? TzvVariant(text) : d;
  }
  if (v == marker) return aDefault;
  return zvNormalizeSettingBoolean(v);
}

// Writes only the "_Value" row; "_Default" stays untouched.
void TzvDBComponentConfiguration::SetValue(const TzvString& aName, const TzvVariant& aValue) {
  TzvString text = zvSettingValueText(aValue);
  if (fServerConfiguration->IsPasswordSetting(fComponent, aName)) {
    // The stored form of a password differs from one encoding to the next, so an unchanged password is recognised
    // by what its stored form decodes to.
    const TzvVariant stored = fServerConfiguration->ReadRow(fComponent, aName + u"_Value", TzvVariant::Null());
    if (!stored.IsNull()) {
      TzvString plain;
      const bool same = zvDecodePasswordSetting(zvSettingValueText(stored), plain) && plain == text;
      // Overwrites the decoded password before the return below, so both outcomes pass through it.
      std::fill(plain.begin(), plain.end(), u'\0');
      if (same) return;
    }
    fServerConfiguration->Lock();
    const bool ok = zvEncodeStoredPassword(fComponent, aName, text, fServerConfiguration->Errors());
    fServerConfiguration->Unlock();
    // When encoding fails, the row keeps its earlier content.
    if (!ok) return;
  }
  fServerConfiguration->WriteRow(fComponent, aName + u"_Value", text);
}

void TzvDBComponentConfiguration::GetValueStream(const TzvString& aName, TzvStream& aStream) {
  zvReadSettingStream(*this, aName, aStream);
}

void TzvDBComponentConfiguration::SetValueStream(const TzvString& aName, TzvStream& aStream) {
  zvWriteSettingStream(*this, aName, aStream);
}
