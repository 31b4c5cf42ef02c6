/*
 * Turns enum values and sets of them into the two-letter tokens of the descriptor language and
 * joins the tokens into text. The tables are read by position, so each must keep the order of its
 * enum in the header. Text is built from the inside out: zvAce or zvAces make the entries, zvAcl
 * puts flags in front of them, and zvSddl adds the section prefixes. No syntax is checked on the
 * way, so a SID or list passed in as text goes through unchanged.
 */
#include "zvthSddl.h"

#include <unistd.h>

namespace {

// One entry fewer than there are kinds: stCurrentUser is the last kind and has no abbreviation. A
// new kind therefore has to go before it, with its token at the same position here.
constexpr const char16_t* cSddlSidTokens[zvcSidTypeCount - 1] = {
    u"DA", u"DG", u"DU", u"ED", u"DD", u"DC", u"BA", u"BG", u"BU", u"LA", u"LG", u"AO", u"BO", u"PO", u"SO", u"AU",
    u"PS", u"CO", u"CG", u"SY", u"PU", u"WD", u"RE", u"IU", u"NU", u"SU", u"RC", u"WR", u"AN", u"SA", u"CA", u"RS",
    u"EA", u"PA", u"RU", u"LS", u"NS", u"RD", u"NO", u"MU", u"LU", u"IS", u"CY", u"OW", u"ER", u"RO", u"CD", u"AC",
    u"RA", u"ES", u"MS", u"UD", u"HA", u"CN", u"AA", u"RM", u"AS", u"SS", u"AP", u"KA", u"EK"};

constexpr const char16_t* cSddlAceTypeTokens[zvcAceTypeCount] = {u"A",  u"D",  u"OA", u"OD", u"AU", u"AL",
                                                                 u"OU", u"OL", u"ML", u"TL", u"XA", u"XD",
                                                                 u"RA", u"SP", u"XU", u"ZA", u"FL"};

constexpr const char16_t* cSddlAceRightTokens[zvcAceRightCount] = {
    u"RP", u"WP", u"CC", u"DC", u"LC", u"SW", u"LO", u"DT", u"CR", u"RC", u"WD", u"WO", u"SD", u"GA",
    u"GR", u"GW", u"GX", u"FA", u"FR", u"FW", u"FX", u"KA", u"KR", u"KW", u"KX", u"NW", u"NR", u"NX"};

constexpr const char16_t* cSddlAceFlagTokens[zvcAceFlagCount] = {u"CI", u"OI", u"NP", u"IO", u"ID",
                                                                 u"CR", u"TP", u"SA", u"FA"};

constexpr const char16_t* cSddlAclFlagTokens[zvcAclFlagCount] = {u"P", u"AR", u"AI"};

// Bit i selects aTokens[i], and bits from aCount upwards are ignored. With the ACL flag table,
// bits 101 (value 5) pick entries 0 and 2 and give "PAI".
TzvString sddlTokensOfBits(uint64_t aBits, const char16_t* const* aTokens, int aCount) {
  TzvString s;
  for (int i = 0; i < aCount; ++i)
    if ((aBits >> i) & 1u) s += aTokens[i];
  return s;
}

} // namespace

TzvString zvAceTypeToString(TzvAceType aType) {
  const auto i = static_cast<int>(aType);
  // A value past the table gives an empty string instead of a read beyond the array. The enum is
  // unsigned, so no lower bound is needed.
  return i < zvcAceTypeCount ? TzvString(cSddlAceTypeTokens[i]) : TzvString();
}

TzvString zvAclFlagsToString(TzvAclFlags aFlags) {
  return sddlTokensOfBits(aFlags.GetBits(), cSddlAclFlagTokens, zvcAclFlagCount);
}

TzvString zvAceRightsToString(TzvAceRights aRights) {
  return sddlTokensOfBits(aRights.GetBits(), cSddlAceRightTokens, zvcAceRightCount);
}

TzvString zvAceFlagsToString(TzvAceFlags aFlags) {
  return sddlTokensOfBits(aFlags.GetBits(), cSddlAceFlagTokens, zvcAceFlagCount);
}

TzvString zvGetCurrentUserSid() {
  // The uid is read anew on each call, so the text follows a change of the effective user. Uid
  // 1000 gives "S-1-22-1-1000".
  return u"S-1-22-1-" + zvIntToDecStr(static_cast<unsigned long>(::geteuid()));
}

TzvString zvSidTypeToString(TzvSidType aType) {
  // Has to come before the table lookup: this kind has index 61, one past the last token, and
  // would otherwise end as an empty string.
  if (aType == TzvSidType::stCurrentUser) return zvGetCurrentUserSid();
  const auto i = static_cast<int>(aType);
  return i < zvcSidTypeCount - 1 ? TzvString(cSddlSidTokens[i]) : TzvString();
}

TzvSddlString zvSddl(const std::optional<TzvString>& aOwner, const std::optional<TzvString>& aGroup,
                     const std::optional<TzvString>& aDacl, const std::optional<TzvString>& aSacl) {
  TzvSddlString s;
  // A part that is given but empty still writes its prefix. Owner "BA" and DACL "P(A;;GX;;;WD)"
  // give "O:BAD:P(A;;GX;;;WD)".
  if (aOwner) s += u"O:" + *aOwner;
  if (aGroup) s += u"G:" + *aGroup;
  if (aDacl) s += u"D:" + *aDacl;
  if (aSacl) s += u"S:" + *aSacl;
  return s;
}

TzvString zvAcl(const TzvString& aFlags, const std::vector<TzvAceString>& aAces) {
  TzvString s = aFlags;
  for (const TzvAceString& ace : aAces) s += ace;
  if (s.empty()) s = u"NO_ACCESS_CONTROL";
  return s;
}

TzvString zvAcl(TzvAclFlags aFlags, const std::vector<TzvAceString>& aAces) {
  return zvAcl(zvAclFlagsToString(aFlags), aAces);
}

TzvAceString zvAce(TzvAceType aType, TzvAceRights aRights, const TzvString& aSid, TzvAceFlags aFlags,
                   const std::optional<TzvGuid>& aObjectGuid, const std::optional<TzvGuid>& aInheritObjectGuid) {
  // The fields are told apart by position alone, so all five semicolons are written even when a
  // field is empty. Type A, right GX and SID "WD" with nothing else give "(A;;GX;;;WD)".
  TzvAceString s = u"(";
  s += zvAceTypeToString(aType);
  s += u';';
  s += zvAceFlagsToString(aFlags);
  s += u';';
  s += zvAceRightsToString(aRights);
  s += u';';
  if (aObjectGuid) s += zvGuidToString(*aObjectGuid);
  s += u';';
  if (aInheritObjectGuid) s += zvGuidToString(*aInheritObjectGuid);
  s += u';';
  s += aSid;
  s += u')';
  return s;
}

TzvAceString zvAce(TzvAceType aType, TzvAceRights aRights, TzvSidType aSid, TzvAceFlags aFlags,
                   const std::optional<TzvGuid>& aObjectGuid, const std::optional<TzvGuid>& aInheritObjectGuid) {
  return zvAce(aType, aRights, zvSidTypeToString(aSid), aFlags, aObjectGuid, aInheritObjectGuid);
}

std::vector<TzvAceString> zvAces(TzvAceType aType, TzvAceRights aRights, TzvSidTypes aSids, TzvAceFlags aFlags,
                                 const std::optional<TzvGuid>& aObjectGuid,
                                 const std::optional<TzvGuid>& aInheritObjectGuid) {
  std::vector<TzvAceString> aces;
  // Walks every kind up to and including stCurrentUser, so the output order does not depend on how
  // the set was filled. An empty set gives an empty list.
  for (int i = 0; i < zvcSidTypeCount; ++i) {
    const auto t = static_cast<TzvSidType>(i);
    if (aSids.Contains(t)) aces.push_back(zvAce(aType, aRights, t, aFlags, aObjectGuid, aInheritObjectGuid));
  }
  return aces;
}
