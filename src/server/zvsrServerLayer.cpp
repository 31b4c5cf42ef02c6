#include "zvsrServerLayer.h"

#include <atomic>

#include "zvllCipherUtils.h"
#include "zvllException.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsrRefIntegrityEngine.h"
#include "zvsrServerRecoverTask.h"
#include "zvsrServerRestructureTask.h"
#include "zvsrServerTaskInfo.h"
#include "zvsrServerTasks.h"

namespace {

std::atomic<int32_t> gServerLayerStarts{0};
// Whether the start call registered the makers of the copying tasks (the stop call then takes them away).
bool gServerLayerRestructureMaker = false;
bool gServerLayerRecoverMaker = false;

const TzvDictSecretCodec cServerLayerSecretCodec{&zvsrDictSecretWrap, &zvsrDictSecretUnwrap};

} // namespace

TzvBytes zvsrDictSecretWrap(const TzvString& aSecret) {
  TzvString stored;
  if (!zvSettingsEncodeSecret(aSecret, stored))
    throw EzvBaseException(zvrcCapabilityNotSupported,
                           TzvString(u"The password of a referenced table cannot be stored without a key-wrap cipher"));
  // The stored form is Base64 text: ASCII.
  TzvBytes bytes;
  bytes.reserve(stored.size());
  for (char16_t c : stored) bytes.push_back(static_cast<uint8_t>(c));
  return bytes;
}

TzvString zvsrDictSecretUnwrap(const TzvBytes& aWrapped) {
  TzvString stored;
  stored.reserve(aWrapped.size());
  for (uint8_t b : aWrapped) {
    if (b >= 0x80) return TzvString();
    stored.push_back(static_cast<char16_t>(b));
  }
  TzvString plain;
  if (!zvSettingsDecodeSecret(stored, plain)) return TzvString();
  return plain;
}

void zvsrServerLayerStart() {
  if (gServerLayerStarts.fetch_add(1) != 0) return;
  zvsrRegisterRefIntegrityEngines();
  if (zvDictSecretCodec == nullptr) zvDictSecretCodec = &cServerLayerSecretCodec;
  // The copying tasks are the makers of their kinds unless a maker is registered already.
  TzvServerTaskMakers makers = zvServerTaskMakers();
  if (!makers.Restructure) {
    makers.Restructure = &zvMakeRestructureTask;
    gServerLayerRestructureMaker = true;
  }
  if (!makers.Recover) {
    makers.Recover = &zvMakeRecoverTask;
    gServerLayerRecoverMaker = true;
  }
  zvSetServerTaskMakers(makers);
  // Maintenance tasks and background counts run on task threads (unless a starter is registered already).
  zvRegisterServerTasks();
}

void zvsrServerLayerStop() {
  if (gServerLayerStarts.load() <= 0 || gServerLayerStarts.fetch_sub(1) != 1) return;
  if (zvDictSecretCodec == &cServerLayerSecretCodec) zvDictSecretCodec = nullptr;
  TzvServerTaskMakers makers = zvServerTaskMakers();
  if (gServerLayerRestructureMaker) makers.Restructure = nullptr;
  gServerLayerRestructureMaker = false;
  if (gServerLayerRecoverMaker) makers.Recover = nullptr;
  gServerLayerRecoverMaker = false;
  zvSetServerTaskMakers(makers);
  zvUnregisterServerTasks();
  zvsrUnregisterRefIntegrityEngines();
}
