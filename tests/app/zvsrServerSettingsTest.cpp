/*
 * Checks the server settings component from four sides: its name and link to an engine, the
 * settings it describes, loading and saving through a configuration section, and its binary
 * stream. The section tests run on an in-memory section that records values and their write order.
 * The stream tests build blocks by hand: the inherited part comes from the component itself, and a
 * callback appends the own part, so older or damaged tails can be fed to the loader. Components
 * are held by an owner that ends them through Free().
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSettings.h"

namespace {

// Lets std::unique_ptr end a component through its Free() method instead of delete. The null check
// matters only for a direct call, because unique_ptr skips its deleter when it holds nothing.
template <class T> struct TSsFree {
  void operator()(T* p) const {
    if (p != nullptr) p->Free();
  }
};
template <class T> using TSsOwned = std::unique_ptr<T, TSsFree<T>>;

// A settings section in memory: values by name, absent names answer the default.
class TzvSsMemSection : public TzvBaseComponentConfiguration {
public:
  TzvSsMemSection() : TzvBaseComponentConfiguration(nullptr) {}
  // Writing the same name twice replaces the value in fValues but adds a second entry to fOrder,
  // so fOrder is a log of writes and not a list of distinct names.
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override {
    fValues[aName] = aValue;
    fOrder.push_back(aName);
  }
  // The lookup uses find, so asking for an absent name leaves no empty entry behind in fValues.
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = fValues.find(aName);
    return it == fValues.end() ? aDefault : it->second;
  }
  std::map<TzvString, TzvVariant> fValues;
  // The map sorts by name and so loses the order of the writes; this list keeps it for the save
  // test.
  std::vector<TzvString> fOrder;
};

TEST(TzvServerSettingsTest, NameFollowsTheEngineAndDisplayNameIsFixed) {
  TSsOwned<TzvServerSettings> s(new TzvServerSettings(nullptr));
  EXPECT_EQ(s->DisplayName(), u"GUI Settings");
  EXPECT_TRUE(s->AutosaveConfig());
  // Without an engine there is no name: a settings store then names the section after the class.
  EXPECT_EQ(s->Name(), u"");
  EXPECT_EQ(s->ClassName(), u"TzvServerSettings");

  TSsOwned<TzvServerEngine> e(new TzvServerEngine(nullptr));
  e->SetName(u"ServerEngine");
  // The name is built from the engine's name plus "_ServerSettings", so the engine is named before
  // it is attached.
  s->SetServerEngine(e.get());
  EXPECT_EQ(s->Name(), u"ServerEngine_ServerSettings");
  EXPECT_TRUE(s->IsLinkedTo(e.get()));

  TSsOwned<TzvServerEngine> other(new TzvServerEngine(nullptr));
  other->SetName(u"Second");
  // Switching engines must also drop the link to the first one, which is still alive here;
  // otherwise IsLinkedTo would go on answering true for it.
  s->SetServerEngine(other.get());
  EXPECT_EQ(s->Name(), u"Second_ServerSettings");
  EXPECT_FALSE(s->IsLinkedTo(e.get()));

  // The engine going away leaves neither a link nor its name behind.
  other.reset();
  // The settings object has to let go of its pointer when the engine is freed, since nothing here
  // calls SetServerEngine in between.
  EXPECT_EQ(s->ServerEngine(), nullptr);
  EXPECT_EQ(s->Name(), u"");
  s->SetServerEngine(nullptr);
  EXPECT_EQ(s->Name(), u"");
}

// Compares the descriptions with a table of eleven rows, position by position, so inserting or
// moving a setting means changing the same place in the table and the fixed indexes used at the
// end.
TEST(TzvServerSettingsTest, TheTenDescriptionsInOrder) {
  TSsOwned<TzvServerSettings> s(new TzvServerSettings(nullptr));
  TzvSettings settings;
  s->GetConfigSettings(settings);
  struct TSsRow {
    const char16_t* Name;
    TzvSettingType Type;
    // Empty for a setting without a published property behind it: the four window bounds and the
    // assembly folder.
    const char16_t* Property;
  };
  const TSsRow rows[] = {{u"BringUpServerOnStart", TzvSettingType::zvstBoolean, u"BringUpServerOnStart"},
                         {u"ServerWin.Top", TzvSettingType::zvstInteger, u""},
                         {u"ServerWin.Left", TzvSettingType::zvstInteger, u""},
                         {u"ServerWin.Width", TzvSettingType::zvstInteger, u""},
                         {u"ServerWin.Height", TzvSettingType::zvstInteger, u""},
                         {u"MinimizeOnStart", TzvSettingType::zvstBoolean, u"MinimizeOnStart"},
                         {u"ResetsStatsOnActivate", TzvSettingType::zvstBoolean, u"ResetsStatsOnActivate"},
                         {u"AutoSaveConfig", TzvSettingType::zvstBoolean, u"AutoSaveConfig"},
                         {u"CloseServerFromTrayOnly", TzvSettingType::zvstBoolean, u"CloseServerFromTrayOnly"},
                         {u"HiddenUIPages", TzvSettingType::zvstString, u"HiddenUIPages"},
                         {u"NetAssemblyFolder", TzvSettingType::zvstString, u""}};
  // This must be fatal: the loop indexes rows with the settings' own count, so a surplus setting
  // would read past the end of the array.
  ASSERT_EQ(settings.Count(), int32_t(std::size(rows)));
  for (int32_t i = 0; i < settings.Count(); ++i) {
    SCOPED_TRACE(i);
    const TzvBaseSetting* d = settings.Setting(i);
    EXPECT_EQ(d->Name(), rows[i].Name);
    EXPECT_EQ(d->SettingType(), rows[i].Type);
    EXPECT_EQ(d->PropertyName(), rows[i].Property);
    EXPECT_FALSE(d->EnforceValues());
    EXPECT_EQ(d->ValueList(), u"");
    // Every named property exists in the property table.
    if (!d->PropertyName().empty()) {
      EXPECT_NE(s->FindProperty(d->PropertyName()), nullptr);
    }
  }
  // Each fallback is the opposite of the expected answer, so a default that cannot be read as a
  // Boolean fails too. Index 0 is BringUpServerOnStart, 7 AutoSaveConfig and 5 MinimizeOnStart.
  EXPECT_TRUE(zvVariantToBoolDef(settings.Setting(0)->DefaultValue(), false));
  EXPECT_TRUE(zvVariantToBoolDef(settings.Setting(7)->DefaultValue(), false));
  EXPECT_FALSE(zvVariantToBoolDef(settings.Setting(5)->DefaultValue(), true));
}

TEST(TzvServerSettingsTest, LoadingAutoSaveFalseTellsTheListenerAtOnce) {
  TSsOwned<TzvServerSettings> s(new TzvServerSettings(nullptr));
  // The listener stands for the manager whose automatic saving mirrors the setting.
  bool managerAutoSave = true;
  int calls = 0;
  // The handler reads the flag back from the sender, so the new value must already be stored when
  // the notification arrives.
  s->OnChanged() = [&](TzvComponent* aSender) {
    ++calls;
    managerAutoSave = static_cast<TzvServerSettings*>(aSender)->AutosaveConfig();
  };
  TzvSsMemSection section;
  section.SetValue(u"AutoSaveConfig", TzvVariant(false));
  section.SetValue(u"HiddenUIPages", TzvVariant(TzvString(u"Security,Aliases")));
  section.SetValue(u"MinimizeOnStart", TzvVariant(true));
  s->LoadConfig(section);
  // Three values are loaded but the listener runs once; one call per value would give 3.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(managerAutoSave);
  EXPECT_TRUE(s->MinimizeOnStart());
  EXPECT_EQ(s->HiddenUIPages(), u"Security,Aliases");
  // Absent values keep the current ones.
  EXPECT_FALSE(s->BringUpServerOnStart());

  TzvSsMemSection saved;
  s->SaveConfig(saved);
  const std::vector<TzvString> order = {u"BringUpServerOnStart", u"MinimizeOnStart", u"ResetsStatsOnActivate",
                                        u"AutoSaveConfig", u"CloseServerFromTrayOnly", u"HiddenUIPages",
                                        u"NetAssemblyFolder"};
  // The inherited part writes nothing of its own here; the seven values follow in this order.
  ASSERT_GE(saved.fOrder.size(), order.size());
  // Only the last seven names are compared, which leaves room for names written ahead of them. The
  // size check above keeps end() minus seven inside the vector.
  EXPECT_EQ(std::vector<TzvString>(saved.fOrder.end() - order.size(), saved.fOrder.end()), order);
  EXPECT_FALSE(zvVariantToBoolDef(saved.fValues[u"AutoSaveConfig"], true));
}

// The component's own block of the settings stream, written after the inherited one.
TzvBytes SsStreamOf(TzvServerSettings& aSettings, const std::function<void(TzvWriter&)>& aOwnPart) {
  TzvMemoryStream stream;
  {
    // The writer lives in its own scope so that it is finished before the stream is measured and
    // read.
    TzvWriter w(stream);
    // The qualified call bypasses the override and writes just the inherited block, leaving the
    // own block to aOwnPart.
    aSettings.TzvComponent::SaveSettingsToStream(w);
    aOwnPart(w);
  }
  TzvBytes bytes(size_t(stream.Size()));
  // Writing left the position at the end, where a read would find nothing.
  stream.SetPosition(0);
  stream.Read(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

void SsLoad(TzvServerSettings& aSettings, const TzvBytes& aBytes) {
  TzvMemoryStream stream;
  stream.Write(aBytes.data(), int32_t(aBytes.size()));
  stream.SetPosition(0);
  TzvReader r(stream);
  aSettings.LoadSettingsFromStream(r);
}

// Each flag is set to the opposite of a new object's value, so a field lost in the round trip
// shows up. The hand-made cases then check that every older or broken block changes the fields it
// delivers and leaves the others alone.
TEST(TzvServerSettingsTest, StreamVersionsAndDamagedTails) {
  TSsOwned<TzvServerSettings> source(new TzvServerSettings(nullptr));
  source->SetName(u"S");
  source->SetBringUpServerOnStart(true);
  source->SetMinimizeOnStart(true);
  source->SetResetsStatsOnActivate(true);
  source->SetAutosaveConfig(false);
  source->SetCloseServerFromTrayOnly(true);
  source->SetHiddenUIPages(u"A,B");
  // Version 3 round trip.
  {
    TzvMemoryStream stream;
    {
      TzvWriter w(stream);
      source->SaveSettingsToStream(w);
    }
    stream.SetPosition(0);
    TSsOwned<TzvServerSettings> target(new TzvServerSettings(nullptr));
    target->SetName(u"S");
    TzvReader r(stream);
    target->LoadSettingsFromStream(r);
    EXPECT_TRUE(target->BringUpServerOnStart());
    EXPECT_TRUE(target->MinimizeOnStart());
    EXPECT_TRUE(target->ResetsStatsOnActivate());
    EXPECT_FALSE(target->AutosaveConfig());
    EXPECT_TRUE(target->CloseServerFromTrayOnly());
    EXPECT_EQ(target->HiddenUIPages(), u"A,B");
  }
  // The written block starts with the version 3.
  {
    // The expected prefix is the inherited block followed by the integer 3, with nothing after it.
    const TzvBytes v3 = SsStreamOf(*source, [&](TzvWriter& w) {
      w.WriteInteger(int32_t(3));
    });
    TzvMemoryStream stream;
    {
      TzvWriter w(stream);
      source->SaveSettingsToStream(w);
    }
    // The three-iterator std::equal does not check the length of the second range, so the full
    // stream has to be proven longer first.
    ASSERT_GT(stream.Size(), int64_t(v3.size()));
    TzvBytes all(size_t(stream.Size()));
    stream.SetPosition(0);
    stream.Read(all.data(), int32_t(all.size()));
    EXPECT_TRUE(std::equal(v3.begin(), v3.end(), all.begin()));
  }

  struct TSsCase {
    const char* Name;
    std::function<void(TzvWriter&)> Own;
    bool Bring, Minimize, Reset, AutoSave, TrayOnly;
    const char16_t* Hidden;
  };
  const TSsCase cases[] = {
      // Version 1: three Booleans without a number; the rest stays.
      {"version 1", [](TzvWriter& w) { w.WriteBoolean(true); w.WriteBoolean(true); w.WriteBoolean(true); },
       true, true, true, true, false, u"keep"},
      {"version 2", [](TzvWriter& w) {
         // Five Booleans follow the number 2, in the order of the flags in TSsCase; there is no
         // page list, so HiddenUIPages stays "keep".
         w.WriteInteger(int32_t(2)); w.WriteBoolean(true); w.WriteBoolean(false); w.WriteBoolean(true);
         w.WriteBoolean(false); w.WriteBoolean(true); },
       true, false, true, false, true, u"keep"},
      // A read error keeps what was read before it.
      {"cut after two", [](TzvWriter& w) { w.WriteInteger(int32_t(3)); w.WriteBoolean(true); w.WriteBoolean(true); },
       true, true, false, true, false, u"keep"},
      {"wrong tag", [](TzvWriter& w) {
         // The string stands where the second Boolean belongs. BringUpServerOnStart is already
         // true by then, while the remaining fields keep their starting values.
         w.WriteInteger(int32_t(3)); w.WriteBoolean(true); w.WriteString(TzvString(u"x")); },
       true, false, false, true, false, u"keep"},
  };
  for (const TSsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSsOwned<TzvServerSettings> target(new TzvServerSettings(nullptr));
    target->SetName(u"S");
    // A non-empty marker separates an untouched page list from one that was cleared.
    target->SetHiddenUIPages(u"keep");
    EXPECT_NO_THROW(SsLoad(*target, SsStreamOf(*target, c.Own)));
    EXPECT_EQ(target->BringUpServerOnStart(), c.Bring);
    EXPECT_EQ(target->MinimizeOnStart(), c.Minimize);
    EXPECT_EQ(target->ResetsStatsOnActivate(), c.Reset);
    EXPECT_EQ(target->AutosaveConfig(), c.AutoSave);
    EXPECT_EQ(target->CloseServerFromTrayOnly(), c.TrayOnly);
    EXPECT_EQ(target->HiddenUIPages(), c.Hidden);
  }
}

} // namespace
