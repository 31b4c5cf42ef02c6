#include "zvsrModuleTablePasswords.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "zvllCipherUtils.h"
#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrSystemStorage.h"

namespace {

void ModulePasswordWipe(TzvString& aText) noexcept {
  std::fill(aText.begin(), aText.end(), u'\0');
  aText.clear();
}

struct TzvModulePasswordStore {
  std::mutex Lock;
  std::map<TzvString, TzvString> Passwords;
  // The stored rows have been read into Passwords.
  bool Loaded = false;

  ~TzvModulePasswordStore() { Clear(); }
  void Clear() noexcept {
    for (auto& entry : Passwords) ModulePasswordWipe(entry.second);
    Passwords.clear();
    Loaded = false;
  }
};

TzvModulePasswordStore& ModulePasswordStore() {
  static TzvModulePasswordStore store;
  return store;
}

bool ModulePasswordInMemory(const TzvString& aFolder) { return aFolder.empty() || aFolder.front() == u'#'; }

TzvDataDictionary* ModulePasswordsDictionary() {
  auto* dict = new TzvDataDictionary;
  try {
    TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"Folder", u"The database's folder", TzvFieldType::zvtBlobWideMemo, 0, 0, true);
    fields->AddField(u"Password", u"The module-table password, wrapped under the settings key",
                     TzvFieldType::zvtBlobWideMemo, 0, 0, true);
  } catch (...) {
    dict->Free();
    throw;
  }
  return dict;
}

// Opens the table in the system database (building it when missing); false without a system database.
bool ModulePasswordsOpen(std::unique_ptr<TzvSystemDatabase>& aDatabase, TzvRef<TzvsdCursorWrapper>& aTable) {
  if (zvSystemDatabaseFolder().empty() || !zvGetSystemDatabaseEx(aDatabase)) return false;
  TzvDataDictionary* dict = ModulePasswordsDictionary();
  try {
    aDatabase->EnsureTable(zvcModuleTablePasswordsTable, dict);
  } catch (...) {
    dict->Free();
    throw;
  }
  dict->Free();
  aTable = aDatabase->GetTable(zvcModuleTablePasswordsTable);
  return true;
}

// Reads the stored rows once (under the store's lock). Entries remembered in this process meanwhile stay.
void ModulePasswordsLoad(TzvModulePasswordStore& aStore) {
  if (aStore.Loaded) return;
  std::unique_ptr<TzvSystemDatabase> database;
  TzvRef<TzvsdCursorWrapper> table;
  if (!ModulePasswordsOpen(database, table)) return;
  for (table->cwFirst(); !table->IsEof(); table->cwNext()) {
    const TzvString folder = table->GetBlob(u"Folder");
    TzvString plain;
    // A row that does not open (another server's settings key, a damaged value) is passed over: that database's
    // tables then answer as with a wrong password.
    if (!folder.empty() && zvSettingsDecodeSecret(table->GetBlob(u"Password"), plain))
      aStore.Passwords.emplace(folder, plain);
    ModulePasswordWipe(plain);
  }
  aStore.Loaded = true;
}

// Writes aFolder's row (replacing an earlier one); false without a system database.
bool ModulePasswordsWrite(const TzvString& aFolder, const TzvString& aWrapped) {
  std::unique_ptr<TzvSystemDatabase> database;
  TzvRef<TzvsdCursorWrapper> table;
  if (!ModulePasswordsOpen(database, table)) return false;
  bool found = false;
  for (table->cwFirst(); !table->IsEof(); table->cwNext())
    if (table->GetBlob(u"Folder") == aFolder) {
      found = true;
      break;
    }
  if (found)
    table->cwEdit();
  else
    table->cwInsert();
  try {
    table->SetBlobValue(u"Folder", aFolder);
    table->SetBlobValue(u"Password", aWrapped);
    table->cwPost();
  } catch (...) {
    if (table->State() != TzvsdCursorWrapperState::zvdsBrowse) table->cwCancel();
    throw;
  }
  return true;
}

} // namespace

bool zvModuleTablePasswordFor(const TzvString& aFolder, TzvString& aPassword) {
  ModulePasswordWipe(aPassword);
  TzvModulePasswordStore& store = ModulePasswordStore();
  std::lock_guard<std::mutex> guard(store.Lock);
  if (!ModulePasswordInMemory(aFolder)) {
    try {
      ModulePasswordsLoad(store);
    } catch (const EzvBaseException&) {
      // Read again at the next question; until then what this process remembers answers.
    }
  }
  const auto entry = store.Passwords.find(aFolder);
  if (entry == store.Passwords.end()) return false;
  aPassword = entry->second;
  return true;
}

void zvRememberModuleTablePassword(const TzvString& aFolder, const TzvString& aPassword) {
  TzvModulePasswordStore& store = ModulePasswordStore();
  std::lock_guard<std::mutex> guard(store.Lock);
  if (!ModulePasswordInMemory(aFolder)) {
    // The stored rows first, so that a later load cannot replace the new password by an older row.
    ModulePasswordsLoad(store);
    if (!zvSystemDatabaseFolder().empty()) {
      TzvString wrapped;
      if (!zvSettingsEncodeSecret(aPassword, wrapped))
        throw EzvBaseException(u"The module-table password cannot be kept: no cipher for stored secrets is installed");
      ModulePasswordsWrite(aFolder, wrapped);
    }
  }
  TzvString& kept = store.Passwords[aFolder];
  ModulePasswordWipe(kept);
  kept = aPassword;
}

void zvForgetModuleTablePasswords() noexcept {
  TzvModulePasswordStore& store = ModulePasswordStore();
  std::lock_guard<std::mutex> guard(store.Lock);
  store.Clear();
}
