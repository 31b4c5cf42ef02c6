// The settings of the server application itself (window behaviour, automatic saving, hidden pages) as an ordinary
// component, so that they are loaded, saved, exported and edited like the settings of every server part.
//
// The data module links it to the server engine, which also names it: the engine's name + "_ServerSettings" (no
// engine, no name; its settings section is then its class name). Whoever mirrors AutosaveConfig elsewhere (the data
// module into the server manager) listens on OnChanged, which fires on every write of AutosaveConfig, loads
// included.
#pragma once

#include <functional>

#include "zvllComponent.h"

class TzvBaseServerEngine;

class TzvServerSettings : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvServerSettings(TzvComponent* aOwner = nullptr);
  ~TzvServerSettings() override;

  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  // Version 3: five Booleans and the hidden pages. Older streams carry fewer values (version 1 has no number and
  // three Booleans); a read error keeps the values read before it.
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  bool BringUpServerOnStart() const { return fBringUpServerOnStart; }
  void SetBringUpServerOnStart(bool aValue) { fBringUpServerOnStart = aValue; }
  bool ResetsStatsOnActivate() const { return fResetsStatsOnActivate; }
  void SetResetsStatsOnActivate(bool aValue) { fResetsStatsOnActivate = aValue; }
  bool MinimizeOnStart() const { return fMinimizeOnStart; }
  void SetMinimizeOnStart(bool aValue) { fMinimizeOnStart = aValue; }
  TzvBaseServerEngine* ServerEngine() const { return fServerEngine; }
  // Unlinks the old engine, links the new one and renames this component after it.
  void SetServerEngine(TzvBaseServerEngine* aValue);
  bool AutosaveConfig() const { return fAutoSaveConfig; }
  // Stores the value and fires OnChanged (also when the value stays the same).
  void SetAutosaveConfig(bool aValue);
  std::function<void(TzvComponent* aSender)>& OnChanged() { return fOnChanged; }
  bool CloseServerFromTrayOnly() const { return fCloseServerFromTrayOnly; }
  void SetCloseServerFromTrayOnly(bool aValue) { fCloseServerFromTrayOnly = aValue; }
  const TzvString& HiddenUIPages() const { return fHiddenUIPages; }
  void SetHiddenUIPages(const TzvString& aValue) { fHiddenUIPages = aValue; }
  // The one folder SQL functions of .NET assemblies load from (empty: "SQLNetAssemblies" beside the executable). Kept
  // in the configuration only, not in the settings stream.
  const TzvString& NetAssemblyFolder() const { return fNetAssemblyFolder; }
  void SetNetAssemblyFolder(const TzvString& aValue);

private:
  bool fBringUpServerOnStart = false;
  bool fResetsStatsOnActivate = false;
  bool fMinimizeOnStart = false;
  TzvBaseServerEngine* fServerEngine = nullptr;
  bool fAutoSaveConfig = true;
  std::function<void(TzvComponent* aSender)> fOnChanged;
  bool fCloseServerFromTrayOnly = false;
  TzvString fHiddenUIPages;
  TzvString fNetAssemblyFolder;
};
