// The enabled map of an assembly's functions as the server stores it (the text of a "$SQL$ASSEMBLIES" row, UTF-8):
// any bytes applied to a resolver of three functions. Each function ends enabled exactly when the first line of its
// name says "1", and the map written back applies to the same states.
#include <string>

#include "zvFuzzTarget.h"
#include "zvllStringList.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlStartup.h"

ZV_FUZZ_TARGET(NetEnabledMap) {
  zvsqlInitialize();
  auto* resolver = new TzvMultiFunctionResolver();
  struct TFree {
    TzvMultiFunctionResolver* R;
    ~TFree() { R->Free(); }
  } free{resolver};
  static const char16_t* const cNames[] = {u"FA", u"fb", u"\u00c9t\u00e9"};
  for (const char16_t* name : cNames)
    resolver->AddFunction(nullptr, name, false, false, nullptr, TzvSqlFunctionType::zvsft_NET, {}, {}, {}, {}, {});
  TzvStringList map;
  map.SetText(zvUtf8ToString(std::string(reinterpret_cast<const char*>(aData), aSize)));
  resolver->SetEnabledMap(map);
  for (const char16_t* name : cNames)
    if (resolver->FindEntry(name)->Enabled() != (map.Values(name) == u"1")) __builtin_trap();
  TzvStringList written;
  resolver->GetEnabledMap(written);
  resolver->DisableAll();
  resolver->SetEnabledMap(written);
  TzvStringList again;
  resolver->GetEnabledMap(again);
  if (again.Text() != written.Text()) __builtin_trap();
}
