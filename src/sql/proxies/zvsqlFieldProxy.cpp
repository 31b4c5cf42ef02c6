/*
 * Gives SQL code typed access to one column of a table's record buffer. Position, length and type
 * are taken from the field descriptor once, and reads and writes then go to the buffer the owner
 * table currently returns, with a null bit beside the data. Plain numbers take short paths that
 * must produce the same bytes as the general conversion, and these turn derived proxies away by an
 * exact type test. BLOB columns keep a BLOB number in the record, while their content goes through
 * the cursor under a record id. A list owns the proxies and finds them by lower-cased name.
 */
#include "zvsqlFieldProxy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllConvertException.h"
#include "zvllLocale.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerBaseCursor.h"

namespace {

using T = TzvFieldType;

// The SQL type of a stored type: auto-increment and row revision read as unsigned 32-bit, reference numbers as 64-bit.
TzvFieldType SqlTypeOf(TzvFieldType aType) noexcept {
  switch (aType) {
  case T::zvtAutoInc:
  case T::zvtRecRev:
    return T::zvtWord32;
  case T::zvtRefNr:
    return T::zvtInt64;
  default:
    return aType;
  }
}

// The text types for which GetValue can switch the padding off.
bool IsPaddedTextType(TzvFieldType aType) noexcept {
  return aType == T::zvtShortString || aType == T::zvtNullString || aType == T::zvtWideString;
}

TzvBytes Utf16Bytes(const TzvString& aText) {
  TzvBytes bytes(aText.size() * 2);
  // The code units are copied as they lie in memory, two bytes each: "ab" gives 4 bytes. The test
  // for empty keeps memcpy from being called with null pointers.
  if (!bytes.empty()) std::memcpy(bytes.data(), aText.data(), bytes.size());
  return bytes;
}

TzvBytes CodePageBytes(const TzvString& aText, uint32_t aCodePage) {
  TzvAnsiString text;
  if (!zvStringToCodePage(aText, aCodePage, text))
    throw EzvInternalSQLException(u"Text cannot be stored in code page " + zvIntToDecStr(static_cast<int64_t>(aCodePage)));
  return TzvBytes(text.begin(), text.end());
}

} // namespace

// ---- TzvSqlFieldProxy ----------------------------------------------------------------------------------------------

void TzvSqlFieldProxy::RebindCursor(TzvSqlAbstractCursor* aCursor, TzvFieldsDescriptor* aFields) noexcept {
  // Offset, length and types cached by the constructor are not refreshed, so the new descriptor
  // must lay this column out in the same way.
  FCursor = aCursor;
  FFieldsDescriptor = aFields;
  FDescriptor = aFields->FieldDescriptor(FIndex);
}

TzvSqlFieldProxy::TzvSqlFieldProxy(TzvSqlTableProxy* aOwnerTable, int32_t aIndex) : FOwnerTable(aOwnerTable) {
  if (aOwnerTable == nullptr || aOwnerTable->FieldsDescriptor() == nullptr)
    throw EzvInternalSQLException(u"A field proxy needs a table with fields");
  FFieldsDescriptor = aOwnerTable->FieldsDescriptor();
  FIndex = aOwnerTable->CheckFieldIndex(aIndex);
  FCursor = aOwnerTable->Cursor();
  FDescriptor = FFieldsDescriptor->FieldDescriptor(aIndex);
  fName = FDescriptor->Name();
  FRealType = FDescriptor->FieldType();
  // Two types are kept: FRealType decides BLOB handling and hash size, FType how the bytes are
  // read and written. An auto-increment column thus reads as an unsigned 32-bit number.
  FType = SqlTypeOf(FRealType);
  FIsBlob = zvBlobFieldTypes.Contains(FRealType);
  fFieldBufferOffset = FDescriptor->Offset();
  fFieldBufferLength = FDescriptor->Length();
  sfpCodepage = FDescriptor->UsedStorageCodePage();
  sfpUnits = FDescriptor->Units();
  sfpDecPl = FDescriptor->DecPl();
  // Without a database the pointer keeps its initial value, and SetValueConverted uses the
  // thread's locale when it is null.
  if (aOwnerTable->Database() != nullptr) FFormatSettings = &aOwnerTable->Database()->FormatSettings();
}

TzvString TzvSqlFieldProxy::Name() {
  return FDescriptor->Name();
}

TzvString TzvSqlFieldProxy::Description() {
  return FDescriptor->Desc();
}

bool TzvSqlFieldProxy::IsNull() {
  // A pending row is read out of line, so that this test of every row keeps no frame.
  if (FOwnerTable->RowPending()) [[unlikely]]
    return IsNullOfPendingRow();
  return FFieldsDescriptor->IsRecordFieldNullFast(FIndex, FOwnerTable->RecordBuffer());
}

bool TzvSqlFieldProxy::IsNullOfPendingRow() {
  // The same test as in IsNull; here the call of RecordBuffer() also reads the pending row in.
  return FFieldsDescriptor->IsRecordFieldNullFast(FIndex, FOwnerTable->RecordBuffer());
}

int32_t TzvSqlFieldProxy::GetSize() {
  return sfpUnits;
}

int32_t TzvSqlFieldProxy::GetPhysicalSize() {
  return fFieldBufferLength;
}

int32_t TzvSqlFieldProxy::GetHashBufferSize() {
  // The size is a multiple of the bytes the field takes in the record: a 4-byte integer gives 16,
  // a 21-byte short string 168. A GUID has the fixed size 320.
  switch (FRealType) {
  case T::zvtGuid:
    return 4 * 80;
  case T::zvtBlobMemo:
  case T::zvtShortString:
  case T::zvtNullString:
  case T::zvtWideString:
  case T::zvtBlobWideMemo:
    return 8 * fFieldBufferLength;
  default:
    return 4 * fFieldBufferLength;
  }
}

int32_t TzvSqlFieldProxy::GetDecimals() {
  return sfpDecPl;
}

TzvVariant TzvSqlFieldProxy::GetValue(TzvSqlContext* aContext, bool aCast, TzvFieldType aAsType, bool aPad) {
  // While grouping, the value comes from the key being iterated and not from the record buffer;
  // the cast and padding arguments then have no effect.
  if (aContext != nullptr && aContext->fIteratorData != nullptr) return GetGroupedKeyValue(aContext);
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  if (FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record)) return TzvVariant::Null();
  // The record holds just the BLOB number, so this must branch off before the bytes are decoded. A
  // requested cast is ignored for BLOBs.
  if (FIsBlob) return ReadBlob();
  const TzvFieldType type = aCast ? aAsType : FType;
  int32_t decimals = sfpDecPl;
  // Padding needs both aPad and, where there is a context, its PadValues. If either is missing, 0
  // decimals are passed for the text types.
  if (IsPaddedTextType(type) && !(aPad && (aContext == nullptr || aContext->PadValues))) decimals = 0;
  TzvVariant result;
  VariantFromNative(type, sfpCodepage, sfpUnits, decimals, record + fFieldBufferOffset, fFieldBufferLength, result);
  return result;
}

void TzvSqlFieldProxy::ReadValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // The numbers a column reference reads per row, as VariantFromNative reads them for the field's SQL type; a
  // grouped key, a BLOB or a derived proxy (a computed column) takes GetValue's way.
  if (typeid(*this) == typeid(TzvSqlFieldProxy) && (aContext == nullptr || aContext->fIteratorData == nullptr)) {
    const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
    const uint8_t* p = record + fFieldBufferOffset;
    const bool isNull = FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record);
    switch (FType) {
    case T::zvtInt32:
      // A field shorter than its type leaves the switch and goes through GetValue, so no bytes
      // beyond the field are read here.
      if (fFieldBufferLength < 4) break;
      aValue = isNull ? TzvVariant::Null() : TzvVariant(zvReadInt32LE(p));
      return;
    case T::zvtInt64:
      if (fFieldBufferLength < 8) break;
      aValue = isNull ? TzvVariant::Null() : TzvVariant(zvReadInt64LE(p));
      return;
    case T::zvtDouble:
      if (fFieldBufferLength < 8) break;
      aValue = isNull ? TzvVariant::Null() : TzvVariant(zvReadDoubleLE(p));
      return;
    default:
      break;
    }
  }
  // The boolean type is a mere filler: with aCast false GetValue uses the field's own SQL type.
  aValue = GetValue(aContext, false, T::zvtBoolean, true);
}

TzvVariant TzvSqlFieldProxy::GetGroupedKeyValue(const TzvSqlContext* aContext) {
  const auto* data = static_cast<const TzvSqlKeyIterationData*>(aContext->fIteratorData);
  TzvBaseKeyEngine* keys = data->KeyEngine;
  // The key engine's own name lookup (ignoring case, as the dictionary compares names).
  const int32_t segment = keys != nullptr ? keys->GetFieldFromName(fName) : -1;
  if (segment >= 0) {
    const auto* key = static_cast<const uint8_t*>(aContext->fIteratorValues);
    TzvFieldType type = FType;
    int32_t size = 0;
    bool isNull = true;
    const void* value = nullptr;
    uint16_t codePage = 0;
    // Only the success and null answers of this call are used. The value itself is decoded below
    // from the raw key bytes, with the column's own type and code page.
    if (key == nullptr || !keys->GetFieldForFilter(segment, TzvString(), key, type, size, isNull, value, codePage) ||
        isNull)
      return TzvVariant::Null();
    // The segment's stored image starts at its key offset; a composite key field may be shorter than the column.
    int32_t length = fFieldBufferLength;
    // For other key engines the cast gives null and the column's full length stands. A 40-byte
    // column in a composite segment of 20 bytes is decoded from 20 bytes, so the next segment is
    // not read as part of it.
    if (auto* comp = dynamic_cast<TzvCompKeyEngine*>(keys); comp != nullptr)
      length = std::min<int32_t>(length, comp->KeyFieldEngine(segment)->KeyLength());
    TzvVariant result;
    VariantFromNative(FType, sfpCodepage, sfpUnits, sfpDecPl, key + keys->GetKeyFieldOffset(segment), length, result);
    return result;
  }
  throw EzvInternalSQLException(zvFormat(u"Referenced field \"%s\" must be in the grouping list.", {fName}));
}

inline void TzvSqlFieldProxy::ClearNullFlag(uint8_t* aRecord) const noexcept {
  // The null bits follow the aligned record data, one bit for a field, and a set bit means NULL.
  // Field 10 lies in byte 1 (10 >> 3) under mask 4 (1 << 2).
  uint8_t* const flags = aRecord + FFieldsDescriptor->LogRecLenAlign() + (FIndex >> 3);
  *flags = static_cast<uint8_t>(*flags & ~(1u << (FIndex & 7)));
}

void TzvSqlFieldProxy::RaiseNotModifiable() {
  throw EzvInternalSQLException(zvFormat(u"The value of column %s.%s cannot be modified in this context",
                                         {FOwnerTable->Name(), fName}));
}

bool TzvSqlFieldProxy::SetValue(const TzvVariant& aValue, bool aTruncate, bool aTrimBlanks) {
  // On a read-only table a write is refused when it would hit the original record buffer, unless a
  // range is being set. Writes to another buffer of the table pass.
  if (FOwnerTable->IsReadOnly() && !FOwnerTable->InSetRange() &&
      FOwnerTable->RecordBuffer() == FOwnerTable->RecordBufferOrg())
    RaiseNotModifiable();
  // A false answer means that nothing was written, so the general conversion can start afresh. The
  // result of SetValue tells whether a value (true) or NULL (false) was stored.
  if (StoreOwnNumber(aValue)) return true;
  return SetValueConverted(aValue, aTruncate, aTrimBlanks);
}

// A plain number into a number column of its own kind: the bytes VariantToNative writes for it (no range to check,
// no conversion), without the conversion's dispatch. Range keys, inserted rows and result rows write these once per
// row or probe.
bool TzvSqlFieldProxy::StoreOwnNumber(const TzvVariant& aValue) {
  const TzvVarType kind = aValue.VarType();
  if (kind != zvVarInteger && kind != zvVarInt64 && kind != zvVarDouble) return false;
  // The buffer asked for only now: a pending row is read by it (see TzvSqlTableProxy::RecordBuffer).
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  uint8_t* const p = record + fFieldBufferOffset;
  switch (FType) {
  case TzvFieldType::zvtInt32: {
    // A 64-bit value within the column's range (beyond it the conversion raises its error).
    if (kind == zvVarDouble || fFieldBufferLength < 4) return false;
    const int64_t v = aValue.AsInt64();
    // An Int64 value of 3000000000 is passed on to the conversion here, while 5 is stored in 4
    // bytes.
    if (kind != zvVarInteger && (v < INT32_MIN || v > INT32_MAX)) return false;
    zvWriteInt32LE(p, static_cast<int32_t>(v));
    break;
  }
  case TzvFieldType::zvtInt64:
    if (kind == zvVarDouble || fFieldBufferLength < 8) return false;
    zvWriteInt64LE(p, aValue.AsInt64());
    break;
  case TzvFieldType::zvtDouble:
    // Integers do not take this path into a double column; they are left to the conversion.
    if (kind != zvVarDouble || fFieldBufferLength < 8) return false;
    zvWriteDoubleLE(p, aValue.AsDouble());
    break;
  default:
    return false;
  }
  // The field becomes non-null once its bytes are in place. Each rejection above returns before
  // the record is touched.
  ClearNullFlag(record);
  return true;
}

bool TzvSqlFieldProxy::SetValueConverted(const TzvVariant& aValue, bool aTruncate, bool aTrimBlanks) {
  if (zvVarIsEmpty(aValue)) {
    // The BLOB has to go first: once the field is NULL, GetBLOBNo answers 0 and DeleteBlob would
    // find nothing to delete.
    if (FIsBlob) DeleteBlob();
    SetFieldToNull();
    return false;
  }
  if (FIsBlob) {
    WriteBlob(aValue);
    return true;
  }
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  // The old state is remembered because the flag is cleared before the conversion, which may
  // throw.
  const bool wasNull = FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record);
  FFieldsDescriptor->SetRecordFieldNull(FIndex, record, false);
  // For text the stored decimals count only when blanks are to be trimmed; other types use them in
  // any case.
  const int32_t decimals = IsCharType(FType) ? (aTrimBlanks ? sfpDecPl : 0) : sfpDecPl;
  try {
    if (FFormatSettings != nullptr)
      VariantToNative(*FFormatSettings, FType, sfpCodepage, sfpUnits, decimals, aValue, record + fFieldBufferOffset,
                      fFieldBufferLength, aTruncate);
    else
      VariantToNative(zvFormatSettingFromLocaleID(zvGetThreadLocale()), FType, sfpCodepage, sfpUnits, decimals,
                      aValue, record + fFieldBufferOffset, fFieldBufferLength, aTruncate);
  } catch (const Exception& e) {
    // A value that did not convert leaves the field as NULL as it was, never half-written.
    if (wasNull) FFieldsDescriptor->SetRecordFieldNull(FIndex, record, true);
    throw EzvInternalSQLException(e.Message() + u" [Field: " + fName + u"]");
  }
  return true;
}

bool TzvSqlFieldProxy::TakesNumberOf(const TzvSqlFieldProxy& aSource) const noexcept {
  // Both sides must be plain proxies, since a derived one may get its value in another way. Types
  // are compared as SQL types, so a reference number can be copied into a 64-bit column.
  if (typeid(*this) != typeid(TzvSqlFieldProxy) || typeid(aSource) != typeid(TzvSqlFieldProxy) ||
      aSource.FType != FType || aSource.fFieldBufferLength != fFieldBufferLength || FIsBlob || aSource.FIsBlob)
    return false;
  switch (FType) {
  case TzvFieldType::zvtInt32:
    return fFieldBufferLength == 4;
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtDouble:
    return fFieldBufferLength == 8;
  default:
    return false;
  }
}

void TzvSqlFieldProxy::CopyNumberFrom(const TzvSqlFieldProxy& aSource) {
  // Call this only after TakesNumberOf has agreed and when the source is not NULL: the bytes are
  // copied without a look at the source's null bit, and the target ends up non-null.
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  uint8_t* const target = record + fFieldBufferOffset;
  const uint8_t* const source = aSource.FOwnerTable->RecordBuffer() + aSource.fFieldBufferOffset;
  // Lengths of 4 and 8 only (TakesNumberOf): copies of a fixed size.
  if (fFieldBufferLength == 4)
    std::memcpy(target, source, 4);
  else
    std::memcpy(target, source, 8);
  ClearNullFlag(record);
}

bool TzvSqlFieldProxy::StoreInteger(int64_t aValue) noexcept {
  // False means that nothing was stored and the caller has to take another way. Unlike SetValue,
  // this refuses a read-only table even while a range is being set.
  if (typeid(*this) != typeid(TzvSqlFieldProxy) || FOwnerTable->IsReadOnly()) return false;
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  uint8_t* const p = record + fFieldBufferOffset;
  // 3000000000 fits no 32-bit column and gives false, but is stored in a 64-bit one.
  if (FType == TzvFieldType::zvtInt32 && fFieldBufferLength >= 4 && aValue >= INT32_MIN && aValue <= INT32_MAX)
    zvWriteInt32LE(p, static_cast<int32_t>(aValue));
  else if (FType == TzvFieldType::zvtInt64 && fFieldBufferLength >= 8)
    zvWriteInt64LE(p, aValue);
  else
    return false;
  ClearNullFlag(record);
  return true;
}

bool TzvSqlFieldProxy::KeepsValueUnchanged(const TzvVariant& aValue) const noexcept {
  // Adds the state of the table to the test of type and length, so the answer can change when the
  // table's read-only state does.
  return StoresValueAsIs(aValue) && FOwnerTable != nullptr && !FOwnerTable->IsReadOnly();
}

bool TzvSqlFieldProxy::StoresValueAsIs(const TzvVariant& aValue) const noexcept {
  // The bytes SetValue writes for these kinds are the ones VariantFromNative reads back as the same kind.
  bool kept = false;
  switch (aValue.VarType()) {
  case zvVarNull:
    kept = true;
    break;
  case zvVarInteger:
    // The kind must match exactly: an Int64 value of 5 would be stored in a 32-bit column, but
    // read back as a plain integer.
    kept = FType == TzvFieldType::zvtInt32 && fFieldBufferLength >= 4;
    break;
  case zvVarInt64:
    kept = FType == TzvFieldType::zvtInt64 && fFieldBufferLength >= 8;
    break;
  case zvVarDouble:
    kept = FType == TzvFieldType::zvtDouble && fFieldBufferLength >= 8;
    break;
  default:
    return false;
  }
  // This also applies to NULL, so a BLOB column or a derived proxy gives false even for that.
  return kept && !FIsBlob && typeid(*this) == typeid(TzvSqlFieldProxy);
}

int32_t TzvSqlFieldProxy::NumberImage(const TzvVariant& aValue, uint8_t* aImage) const noexcept {
  // Returns the number of bytes written to aImage, 0 when there is no image; the caller provides
  // room for 8. The field length must match exactly here, whereas the record writes accept a
  // longer field.
  if (FIsBlob || typeid(*this) != typeid(TzvSqlFieldProxy)) return 0;
  // SetValue's plain-number writes.
  switch (aValue.VarType()) {
  case zvVarInteger:
    if (FType != TzvFieldType::zvtInt32 || fFieldBufferLength != 4) return 0;
    zvWriteInt32LE(aImage, static_cast<int32_t>(aValue.AsInt64()));
    return 4;
  case zvVarInt64:
    if (FType != TzvFieldType::zvtInt64 || fFieldBufferLength != 8) return 0;
    zvWriteInt64LE(aImage, aValue.AsInt64());
    return 8;
  case zvVarDouble:
    if (FType != TzvFieldType::zvtDouble || fFieldBufferLength != 8) return 0;
    zvWriteDoubleLE(aImage, aValue.AsDouble());
    return 8;
  default:
    return 0;
  }
}

TzvVarType TzvSqlFieldProxy::NumberKind() const noexcept {
  // zvVarEmpty stands for "no plain number". Any other answer is the kind of value for which
  // NumberImage gives an image of this column.
  if (FIsBlob || typeid(*this) != typeid(TzvSqlFieldProxy)) return zvVarEmpty;
  if (FType == TzvFieldType::zvtInt32 && fFieldBufferLength == 4) return zvVarInteger;
  if (FType == TzvFieldType::zvtInt64 && fFieldBufferLength == 8) return zvVarInt64;
  if (FType == TzvFieldType::zvtDouble && fFieldBufferLength == 8) return zvVarDouble;
  return zvVarEmpty;
}

void TzvSqlFieldProxy::SetFieldToNull() {
  // This does not delete a stored BLOB; where the content is to go as well, DeleteBlob has to run
  // before it.
  FFieldsDescriptor->SetRecordFieldNull(FIndex, FOwnerTable->RecordBuffer(), true);
}

// ---- further operations ----

TzvString TzvSqlFieldProxy::QualName() {
  return FOwnerTable->Name() + u"." + Name();
}

void TzvSqlFieldProxy::SetDefault() {
  FCursor->sacSetDefault(FOwnerTable->RecordBuffer(), FIndex);
}

bool TzvSqlFieldProxy::IsHidden() const noexcept {
  return FDescriptor->NoClientAccess();
}

TzvLocaleDescriptor* TzvSqlFieldProxy::GetLocaleDesc() const {
  return FDescriptor->UsedLocaleDescriptor();
}

uint32_t TzvSqlFieldProxy::GetLocale() const {
  // The locale comes from the used descriptor, while GetCodepage and GetLocaleFlags ask
  // LocaleDescriptor(), so the answers may stem from different descriptors. Without a descriptor
  // each gives 0.
  const TzvLocaleDescriptor* locale = GetLocaleDesc();
  return locale != nullptr ? locale->Locale() : 0;
}

uint16_t TzvSqlFieldProxy::GetCodepage() const {
  const TzvLocaleDescriptor* locale = FDescriptor->LocaleDescriptor();
  return locale != nullptr ? locale->StorageCodepage() : 0;
}

uint32_t TzvSqlFieldProxy::GetLocaleFlags() const {
  const TzvLocaleDescriptor* locale = FDescriptor->LocaleDescriptor();
  return locale != nullptr ? locale->Flags() : 0;
}

uint8_t* TzvSqlFieldProxy::GetFieldBuffer() const noexcept {
  return FOwnerTable->RecordBuffer() + fFieldBufferOffset;
}

TzvBlobNr TzvSqlFieldProxy::GetBLOBNo() const noexcept {
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  // 0 stands for "no BLOB", which SetBLOBNo mirrors by storing 0 as NULL.
  if (FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record)) return 0;
  TzvBlobNr nr = 0;
  // The offset in the record need not be aligned for the number's type, hence a byte copy.
  std::memcpy(&nr, record + fFieldBufferOffset, sizeof nr);
  return nr;
}

void TzvSqlFieldProxy::SetBLOBNo(TzvBlobNr aValue) noexcept {
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  if (aValue == 0) {
    FFieldsDescriptor->SetRecordFieldNull(FIndex, record, true);
    return;
  }
  std::memcpy(record + fFieldBufferOffset, &aValue, sizeof aValue);
  FFieldsDescriptor->SetRecordFieldNull(FIndex, record, false);
}

bool TzvSqlFieldProxy::IsBlobRef() {
  const TzvBlobNr nr = GetBLOBNo();
  if (!FIsBlob || nr == 0) return false;
  // The call requires both outputs, but just its yes or no is of interest here.
  TzvString table;
  TzvBlobNr source = 0;
  return FCursor->sbcBlobIsLink(BlobRecID(), FIndex, nr, table, source);
}

// ---- BLOBs ----

TzvRecID TzvSqlFieldProxy::BlobRecID() const {
  const PzvRecordBuffer record = FOwnerTable->RecordBuffer();
  // The record's own reference number has priority; the walked record and the cursor's position
  // are asked in turn when it is 0.
  const TzvRecID id = FCursor->acGetRecID(record);
  if (id.ridRefNr != 0) return id;
  // Inside a walk the buffer holds the walked record (lent by the engine, so not the proxy's own buffer).
  if (const TzvRefNr walked = FOwnerTable->WalkedRecordID(); walked > 0 && !FOwnerTable->HoldsNewRecord())
    return TzvRecID{walked, 0};
  // A table without a reference-number field: the record the cursor stands on when the buffer holds what it read.
  if (!FOwnerTable->HoldsNewRecord() && !FOwnerTable->NoRecord && record == FOwnerTable->RecordBufferOrg())
    if (const TzvRefNr current = FCursor->sacGetRefNr(); current > 0) return TzvRecID{current, 0};
  // No stored record could be named, so BLOB calls run under the insert id, as for a record still
  // being built.
  return zvInsertRecID;
}

uint32_t TzvSqlFieldProxy::StoredBlobLength() {
  const TzvBlobNr nr = GetBLOBNo();
  if (nr == 0) return 0;
  uint32_t length = 0;
  // NULL, an empty BLOB and a failed call all give 0, so the caller cannot tell them apart.
  if (FCursor->sbcBlobGetLength(BlobRecID(), FIndex, nr, length, false, nullptr) != 0) return 0;
  return length;
}

TzvVariant TzvSqlFieldProxy::ReadBlob() {
  const TzvBlobNr nr = GetBLOBNo();
  if (nr == 0) return TzvVariant::Null();
  const TzvRecID id = BlobRecID();
  bool old = FOwnerTable->IsOld();
  uint32_t length = 0;
  TzvResult found = FCursor->sbcBlobGetLength(id, FIndex, nr, length, old, nullptr);
  // A handler that keeps no version apart from the stored BLOB refuses to be asked for the original: the stored one
  // is then the old row's (reading NULL would lose a value the row holds).
  if (found == zvrcCapabilityNotSupported && old) {
    old = false;
    found = FCursor->sbcBlobGetLength(id, FIndex, nr, length, false, nullptr);
  }
  // An empty BLOB reads as NULL, matching WriteBlob, which stores empty content as NULL. A failed
  // length query also gives NULL, whereas a failed read raises.
  if (found != 0 || length == 0) return TzvVariant::Null();
  TzvBytesStream stream;
  if (const TzvResult result = FCursor->sbcBlobRead(id, FIndex, nr, 0, length, &stream, old, nullptr); result != 0)
    throw EzvSqlFieldProxyException(result);
  const TzvBytes& bytes = stream.Bytes();
  switch (FRealType) {
  case T::zvtBlobWideMemo: {
    // An odd last byte is dropped: 5 bytes give 2 characters.
    TzvString text(bytes.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return TzvVariant(std::move(text));
  }
  case T::zvtBlobMemo: {
    TzvString text;
    if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), sfpCodepage,
                            text))
      throw EzvInternalSQLException(u"Memo text of column " + fName + u" does not convert from its code page");
    return TzvVariant(std::move(text));
  }
  default:
    return TzvVariant(bytes);
  }
}

void TzvSqlFieldProxy::DeleteBlob() {
  const TzvBlobNr nr = GetBLOBNo();
  // The record keeps its number after the deletion; callers set the field to NULL next.
  if (nr == 0) return;
  if (const TzvResult result = FCursor->sbcBlobDelete(BlobRecID(), FIndex, nr); result != 0)
    throw EzvSqlFieldProxyException(result);
}

TzvBytes TzvSqlFieldProxy::BlobBytes(const TzvVariant& aValue) const {
  if (zvVarIsByteArrayKind(aValue.VarType())) return aValue.AsBytes();
  const bool wide = aValue.VarType() == zvVarOleStr;
  const TzvString text = wide ? aValue.AsOleStr() : zvVarToOleStr(aValue);
  if (text.empty()) return {};
  // Wide memos always take UTF-16 and plain memos the code page. For other BLOBs the value
  // decides: wide text "ab" is stored as 4 bytes, any other non-binary value as text in the code
  // page.
  if (FRealType == T::zvtBlobWideMemo || (wide && FRealType != T::zvtBlobMemo)) return Utf16Bytes(text);
  return CodePageBytes(text, sfpCodepage);
}

TzvBlobNr TzvSqlFieldProxy::CreateBlob(const TzvRecID& aRecID, const TzvBytes& aBytes) {
  TzvBlobNr nr = 0;
  // Inside a statement the session lock is held already: a server cursor's worker is called directly.
  auto* server = dynamic_cast<TzvServerBaseCursor*>(FCursor);
  TzvResult result =
      server != nullptr ? server->sbcBlobCreate(aRecID, FIndex, nr) : FCursor->BlobCreate(aRecID, FIndex, nr);
  if (result != 0) throw EzvSqlFieldProxyException(result);
  result = FCursor->sbcBlobWrite(aRecID, FIndex, nr, 0, static_cast<uint32_t>(aBytes.size()), aBytes.data());
  if (result != 0) {
    EzvSqlFieldProxyException failure(result); // takes the thread's message before the clean-up can replace it
    (void)FCursor->sbcBlobDelete(aRecID, FIndex, nr);
    throw failure;
  }
  // The number is not yet in the record. WriteBlob enters it through SetBLOBNo, so a failed
  // creation leaves the field as it was.
  return nr;
}

void TzvSqlFieldProxy::WriteBlob(const TzvVariant& aValue) {
  // The bytes are made before anything is stored, so a value that does not convert leaves the
  // existing BLOB alone.
  const TzvBytes bytes = BlobBytes(aValue);
  // The cursor's BLOB calls take 32-bit lengths; this test keeps the casts below from cutting the
  // size.
  if (bytes.size() > UINT32_MAX) throw EzvSqlFieldProxyException(zvrcInvalidParameter);
  const TzvBlobNr nr = GetBLOBNo();
  const TzvRecID id = BlobRecID();
  if (nr == 0) {
    if (bytes.empty()) {
      SetFieldToNull();
      return;
    }
    SetBLOBNo(CreateBlob(id, bytes));
    return;
  }
  if (bytes.empty()) {
    DeleteBlob();
    SetFieldToNull();
    return;
  }
  uint32_t length = 0;
  if (const TzvResult result = FCursor->sbcBlobGetLength(id, FIndex, nr, length, false, nullptr); result != 0)
    throw EzvSqlFieldProxyException(result);
  const auto size = static_cast<uint32_t>(bytes.size());
  // Writing does not shorten a BLOB: 3 new bytes over 10 old ones would leave 7 old bytes at the
  // end. A longer value needs no such step.
  if (size < length)
    if (const TzvResult result = FCursor->sbcBlobTruncate(id, FIndex, nr, size); result != 0)
      throw EzvSqlFieldProxyException(result);
  if (const TzvResult result = FCursor->sbcBlobWrite(id, FIndex, nr, 0, size, bytes.data()); result != 0)
    throw EzvSqlFieldProxyException(result);
}

TzvSqlFieldProxy* zvSqlCreateFieldProxy(TzvSqlTableProxy* aOwnerTable, int32_t aIndex) {
  // The caller owns the new proxy until it passes it to TzvSQLFieldList::AddField.
  return new TzvSqlFieldProxy(aOwnerTable, aIndex);
}

// ---- TzvSQLFieldList -----------------------------------------------------------------------------------------------

TzvSQLFieldList::~TzvSQLFieldList() {
  Clear();
}

// The list takes the proxy over at once, even on failure: it is freed before the exception goes
// on, so the caller must not free it again. The result is the new entry's index.
int32_t TzvSQLFieldList::AddField(TzvSqlFieldProxy* aItem) {
  try {
    TzvString name = aItem->Name();
    TzvString lower = zvFieldNameLowerCase(name);
    fNormalList.push_back({std::move(name), std::move(lower), aItem});
  } catch (...) {
    aItem->Free();
    throw;
  }
  return Count() - 1;
}

TzvSqlFieldProxy* TzvSQLFieldList::FieldByName(const TzvString& aName) const {
  // Names are stored lower-cased, so only the searched one is converted. With equal names the
  // first added wins, and an unknown name gives null.
  const TzvString lower = zvFieldNameLowerCase(aName);
  for (const TzvEntry& entry : fNormalList)
    if (entry.LowerName == lower) return entry.Field;
  return nullptr;
}

void TzvSQLFieldList::Clear() noexcept {
  if (fNormalList.empty()) return;
  std::vector<TzvEntry> entries;
  // The entries are moved out before the proxies are freed, so code run by a proxy's end finds the
  // list already empty.
  entries.swap(fNormalList);
  for (TzvEntry& entry : entries) {
    try {
      entry.Field->Free();
    } catch (...) {
      // A field proxy's end cannot stop the list's.
    }
  }
}
