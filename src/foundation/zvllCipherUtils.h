// Key envelopes: a byte string wrapped under a key into a self-describing typed-value stream of five values
// (algorithm name as 8-bit string; salt, 16 bytes; IV, one block; enciphered payload, whole blocks; MAC, one block).
// The payload is the plaintext as one binary value, zero-padded to whole blocks. The cipher instance is
// DeriveKey(key, salt, algorithm name) of the class registered under the algorithm name, so an envelope opens later
// whichever class the registry prefers for new ones.
//
// Also the codec of password-type settings: values are wrapped under a settings key of 32 random bytes kept in a
// key file of their own, never beside the values.
#pragma once

#include <cstdint>

#include "zvllBaseCipher.h"
#include "zvllVariant.h"

// The core writer. aData must not be empty and aKey not empty (ERangeError).
TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const void* aKey, uint32_t aKeyLen, uint32_t aSize,
                            const void* aData);
// A text key goes to UTF-8; the empty text counts as " ".
TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const TzvString& aKey, const TzvBytes& aData);
// A byte-string key is used as it is and must not be empty.
TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, const TzvBytes& aData);
// The text's UTF-16 code units, low byte first, as data.
TzvBytes zvCipherEncodeString(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, const TzvString& aText);
// aLength random bytes (a multiple of the class's block length) wrapped; only the envelope is returned.
TzvBytes zvCipherEncodeRandomData(TzvBaseCipherClass aCipherClass, const TzvString& aKey, uint32_t aLength);
TzvBytes zvCipherEncodeRandomData(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, uint32_t aLength);

// The core reader over aSize bytes. A wrong key, an altered envelope or an algorithm that is not registered give an
// empty result; a structurally broken envelope raises EReadError (wrong tags or lengths, an IV or MAC not one block,
// a payload not in whole blocks). aAlgorithm (optional) receives the algorithm name.
TzvBytes zvCipherDecodeData(const void* aKey, uint32_t aKeyLen, const void* aEncoded, uint32_t aSize,
                            TzvAnsiString* aAlgorithm = nullptr);
// An empty or null variant, or an empty byte array, gives an empty result and algorithm name.
TzvBytes zvCipherDecodeData(const TzvString& aKey, const TzvVariant& aEncoded, TzvAnsiString* aAlgorithm = nullptr);
TzvBytes zvCipherDecodeData(const TzvAnsiString& aKey, const TzvVariant& aEncoded, TzvAnsiString* aAlgorithm = nullptr);
// The data as UTF-16 code units; an odd byte count is a damaged envelope and raises EReadError.
TzvString zvCipherDecodeString(const TzvAnsiString& aKey, const TzvVariant& aEncoded,
                               TzvAnsiString* aAlgorithm = nullptr);

// ---- password-type settings ----------------------------------------------------------------------------------------

// The key file of the settings key; by default "settings.key" in the server's home folder. Tests and tools point
// it elsewhere (an empty name restores the default). Changing it forgets the cached key.
void zvSetSettingsKeyFile(const TzvString& aFileName);
TzvString zvSettingsKeyFile();
// The two operations have the shape of the settings stores' password codec, so the foundation start installs them
// as it is. Encoding: aStored becomes Base64 of an envelope under the settings key (the key file is created with mode
// 0600 on first use); an empty value stays empty. False when no key-wrap cipher is registered; a key file that
// cannot be read or written raises EOSError, one of the wrong size EzvBaseCipherException.
bool zvSettingsEncodeSecret(const TzvString& aPlain, TzvString& aStored);
// Opens a stored secret; never raises. False when it cannot be opened (another server's export, a lost or unreadable
// key, damaged text): the caller treats the setting as unset and reports it. An empty text gives an empty value.
bool zvSettingsDecodeSecret(const TzvString& aStored, TzvString& aPlain);
// Registers the Blowfish/RC4 cipher and installs the two operations above as the settings stores' password codec:
// from then on secret settings are stored wrapped under the settings key. Part of the server's start-up.
void zvInstallSettingsSecretCodec();
