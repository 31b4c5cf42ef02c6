// A settings collection stream: named blocks of component settings, in both collection forms; and the same bytes as
// the SQL engine's own block behind a valid base block.
#include "zvFuzzTarget.h"
#include "zvllComponent.h"
#include "zvllStreams.h"
#include "zvsqlEngine.h"

ZV_FUZZ_TARGET(Settings) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  TzvIterationList list;
  try {
    list.LoadSetttingsFromStream(reader);
  } catch (const Exception&) {
    // A refused collection is the expected answer; the same bytes still go to the SQL engine's block below.
  }
  TzvSqlEngine engine(nullptr);
  engine.SetName(u"SqlEngine");
  TzvMemoryStream engineStream;
  {
    TzvWriter writer(engineStream);
    engine.TzvBaseSqlEngine::SaveSettingsToStream(writer);
  }
  engineStream.Write(aData, static_cast<int32_t>(aSize));
  engineStream.SetPosition(0);
  TzvReader engineReader(engineStream);
  engine.LoadSettingsFromStream(engineReader);
}
