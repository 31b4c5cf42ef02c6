// The certificate dialogs: selection, view and import. A server without a desktop has none of them; each answers
// as a user who cancelled (no certificate, False, no exception).
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"
#include "zvthEnumSet.h"

// The columns of the selection dialog, bit 0 to bit 5.
enum class TzvCertSelectColumn : uint8_t { IssuedTo, IssuedBy, IntendedUse, FriendlyName, Location, Expiration };
using TzvCertSelectColumns = TzvEnumSet64<TzvCertSelectColumn>;

// The dialog's column mask: the set's bits, masked with 0x3F.
uint32_t zvSelectDontUseColumnsToDWORD(TzvCertSelectColumns aColumns);

// The error number a cancelled dialog reports.
inline constexpr int zvcCryptUICancelled = 1223;

// The dialogs. The selection answers no certificate; view and import answer False with the thread's last error set
// to zvcCryptUICancelled.
void* zvCryptUIDlgSelectCertificateFromStore(void* aStore, void* aParentWindow, const TzvString& aTitle,
                                             const TzvString& aDisplayString, uint32_t aDontUseColumns);
bool zvCryptUIDlgViewContext(const void* aCertificate, void* aParentWindow, const TzvString& aTitle);
bool zvCryptUIWizImport(uint32_t aFlags, void* aParentWindow, const TzvString& aTitle, const void* aCertificate,
                        void* aDestinationStore);
