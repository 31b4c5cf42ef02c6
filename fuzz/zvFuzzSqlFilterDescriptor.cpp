// An SQL filter descriptor stream from a client: the class envelope, the text format, the character count and the
// condition text. An accepted descriptor must write itself again and read back to the same text.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsqlFilter.h"

ZV_FUZZ_TARGET(SqlFilterDescriptor) {
  zvsqlRegisterFilters();
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvBaseFilterDescriptor* filter = nullptr;
  if (TzvBaseFilterDescriptor::CreateFromStream(stream, filter) != 0 || filter == nullptr) return;
  TzvOwnedFilterDescriptor owner(filter);
  auto* sql = dynamic_cast<TzvSqlFilterDescriptor*>(filter);
  if (sql == nullptr) return;
  TzvMemoryStream copy;
  if (filter->WriteToStream(copy, zvcZorvaneVersion) != 0) __builtin_trap();
  copy.SetPosition(0);
  TzvBaseFilterDescriptor* again = nullptr;
  if (TzvBaseFilterDescriptor::CreateFromStream(copy, again) != 0 || again == nullptr) __builtin_trap();
  TzvOwnedFilterDescriptor againOwner(again);
  auto* sqlAgain = dynamic_cast<TzvSqlFilterDescriptor*>(again);
  if (sqlAgain == nullptr || sqlAgain->bsfdExpression != sql->bsfdExpression) __builtin_trap();
}
