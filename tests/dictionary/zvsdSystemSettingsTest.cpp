#include "zvsdSystemSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"

namespace {

using TKey = std::pair<TzvString, TzvString>;

// The system database as the store sees it: one settings table kept in a map, a cursor with one record buffer and
// transactions that apply posted rows at commit. The cursor is not thread-safe, as a real one is not.
struct TFakeSystem {
  bool FolderSet = true;
  bool TableExists = false;
  int EnsureCalls = 0;
  int Opens = 0;
  std::vector<std::string> Layout; // what EnsureTable was asked to build
  std::map<TKey, TzvVariant> Rows;
  std::map<TKey, TzvVariant> Pending;
  TzvResult FailPost = 0;
  TzvResult FailStart = 0;
  std::vector<std::string> Calls;
};

class TFakeTable : public TzvSystemTableAccess {
public:
  explicit TFakeTable(TFakeSystem& aSystem) : fSys(aSystem) {}
  bool FindKey(const TzvVariant& a0, const TzvVariant& a1) override {
    fKey = {a0.AsOleStr(), a1.AsOleStr()};
    auto it = fSys.Rows.find(fKey);
    fFound = it != fSys.Rows.end();
    fBuffer[2] = fFound ? it->second : TzvVariant();
    return fFound;
  }
  TzvResult Edit() override {
    fSys.Calls.push_back("edit");
    fMode = 1;
    return 0;
  }
  TzvResult Insert() override {
    fSys.Calls.push_back("insert");
    fMode = 2;
    fBuffer[0] = fBuffer[1] = fBuffer[2] = TzvVariant::Null();
    return 0;
  }
  TzvResult Post() override {
    fSys.Calls.push_back("post");
    if (fSys.FailPost != 0) return fSys.FailPost;
    if (fMode == 0) return 1;
    std::this_thread::yield(); // widens the window in which an unlocked second writer would spoil the buffer
    fSys.Pending[{fBuffer[0].AsOleStr(), fBuffer[1].AsOleStr()}] = fBuffer[2];
    fMode = 0;
    return 0;
  }
  TzvResult Cancel() override {
    fSys.Calls.push_back("cancel");
    fMode = 0;
    return 0;
  }
  TzvVariant GetFieldValue(int32_t aField) override { return fBuffer[aField]; }
  void SetFieldValue(int32_t aField, const TzvVariant& aValue) override { fBuffer[aField] = aValue; }

private:
  TFakeSystem& fSys;
  TKey fKey;
  bool fFound = false;
  int fMode = 0;
  TzvVariant fBuffer[3];
};

class TFakeDatabase : public TzvSystemDatabaseAccess {
public:
  explicit TFakeDatabase(TFakeSystem& aSystem) : fSys(aSystem) {}
  bool TableExists(const TzvString& aName) override { return aName == zvSystemSettingsTableName && fSys.TableExists; }
  bool EnsureTable(const TzvString& aName, TzvDataDictionary& aDict) override {
    ++fSys.EnsureCalls;
    if (fSys.TableExists) return false;
    TzvFieldsDescriptor* f = aDict.FieldsDescriptor();
    for (int32_t i = 0; i < f->FieldCount(); ++i) {
      TzvFieldDescriptor* fd = f->FieldDescriptor(i);
      fSys.Layout.push_back(zvStringToUtf8(fd->Name()) + ":" + std::to_string(static_cast<int>(fd->FieldType())) +
                            ":" + std::to_string(fd->Units()) + (fd->Required() ? ":required" : ""));
    }
    TzvMainIndicesDescriptor* ind = aDict.IndicesDescriptor();
    TzvIndexDescriptor* def = ind->IndexDescriptor(ind->DefaultIndex());
    std::string keys = "default " + zvStringToUtf8(def->Name());
    auto* key = static_cast<TzvCompKeyDescriptor*>(def->KeyDescriptor());
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i) keys += " " + std::to_string(key->KeyFields(i)->FieldNumber());
    fSys.Layout.push_back(keys);
    fSys.TableExists = aName == zvSystemSettingsTableName;
    return true;
  }
  std::unique_ptr<TzvSystemTableAccess> GetTable(const TzvString&) override {
    return std::make_unique<TFakeTable>(fSys);
  }
  TzvResult TransactionStart() override {
    fSys.Calls.push_back("start");
    fSys.Pending.clear();
    return fSys.FailStart;
  }
  TzvResult TransactionCommit() override {
    fSys.Calls.push_back("commit");
    for (auto& [k, v] : fSys.Pending) fSys.Rows[k] = v;
    fSys.Pending.clear();
    return 0;
  }
  TzvResult TransactionRollback() override {
    fSys.Calls.push_back("rollback");
    fSys.Pending.clear();
    return 0;
  }

private:
  TFakeSystem& fSys;
};

class TzvSystemSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fOld = zvSetSystemDatabaseProvider([this]() -> std::unique_ptr<TzvSystemDatabaseAccess> {
      if (!Sys.FolderSet) return nullptr;
      ++Sys.Opens;
      return std::make_unique<TFakeDatabase>(Sys);
    });
  }
  void TearDown() override {
    zvSetSystemDatabaseProvider(fOld);
    zvSetPasswordSettingCodec({});
  }
  using TConfig = std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>;
  static TConfig Section(TzvBaseServerConfiguration& aStore, const TzvString& aName) {
    return TConfig(aStore.GetComponentConfiguration(aName), [](TzvBaseComponentConfiguration* c) { c->Free(); });
  }

  TFakeSystem Sys;
  TzvSystemDatabaseProvider fOld;
};

TEST_F(TzvSystemSettingsTest, FirstEnsureStorageCreatesTheTable) {
  TzvDBServerConfiguration store;
  EXPECT_TRUE(store.EnsureStorage());
  EXPECT_FALSE(store.EnsureStorage());
  EXPECT_EQ(Sys.EnsureCalls, 1);
  EXPECT_EQ(Sys.Layout, (std::vector<std::string>{"Component:25:200:required", "Name:25:200:required", "Value:20:0",
                                                  "default defaultindex 0 1"}));
  // An existing table is only opened.
  TzvDBServerConfiguration second;
  EXPECT_FALSE(second.EnsureStorage());
  EXPECT_EQ(Sys.EnsureCalls, 1);
}

TEST_F(TzvSystemSettingsTest, GetValueReadsValueThenDefaultRow) {
  Sys.TableExists = true;
  Sys.Rows = {{{u"Srv", u"A_Value"}, TzvVariant(u"a")},
              {{u"Srv", u"B_Default"}, TzvVariant(u"b default")},
              {{u"Srv", u"C_Value"}, TzvVariant::Null()},
              {{u"Srv", u"D_Value"}, TzvVariant(u"TRUE")},
              {{u"Srv", u"E_Value"}, TzvVariant(u"false")},
              {{u"Srv", u"F_Value"}, TzvVariant(u"$$ytre")},
              {{u"Srv", u"F_Default"}, TzvVariant(u"f default")}};
  TzvDBServerConfiguration store;
  auto c = Section(store, u"Srv");
  struct TCase {
    const char16_t* Name;
    TzvVariant Default;
    TzvVariant Expected;
  };
  const TCase cases[] = {
      {u"A", TzvVariant(u"x"), TzvVariant(u"a")},
      {u"B", TzvVariant(u"x"), TzvVariant(u"b default")},
      {u"C", TzvVariant(u"x"), TzvVariant(u"")},               // NULL reads as empty text
      {u"D", TzvVariant(u"x"), TzvVariant(u"1")},
      {u"E", TzvVariant(u"x"), TzvVariant(u"0")},
      {u"F", TzvVariant(u"x"), TzvVariant(u"x")},              // the marker means absent
      {u"Missing", TzvVariant(true), TzvVariant(true)},        // the caller's default comes back unchanged
      {u"Missing", TzvVariant(int32_t(3)), TzvVariant(int32_t(3))},
  };
  for (const TCase& tc : cases) EXPECT_EQ(c->GetValue(tc.Name, tc.Default), tc.Expected) << zvStringToUtf8(tc.Name);
  EXPECT_EQ(Section(store, u"")->GetValue(u"A", TzvVariant(u"dflt")), TzvVariant(u"dflt"));
}

TEST_F(TzvSystemSettingsTest, SetValueInsertsThenEditsInATransaction) {
  TzvDBServerConfiguration store;
  auto c = Section(store, u"Srv");
  c->SetValue(u"Port", TzvVariant(int32_t(16000)));
  EXPECT_EQ(Sys.Calls, (std::vector<std::string>{"start", "insert", "post", "commit"}));
  Sys.Calls.clear();
  c->SetValue(u"Port", TzvVariant(int32_t(16001)));
  EXPECT_EQ(Sys.Calls, (std::vector<std::string>{"start", "edit", "post", "commit"}));
  EXPECT_EQ(Sys.Rows.size(), 1u);
  EXPECT_EQ(Sys.Rows[(TKey{u"Srv", u"Port_Value"})], TzvVariant(u"16001"));
  c->SetValue(u"On", TzvVariant(true));
  EXPECT_EQ(c->GetValue(u"On", TzvVariant()), TzvVariant(u"1"));

  const uint8_t bytes[] = {0x01, 0xAB};
  TzvBytesStream in(bytes, 2);
  c->SetValueStream(u"Blob", in);
  EXPECT_EQ(Sys.Rows[(TKey{u"Srv", u"Blob_Value"})], TzvVariant(u"01AB"));
  TzvBytesStream out;
  c->GetValueStream(u"Blob", out);
  EXPECT_EQ(out.Bytes(), (TzvBytes{0x01, 0xAB}));
  EXPECT_EQ(store.Errors().Count(), 0);
}

// Saving the settings again (every stop of the server does) writes only the rows whose text changed: each write is a
// commit of its own. A row that is missing is always written, so no setting is lost by the comparison.
TEST_F(TzvSystemSettingsTest, OnlyChangedOrMissingRowsAreWritten) {
  Sys.TableExists = true;
  Sys.Rows = {{{u"Srv", u"Port_Value"}, TzvVariant(u"16000")},
              {{u"Srv", u"Empty_Value"}, TzvVariant::Null()},
              {{u"Srv", u"Name_Value"}, TzvVariant(u"abc")}};
  // Each case: the setting, the value saved, whether a commit wrote it, the row's value afterwards.
  const std::tuple<const char16_t*, TzvVariant, bool, TzvVariant> cases[] = {
      {u"Port", TzvVariant(int32_t(16000)), false, TzvVariant(u"16000")}, // the same text from another type
      {u"Port", TzvVariant(u"16001"), true, TzvVariant(u"16001")},
      {u"Empty", TzvVariant(u""), false, TzvVariant::Null()},              // NULL reads back as empty text
      {u"Empty", TzvVariant(u" "), true, TzvVariant(u" ")},
      {u"Name", TzvVariant(u"ABC"), true, TzvVariant(u"ABC")},             // case is part of the value
      {u"Missing", TzvVariant(u""), true, TzvVariant(u"")},               // a missing row is made, even empty
  };
  TzvDBServerConfiguration store;
  auto c = Section(store, u"Srv");
  for (const auto& [name, value, written, stored] : cases) {
    Sys.Calls.clear();
    c->SetValue(name, value);
    const bool committed = std::find(Sys.Calls.begin(), Sys.Calls.end(), "commit") != Sys.Calls.end();
    EXPECT_EQ(committed, written) << zvStringToUtf8(name);
    if (!written) {
      EXPECT_TRUE(Sys.Calls.empty()) << "not even a transaction is started";
    }
    EXPECT_EQ(Sys.Rows[(TKey{u"Srv", TzvString(name) + u"_Value"})], stored) << zvStringToUtf8(name);
  }
  EXPECT_EQ(store.Errors().Count(), 0);

  // Passwords are compared by what they decode to: their stored form changes with every encoding.
  int encodings = 0;
  zvSetPasswordSettingCodec(
      {[&](const TzvString& p, TzvString& s) { s = zvIntToDecStr(++encodings) + u":" + p; return true; },
       [](const TzvString& s, TzvString& p) {
         const size_t colon = s.find(u':');
         if (colon == TzvString::npos) return false;
         p = s.substr(colon + 1);
         return true;
       }});
  TzvSettings settings;
  settings.AddSetting(new TzvSetting(u"Password", TzvVariant(u""), TzvSettingType::zvstPasswordMemo, u"Password"));
  store.EnsureComponentConfiguration(u"Srv", settings);
  const TKey password{u"Srv", u"Password_Value"};
  c->SetValue(u"Password", TzvVariant(u"hunter2"));
  EXPECT_EQ(Sys.Rows[password], TzvVariant(u"1:hunter2"));
  c->SetValue(u"Password", TzvVariant(u"hunter2"));
  EXPECT_EQ(Sys.Rows[password], TzvVariant(u"1:hunter2")) << "an unchanged password is not written again";
  c->SetValue(u"Password", TzvVariant(u"hunter3"));
  EXPECT_EQ(Sys.Rows[password], TzvVariant(u"2:hunter3"));
  Sys.Rows[password] = TzvVariant(u"unreadable");
  c->SetValue(u"Password", TzvVariant(u"hunter3"));
  EXPECT_EQ(Sys.Rows[password], TzvVariant(u"3:hunter3")) << "a stored form that does not decode is replaced";
}

TEST_F(TzvSystemSettingsTest, FailedWritesAreRolledBackAndListed) {
  TzvDBServerConfiguration store;
  auto c = Section(store, u"Srv");
  Sys.FailPost = 9999;
  c->SetValue(u"Port", TzvVariant(u"secret-free"));
  EXPECT_EQ(Sys.Calls, (std::vector<std::string>{"start", "insert", "post", "cancel", "rollback"}));
  EXPECT_TRUE(Sys.Rows.empty());
  ASSERT_EQ(store.Errors().Count(), 1);
  EXPECT_NE(store.Errors().Get(0).find(u"Srv.Port_Value"), TzvString::npos);
  EXPECT_EQ(store.Errors().Get(0).find(u"secret-free"), TzvString::npos);

  Sys.FailPost = 0;
  Sys.FailStart = 1;
  Sys.Calls.clear();
  c->SetValue(u"Port", TzvVariant(u"1"));
  EXPECT_EQ(Sys.Calls, (std::vector<std::string>{"start"})); // nothing written without a transaction
  EXPECT_EQ(store.Errors().Count(), 2);
}

TEST_F(TzvSystemSettingsTest, WithoutASystemDatabaseDefaultsAreReadAndWritesListed) {
  Sys.FolderSet = false;
  TzvDBServerConfiguration store;
  EXPECT_FALSE(store.EnsureStorage());
  auto c = Section(store, u"Srv");
  EXPECT_EQ(c->GetValue(u"Port", TzvVariant(u"d")), TzvVariant(u"d"));
  c->SetValue(u"Port", TzvVariant(u"1"));
  EXPECT_EQ(store.Errors().Count(), 1);
}

TEST_F(TzvSystemSettingsTest, PasswordSettingsNeedTheCodec) {
  TzvDBServerConfiguration store;
  TzvSettings settings;
  settings.AddSetting(new TzvSetting(u"Password", TzvVariant(u""), TzvSettingType::zvstPasswordMemo, u"Password"));
  store.EnsureComponentConfiguration(u"Srv", settings);
  auto c = Section(store, u"Srv");
  c->SetValue(u"Password", TzvVariant(u"hunter2"));
  EXPECT_TRUE(Sys.Rows.empty());
  ASSERT_EQ(store.Errors().Count(), 1);
  EXPECT_EQ(store.Errors().Get(0).find(u"hunter2"), TzvString::npos);

  zvSetPasswordSettingCodec({[](const TzvString& p, TzvString& s) { s = u"[" + p + u"]"; return true; },
                             [](const TzvString& s, TzvString& p) { p = s.substr(1, s.size() - 2); return true; }});
  c->SetValue(u"Password", TzvVariant(u"hunter2"));
  EXPECT_EQ(Sys.Rows[(TKey{u"Srv", u"Password_Value"})], TzvVariant(u"[hunter2]"));
  EXPECT_EQ(c->GetValue(u"Password", TzvVariant()), TzvVariant(u"hunter2"));
}

TEST_F(TzvSystemSettingsTest, TwoThreadsWritingAtOnceBothLand) {
  TzvDBServerConfiguration store;
  store.EnsureStorage();
  constexpr int perThread = 200;
  auto writer = [&](const char16_t* aSection) {
    auto c = Section(store, aSection);
    for (int i = 0; i < perThread; ++i) c->SetValue(u"S" + zvIntToDecStr(i), TzvVariant(int32_t(i)));
  };
  std::thread a(writer, u"A");
  std::thread b(writer, u"B");
  a.join();
  b.join();
  EXPECT_EQ(Sys.Rows.size(), 2u * perThread);
  EXPECT_EQ(Sys.Rows[(TKey{u"A", u"S7_Value"})], TzvVariant(u"7"));
  EXPECT_EQ(Sys.Rows[(TKey{u"B", u"S199_Value"})], TzvVariant(u"199"));
  EXPECT_EQ(store.Errors().Count(), 0);
}

} // namespace
