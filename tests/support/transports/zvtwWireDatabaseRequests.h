// Request builders of the database block's transaction, table, maintenance, statement, path, time-out and option
// messages for the wire test client (zvtwWireClient.h). Dictionaries, field and index descriptors travel in their
// stream forms, written for aVersion (the client's protocol version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvtwWireClient.h"

class TzvBaseTableMapperDescriptor;
class TzvDataDictionary;
class TzvFieldDescriptor;
class TzvIndexDescriptor;

// ---- transactions
// ----------------------------------------------------------------------------------------------------

// 513: fail-safe and snapshot bytes at 4 and 5.
TzvWireRequest zvWireDatabaseTransactionStart(TzvBaseID aDatabaseID, bool aFailSafe = false, bool aSnapshot = false);
// 514: the flags, then the cursor count and the cursor IDs.
TzvWireRequest zvWireDatabaseTransactionStartWith(TzvBaseID aDatabaseID, bool aFailSafe, bool aSnapshot,
                                                  const std::vector<TzvBaseID>& aCursorIDs);
// 515, 516, 517, 518 (and any packed request of the database ID alone: 547, 550, 593, 594, 595).
TzvWireRequest zvWireDatabaseID(TzvMsgID aMsgID, TzvBaseID aDatabaseID);

// ---- tables
// ----------------------------------------------------------------------------------------------------------

// The table scope and password a build may carry; without them the table is persistent and has no password.
struct TzvWireTableScope {
  int32_t Scope = 0;
  TzvString Password;
};
// 529: overwrite, [scope, password], table name, the dictionary.
TzvWireRequest zvWireDatabaseTableBuild(TzvBaseID aDatabaseID, const TzvString& aTable, TzvDataDictionary& aDictionary,
                                        bool aOverwrite = false,
                                        const std::optional<TzvWireTableScope>& aScope = std::nullopt,
                                        int32_t aVersion = 47500);
// 532: table name, the new dictionary, the mappings ("Target=Source" or a target alone) in a list.
TzvWireRequest zvWireDatabaseTableRestructure(TzvBaseID aDatabaseID, const TzvString& aTable,
                                              TzvDataDictionary& aDictionary, const std::vector<TzvString>& aMappings,
                                              int32_t aVersion = 47500);
// 1812: table name, password, the new dictionary, the mapper description in its stream form.
TzvWireRequest zvWireDatabaseTableRestructure2(TzvBaseID aDatabaseID, const TzvString& aTable,
                                               const TzvString& aPassword, TzvDataDictionary& aDictionary,
                                               TzvBaseTableMapperDescriptor& aMapper, int32_t aVersion = 47500);
// The first-generation packed table request: first name at 4, second name at 260, index ID at 516 (530, 531, 534 to
// 538, 545, 546). aFullLayout false stops after the first name.
TzvWireRequest zvWireDatabaseTablePacked(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const std::string& aFirstName,
                                         const std::string& aSecondName = {}, int32_t aIndexID = 0,
                                         bool aFullLayout = false);
// The second generation's table name and password (1810, 1816, 1817, 1818, 1825, 1826).
TzvWireRequest zvWireDatabaseTable2(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aTable,
                                    const TzvString& aPassword = {});
// 1811, 1814: table, password, index name, index ID.
TzvWireRequest zvWireDatabaseTableIndex2(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aTable,
                                         const TzvString& aPassword, const TzvString& aIndexName, int32_t aIndexID);
// 1815: old name, new name, password.
TzvWireRequest zvWireDatabaseTableRename2(TzvBaseID aDatabaseID, const TzvString& aOldName, const TzvString& aNewName,
                                          const TzvString& aPassword = {});
// 1829: as 1826, then whether the client holds a cached dictionary and, when it does, its GUID and current ID.
TzvWireRequest zvWireDatabaseTableGetDictionaryCached(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                      const TzvString& aPassword, bool aCached,
                                                      const TzvGuid& aGuid = {}, int32_t aCurrentID = 0);
// 533: [password, new default] only when aLeading, then the database ID, table and the index descriptor.
TzvWireRequest zvWireDatabaseTableAddIndex(TzvBaseID aDatabaseID, const TzvString& aTable, TzvIndexDescriptor& aIndex,
                                           bool aLeading = false, const TzvString& aPassword = {},
                                           bool aNewDefault = false, int32_t aVersion = 47500);
// 542: password, database ID, table, the field descriptor.
TzvWireRequest zvWireDatabaseTableAddField(TzvBaseID aDatabaseID, const TzvString& aTable, TzvFieldDescriptor& aField,
                                           const TzvString& aPassword = {}, int32_t aVersion = 47500);
// 548: [password] only when aLeading, then the database ID and the table.
TzvWireRequest zvWireDatabaseTableAutoIncGet(TzvBaseID aDatabaseID, const TzvString& aTable, bool aLeading = false,
                                             const TzvString& aPassword = {});
// 539: table, old password, new password.
TzvWireRequest zvWireDatabaseTableChangePassword(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                 const TzvString& aOldPassword, const TzvString& aNewPassword);
// 540: table, password, target database ID.
TzvWireRequest zvWireDatabaseTableBackup(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aPassword,
                                         TzvBaseID aTargetID);
// 541: table, password, raw, force recheck.
TzvWireRequest zvWireDatabaseTableVerifyChecksum(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                 const TzvString& aPassword, bool aRaw, bool aForceRecheck);
// 625: table, password, stream name.
TzvWireRequest zvWireDatabaseTableStreamRead(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aPassword,
                                             const TzvString& aStreamName);
// 626: table, password, stream name, the byte count (aCount, or the data's size when negative), the raw bytes.
TzvWireRequest zvWireDatabaseTableStreamWrite(TzvBaseID aDatabaseID, const TzvString& aTable,
                                              const TzvString& aPassword, const TzvString& aStreamName,
                                              const std::vector<uint8_t>& aData, int64_t aCount = -1);

// ---- statements, time-out, options
// -----------------------------------------------------------------------------------

// 577 and 752: the time-out at 4.
TzvWireRequest zvWireDatabaseTimeout(TzvMsgID aMsgID, TzvBaseID aDatabaseID, uint32_t aTimeout);
// One parameter of 578.
struct TzvWireSqlParam {
  TzvString Name;
  int32_t ParamType = 1;
  int32_t DataType = 0;
  std::vector<uint8_t> Data;
};
// 578: time-out, [statement type], the text, the parameters (with the format number when given), the open mode.
TzvWireRequest zvWireDatabaseStatementExecDirect(TzvBaseID aDatabaseID, const TzvString& aQueryText,
                                                 const std::vector<TzvWireSqlParam>& aParams = {},
                                                 std::optional<int32_t> aFormat = std::nullopt,
                                                 std::optional<int32_t> aStatementType = std::nullopt,
                                                 int32_t aOpenMode = 0, uint32_t aTimeout = 1000,
                                                 std::optional<int32_t> aCount = std::nullopt);
// 755 to 760: the name (755-758) and the value (756).
TzvWireRequest zvWireDatabaseOption(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aName = {},
                                    const TzvString& aValue = {});
