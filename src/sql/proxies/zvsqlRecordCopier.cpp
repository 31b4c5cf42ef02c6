/*
 * Copies field values from the current record buffer of one table proxy to that of another. Add
 * chooses a copier for each field pair: plain bytes, a converting mapper, a full BLOB copy, a BLOB
 * link, or the value passed through the field proxies. Execute then runs the copiers in the order
 * they were added, or replaces them all by one memmove when Decide finds that the pairs cover the
 * whole record. The byte and map copiers remember indexes and offsets from construction but ask
 * for the record buffers at each run, so the tables may move to other records between runs but
 * must keep their layout.
 */
#include "zvsqlRecordCopier.h"

#include <cstring>

#include "zvllConst.h"
#include "zvsdConst.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"

namespace {

using T = TzvFieldType;

bool IsBlobType(TzvFieldType aType) noexcept {
  return zvBlobFieldTypes.Contains(aType);
}

// Gives the fixed byte width the copier moves for a type. A size of -1 with ctOther means the
// width depends on the field, so the constructor has nothing to compare and MoveBytes uses
// FMoveSize.
TzvSqlCopyType CopyTypeOf(TzvFieldType aType, int32_t& aSize) noexcept {
  switch (aType) {
  case T::zvtBoolean:
  case T::zvtChar:
  case T::zvtByte:
  case T::zvtInt8:
    aSize = 1;
    return TzvSqlCopyType::ct1;
  case T::zvtWideChar:
  case T::zvtWord16:
  case T::zvtInt16:
    aSize = 2;
    return TzvSqlCopyType::ct2;
  case T::zvtWord32:
  case T::zvtInt32:
  case T::zvtAutoInc:
  case T::zvtSingle:
  case T::zvtDate:
  case T::zvtTime:
  case T::zvtRecRev:
    aSize = 4;
    return TzvSqlCopyType::ct4;
  case T::zvtDouble:
  case T::zvtCurrency:
  case T::zvtDateTime:
  case T::zvtBCD:
    aSize = 8;
    return TzvSqlCopyType::ct8;
  case T::zvtExtended:
    aSize = 10;
    return TzvSqlCopyType::ct10;
  default:
    aSize = -1;
    return TzvSqlCopyType::ctOther;
  }
}

// Bits count from the lowest bit of byte 0: field 10 is byte 1 (10 >> 3), bit 2 (10 & 7), mask 4.
// A set bit means null.
bool BitIsSet(const uint8_t* aBitmap, int32_t aField) noexcept {
  return ((aBitmap[aField >> 3] >> (aField & 7)) & 1u) != 0;
}
// Changes one bit and leaves the flags of the seven fields sharing the byte alone.
void SetBit(uint8_t* aBitmap, int32_t aField, bool aValue) noexcept {
  const auto mask = static_cast<uint8_t>(1u << (aField & 7));
  if (aValue)
    aBitmap[aField >> 3] |= mask;
  else
    aBitmap[aField >> 3] &= static_cast<uint8_t>(~mask);
}

} // namespace

// ---- blit copiers ----

TzvSqlBlitFieldCopier::TzvSqlBlitFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField)
    : FSIx(aSourceField->Index()), FTIx(aTargetField->Index()),
      FSBaseRecordLength(aSourceField->OwnerTable()->FieldsDescriptor()->LogicalRecordLength()),
      FTBaseRecordLength(aTargetField->OwnerTable()->FieldsDescriptor()->LogicalRecordLength()),
      FSourceTable(aSourceField->OwnerTable()), FTargetTable(aTargetField->OwnerTable()),
      FSOffset(aSourceField->FieldBufferOffset()), FTOffset(aTargetField->FieldBufferOffset()),
      FMoveSize(aSourceField->GetPhysicalSize()) {
  int32_t size = 0;
  FCopyType = CopyTypeOf(aSourceField->GetRealType(), size);
  // For fixed types MoveBytes ignores FMoveSize and moves the width of the type, so both must
  // agree: a zvtInt32 gives 4 and needs a stored length of 4. The target must have the same
  // length, or the copy would run into the field behind it or leave part of the value unwritten.
  if ((size >= 0 && size != FMoveSize) || aTargetField->GetPhysicalSize() != FMoveSize)
    throw EzvInternalSQLException(u"A byte copy needs fields of one stored length: " + aSourceField->QualName() +
                                  u" -> " + aTargetField->QualName());
}

// The constant lengths let each case be a plain load and store, while memcpy still accepts field
// offsets that are not aligned for the type.
void TzvSqlBlitFieldCopier::MoveBytes(const uint8_t* aSource, uint8_t* aTarget) const noexcept {
  switch (FCopyType) {
  case TzvSqlCopyType::ct1:
    *aTarget = *aSource;
    break;
  case TzvSqlCopyType::ct2:
    std::memcpy(aTarget, aSource, 2);
    break;
  case TzvSqlCopyType::ct4:
    std::memcpy(aTarget, aSource, 4);
    break;
  case TzvSqlCopyType::ct8:
    std::memcpy(aTarget, aSource, 8);
    break;
  case TzvSqlCopyType::ct10:
    std::memcpy(aTarget, aSource, 10);
    break;
  case TzvSqlCopyType::ctOther:
    std::memmove(aTarget, aSource, static_cast<size_t>(FMoveSize));
    break;
  }
}

// Reads and writes the null flag through the fields descriptors, so it works for every field
// index. The flag is written in both cases because the target buffer may still carry the flag of
// an earlier value; for a null source no value bytes are copied.
void TzvSqlBlitFieldCopier::Execute() {
  const PzvRecordBuffer source = FSourceTable->RecordBuffer();
  const PzvRecordBuffer target = FTargetTable->RecordBuffer();
  TzvFieldsDescriptor* targetFields = FTargetTable->FieldsDescriptor();
  if (FSourceTable->FieldsDescriptor()->IsRecordFieldNullFast(FSIx, source)) {
    targetFields->SetRecordFieldNull(FTIx, target, true);
    return;
  }
  targetFields->SetRecordFieldNull(FTIx, target, false);
  MoveBytes(source + FSOffset, target + FTOffset);
}

// Does the same as the general byte copier but works on the null bitmap directly, taking it to
// start right behind the logical record. With a logical length of 100, the flag of field 10 is in
// byte 101, mask 4. Add uses it only when both field indexes are below 256.
void TzvSqlNarrowBlitFieldCopier::Execute() {
  const PzvRecordBuffer source = FSourceTable->RecordBuffer();
  const PzvRecordBuffer target = FTargetTable->RecordBuffer();
  const bool isNull = BitIsSet(source + FSBaseRecordLength, FSIx);
  SetBit(target + FTBaseRecordLength, FTIx, isNull);
  if (!isNull) MoveBytes(source + FSOffset, target + FTOffset);
}

// ---- map copiers ----

TzvSqlMapFieldCopier::TzvSqlMapFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField)
    : FSourceTable(aSourceField->OwnerTable()), FTargetTable(aTargetField->OwnerTable()),
      FSourceFields(FSourceTable->FieldsDescriptor()), FTargetFields(FTargetTable->FieldsDescriptor()),
      FSIx(aSourceField->Index()), FTIx(aTargetField->Index()), FSOffset(aSourceField->FieldBufferOffset()),
      FTOffset(aTargetField->FieldBufferOffset()) {
  FMapperDesc = std::make_unique<TzvFieldMapperDescriptor>(aSourceField->FieldName(), aTargetField->FieldName(),
                                                           TzvDataLossAction::dlaFail);
  // CreateMapper returns the mapper object, owned here, and hands back through its last argument
  // the function that Execute calls for each value. Object and descriptor stay members for as long
  // as that function can be called.
  FBaseFieldMapper.reset(TzvBaseFieldMapper::CreateMapper(aSourceField->Descriptor(), FSourceTable->Cursor(),
                                                          aTargetField->Descriptor(), FTargetTable->Cursor(),
                                                          FMapperDesc.get(), Mapper));
  // Raised while constructing, so Add never lists a pair that cannot be converted.
  if (!Mapper)
    throw Exception(u"No valid FieldMapper found to map values of type " +
                    zvFieldTypeDisplayName(aSourceField->GetRealType()) + u" to " +
                    zvFieldTypeDisplayName(aTargetField->GetRealType()));
}

TzvSqlMapFieldCopier::~TzvSqlMapFieldCopier() = default;

void TzvSqlMapFieldCopier::Execute() {
  const PzvRecordBuffer source = FSourceTable->RecordBuffer();
  const PzvRecordBuffer target = FTargetTable->RecordBuffer();
  if (FSourceFields->IsRecordFieldNullFast(FSIx, source)) {
    FTargetFields->SetRecordFieldNull(FTIx, target, true);
    return;
  }
  // The flag is cleared before the conversion, so a conversion that ends in null has to set it
  // again below.
  FTargetFields->SetRecordFieldNull(FTIx, target, false);
  const uint32_t result = Mapper(source + FSOffset, target + FTOffset);
  if (result == 0) return;
  // Result 1 is not an error: the converted value is null. Any other result except 0 is thrown as
  // the error code; the fields copied before it stay changed in the target buffer.
  if (result == 1) {
    FTargetFields->SetRecordFieldNull(FTIx, target, true);
    return;
  }
  throw EzvSqlMapFieldCopierException(static_cast<TzvResult>(result));
}

// ---- BLOB copiers ----

TzvSqlBLOBFieldCopier::TzvSqlBLOBFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField)
    : FSourceField(aSourceField), FTargetField(aTargetField) {
  const TzvFieldType s = aSourceField->GetRealType();
  const TzvFieldType t = aTargetField->GetRealType();
  // Two BLOB types go together when they are equal or when one side is the untyped zvtBlob:
  // zvtBlobWideMemo to zvtBlob passes, zvtBlobWideMemo to zvtBlobGraphic raises.
  if (!IsBlobType(s) || !IsBlobType(t) || (s != t && s != T::zvtBlob && t != T::zvtBlob))
    TzvSqlRecordCopier::RaiseIncompatibleBlobFields(aSourceField, aTargetField);
}

void TzvSqlBLOBFieldCopier::Execute() {
  if (FSourceField->IsNull()) {
    FTargetField->SetFieldToNull();
    return;
  }
  const TzvVariant value = FSourceField->GetValue();
  FTargetField->SetValue(value);
}

TzvSqlBLOBFieldRefCopier::TzvSqlBLOBFieldRefCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField,
                                                   bool aIsView)
    : TzvSqlBLOBFieldCopier(aSourceField, aTargetField), IsView(aIsView) {
  // A link names its source by table name and BLOB number, so the source must be a named,
  // non-temporary table of the same database. This is settled once here; Execute consults it for
  // each record whose BLOB is not itself a link.
  TzvSqlTableProxy* source = aSourceField->OwnerTable();
  FCanLinkToSource = source->Database() == aTargetField->OwnerTable()->Database() && !source->IsTemp() &&
                     source->Cursor() != nullptr && !source->Cursor()->IsUnnamed;
}

void TzvSqlBLOBFieldRefCopier::Execute() {
  if (FSourceField->IsNull()) {
    FTargetField->SetFieldToNull();
    return;
  }
  TzvSqlTableProxy* target = FTargetField->OwnerTable();
  // Links are made only in temporary targets; any other target gets its own copy of the content.
  if (!target->IsTemp()) {
    TzvSqlBLOBFieldCopier::Execute();
    return;
  }
  TzvSqlAbstractCursor* sourceCursor = FSourceField->OwnerTable()->Cursor();
  const TzvBlobNr nr = FSourceField->GetBLOBNo();
  TzvString linkedTable;
  TzvBlobNr linkedNr = 0;
  // If the source BLOB is itself a link, its destination is taken over instead of linking to the
  // link. When BLOB 7 of a temporary source points to BLOB 42 of a table, the new link also points
  // to 42 of that table. This works even where FCanLinkToSource is false, since the source table
  // is not named in the new link.
  const bool isLink =
      sourceCursor->sbcBlobIsLink(FSourceField->BlobRecID(), FSourceField->Index(), nr, linkedTable, linkedNr);
  if (!isLink) {
    if (!FCanLinkToSource) {
      TzvSqlBLOBFieldCopier::Execute();
      return;
    }
    linkedTable = sourceCursor->FullName();
    linkedNr = nr;
  }
  TzvBlobNr newNr = 0;
  // The target field receives the new number only after the link was made, so a failure raises
  // without storing a number for a link that does not exist.
  if (const TzvResult result = target->Cursor()->sbcBlobCreateLink(FTargetField->BlobRecID(), FTargetField->Index(),
                                                                   linkedTable, linkedNr, newNr);
      result != 0)
    throw EzvSqlFieldProxyException(result);
  FTargetField->SetBLOBNo(newNr);
}

// ---- calculated fields ----

void TzvSqlCalcFieldCopier::Execute() {
  // Goes through the field proxies instead of the record buffers, because a calculated field or a
  // differing type rules out a byte copy. Add uses it for incompatible pairs that involve a meta
  // table.
  FTargetField->SetValue(FSourceField->GetValue());
}

// ---- the record copier ----

TzvSqlRecordCopier::~TzvSqlRecordCopier() {
  // The list owns its copiers and gives them up through Free, as the holder in Add does.
  for (TzvSqlAbstractFieldCopier* copier : FFieldCopierList) copier->Free();
}

bool TzvSqlRecordCopier::CompatibleFields(TzvSqlFieldProxy* aA, TzvSqlFieldProxy* aB) {
  return aA->GetType() == aB->GetType() && aA->GetPhysicalSize() == aB->GetPhysicalSize() && !aA->CalculatedField() &&
         !aB->CalculatedField();
}

// Equal type and stored length are not enough for ordinary tables: the same bytes mean different
// text under another codepage. Pairs differing in size, decimals or codepage therefore go to a
// mapper.
bool TzvSqlRecordCopier::IdenticalFields(TzvSqlFieldProxy* aA, TzvSqlFieldProxy* aB) {
  return CompatibleFields(aA, aB) && aA->GetSize() == aB->GetSize() && aA->GetDecimals() == aB->GetDecimals() &&
         aA->GetCodepage() == aB->GetCodepage();
}

void TzvSqlRecordCopier::RaiseIncompatibleBlobFields(TzvSqlFieldProxy* aSource, TzvSqlFieldProxy* aTarget) {
  throw EzvSqlException(zvFormat(u"Incompatible FieldTypes for BlobFieldCopier: %s -> %s",
                                 {zvFieldTypeDisplayName(aSource->GetRealType()),
                                  zvFieldTypeDisplayName(aTarget->GetRealType())}));
}

void TzvSqlRecordCopier::Add(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField) {
  // A pair added after a copy: the whole-record decision is taken again.
  FInitialized = false;
  CanBlit = false;
  TzvSqlTableProxy* source = aSourceField->OwnerTable();
  TzvSqlTableProxy* target = aTargetField->OwnerTable();
  const TzvFieldType s = aSourceField->GetRealType();
  const TzvFieldType t = aTargetField->GetRealType();
  const bool narrow = aSourceField->Index() < 256 && aTargetField->Index() < 256;
  // One new-expression per statement: GCC 12 takes the cleanup of the branch not taken of `c ? new A : new B` for a
  // use of an uninitialised pointer (-Wmaybe-uninitialized).
  auto blit = [&]() -> TzvSqlAbstractFieldCopier* {
    if (narrow) return new TzvSqlNarrowBlitFieldCopier(aSourceField, aTargetField);
    return new TzvSqlBlitFieldCopier(aSourceField, aTargetField);
  };
  // Owns the new copier until the list has it, so an exception in between frees it.
  std::unique_ptr<TzvSqlAbstractFieldCopier, void (*)(TzvSqlAbstractFieldCopier*)> copier(
      nullptr, [](TzvSqlAbstractFieldCopier* aCopier) { aCopier->Free(); });
  bool tookBlit = false;
  if (source->IsMetaTable() || target->IsMetaTable()) {
    CantBlit = true;
    if (!CompatibleFields(aSourceField, aTargetField))
      copier.reset(new TzvSqlCalcFieldCopier(aSourceField, aTargetField));
    else if ((s == T::zvtBlob || s == T::zvtBlobGraphic) && !FCopyBlobs)
      copier.reset(new TzvSqlBLOBFieldRefCopier(aSourceField, aTargetField, IsView));
    else if (IsBlobType(s))
      copier.reset(new TzvSqlBLOBFieldCopier(aSourceField, aTargetField));
    else
      copier.reset(blit());
  } else {
    // Stays set for the pairs added later; those added before keep the copier they have.
    if (!FCopyBlobs && source->HasMetaTableBase()) FCopyBlobs = true;
    // Being chosen here does not promise a link: the reference copier decides per record and falls
    // back to a full copy.
    if (!FCopyBlobs && source->Database() == target->Database() && IsBlobType(s) && s == t) {
      copier.reset(new TzvSqlBLOBFieldRefCopier(aSourceField, aTargetField, IsView));
      CantBlit = true;
    } else {
      if (IsBlobType(s) || IsBlobType(t)) FContainsBLOBFields = true;
      // Reached for BLOBs that must be copied in full or whose types or databases differ. A pair
      // with only one BLOB side fails this test and goes on to the ones below.
      if (IsBlobType(s) && IsBlobType(t) && (s == t || s == T::zvtBlob || t == T::zvtBlob)) {
        copier.reset(new TzvSqlBLOBFieldCopier(aSourceField, aTargetField));
        CantBlit = true;
      } else if (IdenticalFields(aSourceField, aTargetField)) {
        copier.reset(blit());
        tookBlit = true;
      } else {
        if (narrow)
          copier.reset(new TzvSqlNarrowMapFieldCopier(aSourceField, aTargetField));
        else
          copier.reset(new TzvSqlMapFieldCopier(aSourceField, aTargetField));
      }
    }
  }
  // Whole-record bookkeeping: only pairs of a field with itself, in order, that took a byte copy keep it possible
  // (a converted pair must not be moved as raw bytes).
  if (!CantBlit) {
    // LastIndex is the field index expected next. While it is 3, the pair 3 -> 3 moves it to 4,
    // but 4 -> 4 or 3 -> 5 sets CantBlit, which no later pair takes back.
    if (tookBlit && !IsBlobType(s) && aSourceField->Index() == LastIndex && aTargetField->Index() == LastIndex &&
        s == t && aSourceField->GetSize() == aTargetField->GetSize())
      LastIndex = aSourceField->Index() + 1;
    else
      CantBlit = true;
  }
  // The whole-record move knows one source and one target buffer, so a pair from any other table
  // rules it out.
  if (FirstSource == nullptr) {
    FirstSource = source;
    FirstTarget = target;
  } else if (source != FirstSource || target != FirstTarget) {
    CantBlit = true;
  }
  // Released only after push_back succeeded; if that throws, the holder still frees the copier.
  FFieldCopierList.push_back(copier.get());
  copier.release();
}

// The pairs must reach the last source field, otherwise the move would also overwrite target
// fields nobody asked for: five fields with pairs 0 to 3 leave LastIndex at 4, and the copiers run
// singly. The outcome is kept until Add clears FInitialized, so it is not worked out again for
// each record.
void TzvSqlRecordCopier::Decide() noexcept {
  if (!FFieldCopierList.empty() && !CantBlit && FirstSource->RecordLen() == FirstTarget->RecordLen() &&
      FirstSource->FieldCount() == LastIndex) {
    RecLen = FirstSource->RecordLen();
    CanBlit = true;
  }
  FInitialized = true;
}

void TzvSqlRecordCopier::Execute() {
  if (!FInitialized) Decide();
  if (CanBlit) {
    std::memmove(FirstTarget->RecordBuffer(), FirstSource->RecordBuffer(), static_cast<size_t>(RecLen));
    return;
  }
  for (TzvSqlAbstractFieldCopier* copier : FFieldCopierList) copier->Execute();
}
