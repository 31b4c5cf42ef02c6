// Base64 with the standard alphabet and '=' fill, as encoded exception data travels.
//
// The encoder gives standard Base64 for every non-empty input and "A===" for the empty one. The decoder accepts
// any character (a character outside the alphabet counts as 61, the value of '=') but insists on a length that is a
// multiple of 4 and greater than 3.
#pragma once

#include "zvllSysUtils.h"

// Base64 text of the bytes.
TzvAnsiString StrTobase64(const TzvAnsiString& aValue);
// Bytes of the Base64 text; a length not greater than 3 or not a multiple of 4 raises Exception
// "Base64ToStr: illegal input length!". As many bytes are removed at the end as the text ends in '='.
TzvAnsiString Base64ToStr(const TzvAnsiString& aValue);
// Position of aChar in the alphabet (0..63); 61 for any other character.
int Char2IDx(char aChar) noexcept;
