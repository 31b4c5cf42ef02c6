// Checks for table, file and identifier names.
#pragma once

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvllUtils.h"

// Maximum length of an identifier (table, field, index and other dictionary names).
inline constexpr size_t zvMaxIdentLength = 128;

// The characters allowed in an identifier: blank ! # $ % & ( ) + - . 0-9 @ A-Z a-z [ ] ^ _ { } ~.
const TzvCharSet& zvValidIdentChars();

// False for the empty name or one holding " * . / : < > ? \ or | (characters above U+00FF are not tested).
bool zvVerifyFileName(const TzvString& name);

// True when the name begins with "$SQL$" (case-sensitive).
bool zvIsSystemTable(const TzvString& name);

// 0 for a valid identifier; otherwise `errorCode`, with the reason (after the Org marker) stored by zvSetMessage.
// The first failing rule wins: empty (unless allowed), leading or trailing blank, more than 128 characters, a
// character outside the identifier set, a leading "$" (unless reserved names are allowed).
TzvResult zvCheckValidIdent(const TzvString& name, TzvResult errorCode, bool emptyAllowed, bool reservedAllowed);

// A valid identifier made from `text`: cut to 128 characters; leading blanks, characters outside the allowed set
// (the identifier set, or `allowed`) and trailing blanks each become "_".
TzvString zvMakeValidIdent(const TzvString& text);
TzvString zvMakeValidIdent(const TzvString& text, const TzvCharSet& allowed);
