// Moving rows between table proxies: a record copier pairs source and target field proxies once, picks for each pair
// the cheapest correct field copier (raw bytes, a value converter, BLOB content, BLOB links, values through the
// proxies) and then copies record after record; when every field is paired with itself in a same-shaped record, it
// moves the whole record buffer at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvllTypes.h"
#include "zvsdFieldMapperBase.h"

class TzvSqlFieldProxy;
class TzvSqlTableProxy;
class TzvFieldsDescriptor;

// How a blit copier moves a field's bytes, from the source field's type.
enum class TzvSqlCopyType : uint8_t { ct1, ct2, ct4, ct8, ct10, ctOther };

class TzvSqlAbstractFieldCopier : public TzvObject {
public:
  // Copies one field of the current records.
  virtual void Execute() = 0;
};

// The stored bytes and the NULL bit of identical fields.
class TzvSqlBlitFieldCopier : public TzvSqlAbstractFieldCopier {
public:
  TzvSqlBlitFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField);
  void Execute() override;
  TzvSqlCopyType CopyType() const noexcept { return FCopyType; }
  // Where the field's bytes and NULL bit lie in the source and target records (NULL bits counted from the
  // records' logical length).
  struct TPlace {
    int32_t SourceField, TargetField, SourceOffset, TargetOffset, Size, SourceBitmap, TargetBitmap;
  };
  TPlace Place() const noexcept {
    return {FSIx, FTIx, FSOffset, FTOffset, FMoveSize, FSBaseRecordLength, FTBaseRecordLength};
  }

protected:
  void MoveBytes(const uint8_t* aSource, uint8_t* aTarget) const noexcept;

  int32_t FSIx;
  int32_t FTIx;
  int32_t FSBaseRecordLength;
  int32_t FTBaseRecordLength;
  TzvSqlTableProxy* FSourceTable;
  TzvSqlTableProxy* FTargetTable;
  int32_t FSOffset;
  int32_t FTOffset;
  int32_t FMoveSize;
  TzvSqlCopyType FCopyType = TzvSqlCopyType::ctOther;
};

// The same for field numbers below 256: the NULL bits are tested and set directly.
class TzvSqlNarrowBlitFieldCopier : public TzvSqlBlitFieldCopier {
public:
  using TzvSqlBlitFieldCopier::TzvSqlBlitFieldCopier;
  void Execute() override;
};

// The value converted to the target's type by the conversion layer (data loss is an error).
class TzvSqlMapFieldCopier : public TzvSqlAbstractFieldCopier {
public:
  // Raises "No valid FieldMapper found to map values of type <S> to <T>" when no converter exists.
  TzvSqlMapFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField);
  ~TzvSqlMapFieldCopier() override;
  void Execute() override;

protected:
  TzvMappingMethod Mapper;
  TzvSqlTableProxy* FSourceTable;
  TzvSqlTableProxy* FTargetTable;
  TzvFieldsDescriptor* FSourceFields;
  TzvFieldsDescriptor* FTargetFields;
  int32_t FSIx;
  int32_t FTIx;
  int32_t FSOffset;
  int32_t FTOffset;
  std::unique_ptr<TzvBaseFieldMapper> FBaseFieldMapper;
  std::unique_ptr<TzvFieldMapperDescriptor> FMapperDesc;
};

class TzvSqlNarrowMapFieldCopier : public TzvSqlMapFieldCopier {
public:
  using TzvSqlMapFieldCopier::TzvSqlMapFieldCopier;
};

// A BLOB's content, read and written through the field proxies.
class TzvSqlBLOBFieldCopier : public TzvSqlAbstractFieldCopier {
public:
  // Both fields must be BLOB fields of one type, or one of them zvtBlob.
  TzvSqlBLOBFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField);
  void Execute() override;

protected:
  TzvSqlFieldProxy* FSourceField;
  TzvSqlFieldProxy* FTargetField;
};

// A link to the source BLOB where the target is a statement's temporary table, else the content.
class TzvSqlBLOBFieldRefCopier : public TzvSqlBLOBFieldCopier {
public:
  TzvSqlBLOBFieldRefCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField, bool aIsView);
  void Execute() override;
  bool CanLinkToSource() const noexcept { return FCanLinkToSource; }

protected:
  bool FCanLinkToSource = false;
  bool IsView = false;
};

// The value read through the source proxy and written through the target proxy.
class TzvSqlCalcFieldCopier : public TzvSqlAbstractFieldCopier {
public:
  TzvSqlCalcFieldCopier(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField)
      : FSourceField(aSourceField), FTargetField(aTargetField) {}
  void Execute() override;

protected:
  TzvSqlFieldProxy* FSourceField;
  TzvSqlFieldProxy* FTargetField;
};

class TzvSqlRecordCopier : public TzvObject {
public:
  TzvSqlRecordCopier(bool aCopyBlobs, bool aIsView) : FCopyBlobs(aCopyBlobs), IsView(aIsView) {}
  ~TzvSqlRecordCopier() override;
  TzvSqlRecordCopier(const TzvSqlRecordCopier&) = delete;
  TzvSqlRecordCopier& operator=(const TzvSqlRecordCopier&) = delete;

  // Chooses the field copier of the pair and appends it; the pairs are fixed once the first record was copied.
  void Add(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField);
  // Copies the current source record(s) into the target record buffer(s); the caller positions the sources,
  // prepares the target record (Insert) and posts it.
  void Execute();

  static bool CompatibleFields(TzvSqlFieldProxy* aA, TzvSqlFieldProxy* aB);
  static bool IdenticalFields(TzvSqlFieldProxy* aA, TzvSqlFieldProxy* aB);
  [[noreturn]] static void RaiseIncompatibleBlobFields(TzvSqlFieldProxy* aSource, TzvSqlFieldProxy* aTarget);

  bool ContainsBLOBFields() const noexcept { return FContainsBLOBFields; }
  // Whole records are moved (decided at the first Execute).
  bool WholeRecords() const noexcept { return CanBlit; }
  int32_t WholeRecordLength() const noexcept { return RecLen; }
  const std::vector<TzvSqlAbstractFieldCopier*>& FieldCopiers() const noexcept { return FFieldCopierList; }
  // Other writers fill the same target records (expression columns): never move whole record images.
  void SetCantBlit() noexcept { CantBlit = true; }
  bool CantBlitSet() const noexcept { return CantBlit; }
  // Never given a pair nor told of other writers: it copies nothing and stands as a new one would.
  bool Unused() const noexcept { return FFieldCopierList.empty() && !CantBlit; }

private:
  void Decide() noexcept;

  std::vector<TzvSqlAbstractFieldCopier*> FFieldCopierList; // owned
  int32_t RecLen = 0;
  bool FCopyBlobs;
  bool IsView;
  bool FInitialized = false;
  bool CanBlit = false;
  int32_t LastIndex = 0;
  TzvSqlTableProxy* FirstSource = nullptr;
  TzvSqlTableProxy* FirstTarget = nullptr;
  bool FContainsBLOBFields = false;
  bool CantBlit = false;
};
