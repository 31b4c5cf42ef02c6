// Identifiers, table and file names from clients.
#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvllNames.h"

// Runs one UTF-16 text through the name checks, then checks the identifier made from it; results
// are discarded, so a refused name ends nothing early.
ZV_FUZZ_TARGET(Names) {
  const TzvString text(TzvFuzzInput(aData, aSize).Utf16Rest());
  (void)zvCheckValidIdent(text, zvrcInvalidName, true, false);
  (void)zvCheckValidIdent(text, zvrcInvalidName, false, true);
  (void)zvVerifyFileName(text);
  (void)zvIsSystemTable(text);
  const TzvString made = zvMakeValidIdent(text);
  // A text may yield an empty identifier, which is not checked.
  if (!made.empty()) (void)zvCheckValidIdent(made, zvrcInvalidName, false, true);
}
