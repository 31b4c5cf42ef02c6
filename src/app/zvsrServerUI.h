// The server's main window without a window: its create handler builds the server (the system database folder, the
// data module, the load path that loads the work settings or the initial settings and so activates the modules),
// and its destruction saves the settings and deactivates everything. The same paths run in interactive and in
// service mode.
#pragma once

#include "zvsrServerDataModule.h"

class TzvuiServerForm {
public:
  // The create handler: runs the load path; a load failure of the work settings propagates.
  TzvuiServerForm();
  // The shutdown: saves the work settings (AutoSaveConfig), deactivates all, frees the manager.
  ~TzvuiServerForm();
  TzvuiServerForm(const TzvuiServerForm&) = delete;
  TzvuiServerForm& operator=(const TzvuiServerForm&) = delete;

  // "Load Settings": the work settings when they exist (not with /INTERACTIVE and /RESET together), then an export
  // to /WRITECONFIG: with /INTERACTIVE; else the ".init" file beside the executable or all modules activated, then
  // saved as the work settings.
  void LoadSettingsClick();
  // "Activate all modules".
  void ActivateAllModulesClick();

  const TzvString& ConfigFileName() const noexcept { return fConfigFileName; }
  // The system database's folder: the home folder + "$SYSTEM".
  const TzvString& SystemDatabaseFolder() const noexcept { return fSystemDatabaseFolder; }
  // Set by the end of the session and the tray's Exit: skips the close query.
  bool isShuttingDown = false;

  // The file named like the executable with the extension ".init" beside it.
  static TzvString InitFileName();
  // Strips one pair of enclosing double quotes (only when the text both begins and ends with one).
  static TzvString StripQuotes(const TzvString& aValue);

private:
  TzvString fConfigFileName;
  TzvString fSystemDatabaseFolder;
};
