// The HTTP configuration store's file reader: a bindings text and a reservations text, each either rejected with
// the store's error or read into records that write back to a text reading to the same records.
#include <string>

#include "zvFuzzTarget.h"
#include "zvthHttpApi.h"
#include "zvthHttpConfigStore.h"

namespace {

bool fuzzHttpSameBindings(const std::vector<TzvHttpSslBinding>& a, const std::vector<TzvHttpSslBinding>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!zvHttpSameBindingKey(a[i], b[i]) || a[i].HostName != b[i].HostName || a[i].CertHash != b[i].CertHash ||
        a[i].CertStoreName != b[i].CertStoreName || a[i].DefaultFlags != b[i].DefaultFlags || a[i].AppId != b[i].AppId)
      return false;
  return true;
}

} // namespace

ZV_FUZZ_TARGET(HttpConfigStore) {
  TzvFuzzInput in(aData, aSize);
  const bool acls = (in.Byte() & 1) != 0;
  const std::string text(in.BytesRest());
  if (acls) {
    std::vector<TzvHttpUrlAclEntry> read = zvHttpParseUrlAcls(text, "urlacls");
    const std::vector<TzvHttpUrlAclEntry> again = zvHttpParseUrlAcls(zvHttpFormatUrlAcls(read), "urlacls");
    if (again.size() != read.size()) __builtin_trap();
    for (size_t i = 0; i < read.size(); ++i)
      if (again[i].UrlPrefix != read[i].UrlPrefix || again[i].SecurityDescriptor != read[i].SecurityDescriptor)
        __builtin_trap();
  } else {
    std::vector<TzvHttpSslBinding> read = zvHttpParseBindings(text, "bindings");
    if (!fuzzHttpSameBindings(zvHttpParseBindings(zvHttpFormatBindings(read), "bindings"), read)) __builtin_trap();
  }
}
