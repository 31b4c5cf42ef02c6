// The event log's settings in a component settings stream: the common log part, version, rotations and file name.
#include "zvFuzzTarget.h"
#include "zvllEventLog.h"
#include "zvllStreams.h"

ZV_FUZZ_TARGET(EventLogSettings) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  TzvEventLog log;
  // The settings collection loads named components only.
  log.SetName(u"EventLog");
  log.LoadSettingsFromStream(reader);
}
