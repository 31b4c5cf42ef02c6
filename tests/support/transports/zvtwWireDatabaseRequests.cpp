// Request builders of the database block (see the header).
#include "zvtwWireDatabaseRequests.h"

#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvstMessages.h"

namespace {

// The packed first-generation table layout: first name at 4, second at 260, index ID at 516.
constexpr size_t cWdrNameSlot = 256;

} // namespace

TzvWireRequest zvWireDatabaseTransactionStart(TzvBaseID aDatabaseID, bool aFailSafe, bool aSnapshot) {
  return {zvnmDatabaseTransactionStart,
          TzvWirePacked().UInt32(aDatabaseID).Byte(aFailSafe ? 1 : 0).Byte(aSnapshot ? 1 : 0).Bytes()};
}

TzvWireRequest zvWireDatabaseTransactionStartWith(TzvBaseID aDatabaseID, bool aFailSafe, bool aSnapshot,
                                                  const std::vector<TzvBaseID>& aCursorIDs) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).Boolean(aFailSafe).Boolean(aSnapshot);
  // The count is the only thing that tells a reader where the IDs end, as no list markers surround
  // them. An empty list sends a count of 0 and nothing more.
  t.Integer(static_cast<int32_t>(aCursorIDs.size()));
  for (TzvBaseID id : aCursorIDs)
    t.Integer(static_cast<int32_t>(id));
  return {zvnmDatabaseTransactionStartWith, t.Bytes()};
}

TzvWireRequest zvWireDatabaseID(TzvMsgID aMsgID, TzvBaseID aDatabaseID) {
  return {aMsgID, TzvWirePacked().UInt32(aDatabaseID).Bytes()};
}

// The dictionary writes itself into the same typed body and comes last. aVersion is handed on to
// it unchanged and is not itself sent as a field here.
TzvWireRequest zvWireDatabaseTableBuild(TzvBaseID aDatabaseID, const TzvString& aTable, TzvDataDictionary& aDictionary,
                                        bool aOverwrite, const std::optional<TzvWireTableScope>& aScope,
                                        int32_t aVersion) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).Boolean(aOverwrite);
  // Scope and password go between the overwrite flag and the table name. No field announces them,
  // so without a scope the table name directly follows the flag.
  if (aScope) {
    t.Integer(aScope->Scope);
    t.Writer().WriteWideString_(aScope->Password);
  }
  t.String(aTable);
  aDictionary.WriteToWriter(t.Writer(), aVersion);
  return {zvnmDatabaseTableBuild, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableRestructure(TzvBaseID aDatabaseID, const TzvString& aTable,
                                              TzvDataDictionary& aDictionary, const std::vector<TzvString>& aMappings,
                                              int32_t aVersion) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  aDictionary.WriteToWriter(t.Writer(), aVersion);
  // The mappings are bounded by list markers and have no count, so the markers are written even
  // when there are none.
  t.Writer().WriteListBegin();
  for (const TzvString& m : aMappings)
    t.String(m);
  t.Writer().WriteListEnd();
  return {zvnmDatabaseTableRestructure, t.Bytes()};
}

// Differs from the first restructure request in two places: a password stands before the
// dictionary, and a mapper descriptor that writes itself replaces the list of mapping strings.
TzvWireRequest zvWireDatabaseTableRestructure2(TzvBaseID aDatabaseID, const TzvString& aTable,
                                               const TzvString& aPassword, TzvDataDictionary& aDictionary,
                                               TzvBaseTableMapperDescriptor& aMapper, int32_t aVersion) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  // The dictionary and the mapper get the same aVersion, so both parts of one request are written
  // for the same version.
  aDictionary.WriteToWriter(t.Writer(), aVersion);
  aMapper.WriteToWriter(t.Writer(), aVersion);
  return {zvnmDatabaseTableRestructure2, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTablePacked(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const std::string& aFirstName,
                                         const std::string& aSecondName, int32_t aIndexID, bool aFullLayout) {
  TzvWirePacked p;
  p.UInt32(aDatabaseID).ShortString(aFirstName, cWdrNameSlot);
  // The short layout ends after the first name, at 4 + 256 = 260 bytes, and ignores aSecondName
  // and aIndexID. The full one adds another slot and the index ID, 520 bytes in all.
  if (aFullLayout) p.ShortString(aSecondName, cWdrNameSlot).Int32(aIndexID);
  return {aMsgID, p.Bytes()};
}

TzvWireRequest zvWireDatabaseTable2(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aTable,
                                    const TzvString& aPassword) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  return {aMsgID, t.Bytes()};
}

// Extends the body of zvWireDatabaseTable2 by index name and index ID, so the two must keep the
// same order of database ID, table and password.
TzvWireRequest zvWireDatabaseTableIndex2(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aTable,
                                         const TzvString& aPassword, const TzvString& aIndexName, int32_t aIndexID) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.String(aIndexName).Integer(aIndexID);
  return {aMsgID, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableRename2(TzvBaseID aDatabaseID, const TzvString& aOldName, const TzvString& aNewName,
                                          const TzvString& aPassword) {
  TzvWireTyped t;
  // Both names come before the password, the old one first; swapping them would still give a
  // well-formed body, but for the opposite rename.
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aOldName).String(aNewName);
  t.Writer().WriteWideString_(aPassword);
  return {zvnmDatabaseTableRename2, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableGetDictionaryCached(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                      const TzvString& aPassword, bool aCached, const TzvGuid& aGuid,
                                                      int32_t aCurrentID) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.Boolean(aCached);
  // The flag just written tells a reader whether a GUID and an ID follow. When it is false, aGuid
  // and aCurrentID are ignored.
  if (aCached) {
    t.Writer().WriteGuid(aGuid);
    t.Integer(aCurrentID);
  }
  return {zvnmDatabaseTableGetDictionaryCached, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableAddIndex(TzvBaseID aDatabaseID, const TzvString& aTable, TzvIndexDescriptor& aIndex,
                                           bool aLeading, const TzvString& aPassword, bool aNewDefault,
                                           int32_t aVersion) {
  TzvWireTyped t;
  // The leading form puts password and default flag before the database ID, unlike most table
  // requests here. Without aLeading both arguments are ignored and the body starts with the
  // database ID.
  if (aLeading) {
    t.Writer().WriteWideString_(aPassword);
    t.Boolean(aNewDefault);
  }
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  // The index descriptor writes itself at the end of the body, after everything needed to find the
  // table.
  aIndex.SaveStandalone(t.Writer(), aVersion);
  return {zvnmDatabaseTableAddIndex, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableAddField(TzvBaseID aDatabaseID, const TzvString& aTable, TzvFieldDescriptor& aField,
                                           const TzvString& aPassword, int32_t aVersion) {
  TzvWireTyped t;
  // The password comes first here in every case; there is no switch for it as there is when adding
  // an index.
  t.Writer().WriteWideString_(aPassword);
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  aField.SaveStandalone(t.Writer(), aVersion);
  return {zvnmDatabaseTableAddField, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableAutoIncGet(TzvBaseID aDatabaseID, const TzvString& aTable, bool aLeading,
                                             const TzvString& aPassword) {
  TzvWireTyped t;
  // As with adding an index, the optional password goes in front, so the first value of the body
  // is either a wide string or the database ID.
  if (aLeading) t.Writer().WriteWideString_(aPassword);
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  return {zvnmnmDatabaseTableAutoIncGet, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableChangePassword(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                 const TzvString& aOldPassword, const TzvString& aNewPassword) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  // The old password must precede the new one. Both are wide strings, so nothing in the body would
  // show that they had been exchanged.
  t.Writer().WriteWideString_(aOldPassword);
  t.Writer().WriteWideString_(aNewPassword);
  return {zvnmDatabaseTableChangePassword, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableBackup(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aPassword,
                                         TzvBaseID aTargetID) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  // The target's ID closes the body, apart from the source database's ID that opens it.
  t.Integer(static_cast<int32_t>(aTargetID));
  return {zvnmDatabaseTableBackup, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableVerifyChecksum(TzvBaseID aDatabaseID, const TzvString& aTable,
                                                 const TzvString& aPassword, bool aRaw, bool aForceRecheck) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.Boolean(aRaw).Boolean(aForceRecheck);
  return {zvnmDatabaseTableVerifyChecksum, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableStreamRead(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aPassword,
                                             const TzvString& aStreamName) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.String(aStreamName);
  return {zvnmDatabaseTableStreamRead, t.Bytes()};
}

TzvWireRequest zvWireDatabaseTableStreamWrite(TzvBaseID aDatabaseID, const TzvString& aTable,
                                              const TzvString& aPassword, const TzvString& aStreamName,
                                              const std::vector<uint8_t>& aData, int64_t aCount) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID)).String(aTable);
  t.Writer().WriteWideString_(aPassword);
  t.String(aStreamName);
  // Any negative aCount stands for the real size of the data. Otherwise the number is sent as
  // given, so a count of 8 with 5 bytes of data announces 8 and sends 5. The field has 32 bits, so
  // a larger count does not fit.
  t.Integer(static_cast<int32_t>(aCount < 0 ? static_cast<int64_t>(aData.size()) : aCount));
  std::vector<uint8_t> body = t.Bytes();
  // The data follows the typed fields as plain bytes, without type or markers; the count above is
  // its only description.
  body.insert(body.end(), aData.begin(), aData.end());
  return {zvnmDatabaseTableStreamWrite, std::move(body)};
}

TzvWireRequest zvWireDatabaseTimeout(TzvMsgID aMsgID, TzvBaseID aDatabaseID, uint32_t aTimeout) {
  return {aMsgID, TzvWirePacked().UInt32(aDatabaseID).UInt32(aTimeout).Bytes()};
}

TzvWireRequest zvWireDatabaseStatementExecDirect(TzvBaseID aDatabaseID, const TzvString& aQueryText,
                                                 const std::vector<TzvWireSqlParam>& aParams,
                                                 std::optional<int32_t> aFormat, std::optional<int32_t> aStatementType,
                                                 int32_t aOpenMode, uint32_t aTimeout, std::optional<int32_t> aCount) {
  TzvWireTyped t;
  // The time-out is unsigned but travels as a signed integer, so 0xFFFFFFFF is sent as -1.
  t.Integer(static_cast<int32_t>(aDatabaseID)).Integer(static_cast<int32_t>(aTimeout));
  // When left out, the query text directly follows the time-out, so this optional field changes
  // the position of all later ones.
  if (aStatementType) t.Integer(*aStatementType);
  t.Writer().WriteWideString_(aQueryText);
  // aCount replaces only the announced number. The loop below still writes each entry of aParams,
  // so a count of 3 with one parameter announces 3 and sends 1.
  t.Integer(aCount ? *aCount : static_cast<int32_t>(aParams.size()));
  // The format is sent once, before the first parameter, and not at all without parameters,
  // whatever aCount says.
  if (!aParams.empty() && aFormat) t.Integer(*aFormat);
  for (const TzvWireSqlParam& p : aParams) {
    t.String(p.Name);
    // The parameter type exists only from format 2 on. With format 1 or no format, the data type
    // directly follows the name.
    if (aFormat && *aFormat >= 2) t.Integer(p.ParamType);
    t.Integer(p.DataType).Integer(static_cast<int32_t>(p.Data.size()));
    // The size before this is sent in any case, and at 0 the markers are left out too. A reader
    // must therefore expect a list only after a nonzero size.
    if (!p.Data.empty()) {
      t.Writer().WriteListBegin();
      t.Writer().Write(p.Data.data(), static_cast<int32_t>(p.Data.size()));
      t.Writer().WriteListEnd();
    }
  }
  // The open mode comes after the parameters, so a reader must get through all of them correctly
  // to find it.
  t.Integer(aOpenMode);
  return {zvnmDatabaseStatementExecDirect, t.Bytes()};
}

TzvWireRequest zvWireDatabaseOption(TzvMsgID aMsgID, TzvBaseID aDatabaseID, const TzvString& aName,
                                    const TzvString& aValue) {
  TzvWireTyped t;
  t.Integer(static_cast<int32_t>(aDatabaseID));
  // The name is chosen by the numeric range of the message ID, both ends included. A new message
  // numbered between the two would get a name as well, and IDs outside the range do not.
  if (aMsgID >= zvnmDatabaseOptionClear && aMsgID <= zvnmDatabaseOptionGetEffective) t.String(aName);
  // Only the set message carries a value; for every other ID aValue is ignored.
  if (aMsgID == zvnmDatabaseOptionSet) t.String(aValue);
  return {aMsgID, t.Bytes()};
}
