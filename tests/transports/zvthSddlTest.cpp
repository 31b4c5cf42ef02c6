// Security descriptor strings: the token tables, the ACE, ACL and descriptor builders and the reservation default.
#include <gtest/gtest.h>

#include <unistd.h>

#include "zvthHttpApiUtils.h"
#include "zvthSddl.h"

// The expected abbreviations stand in enum order, so the array index is the enum value: DA is 0,
// BA is 6, SY is 19 and WD is 21. Inserting or reordering a SID kind changes which text belongs to
// which index and fails here.
TEST(SddlTokens, EverySidKindHasItsAbbreviationInOrder) {
  const char16_t* expected[] = {
      u"DA", u"DG", u"DU", u"ED", u"DD", u"DC", u"BA", u"BG", u"BU", u"LA", u"LG", u"AO", u"BO", u"PO", u"SO", u"AU",
      u"PS", u"CO", u"CG", u"SY", u"PU", u"WD", u"RE", u"IU", u"NU", u"SU", u"RC", u"WR", u"AN", u"SA", u"CA", u"RS",
      u"EA", u"PA", u"RU", u"LS", u"NS", u"RD", u"NO", u"MU", u"LU", u"IS", u"CY", u"OW", u"ER", u"RO", u"CD", u"AC",
      u"RA", u"ES", u"MS", u"UD", u"HA", u"CN", u"AA", u"RM", u"AS", u"SS", u"AP", u"KA", u"EK"};
  // The table is one entry shorter than the enum because the last kind, the current user, has no
  // abbreviation and is checked on its own below. A kind added without a table entry stops the
  // build here.
  static_assert(sizeof(expected) / sizeof(expected[0]) == zvcSidTypeCount - 1);
  for (int i = 0; i < zvcSidTypeCount - 1; ++i)
    EXPECT_EQ(zvSidTypeToString(static_cast<TzvSidType>(i)), expected[i]) << i;
  EXPECT_EQ(zvSidTypeToString(TzvSidType::stCurrentUser), zvGetCurrentUserSid());
}

TEST(SddlTokens, VocabulariesInBitOrderWithoutSeparators) {
  // Every token of each vocabulary, in order, is the text of the full set.
  EXPECT_EQ(zvAceRightsToString(TzvAceRights::FromBits((uint64_t{1} << zvcAceRightCount) - 1)),
            u"RPWPCCDCLCSWLODTCRRCWDWOSDGAGRGWGXFAFRFWFXKAKRKWKXNWNRNX");
  // One shifted left by the count, minus one, sets just the bits in use; a count of 3 would give
  // binary 111, the literal 7 used for the ACL flags.
  EXPECT_EQ(zvAceFlagsToString(TzvAceFlags::FromBits((uint64_t{1} << zvcAceFlagCount) - 1)), u"CIOINPIOIDCRTPSAFA");
  EXPECT_EQ(zvAclFlagsToString(TzvAclFlags::FromBits(7)), u"PARAI");
  // An ACE type is a single value and not a set, so the loop joins the tokens itself; the comma it
  // adds after each one leaves the trailing comma in the expected text.
  TzvString types;
  for (int i = 0; i < zvcAceTypeCount; ++i) types += zvAceTypeToString(static_cast<TzvAceType>(i)) + u",";
  EXPECT_EQ(types, u"A,D,OA,OD,AU,AL,OU,OL,ML,TL,XA,XD,RA,SP,XU,ZA,FL,");
  // The order of the tokens is the order of the bits, not of the set's construction.
  EXPECT_EQ(zvAceRightsToString({TzvAceRight::FA, TzvAceRight::GA}), u"GAFA");
  EXPECT_EQ(zvAceRightsToString({}), u"");
}

TEST(SddlBuilders, CurrentUserSidIsTheUnixUserForm) {
  EXPECT_EQ(zvGetCurrentUserSid(), u"S-1-22-1-" + zvIntToDecStr(static_cast<unsigned long>(::geteuid())));
}

TEST(SddlBuilders, PrivateKeyDescriptorOfTheServerApplication) {
  const std::vector<TzvAceString> aces =
      zvAces(TzvAceType::A, {TzvAceRight::GA, TzvAceRight::GR, TzvAceRight::GW, TzvAceRight::FA},
             {TzvSidType::stLocalSystem, TzvSidType::stBuiltinAdministrators});
  // The SIDs are passed with the local system first, yet BA comes out before SY, because the
  // entries follow the enum order (6 before 19). The rights are ordered by bit in the same way.
  EXPECT_EQ(zvAcl({TzvAclFlag::P, TzvAclFlag::AI}, aces), u"PAI(A;;GAGRGWFA;;;BA)(A;;GAGRGWFA;;;SY)");
  EXPECT_EQ(zvSddl(std::nullopt, std::nullopt, zvAcl({TzvAclFlag::P, TzvAclFlag::AI}, aces), std::nullopt),
            u"D:PAI(A;;GAGRGWFA;;;BA)(A;;GAGRGWFA;;;SY)");
  EXPECT_EQ(zvAcl(TzvString(u"P"), aces), u"P(A;;GAGRGWFA;;;BA)(A;;GAGRGWFA;;;SY)");
}

TEST(SddlBuilders, DescriptorSectionsAndEmptyAcl) {
  EXPECT_EQ(zvSddl(std::nullopt, std::nullopt, TzvString(u"X"), std::nullopt), u"D:X");
  EXPECT_EQ(zvSddl(TzvString(u"BA"), TzvString(u"SY"), TzvString(u"X"), TzvString(u"Y")), u"O:BAG:SYD:XS:Y");
  EXPECT_EQ(zvSddl(std::nullopt, std::nullopt, std::nullopt, std::nullopt), u"");
  // With neither flags nor entries the text is an explicit token instead of an empty string; one
  // flag is enough to leave the token out, as the next line shows.
  EXPECT_EQ(zvAcl(TzvAclFlags{}, {}), u"NO_ACCESS_CONTROL");
  EXPECT_EQ(zvAcl(TzvAclFlags{TzvAclFlag::P}, {}), u"P");
}

TEST(SddlBuilders, AceFieldsAndBracedGuids) {
  const TzvGuid object = zvStringToGuid(u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  const TzvGuid inherited = zvStringToGuid(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  // The flags are given as CI, OI and come out in bit order. An account passed as text is copied
  // into the last field unchanged, while a SID kind is turned into its abbreviation.
  EXPECT_EQ(zvAce(TzvAceType::OA, {TzvAceRight::RP}, TzvString(u"S-1-5-32-544"), {TzvAceFlag::CI, TzvAceFlag::OI},
                  object, inherited),
            u"(OA;CIOI;RP;{00112233-4455-6677-8899-AABBCCDDEEFF};{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0};S-1-5-32-544)");
  EXPECT_EQ(zvAce(TzvAceType::D, {TzvAceRight::GX}, TzvSidType::stEveryone), u"(D;;GX;;;WD)");
  // An absent object GUID still keeps its empty field, so the inherited GUID stays in the fifth
  // position.
  EXPECT_EQ(zvAce(TzvAceType::A, {TzvAceRight::GX}, TzvSidType::stEveryone, {}, std::nullopt, inherited),
            u"(A;;GX;;{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0};WD)");
}

TEST(SddlBuilders, ReservationDefaults) {
  // Each SID kind gets one allow entry with GX, again in enum order: SY (19) comes before NS (36)
  // although it was passed second. The current user is the last kind, so its full SID ends the
  // list below.
  EXPECT_EQ(TzvUrlAcl::uaDefaultSddlForSidTypes({TzvSidType::stNetworkService, TzvSidType::stLocalSystem}),
            u"D:(A;;GX;;;SY)(A;;GX;;;NS)");
  EXPECT_EQ(TzvUrlAcl::uaDefaultSddlForSidTypes({}), u"D:NO_ACCESS_CONTROL");
  EXPECT_EQ(TzvUrlAcl::uaDefaultSddlForSidTypes(
                {TzvSidType::stCurrentUser, TzvSidType::stLocalSystem, TzvSidType::stNetworkService}),
            u"D:(A;;GX;;;SY)(A;;GX;;;NS)(A;;GX;;;" + zvGetCurrentUserSid() + u")");
}
