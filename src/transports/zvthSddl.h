// Security descriptor strings in the descriptor definition language: the SID abbreviations, the ACE and ACL token
// vocabularies and the builders that join them into ACE, ACL and descriptor texts. URL reservations carry such a
// text; the current user's SID is the usual form of a Unix user, "S-1-22-1-" followed by the uid.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvthEnumSet.h"

using TzvSddlString = TzvString;
using TzvAceString = TzvString;

// The 62 SID kinds, in this order; their abbreviations come from zvSidTypeToString.
enum class TzvSidType : uint8_t {
  stDomainAdministrators, stDomainGuests, stDomainUsers, stEnterpriseDomainControllers, stDomainDomainControllers,
  stDomainComputers, stBuiltinAdministrators, stBuiltinGuests, stBuiltinUsers, stLocalAdmin, stLocalGuest,
  stAccountOperators, stBackupOperators, stPrinterOperators, stServerOperators, stAuthenticatedUsers, stPersonalSelf,
  stCreatorOwner, stCreatorGroup, stLocalSystem, stPowerUsers, stEveryone, stReplicator, stInteractive, stNetwork,
  stService, stRestrictedCode, stWriteRestrictedCode, stAnonymous, stSchemaAdministrators, stCertServAdministrators,
  stRasServers, stEnterpriseAdmins, stGroupPolicyAdmins, stAliasPrew2kCompAcc, stLocalService, stNetworkService,
  stRemoteDesktop, stNetworkConfigurationOps, stPerfmonUsers, stPerflogUsers, stIISUsers, stCryptoOperators,
  stOwnerRights, stEventLogReaders, stEnterpriseRoDCs, stCertsvcDComAccess, stAllAppPackages,
  stRDSRemoteAccessServers, stRDSEndpointServers, stRDSManagementServers, stUserModeDrivers, stHyperVAdmins,
  stCloneableControllers, stAccessControlAssistanceOps, stRemoteManagementUsers, stAuthorityAsserted,
  stServiceAsserted, stProtectedUsers, stKeyAdmins, stEnterpriseKeyAdmins, stCurrentUser
};
inline constexpr int zvcSidTypeCount = 62;
using TzvSidTypes = TzvEnumSet64<TzvSidType>;

// ACE types (one value), 17 tokens.
enum class TzvAceType : uint8_t { A, D, OA, OD, AU, AL, OU, OL, ML, TL, XA, XD, RA, SP, XU, ZA, FL };
inline constexpr int zvcAceTypeCount = 17;

// Access rights, 28 tokens.
enum class TzvAceRight : uint8_t {
  RP, WP, CC, DC, LC, SW, LO, DT, CR, RC, WD, WO, SD, GA, GR, GW, GX, FA, FR, FW, FX, KA, KR, KW, KX, NW, NR, NX
};
inline constexpr int zvcAceRightCount = 28;
using TzvAceRights = TzvEnumSet64<TzvAceRight>;

// ACE flags, 9 tokens.
enum class TzvAceFlag : uint8_t { CI, OI, NP, IO, ID, CR, TP, SA, FA };
inline constexpr int zvcAceFlagCount = 9;
using TzvAceFlags = TzvEnumSet64<TzvAceFlag>;

// ACL flags, 3 tokens.
enum class TzvAclFlag : uint8_t { P, AR, AI };
inline constexpr int zvcAclFlagCount = 3;
using TzvAclFlags = TzvEnumSet64<TzvAclFlag>;

// The token of each value, by position.
TzvString zvAceTypeToString(TzvAceType aType);
// The tokens of the set bits in bit order, without separators.
TzvString zvAclFlagsToString(TzvAclFlags aFlags);
TzvString zvAceRightsToString(TzvAceRights aRights);
TzvString zvAceFlagsToString(TzvAceFlags aFlags);

// The abbreviation of a SID kind; for stCurrentUser the current user's SID.
TzvString zvSidTypeToString(TzvSidType aType);
// "S-1-22-1-" followed by the effective uid of the process.
TzvString zvGetCurrentUserSid();

// "O:", "G:", "D:" and "S:" sections, each only when its part is given, in this order.
TzvSddlString zvSddl(const std::optional<TzvString>& aOwner, const std::optional<TzvString>& aGroup,
                     const std::optional<TzvString>& aDacl, const std::optional<TzvString>& aSacl);

// The flag tokens followed by every ACE; "NO_ACCESS_CONTROL" when both are empty.
TzvString zvAcl(TzvAclFlags aFlags, const std::vector<TzvAceString>& aAces);
TzvString zvAcl(const TzvString& aFlags, const std::vector<TzvAceString>& aAces);

// "(type;flags;rights;object GUID;inherited object GUID;SID)", each given GUID in braced form.
TzvAceString zvAce(TzvAceType aType, TzvAceRights aRights, const TzvString& aSid, TzvAceFlags aFlags = {},
                   const std::optional<TzvGuid>& aObjectGuid = std::nullopt,
                   const std::optional<TzvGuid>& aInheritObjectGuid = std::nullopt);
TzvAceString zvAce(TzvAceType aType, TzvAceRights aRights, TzvSidType aSid, TzvAceFlags aFlags = {},
                   const std::optional<TzvGuid>& aObjectGuid = std::nullopt,
                   const std::optional<TzvGuid>& aInheritObjectGuid = std::nullopt);

// One ACE per member of the set, in ascending order of the kind.
std::vector<TzvAceString> zvAces(TzvAceType aType, TzvAceRights aRights, TzvSidTypes aSids, TzvAceFlags aFlags = {},
                                 const std::optional<TzvGuid>& aObjectGuid = std::nullopt,
                                 const std::optional<TzvGuid>& aInheritObjectGuid = std::nullopt);
