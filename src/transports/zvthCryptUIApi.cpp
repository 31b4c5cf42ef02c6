/*
 * Stands in for the certificate dialogs without reading their arguments: selection returns
 * nullptr, view and import set errno before returning false, and only the column mask is computed.
 */
#include "zvthCryptUIApi.h"

#include <cerrno>

uint32_t zvSelectDontUseColumnsToDWORD(TzvCertSelectColumns aColumns) {
  return static_cast<uint32_t>(aColumns.GetBits() & 0x3F);
}

void* zvCryptUIDlgSelectCertificateFromStore(void*, void*, const TzvString&, const TzvString&, uint32_t) {
  return nullptr;
}

bool zvCryptUIDlgViewContext(const void*, void*, const TzvString&) {
  errno = zvcCryptUICancelled;
  return false;
}

bool zvCryptUIWizImport(uint32_t, void*, const TzvString&, const void*, void*) {
  errno = zvcCryptUICancelled;
  return false;
}
