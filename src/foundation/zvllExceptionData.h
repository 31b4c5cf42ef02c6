// Typed exception data: a tree of named, typed, reference-counted values that describes the objects involved in a
// failure. Six kinds, with one-byte type ids that are part of the stream form:
//   0 string, 1 integer (signed 64-bit), 2 Boolean, 3 float (double), 4 variant, 5 container.
// The tree is dumped as indented text and travels as Base64 of an "EDV" typed-value stream inside the custom info
// "$ExceptionData$" of an exception message.
//
// EzvBaseException reaches this unit through hooks (decoding "$ExceptionData$", creating its empty "ExceptionData"
// container on first access). They are installed from the start; while a test removes them an
// exception carries no data and keeps "$ExceptionData$" in its custom infos.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvllVariant.h"

class TzvReader;
class TzvWriter;
class TzvExceptionDataContainer;

// Type ids of the stream form.
enum class TzvExceptionDataValueType : int32_t {
  edvtString = 0,
  edvtInteger = 1,
  edvtBoolean = 2,
  edvtFloat = 3,
  edvtVariant = 4,
  edvtContainer = 5,
};

// Receives each line of a dump.
using TzvExceptionDataDumpProc = std::function<void(const TzvString& aLine)>;

// One value of the tree.
class IzvExceptionDataValue : public virtual IzvInterface {
public:
  virtual TzvString Name() const = 0;
  virtual TzvExceptionDataValueType ValueType() const = 0;
  virtual TzvString AsString() const = 0;
  virtual int64_t AsInteger() const = 0;
  virtual bool AsBoolean() const = 0;
  virtual double AsFloat() const = 0;
  virtual TzvVariant AsVariant() const = 0;
  virtual TzvRef<IzvExceptionDataContainer> AsContainer() = 0;
  // Base64 text of the "EDV" stream of this value, written for the given stream (protocol) version.
  virtual TzvString Encode(int32_t aVersion) const = 0;
  // The dump at level 0, every line followed by CR LF.
  virtual TzvString ToString() const = 0;
};

// The server-side face of a value.
class IzvExceptionDataValueInternal : public virtual IzvExceptionDataValue {
public:
  virtual void WriteToWriter(TzvWriter& aWriter) const = 0;
  // Lines start with two blanks per level.
  virtual void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const = 0;
  // The owning container, nil for a root (not counted).
  virtual TzvExceptionDataContainer* Parent() const = 0;
};

// A named list of values that may describe one object.
class IzvExceptionDataContainer : public virtual IzvExceptionDataValue {
public:
  virtual void AddStringValue(const TzvString& aName, const TzvString& aValue) = 0;
  virtual void AddIntegerValue(const TzvString& aName, int64_t aValue) = 0;
  virtual void AddBooleanValue(const TzvString& aName, bool aValue) = 0;
  virtual void AddFloatValue(const TzvString& aName, double aValue) = 0;
  // Describes an object: through IzvExceptionData when it implements it, line by line when it is a string list,
  // else by its class name. An object already described by an ancestor container, or excluded by one, is replaced by
  // a short text. aContext is handed to IzvExceptionData::GetExceptionData unchanged.
  virtual void AddObjectValue(const TzvString& aName, TzvObject* aObject, void* aContext = nullptr) = 0;
  virtual void AddVariantValue(const TzvString& aName, const TzvVariant& aValue) = 0;
  // A 32-bit unsigned number stored as an integer value.
  virtual void AddUnsignedValue(const TzvString& aName, uint32_t aValue) = 0;
  virtual TzvRef<IzvExceptionDataContainer> AddContainer(const TzvString& aName) = 0;
  virtual int32_t ValueCount() const = 0;
  // Raises EListError for an index out of range.
  virtual TzvRef<IzvExceptionDataValue> Values(int32_t aIndex) const = 0;
  virtual TzvObject* ForObject() const = 0;
  virtual void SetForObject(TzvObject* aObject) = 0;
};

class IzvExceptionDataContainerInternal : public virtual IzvExceptionDataContainer,
                                          public virtual IzvExceptionDataValueInternal {};

// Implemented by objects that can describe themselves for an exception. Not reference counted: the object is owned
// elsewhere and only borrowed while it fills the container.
class IzvExceptionData {
public:
  virtual void GetExceptionData(IzvExceptionDataContainer* aContainer, void* aContext) = 0;

protected:
  ~IzvExceptionData() = default;
};

// ---- Value classes ----

class TzvExceptionDataBaseValue : public TzvInterfacedObject, public virtual IzvExceptionDataValueInternal {
public:
  explicit TzvExceptionDataBaseValue(const TzvString& aName, TzvExceptionDataContainer* aParent = nullptr)
      : beName(aName), beParent(aParent) {}

  // Reads one value (type id, name, payload). A type id outside 0..5 or a nesting deeper than
  // zvExceptionDataMaxDepth raises 15498; the reader's own errors (wrong tag, too few bytes) raise EReadError.
  static TzvRef<TzvExceptionDataBaseValue> CreateFromReader(TzvReader& aReader, int32_t aVersion,
                                                            TzvExceptionDataContainer* aParent);

  TzvString Name() const override { return beName; }
  // Convert AsVariant; the base AsVariant raises 12289.
  TzvString AsString() const override;
  int64_t AsInteger() const override;
  bool AsBoolean() const override;
  double AsFloat() const override;
  TzvVariant AsVariant() const override;
  // 12289 "AsContainer not supported for TzvExceptionDataBaseValue" for every kind but the container.
  TzvRef<IzvExceptionDataContainer> AsContainer() override;
  TzvString Encode(int32_t aVersion) const override;
  TzvString ToString() const override;
  // Type id and name; the kinds add their payload.
  void WriteToWriter(TzvWriter& aWriter) const override;
  TzvExceptionDataContainer* Parent() const override { return beParent; }

protected:
  // Reads the payload after type id and name.
  virtual void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) = 0;
  // Two blanks per level.
  static TzvString Indent(int32_t aLevel) { return TzvString(static_cast<size_t>(aLevel) * 2, u' '); }

private:
  friend class TzvExceptionDataContainer;
  static TzvRef<TzvExceptionDataBaseValue> ReadValue(TzvReader& aReader, int32_t aVersion,
                                                     TzvExceptionDataContainer* aParent, int32_t aDepth);

  TzvString beName;
  TzvExceptionDataContainer* beParent;
};

class TzvExceptionDataStringValue : public TzvExceptionDataBaseValue {
public:
  TzvExceptionDataStringValue(const TzvString& aName, const TzvString& aValue,
                              TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), svValue(aValue) {}
  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtString; }
  TzvString AsString() const override { return svValue; }
  TzvVariant AsVariant() const override { return TzvVariant(svValue); }
  void WriteToWriter(TzvWriter& aWriter) const override;
  // One line: "name: value"; several: "name:" and each line two blanks further in.
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  TzvString svValue;
};

class TzvExceptionDataIntegerValue : public TzvExceptionDataBaseValue {
public:
  TzvExceptionDataIntegerValue(const TzvString& aName, int64_t aValue, TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), ivValue(aValue) {}
  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtInteger; }
  // "n ($XXXXXXXX)" when the high 32 bits are 0, else "n ($XXXXXXXXXXXXXXXX, hi:lo)" with hi signed, lo unsigned.
  TzvString AsString() const override;
  int64_t AsInteger() const override { return ivValue; }
  TzvVariant AsVariant() const override { return TzvVariant(ivValue); }
  void WriteToWriter(TzvWriter& aWriter) const override;
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  int64_t ivValue;
};

class TzvExceptionDataBooleanValue : public TzvExceptionDataBaseValue {
public:
  TzvExceptionDataBooleanValue(const TzvString& aName, bool aValue, TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), bvValue(aValue) {}
  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtBoolean; }
  TzvString AsString() const override { return bvValue ? u"True" : u"False"; }
  bool AsBoolean() const override { return bvValue; }
  TzvVariant AsVariant() const override { return TzvVariant(bvValue); }
  void WriteToWriter(TzvWriter& aWriter) const override;
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  bool bvValue;
};

class TzvExceptionDataFloatValue : public TzvExceptionDataBaseValue {
public:
  TzvExceptionDataFloatValue(const TzvString& aName, double aValue, TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), fvValue(aValue) {}
  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtFloat; }
  // Decimal text in the process default format settings.
  TzvString AsString() const override;
  double AsFloat() const override { return fvValue; }
  TzvVariant AsVariant() const override { return TzvVariant(fvValue); }
  void WriteToWriter(TzvWriter& aWriter) const override;
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  double fvValue;
};

class TzvExceptionDataVariantValue : public TzvExceptionDataBaseValue {
public:
  TzvExceptionDataVariantValue(const TzvString& aName, const TzvVariant& aValue,
                               TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), vvValue(aValue) {}
  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtVariant; }
  TzvVariant AsVariant() const override { return vvValue; }
  void WriteToWriter(TzvWriter& aWriter) const override;
  // NULL, EMPTY, 'text' (quotes doubled) for OLE and 8-bit strings, the text of other kinds, or "[Error: msg]".
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  TzvVariant vvValue;
};

class TzvExceptionDataContainer : public TzvExceptionDataBaseValue, public virtual IzvExceptionDataContainerInternal {
public:
  TzvExceptionDataContainer(const TzvString& aName, TzvObject* aForObject = nullptr,
                            std::vector<TzvObject*> aExcludedObjects = {}, TzvExceptionDataContainer* aParent = nullptr)
      : TzvExceptionDataBaseValue(aName, aParent), dcForObject(aForObject),
        dcExcludedObjects(std::move(aExcludedObjects)) {}
  // Children that outlive their container lose their parent.
  ~TzvExceptionDataContainer() override;

  TzvExceptionDataValueType ValueType() const override { return TzvExceptionDataValueType::edvtContainer; }
  TzvRef<IzvExceptionDataContainer> AsContainer() override { return TzvRef<IzvExceptionDataContainer>(this); }
  void WriteToWriter(TzvWriter& aWriter) const override;
  // "name:" and the values one level further in.
  void Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const override;

  void AddStringValue(const TzvString& aName, const TzvString& aValue) override;
  void AddIntegerValue(const TzvString& aName, int64_t aValue) override;
  void AddBooleanValue(const TzvString& aName, bool aValue) override;
  void AddFloatValue(const TzvString& aName, double aValue) override;
  void AddObjectValue(const TzvString& aName, TzvObject* aObject, void* aContext = nullptr) override;
  void AddVariantValue(const TzvString& aName, const TzvVariant& aValue) override;
  void AddUnsignedValue(const TzvString& aName, uint32_t aValue) override;
  TzvRef<IzvExceptionDataContainer> AddContainer(const TzvString& aName) override;
  int32_t ValueCount() const override { return static_cast<int32_t>(dcValues.size()); }
  TzvRef<IzvExceptionDataValue> Values(int32_t aIndex) const override;
  TzvObject* ForObject() const override { return dcForObject; }
  void SetForObject(TzvObject* aObject) override { dcForObject = aObject; }
  const std::vector<TzvObject*>& ExcludedObjects() const noexcept { return dcExcludedObjects; }

protected:
  void ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) override;

private:
  TzvExceptionDataContainer* AddChildContainer(const TzvString& aName, TzvObject* aForObject);
  void Append(TzvRef<TzvExceptionDataBaseValue> aValue);

  std::vector<TzvRef<TzvExceptionDataBaseValue>> dcValues;
  TzvObject* dcForObject;
  std::vector<TzvObject*> dcExcludedObjects;
};

// Deepest container nesting accepted when decoding (the readers' common bound); data from a peer that nests deeper
// raises 15498.
constexpr int32_t zvExceptionDataMaxDepth = zvReaderMaxNesting;

// A new empty container.
TzvRef<IzvExceptionDataContainer> zvCreateExceptionDataContainer(const TzvString& aName, TzvObject* aForObject,
                                                                 std::vector<TzvObject*> aExcludedObjects = {});
// Decodes the Base64 text of an "EDV" stream (identifier compared without regard to case). Malformed data of any
// kind (Base64, identifier, type id, nesting, truncation, wrong tags) raises EzvBaseException 15498.
TzvRef<IzvExceptionDataValue> zvDecodeExceptionDataValue(const TzvString& aEncoded);

// The exception hooks of this unit ("$ExceptionData$" decoding, the empty "ExceptionData" container). They are
// installed from the start (constant-initialised, so no start-up order applies); zvInstallExceptionDataHooks puts
// them back after a test replaced or removed them.
extern const TzvExceptionDataHooks zvExceptionDataHooks;
void zvInstallExceptionDataHooks() noexcept;
