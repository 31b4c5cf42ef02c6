// The old streamed form of the work settings: one collection stream of every component's settings block, read into
// the module list of a built data module (every made part's stream reader).
#include <memory>

#include "zvFuzzTarget.h"
#include "zvchCommandHandler.h"
#include "zvllCommandLine.h"
#include "zvllEventLog.h"
#include "zvllStreams.h"
#include "zvsrServerDataModule.h"
#include "zvsrServerEngine.h"
#include "zvtwWinsockTransport.h"

namespace {

void zvFuzzWorkSettingsStart() {
  static bool started = false;
  if (started) return;
  started = true;
  // The classes of the module's parts (other targets start the storage layer and the engines themselves).
  zvEventLogUnitStart();
  if (TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager") == nullptr) TzvServerManager::RegisterClasses();
  if (TzvRegisterableComponent::FindRegisteredClass(u"TzvServerEngine") == nullptr) TzvServerEngine::RegisterClasses();
  if (TzvRegisterableComponent::FindRegisteredClass(u"TzvServerCommandHandler") == nullptr)
    TzvServerCommandHandler::RegisterClasses();
  if (TzvRegisterableComponent::FindRegisteredClass(u"TzvWinsockTransport") == nullptr)
    TzvWinsockTransport::RegisterClasses();
  // The home folder in a temporary folder: building the manager asks for it.
  char folder[] = "/tmp/zvFuzzWorkSettingsXXXXXX";
  if (mkdtemp(folder) != nullptr) zvSetCmdLineParams({u"/CONFIG:" + zvUtf8ToString(folder)});
}

} // namespace

ZV_FUZZ_TARGET(WorkSettings) {
  zvFuzzWorkSettingsStart();
  std::unique_ptr<TdmServer, void (*)(TdmServer*)> module(new TdmServer(nullptr), [](TdmServer* m) { m->Free(); });
  if (module->Server() == nullptr) return;
  std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(module->Server()->ModuleList(),
                                                                      [](TzvIterationList* l) { l->Free(); });
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  list->LoadSetttingsFromStream(reader);
}
