// One column of a table proxy: reads and writes the owner's current record buffer in place through the table's
// fields descriptor (values as variants, raw bytes for comparers and hashing, NULL bits, BLOBs through the cursor's
// BLOB workers), and the field list that holds a table proxy's field proxies in column order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvllVariant.h"

class TzvBaseKeyEngine;
class TzvFieldDescriptor;
class TzvFieldsDescriptor;
class TzvIndexDescriptor;
class TzvLocaleDescriptor;
class TzvSqlAbstractCursor;
class TzvSqlContext;
class TzvSqlTableProxy;
struct TzvRecID;

// What the query executor puts into the context's fIteratorData while it groups by walking the keys of an index
// (fIteratorValues then points at the current key): the index's key engine and its descriptor.
struct TzvSqlKeyIterationData {
  TzvBaseKeyEngine* KeyEngine = nullptr;
  TzvIndexDescriptor* IndexDescriptor = nullptr;
};

class TzvSqlFieldProxy : public TzvLifetimeTrackedObject {
public:
  // Binds to field aIndex of the owner's cursor's table.
  TzvSqlFieldProxy(TzvSqlTableProxy* aOwnerTable, int32_t aIndex);
  ~TzvSqlFieldProxy() override = default;

  // ---- virtual operations, in slot order ----
  virtual TzvString Name();
  virtual TzvString Description();
  // The NULL bit of the field in the owner's current record buffer.
  virtual bool IsNull();
  // Declared units.
  virtual int32_t GetSize();
  // Stored length in bytes.
  virtual int32_t GetPhysicalSize();
  // Bytes the field adds to a record hash key.
  virtual int32_t GetHashBufferSize();
  virtual int32_t GetDecimals();
  // The value as a variant: from the current grouped key while aContext iterates grouped keys, else from the owner's
  // record buffer (BLOBs read whole through the cursor). aCast converts to aAsType instead of the field's SQL type;
  // text types are padded only with aPad and the context's PadValues.
  virtual TzvVariant GetValue(TzvSqlContext* aContext = nullptr, bool aCast = false,
                              TzvFieldType aAsType = TzvFieldType::zvtBoolean, bool aPad = false);
  // GetValue(aContext) into aValue (not cast, padded as the context pads): a plain number of a record-buffer field is
  // read straight from the buffer, every other value (and every value of a derived proxy) through GetValue.
  void ReadValue(TzvSqlContext* aContext, TzvVariant& aValue);
  // Writes aValue into the owner's record buffer; false when the field became NULL (unassigned or NULL value).
  // Raises EzvInternalSQLException for a read-only owner reading its own buffer, and for a value that does not
  // convert (the conversion's message + " [Field: name]"); BLOB failures raise EzvSqlFieldProxyException.
  virtual bool SetValue(const TzvVariant& aValue, bool aTruncate = false, bool aTrimBlanks = false);
  virtual void SetFieldToNull();
  // SetValue's own way for a plain number of the column's kind (an INTEGER, BIGINT or DOUBLE PRECISION value into a
  // column of that type, a BIGINT value within an INTEGER column's range): its bytes written into the owner's current
  // record buffer and the NULL bit cleared. False writes nothing and leaves the value to SetValue (the buffer is not
  // even asked for a value of another kind). The caller answers for what SetValue checks first: a base-class proxy
  // (not a derived one, which may write otherwise) whose owner is not read-only.
  bool StoreOwnNumber(const TzvVariant& aValue);
  // This field and aSource, both record-buffer fields of the base class, hold the same kind of plain number
  // (INTEGER, BIGINT or DOUBLE PRECISION) in buffers of the same length: aSource's stored bytes are what
  // SetValue(aSource's value) writes here. Cheap enough to ask per row.
  bool TakesNumberOf(const TzvSqlFieldProxy& aSource) const noexcept;
  // Writes aSource's stored number (TakesNumberOf, not NULL) into the owner's record buffer as SetValue would, and
  // clears this field's NULL bit.
  void CopyNumberFrom(const TzvSqlFieldProxy& aSource);
  // Writes aValue as SetValue writes it as a BIGINT value: into an INTEGER (within its range) or BIGINT record-buffer
  // field of the base class whose owner is not read-only, clearing the NULL bit. False writes nothing and leaves the
  // value to SetValue (another type, a value out of range, a read-only owner, a derived proxy).
  bool StoreInteger(int64_t aValue) noexcept;
  // Whether SetValue(aValue) followed by GetValue() would hand aValue back unchanged and raise nothing: a NULL (not
  // an unassigned value), or an INTEGER, BIGINT or DOUBLE PRECISION value into a record-buffer field of the base
  // class of that very type, on a table that is not read-only. A caller that only wants the value as this column
  // would hold it may then keep aValue without writing the buffer.
  bool KeepsValueUnchanged(const TzvVariant& aValue) const noexcept;
  // The same whatever the owner: the bytes SetValue writes for aValue read back as aValue (a read-only owner takes
  // them only while it sets a range).
  bool StoresValueAsIs(const TzvVariant& aValue) const noexcept;
  // Where aValue is a number StoresValueAsIs keeps (not NULL) and the record field is exactly as long as that number
  // (4 bytes for INTEGER, 8 for BIGINT and DOUBLE PRECISION): the bytes SetValue writes for it, into aImage (room for
  // 8), and their count; 0, with nothing written, otherwise.
  int32_t NumberImage(const TzvVariant& aValue, uint8_t* aImage) const noexcept;
  // The one value kind NumberImage takes for this field (zvVarInteger, zvVarInt64 or zvVarDouble), zvVarEmpty where
  // it takes none: what it asks of the field alone, which stays with the field.
  TzvVarType NumberKind() const noexcept;
  // Does nothing here.
  virtual void Invalidate() {}

  // ---- further operations ----
  // Owner's name + "." + Name.
  TzvString QualName();
  // The cursor writes this field's default into the owner's record buffer.
  void SetDefault();
  // The field descriptor's no-client-access flag.
  bool IsHidden() const noexcept;
  // The effective locale descriptor (the field's own or the table's) and its LCID; nil and 0 without one.
  TzvLocaleDescriptor* GetLocaleDesc() const;
  uint32_t GetLocale() const;
  // Storage code page and comparison flags of the field's own locale descriptor; 0 without one.
  uint16_t GetCodepage() const;
  // The code page the column's 8-bit text is stored in (0: the thread's code page when read).
  uint16_t StorageCodePage() const noexcept { return sfpCodepage; }
  uint32_t GetLocaleFlags() const;
  // The field's bytes in the owner's current record buffer.
  uint8_t* GetFieldBuffer() const noexcept;
  // The BLOB number the record holds (0 for NULL); setting 0 makes the field NULL.
  TzvBlobNr GetBLOBNo() const noexcept;
  void SetBLOBNo(TzvBlobNr aValue) noexcept;
  // A non-NULL BLOB field whose BLOB links to another table's BLOB.
  bool IsBlobRef();
  // The record a BLOB of this field belongs to: the identity the owner's buffer holds (its reference-number field,
  // else the record the cursor read into it), or the insert marker for a record not stored yet.
  TzvRecID BlobRecID() const;

  // ---- properties ----
  bool IsBlob() const noexcept { return FIsBlob; }
  bool IsFieldBound() const noexcept { return fIsFieldBound; }
  void SetIsFieldBound(bool aValue) noexcept { fIsFieldBound = aValue; }
  bool CalculatedField() const noexcept { return FCalculatedField; }
  int32_t Index() const noexcept { return FIndex; }
  TzvFieldDescriptor* Descriptor() const noexcept { return FDescriptor; }
  TzvFieldType GetType() const noexcept { return FType; }
  TzvFieldType GetRealType() const noexcept { return FRealType; }
  TzvSqlTableProxy* OwnerTable() const noexcept { return FOwnerTable; }
  int32_t FieldBufferOffset() const noexcept { return fFieldBufferOffset; }
  int32_t FieldBufferLength() const noexcept { return fFieldBufferLength; }
  TzvSqlFieldProxy* SlaveField() const noexcept { return FSlaveField; }
  void SetSlaveField(TzvSqlFieldProxy* aValue) noexcept { FSlaveField = aValue; }
  uint32_t Cookie() const noexcept { return FCookie; }
  void SetCookie(uint32_t aValue) noexcept { FCookie = aValue; }
  bool ExactReference() const noexcept { return fExactReference; }
  void SetExactReference(bool aValue) noexcept { fExactReference = aValue; }
  // The name copied at creation.
  const TzvString& FieldName() const noexcept { return fName; }
  // Follows the owner onto another cursor of the same field layout (the owner took over another result's cursor).
  void RebindCursor(TzvSqlAbstractCursor* aCursor, TzvFieldsDescriptor* aFields) noexcept;
  // The stored length in bytes of this BLOB field of the current record, without reading it (0 for none).
  uint32_t StoredBlobLength();

protected:
  [[gnu::noinline, gnu::cold]] bool IsNullOfPendingRow();
  TzvVariant GetGroupedKeyValue(const TzvSqlContext* aContext);
  TzvVariant ReadBlob();
  void DeleteBlob();
  void WriteBlob(const TzvVariant& aValue);
  // The bytes a BLOB of this field stores for aValue.
  TzvBytes BlobBytes(const TzvVariant& aValue) const;
  // Creates a BLOB with aBytes; its number, or raises (the field is unchanged then).
  TzvBlobNr CreateBlob(const TzvRecID& aRecID, const TzvBytes& aBytes);
  // Clears the field's NULL flag in aRecord as SetRecordFieldNull clears it (FIndex was checked when the proxy was
  // made): the number writes' own, without the call.
  inline void ClearNullFlag(uint8_t* aRecord) const noexcept;
  // SetValue for every value its plain-number way does not write (NULL, BLOBs, conversions): out of line, so that
  // the number writes keep a small frame.
  [[gnu::noinline]] bool SetValueConverted(const TzvVariant& aValue, bool aTruncate, bool aTrimBlanks);
  // SetValue's refusal for a read-only owner reading its own buffer.
  [[noreturn, gnu::noinline, gnu::cold]] void RaiseNotModifiable();

  bool fExactReference = false;
  bool FIsBlob = false;
  bool fIsFieldBound = false;
  TzvString fName;
  bool FCalculatedField = false;
  int32_t fFieldBufferOffset = 0;
  int32_t fFieldBufferLength = 0;
  int32_t FIndex = 0;
  TzvSqlTableProxy* FOwnerTable;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  TzvFieldType FRealType = TzvFieldType::zvtBoolean;
  TzvFieldDescriptor* FDescriptor = nullptr;
  TzvSqlAbstractCursor* FCursor = nullptr;
  TzvFieldsDescriptor* FFieldsDescriptor = nullptr;
  const TzvFormatSettings* FFormatSettings = nullptr;
  uint16_t sfpCodepage = 0;
  int32_t sfpUnits = 0;
  int32_t sfpDecPl = 0;
  TzvSqlFieldProxy* FSlaveField = nullptr;
  uint32_t FCookie = 0;
};

// The field-proxy factory of table proxies: a TzvSqlFieldProxy for field aIndex.
TzvSqlFieldProxy* zvSqlCreateFieldProxy(TzvSqlTableProxy* aOwnerTable, int32_t aIndex);

// A table proxy's field proxies in column order; owns them. Names may repeat; lookups ignore case.
class TzvSQLFieldList : public TzvObject {
public:
  explicit TzvSQLFieldList(TzvSqlTableProxy* aOwnerTable) : fOwnerTable(aOwnerTable) {}
  ~TzvSQLFieldList() override;
  TzvSQLFieldList(const TzvSQLFieldList&) = delete;
  TzvSQLFieldList& operator=(const TzvSQLFieldList&) = delete;

  // Appends aItem under its name (the list owns it from here); its position.
  int32_t AddField(TzvSqlFieldProxy* aItem);
  // The first field proxy whose name equals aName ignoring case; nil when none.
  TzvSqlFieldProxy* FieldByName(const TzvString& aName) const;
  TzvSqlFieldProxy* GetItem(int32_t aIndex) const noexcept { return fNormalList[static_cast<size_t>(aIndex)].Field; }
  int32_t Count() const noexcept { return static_cast<int32_t>(fNormalList.size()); }
  // Frees every field proxy and empties the list.
  void Clear() noexcept;
  TzvSqlTableProxy* OwnerTable() const noexcept { return fOwnerTable; }

private:
  struct TzvEntry {
    TzvString Name;
    TzvString LowerName; // for lookups
    TzvSqlFieldProxy* Field;
  };
  std::vector<TzvEntry> fNormalList;
  TzvSqlTableProxy* fOwnerTable;
};
