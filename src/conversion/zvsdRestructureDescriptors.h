// Restructure descriptions: what a restructure copies where. A description is a tree of table mappings (the table
// itself, "." at the root, and its nested tables); each table mapping holds one record mapping, which lists field
// mappings kept sorted by target name without regard to case.
//
// Every class streams itself in the typed value stream with its class name first and is read back by the reader of
// its family, which creates the class the stream names from the family's registry. Descriptions arrive from clients
// with restructure requests, so reading is bounded: a nested count must be non-negative and fit the bytes left, the
// nesting of table mappings stops at zvReaderMaxNesting levels and a field-mapping list at what the bytes can hold;
// otherwise 15498 "Incompatible stream" and nothing read is kept.
//
// Stream forms (all values through TzvWriter / TzvReader):
//   record mapping: ident class name, integer 1, [TzvRecordMapperDescriptor: list-begin, each field mapping complete
//                   in list order, list-end, Boolean ApplyDefaultForUnmapped]
//   table mapping:  ident class name, integer 1, string Name, string MapTo, Boolean has-record-mapping, [record
//                   mapping complete], integer TableCount, each nested table mapping complete, [TzvTableMapperDescriptor:
//                   integer 1]
#pragma once

#include <cstdint>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvllStringList.h"
#include "zvsdFieldMapperBase.h"

class TzvFieldsDescriptor;
class TzvBaseTableDescriptor;
class TzvReader;
class TzvWriter;

ZV_DECLARE_EXCEPTION(EzvBaseRecordMapperDescriptorException, EzvBaseRegisterableDescriptorException);
ZV_DECLARE_EXCEPTION(EzvRecordMapperDescriptorException, EzvBaseRecordMapperDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseTableMapperDescriptorException, EzvBaseRegisterableDescriptorException);
ZV_DECLARE_EXCEPTION(EzvTableMapperDescriptorException, EzvBaseTableMapperDescriptorException);

// The client version a Duplicate writes its copy with.
inline constexpr int32_t zvcMapperDuplicateClientVersion = 47500;

// ---- record mappings -----------------------------------------------------------------------------------------------

// The base of record mappings (no fields of its own; not registered).
class TzvBaseRecordMapperDescriptor : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvBaseRecordMapperDescriptor() = default;

  // The virtual constructor: a new record mapping of aClass (a registered or unregistered class of the family).
  static TzvBaseRecordMapperDescriptor* Create(TzvClassRef aClass);
  // Reads a complete record mapping: 15499 "RecordMapperDescriptor class is not supported: <name>" for a class the
  // registry lacks; 15498 for a version other than 1 or a stream that claims more than it holds.
  static TzvBaseRecordMapperDescriptor* CreateFromReader(TzvReader& aReader);
  void WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  // A deep copy through the stream form (client version 47500); the caller owns it.
  TzvBaseRecordMapperDescriptor* Duplicate();

protected:
  friend class TzvBaseTableMapperDescriptor;
  virtual void InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  virtual void InternalReadFromReader(TzvReader& aReader);
};

class TzvRecordMapperDescriptor : public TzvBaseRecordMapperDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Empty list, ApplyDefaultForUnmapped true.
  TzvRecordMapperDescriptor();
  // Frees every field mapping.
  ~TzvRecordMapperDescriptor() override;

  // A mapping for every field name present in both layouts (compared without regard to case).
  void MapAllFieldsByName(TzvFieldsDescriptor* aOldFields, TzvFieldsDescriptor* aNewFields,
                          TzvDataLossAction aDataLossAction);
  // The first old field with the first new one, and so on up to the smaller count.
  void MapAllFieldsByPosition(TzvFieldsDescriptor* aOldFields, TzvFieldsDescriptor* aNewFields,
                              TzvDataLossAction aDataLossAction);
  // A field mapping of aDescriptorClass (nil: TzvFieldMapperDescriptor) filed under aTargetName; a target name that
  // has a mapping already raises the list's duplicate error (EStringListError) and the new mapping is freed.
  TzvFieldMapperDescriptor* AddMapping(const TzvString& aSourceName, const TzvString& aTargetName,
                                       TzvDataLossAction aDataLossAction, TzvClassRef aDescriptorClass = nullptr);
  // The next three raise the list's index error (position -1) for a target without a mapping.
  void DeleteMapping(const TzvString& aTargetName);
  TzvFieldMapperDescriptor* UpdateSourceName(const TzvString& aTargetName, const TzvString& aNewSourceName);
  // Names equal without regard to case keep the position; other names re-file the mapping (the new entry is added
  // first, then the old one removed). The mapping's TargetName becomes aNewTargetName either way.
  TzvFieldMapperDescriptor* UpdateTargetName(const TzvString& aOldTargetName, const TzvString& aNewTargetName);
  // Position in the sorted list, -1 when absent.
  int32_t FieldMapperIndexOf(const TzvString& aTargetName) const;
  TzvFieldMapperDescriptor* rmdGetMapper(int32_t aInx) const;
  TzvFieldMapperDescriptor* FieldMapper(int32_t aInx) const { return rmdGetMapper(aInx); }
  int32_t FieldMapperCount() const noexcept { return rmdFieldMapperDescriptors.Count(); }

  bool ApplyDefaultForUnmapped() const noexcept { return rmdApplyDefaultForUnmapped; }
  void SetApplyDefaultForUnmapped(bool aValue) noexcept { rmdApplyDefaultForUnmapped = aValue; }

protected:
  void InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void InternalReadFromReader(TzvReader& aReader) override;

private:
  // Files aMapper under its target name; frees it when the list refuses the name.
  TzvFieldMapperDescriptor* rmdAdd(TzvFieldMapperDescriptor* aMapper);
  void rmdClear() noexcept;

  // Sorted without regard to case, duplicates refused; the objects are the field mappings, owned here.
  TzvFastStringListIC rmdFieldMapperDescriptors{TzvDuplicates::dupError};
  bool rmdApplyDefaultForUnmapped = true;
};

// ---- table mappings ------------------------------------------------------------------------------------------------

class TzvBaseTableMapperDescriptor : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Name and MapTo ".", no record mapping, no nested mappings.
  TzvBaseTableMapperDescriptor();
  // Runs Clear.
  ~TzvBaseTableMapperDescriptor() override;

  // The virtual constructor: a new table mapping of aClass (nil: TzvBaseTableMapperDescriptor).
  static TzvBaseTableMapperDescriptor* Create(TzvClassRef aClass);
  // Reads a complete table mapping: 15499 "TableMapperDescriptor class is not supported: <name>"; 15498 for a
  // version other than 1, a nested count below 0 or beyond the bytes left, or nesting beyond zvReaderMaxNesting.
  static TzvBaseTableMapperDescriptor* CreateFromReader(TzvReader& aReader);
  void WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  // A deep copy through the stream form (client version 47500): nested mappings have the copy as parent, the copy
  // itself has none. The caller owns it.
  TzvBaseTableMapperDescriptor* Duplicate();

  // 10009 "Duplicated table name: %s" for a name present (without regard to case); otherwise a nested mapping of
  // aClass (nil: TzvBaseTableMapperDescriptor) named aName, appended.
  TzvBaseTableMapperDescriptor* AddTable(const TzvString& aName, TzvClassRef aClass = nullptr);
  // An index outside 0 .. TableCount - 1 (or an absent name) does nothing.
  void RemoveTable(int32_t aInx);
  void RemoveTable(const TzvString& aName);
  // No record mapping, no nested mappings (freed last first).
  void Clear();
  int32_t GetTableIndexFromName(const TzvString& aName) const;
  // 10024 when absent.
  TzvBaseTableMapperDescriptor* GetTableDescriptorFromName(const TzvString& aName) const;
  // Frees the current record mapping and makes one of aClass.
  TzvBaseRecordMapperDescriptor* AddRecordMapper(TzvClassRef aClass);
  void RemoveRecordMapper();

  TzvBaseTableMapperDescriptor* Parent() const noexcept { return btmdParent; }
  const TzvString& Name() const noexcept { return btmdName; }
  void SetName(const TzvString& aValue) { btmdName = aValue; }
  const TzvString& MapTo() const noexcept { return btmdMapTo; }
  void SetMapTo(const TzvString& aValue) { btmdMapTo = aValue; }
  int32_t TableCount() const noexcept { return static_cast<int32_t>(btmdTables.size()); }
  // No range check beyond the vector's: aInx must be 0 .. TableCount - 1.
  TzvBaseTableMapperDescriptor* TableDescriptor(int32_t aInx) const { return btmdTables.at(static_cast<size_t>(aInx)); }
  TzvBaseRecordMapperDescriptor* RecordMapper() const noexcept { return btmdRecordMapper; }

protected:
  virtual void InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  virtual void InternalReadFromReader(TzvReader& aReader);

private:
  // CreateFromReader below a parent, one nesting level deeper.
  static TzvBaseTableMapperDescriptor* btmdReadNested(TzvReader& aReader);

  TzvBaseTableMapperDescriptor* btmdParent = nullptr;
  TzvString btmdName;
  TzvString btmdMapTo;
  std::vector<TzvBaseTableMapperDescriptor*> btmdTables;
  TzvBaseRecordMapperDescriptor* btmdRecordMapper = nullptr;
};

class TzvTableMapperDescriptor : public TzvBaseTableMapperDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvTableMapperDescriptor() = default;

  // A fresh record mapping by field names over the two layouts, then a nested TzvTableMapperDescriptor (named as
  // the old nested table) for every nested table present on both sides, filled the same way.
  void MapAllTablesAndFieldsByName(TzvBaseTableDescriptor* aOldTable, TzvBaseTableDescriptor* aNewTable,
                                   TzvDataLossAction aDataLossAction);

protected:
  void InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void InternalReadFromReader(TzvReader& aReader) override;
};

// Registers the three description families' classes (counted; the first call registers). Part of
// zvsdRegisterFieldMappers.
void zvsdRegisterMapperDescriptors();
void zvsdUnregisterMapperDescriptors();
