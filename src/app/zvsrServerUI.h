// The server's main window without a window: its create handler builds the server (the system database folder, the
// data module, the load path that loads the work settings or the initial settings and so activates the modules),
// and its destruction saves the settings and deactivates everything. The same paths run in interactive and in
// service mode.
//
// The form reaches the real system database unless a test turns that off (UseSystemDatabase): its create handler
// then starts the system storage unit, sets the system database's folder and registers the security monitor's class
// when nobody did (so the data module makes the "Users" part), and its end, after the manager is freed, undoes what
// it did. The data module lives on after the form; nothing of it may need the system database then.
#pragma once

#include "zvsrServerDataModule.h"

class TzvuiServerForm {
public:
  // The create handler: runs the load path; a load failure of the work settings propagates, after the modules were
  // deactivated, the manager freed and the system database let go.
  TzvuiServerForm();
  // The shutdown: saves the work settings (AutoSaveConfig), deactivates all, frees the manager, lets the system
  // database go.
  ~TzvuiServerForm();
  TzvuiServerForm(const TzvuiServerForm&) = delete;
  TzvuiServerForm& operator=(const TzvuiServerForm&) = delete;

  // "Load Settings": the work settings when they exist (not with /INTERACTIVE and /RESET together), then an export
  // to /WRITECONFIG: with /INTERACTIVE; else the ".init" file beside the executable or all modules activated, then
  // saved as the work settings.
  void LoadSettingsClick();
  // "Activate all modules".
  void ActivateAllModulesClick();
  // The first start's activation: every module but those the data module keeps off by default.
  void ActivateAllButOffByDefault();

  const TzvString& ConfigFileName() const noexcept { return fConfigFileName; }
  // The system database's folder: the home folder + "$SYSTEM".
  const TzvString& SystemDatabaseFolder() const noexcept { return fSystemDatabaseFolder; }
  // Set by the end of the session and the tray's Exit: skips the close query.
  bool isShuttingDown = false;

  // The file named like the executable with the extension ".init" beside it.
  static TzvString InitFileName();
  // Strips one pair of enclosing double quotes (only when the text both begins and ends with one).
  static TzvString StripQuotes(const TzvString& aValue);

  // Whether forms made from now on use the system database (default true). Tests that keep the settings in a fake
  // store (zvSetSystemDatabaseProvider) turn it off; the form then leaves the system storage, its folder and the
  // security monitor's class alone.
  static bool& UseSystemDatabase();

private:
  void fuiOpenSystemDatabase();
  void fuiShutDown(bool aSave) noexcept;
  void fuiCloseSystemDatabase() noexcept;

  TzvString fConfigFileName;
  TzvString fSystemDatabaseFolder;
  bool fStorageStarted = false;
  bool fRegisteredMonitor = false;
};
