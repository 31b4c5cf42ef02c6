#include "zvsqlStartup.h"

#include <mutex>

#include "zvsdFmtBcd.h"
#include "zvsqlBlock.h"
#include "zvsqlStream.h"

void zvsqlInitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    // The statement core.
    RegisterNodeType<TzvSqlBlock>();
    RegisterNodeType<TzvSqlNodeList>();
    RegisterNodeType<TzvSqlStatementBlock>();
  });
}
