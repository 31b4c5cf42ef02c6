/*
 * Holds a small set of start-up and user interface options and carries them over three independent
 * routes: named values in a configuration store, a versioned binary stream and the published
 * property table. The routes share only the fields, so a new option has to be added to each route
 * that should carry it; the .NET assembly folder, for one, travels by the named values alone. A
 * link to the server engine decides the component's name and is dropped when the engine announces
 * that it is going away. Turning automatic saving on or off runs the change handler, and loading
 * does so too.
 */
#include "zvsrServerSettings.h"

#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvsdServerEngine.h"
#include "zvsqlFunctionsNET.h"

ZV_DEFINE_CLASSINFO(TzvServerSettings, TzvComponentClassInfo,
                    (u"TzvServerSettings", &TzvComponent::zvClassInfo, nullptr, nullptr));

TzvServerSettings::TzvServerSettings(TzvComponent* aOwner) : TzvComponent(aOwner) {
  SetDisplayName(u"GUI Settings");
}

TzvServerSettings::~TzvServerSettings() = default;

// The old link is released before the new one is made, and the name follows the engine: one named
// "Main" gives "Main_ServerSettings", no engine gives an empty name. Passing the engine already
// linked returns at once, so the name is not built again.
void TzvServerSettings::SetServerEngine(TzvBaseServerEngine* aValue) {
  if (aValue == fServerEngine) return;
  if (fServerEngine != nullptr) UnlinkComponent(fServerEngine);
  fServerEngine = aValue;
  if (fServerEngine != nullptr) {
    LinkComponent(fServerEngine);
    SetName(fServerEngine->Name() + u"_ServerSettings");
  } else {
    SetName(TzvString());
  }
}

void TzvServerSettings::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  // The engine going away takes the link and the name with it; nothing keeps its address.
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == fServerEngine) {
    // Cleared directly, since SetServerEngine(nullptr) would call UnlinkComponent on the very
    // component that is announcing the unlink.
    fServerEngine = nullptr;
    SetName(TzvString());
  }
  TzvComponent::HandleNotification(aSender, aNotifyOp, aData);
}

// The handler runs on every call, even when the value stays the same, so whoever sets fOnChanged
// must expect it during loads as well.
void TzvServerSettings::SetAutosaveConfig(bool aValue) {
  fAutoSaveConfig = aValue;
  if (fOnChanged) fOnChanged(this);
}

// Describes the stored values: name, default, type and the published property behind it. An empty
// property name marks a value that the published table does not offer. The names must match the
// keys used in LoadConfig and SaveConfig.
void TzvServerSettings::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvComponent::GetConfigSettings(aSettings);
  const auto add = [&](const char16_t* aName, const TzvVariant& aDefault, TzvSettingType aType,
                       const char16_t* aProperty) {
    aSettings.AddSetting(new TzvSetting(aName, aDefault, aType, aProperty));
  };
  add(u"BringUpServerOnStart", TzvVariant(true), TzvSettingType::zvstBoolean, u"BringUpServerOnStart");
  // The window geometry is kept by the main window in its own section; these only describe it. Their default
  // carries True, as the stored descriptions always have; a missing value means the current geometry.
  add(u"ServerWin.Top", TzvVariant(true), TzvSettingType::zvstInteger, u"");
  add(u"ServerWin.Left", TzvVariant(true), TzvSettingType::zvstInteger, u"");
  add(u"ServerWin.Width", TzvVariant(true), TzvSettingType::zvstInteger, u"");
  add(u"ServerWin.Height", TzvVariant(true), TzvSettingType::zvstInteger, u"");
  add(u"MinimizeOnStart", TzvVariant(false), TzvSettingType::zvstBoolean, u"MinimizeOnStart");
  add(u"ResetsStatsOnActivate", TzvVariant(false), TzvSettingType::zvstBoolean, u"ResetsStatsOnActivate");
  add(u"AutoSaveConfig", TzvVariant(true), TzvSettingType::zvstBoolean, u"AutoSaveConfig");
  add(u"CloseServerFromTrayOnly", TzvVariant(false), TzvSettingType::zvstBoolean, u"CloseServerFromTrayOnly");
  add(u"HiddenUIPages", TzvVariant(TzvString()), TzvSettingType::zvstString, u"HiddenUIPages");
  // Empty: "<executable folder>/SQLNetAssemblies".
  add(u"NetAssemblyFolder", TzvVariant(TzvString()), TzvSettingType::zvstString, u"");
}

void TzvServerSettings::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvComponent::LoadConfig(aConfig);
  // The current value serves as the fallback both for a missing key and for a value that is not a
  // Boolean. The defaults given in GetConfigSettings play no part: with MinimizeOnStart already
  // true and no stored key, it stays true although its described default is False.
  const auto readBool = [&](const char16_t* aName, bool aCurrent) {
    return zvVariantToBoolDef(aConfig.GetValue(aName, TzvVariant(aCurrent)), aCurrent);
  };
  fBringUpServerOnStart = readBool(u"BringUpServerOnStart", fBringUpServerOnStart);
  fMinimizeOnStart = readBool(u"MinimizeOnStart", fMinimizeOnStart);
  fResetsStatsOnActivate = readBool(u"ResetsStatsOnActivate", fResetsStatsOnActivate);
  // Runs the change handler in the middle of the load: the three options above are already new,
  // while the tray option, the hidden pages and the assembly folder still have their earlier
  // values.
  SetAutosaveConfig(readBool(u"AutoSaveConfig", fAutoSaveConfig));
  fCloseServerFromTrayOnly = readBool(u"CloseServerFromTrayOnly", fCloseServerFromTrayOnly);
  fHiddenUIPages = zvSettingValueText(aConfig.GetValue(u"HiddenUIPages", TzvVariant(fHiddenUIPages)));
  // Goes through the setter because the folder must also reach the SQL .NET functions; assigning
  // the field alone would leave them with the earlier one.
  SetNetAssemblyFolder(zvSettingValueText(aConfig.GetValue(u"NetAssemblyFolder", TzvVariant(fNetAssemblyFolder))));
}

void TzvServerSettings::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvComponent::SaveConfig(aConfig);
  aConfig.SetValue(u"BringUpServerOnStart", TzvVariant(fBringUpServerOnStart));
  aConfig.SetValue(u"MinimizeOnStart", TzvVariant(fMinimizeOnStart));
  aConfig.SetValue(u"ResetsStatsOnActivate", TzvVariant(fResetsStatsOnActivate));
  aConfig.SetValue(u"AutoSaveConfig", TzvVariant(fAutoSaveConfig));
  aConfig.SetValue(u"CloseServerFromTrayOnly", TzvVariant(fCloseServerFromTrayOnly));
  aConfig.SetValue(u"HiddenUIPages", TzvVariant(fHiddenUIPages));
  // Written as it was set, so an empty folder stays empty and is not replaced by the path it
  // stands for.
  aConfig.SetValue(u"NetAssemblyFolder", TzvVariant(fNetAssemblyFolder));
}

void TzvServerSettings::SetNetAssemblyFolder(const TzvString& aValue) {
  fNetAssemblyFolder = aValue;
  zvSetNetAssemblyFolder(aValue);
}

// The values carry no names, so their order is the format. A new one belongs at the end, with a
// higher version number here and a matching version test in LoadSettingsFromStream.
void TzvServerSettings::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvComponent::SaveSettingsToStream(aWriter);
  aWriter.WriteInteger(int32_t(3));
  aWriter.WriteBoolean(fBringUpServerOnStart);
  aWriter.WriteBoolean(fMinimizeOnStart);
  aWriter.WriteBoolean(fResetsStatsOnActivate);
  aWriter.WriteBoolean(fAutoSaveConfig);
  aWriter.WriteBoolean(fCloseServerFromTrayOnly);
  aWriter.WriteString(fHiddenUIPages);
}

void TzvServerSettings::LoadSettingsFromStream(TzvReader& aReader) {
  // Outside the try block: a failure in the inherited part reaches the caller, and only this
  // class's own values are read tolerantly.
  TzvComponent::LoadSettingsFromStream(aReader);
  // Each value is stored as soon as it is read: a damaged tail leaves what came before it.
  try {
    int32_t version = 1;
    const TzvValueType next = aReader.NextValue();
    // A version 1 stream has no version number and starts directly with a Boolean, so the type of
    // the next value tells the two forms apart. Version 1 yields three Booleans, version 2 five,
    // and version 3 adds the hidden pages.
    if (next == TzvValueType::vaInt8 || next == TzvValueType::vaInt16 || next == TzvValueType::vaInt32)
      version = aReader.ReadInteger();
    fBringUpServerOnStart = aReader.ReadBoolean();
    fMinimizeOnStart = aReader.ReadBoolean();
    fResetsStatsOnActivate = aReader.ReadBoolean();
    if (version >= 2) {
      SetAutosaveConfig(aReader.ReadBoolean());
      fCloseServerFromTrayOnly = aReader.ReadBoolean();
    }
    if (version >= 3) fHiddenUIPages = aReader.ReadString();
  } catch (const Exception&) {
    // Ignored by design: older or damaged settings keep the current values of what they lack.
  }
}

void TzvServerSettings::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvComponent::GetPublishedProperties(aTable);
  // Turns a getter and setter pair into a table entry. The casts are unchecked, so the entries may
  // only be applied to a TzvServerSettings. Unlike LoadConfig, a value that cannot be converted
  // sets the option to false instead of keeping it.
  const auto boolProperty = [&](const char16_t* aName, bool (TzvServerSettings::*aGet)() const,
                                void (TzvServerSettings::*aSet)(bool)) {
    aTable.push_back({aName, TzvPropertyType::ptBoolean,
                      [aGet](const TzvComponent& c) {
                        return TzvVariant((static_cast<const TzvServerSettings&>(c).*aGet)());
                      },
                      [aSet](TzvComponent& c, const TzvVariant& v) {
                        (static_cast<TzvServerSettings&>(c).*aSet)(zvVariantToBoolDef(v, false));
                      }});
  };
  boolProperty(u"BringUpServerOnStart", &TzvServerSettings::BringUpServerOnStart,
               &TzvServerSettings::SetBringUpServerOnStart);
  boolProperty(u"ResetsStatsOnActivate", &TzvServerSettings::ResetsStatsOnActivate,
               &TzvServerSettings::SetResetsStatsOnActivate);
  boolProperty(u"MinimizeOnStart", &TzvServerSettings::MinimizeOnStart, &TzvServerSettings::SetMinimizeOnStart);
  // The engine passes through the table as its component ID, with 0 for no engine.
  aTable.push_back({u"ServerEngine", TzvPropertyType::ptComponent,
                    [](const TzvComponent& c) {
                      const auto* e = static_cast<const TzvServerSettings&>(c).ServerEngine();
                      return TzvVariant(static_cast<int64_t>(e == nullptr ? 0 : e->GetComponentID()));
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      const int64_t id = zvVarIsEmpty(v) ? 0 : v.AsInt64();
                      TzvBaseServerEngine* engine = nullptr;
                      if (id != 0) {
                        // An unknown ID and the ID of a component that is not an engine both end
                        // as nullptr here. The exception then leaves before SetServerEngine is
                        // called, so the existing link survives a bad value.
                        engine = dynamic_cast<TzvBaseServerEngine*>(
                            TzvComponent::LookupByComponentID(static_cast<TzvComponentID>(id)));
                        if (engine == nullptr) throw EConvertError(u"Invalid variant type conversion");
                      }
                      // A null engine gets this far only for an empty value or 0, and then removes
                      // the link.
                      static_cast<TzvServerSettings&>(c).SetServerEngine(engine);
                    }});
  boolProperty(u"AutoSaveConfig", &TzvServerSettings::AutosaveConfig, &TzvServerSettings::SetAutosaveConfig);
  aTable.push_back(zvEventProperty(u"OnChanged", &TzvServerSettings::fOnChanged));
  boolProperty(u"CloseServerFromTrayOnly", &TzvServerSettings::CloseServerFromTrayOnly,
               &TzvServerSettings::SetCloseServerFromTrayOnly);
  aTable.push_back({u"HiddenUIPages", TzvPropertyType::ptString,
                    [](const TzvComponent& c) {
                      return TzvVariant(static_cast<const TzvServerSettings&>(c).HiddenUIPages());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvServerSettings&>(c).SetHiddenUIPages(zvSettingValueText(v));
                    }});
}
