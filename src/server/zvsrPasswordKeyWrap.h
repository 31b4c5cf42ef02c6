// The key wrap of passwords: a user's key wrapped under a password is keyed through PBKDF2-HMAC-SHA256 (OpenSSL) with a
// work factor, so that a stolen users table costs an attacker that much per guess. The envelope is the key
// envelope of the foundation; its algorithm name carries the iteration count ("PBKDF2-SHA256-<count>:BlowfishRC4"),
// so a value keeps opening after the count for new wraps has changed. The derived 48 bytes key the Blowfish/RC4
// cipher of the envelope. Values wrapped the old way ("BlowfishRC4") still open.
#pragma once

#include <cstdint>

#include "zvllBaseCipher.h"

// The count for new wraps: at least 600,000 in the product. Tests lower it for speed.
inline constexpr uint32_t zvcPasswordWrapIterations = 600000;
// The largest count a stored value may name (a value from outside cannot make a log-in cost more than this).
inline constexpr uint32_t zvcPasswordWrapMaxIterations = 10000000;
void zvSetPasswordWrapIterations(uint32_t aIterations);
uint32_t zvPasswordWrapIterations();

// The key-wrap class of that count, registered on first use (never the preferred class of other wraps).
TzvBaseCipherClass zvPasswordWrapClass(uint32_t aIterations);
// The count an algorithm name of this wrap names; false for other names and counts out of range.
bool zvPasswordWrapNameCount(const TzvAnsiString& aName, uint32_t& aIterations);
