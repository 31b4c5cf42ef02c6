// A legacy user entry of the security settings (version, identity, name, password, list of token names) read back
// and written again: what is read must write and read again to the same entry.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsrSecurityMonitor.h"

#include <cstdlib>

ZV_FUZZ_TARGET(SecurityTokenContainer) {
  TzvBytesStream in(aData, static_cast<int32_t>(aSize));
  TzvReader reader(in);
  TzvRef<TzvSecurityTokenContainer> c = TzvSecurityTokenContainer::CreateFromReader(reader);
  TzvBytesStream out;
  {
    TzvWriter writer(out);
    c->SaveToWriter(writer);
  }
  TzvBytesStream again(out.Bytes());
  TzvReader reader2(again);
  TzvRef<TzvSecurityTokenContainer> back = TzvSecurityTokenContainer::CreateFromReader(reader2);
  if (back->GetSID() != c->GetSID() || back->GetUserName() != c->GetUserName() || back->Tokens() != c->Tokens() ||
      !back->CheckPassword(c->Password()))
    std::abort();
}
