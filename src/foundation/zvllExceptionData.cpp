/*
 * Keeps exception data as a tree of named values that can be written to a Base64 text, read back
 * and printed as indented lines. Encoding puts an identifier and a version in front of the tree.
 * Each value then writes its type number, its name and its payload, and decoding reads them in the
 * same order, picking the class from the type number. Containers own their children by counted
 * reference, while a child points back to its parent without a count. Exceptions reach this code
 * through a table of four functions, which must be installed before they can carry such data.
 */
#include "zvllExceptionData.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "zvllBase64.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "platform/zvplThrowHook.h"

namespace {

[[noreturn]] void RaiseIncompatibleStream() {
  throw EzvBaseException(zvrcIncompatibleStream);
}

// Must stay noreturn: the conversion functions below end their default branches with this call and
// have no return after it.
[[noreturn]] void RaiseCannotConvert(const TzvVariant& aValue, const char16_t* aTarget) {
  throw EConvertError(zvFormat(u"Could not convert variant of type (%d) into type (%s)",
                               {static_cast<int>(aValue.VarType()), aTarget}));
}

// Splits text into lines at CR LF, LF or CR; a line break at the very end adds no empty line.
std::vector<TzvString> SplitLines(const TzvString& aText) {
  std::vector<TzvString> lines;
  size_t start = 0;
  const size_t n = aText.size();
  size_t i = 0;
  while (i < n) {
    const char16_t c = aText[i];
    if (c == u'\r' || c == u'\n') {
      lines.emplace_back(aText, start, i - start);
      // The LF of a CR LF pair is stepped over here, or it would count as a second break: "a\r\nb"
      // gives "a" and "b", not "a", an empty line and "b".
      if (c == u'\r' && i + 1 < n && aText[i + 1] == u'\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Takes a last line that has no break after it. For "a\n" start is already 2, the size, so
  // nothing is added; an empty text gives no lines at all.
  if (start < n) lines.emplace_back(aText, start, n - start);
  return lines;
}

// The class name of an object without a description of its own.
TzvString ObjectClassName(const TzvObject& aObject) {
  // typeid on a reference to a polymorphic object yields its run-time class, so a derived object
  // is named by its own class and not as TzvObject.
  return zvUtf8ToString(zvplDemangle(typeid(aObject).name()));
}

// Puts the text in single quotes and doubles each quote inside it, so that it's becomes 'it''s'.
// The reserved size covers only the two outer quotes; inner ones may make the string grow.
TzvString QuotedText(const TzvString& aText) {
  TzvString out;
  out.reserve(aText.size() + 2);
  out.push_back(u'\'');
  for (char16_t c : aText) {
    out.push_back(c);
    if (c == u'\'') out.push_back(u'\'');
  }
  out.push_back(u'\'');
  return out;
}

// Variant conversions for the base value's AsInteger, AsBoolean and AsFloat: numbers, Boolean and text; other kinds
// raise EConvertError.
int64_t VariantToInt64(const TzvVariant& v) {
  switch (v.VarType()) {
  case zvVarBoolean:
    // True becomes -1, not 1, and AsFloat inherits this because it sends Booleans through this
    // function.
    return v.AsBoolean() ? -1 : 0;
  case zvVarCurrency: {
    // The raw currency value counts ten-thousandths. In the default rounding mode halves go to the
    // even neighbour: raw 25000 is 2.5 and gives 2, raw 35000 is 3.5 and gives 4. No range check
    // is needed, since dividing an int64 by 10000 always leaves it in range.
    const int64_t raw = v.AsCurrencyRaw();
    return static_cast<int64_t>(std::nearbyint(static_cast<long double>(raw) / 10000.0L));
  }
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate: {
    const double d = std::nearbyint(v.AsDouble());
    // The upper bound is 2^63 itself and is excluded, because the largest int64 has no exact
    // double and would round up to it. Writing the test in negated form also refuses NaN, for
    // which both comparisons are false. The cast below would be undefined for such values.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) RaiseCannotConvert(v, u"Int64");
    return static_cast<int64_t>(d);
  }
  case zvVarOleStr:
  case zvVarString: {
    int64_t out = 0;
    if (!zvTryStrToInt64(v.ToString(), out)) RaiseCannotConvert(v, u"Int64");
    return out;
  }
  default:
    if (v.IsInteger()) return v.AsInt64();
    RaiseCannotConvert(v, u"Int64");
  }
}

double VariantToDouble(const TzvVariant& v) {
  switch (v.VarType()) {
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    return v.AsDouble();
  case zvVarCurrency:
    return static_cast<double>(v.AsCurrencyRaw()) / 10000.0;
  case zvVarBoolean:
  case zvVarOleStr:
  case zvVarString:
    return static_cast<double>(VariantToInt64(v));
  default:
    if (v.IsInteger()) return static_cast<double>(v.AsInt64());
    RaiseCannotConvert(v, u"Double");
  }
}

bool VariantToBoolean(const TzvVariant& v) {
  bool result = false;
  if (!zvTryVariantToBoolean(v, result)) RaiseCannotConvert(v, u"Boolean");
  return result;
}

TzvString ToAscii(const TzvAnsiString& aBytes) {
  // Base64 text is plain ASCII, which Windows-1252 maps to the same code points, so the conversion
  // loses nothing.
  return zvWin1252ToString(aBytes);
}

} // namespace

// ---- TzvExceptionDataBaseValue ----

TzvString TzvExceptionDataBaseValue::AsString() const {
  // The four simple conversions all read through AsVariant, so a kind of value that overrides
  // AsVariant gets them without further code.
  return AsVariant().ToString();
}
int64_t TzvExceptionDataBaseValue::AsInteger() const {
  return VariantToInt64(AsVariant());
}
bool TzvExceptionDataBaseValue::AsBoolean() const {
  return VariantToBoolean(AsVariant());
}
double TzvExceptionDataBaseValue::AsFloat() const {
  return VariantToDouble(AsVariant());
}

// Reached when a kind of value has no variant form of its own; AsString, AsInteger, AsBoolean and
// AsFloat then raise this error too unless they are overridden.
TzvVariant TzvExceptionDataBaseValue::AsVariant() const {
  throw EzvBaseException(zvrcCapabilityNotSupported,
                         TzvString(u"AsVariant not supported by TzvExceptionDataBaseValue"));
}

TzvRef<IzvExceptionDataContainer> TzvExceptionDataBaseValue::AsContainer() {
  throw EzvBaseException(zvrcCapabilityNotSupported,
                         TzvString(u"AsContainer not supported for TzvExceptionDataBaseValue"));
}

// Only the header depends on aVersion; the WriteToWriter methods are not given it and write one
// layout.
TzvString TzvExceptionDataBaseValue::Encode(int32_t aVersion) const {
  TzvAnsiStringStream stream;
  {
    TzvWriter writer(stream);
    writer.WriteIdent(u"EDV");
    writer.WriteInteger(aVersion);
    WriteToWriter(writer);
    // The writer buffers its output, so it must be flushed before DataString is read below, or the
    // end of the tree could be absent from the text.
    writer.FlushBuffer();
  }
  return ToAscii(StrTobase64(stream.DataString()));
}

// Collects the lines of Dump from level 0. Each line gets a CR LF, the last one included.
TzvString TzvExceptionDataBaseValue::ToString() const {
  TzvString text;
  Dump(0, [&text](const TzvString& aLine) {
    text += aLine;
    text += u"\r\n";
  });
  return text;
}

// Overrides call this first and add their payload after it, because ReadValue needs type number
// and name before it can create the object that reads the payload. The numbers of
// TzvExceptionDataValueType are therefore part of the stream format: renumbering them makes stored
// texts unreadable.
void TzvExceptionDataBaseValue::WriteToWriter(TzvWriter& aWriter) const {
  aWriter.WriteInteger(static_cast<int32_t>(ValueType()));
  aWriter.WriteString(beName);
}

// Expects the reader to stand behind the identifier and the version, at the type number of the
// root value, which has depth 0.
TzvRef<TzvExceptionDataBaseValue> TzvExceptionDataBaseValue::CreateFromReader(TzvReader& aReader, int32_t aVersion,
                                                                              TzvExceptionDataContainer* aParent) {
  return ReadValue(aReader, aVersion, aParent, 0);
}

TzvRef<TzvExceptionDataBaseValue> TzvExceptionDataBaseValue::ReadValue(TzvReader& aReader, int32_t aVersion,
                                                                       TzvExceptionDataContainer* aParent,
                                                                       int32_t aDepth) {
  const int32_t typeId = aReader.ReadInteger();
  // The number comes from the stream, so it is checked before the cast. edvtContainer has to
  // remain the highest type: one added after it would be refused here.
  if (typeId < 0 || typeId > static_cast<int32_t>(TzvExceptionDataValueType::edvtContainer)) RaiseIncompatibleStream();
  const TzvString name = aReader.ReadString();
  TzvRef<TzvExceptionDataBaseValue> value;
  switch (static_cast<TzvExceptionDataValueType>(typeId)) {
  case TzvExceptionDataValueType::edvtString:
    value = zvNew<TzvExceptionDataStringValue>(name, TzvString(), aParent);
    break;
  case TzvExceptionDataValueType::edvtInteger:
    value = zvNew<TzvExceptionDataIntegerValue>(name, int64_t(0), aParent);
    break;
  case TzvExceptionDataValueType::edvtBoolean:
    value = zvNew<TzvExceptionDataBooleanValue>(name, false, aParent);
    break;
  case TzvExceptionDataValueType::edvtFloat:
    value = zvNew<TzvExceptionDataFloatValue>(name, 0.0, aParent);
    break;
  case TzvExceptionDataValueType::edvtVariant:
    value = zvNew<TzvExceptionDataVariantValue>(name, TzvVariant(), aParent);
    break;
  case TzvExceptionDataValueType::edvtContainer:
    // Reading recurses once per container level, so this limit keeps deeply nested data from using
    // up the stack. Containers may stand at depths 0 to zvExceptionDataMaxDepth - 1; simple values
    // may still stand one level deeper.
    if (aDepth >= zvExceptionDataMaxDepth) RaiseIncompatibleStream();
    // A container read back has no object and no exclusions, since neither is part of the stream.
    value = zvNew<TzvExceptionDataContainer>(name, nullptr, std::vector<TzvObject*>(), aParent);
    break;
  }
  // The object was created with a placeholder value, which its own ReadPayload now replaces. It
  // must consume exactly what the matching WriteToWriter wrote, or the next value would be read
  // from the wrong place.
  value->ReadPayload(aReader, aVersion, aDepth);
  return value;
}

// ---- simple values ----

void TzvExceptionDataStringValue::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  aWriter.WriteString(svValue);
}

void TzvExceptionDataStringValue::ReadPayload(TzvReader& aReader, int32_t, int32_t) {
  svValue = aReader.ReadString();
}

void TzvExceptionDataStringValue::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  const std::vector<TzvString> lines = SplitLines(svValue);
  // One line or none stays on the row of the name. A final line break does not change that, as
  // SplitLines drops it: "abc\r\n" prints as "Name: abc". Longer texts go below the name, one
  // level further in.
  if (lines.size() <= 1) {
    aProc(Indent(aLevel) + Name() + u": " + (lines.empty() ? TzvString() : lines[0]));
    return;
  }
  aProc(Indent(aLevel) + Name() + u":");
  const TzvString inner = Indent(aLevel + 1);
  for (const TzvString& line : lines)
    aProc(inner + line);
}

// Adds the hexadecimal form and, beyond 32 bits, the two halves: 5 gives "5 ($00000005)" and
// 4294967301 gives "4294967301 ($0000000100000005, 1:5)". Negative numbers have their upper bits
// set and so take the long form; for -1 the halves are -1 and 4294967295, as only the upper one is
// signed.
TzvString TzvExceptionDataIntegerValue::AsString() const {
  const uint64_t bits = static_cast<uint64_t>(ivValue);
  const TzvString dec = zvIntToDecStr(static_cast<long long>(ivValue));
  if ((bits >> 32) == 0) return dec + u" ($" + zvIntToHex(bits, 8) + u")";
  const int32_t hi = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
  const uint32_t lo = static_cast<uint32_t>(bits);
  return dec + u" ($" + zvIntToHex(bits, 16) + u", " + zvIntToDecStr(hi) + u":" + zvIntToDecStr(lo) + u")";
}

void TzvExceptionDataIntegerValue::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  aWriter.WriteInteger(ivValue);
}

void TzvExceptionDataIntegerValue::ReadPayload(TzvReader& aReader, int32_t, int32_t) {
  // Read as 64 bits, unlike the type number and the version, because the value may use the full
  // int64 range.
  ivValue = aReader.ReadInt64();
}

void TzvExceptionDataIntegerValue::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  aProc(Indent(aLevel) + Name() + u": " + AsString());
}

void TzvExceptionDataBooleanValue::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  aWriter.WriteBoolean(bvValue);
}

void TzvExceptionDataBooleanValue::ReadPayload(TzvReader& aReader, int32_t, int32_t) {
  bvValue = aReader.ReadBoolean();
}

void TzvExceptionDataBooleanValue::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  aProc(Indent(aLevel) + Name() + u": " + AsString());
}

TzvString TzvExceptionDataFloatValue::AsString() const {
  return zvFloatToStr(fvValue);
}

void TzvExceptionDataFloatValue::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  aWriter.WriteFloat(fvValue);
}

void TzvExceptionDataFloatValue::ReadPayload(TzvReader& aReader, int32_t, int32_t) {
  fvValue = static_cast<double>(aReader.ReadFloat());
}

void TzvExceptionDataFloatValue::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  aProc(Indent(aLevel) + Name() + u": " + AsString());
}

void TzvExceptionDataVariantValue::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  aWriter.WriteVariant(vvValue);
}

void TzvExceptionDataVariantValue::ReadPayload(TzvReader& aReader, int32_t, int32_t) {
  vvValue = aReader.ReadVariant();
}

void TzvExceptionDataVariantValue::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  TzvString text;
  switch (vvValue.VarType()) {
  case zvVarNull:
    text = u"NULL";
    break;
  case zvVarEmpty:
    text = u"EMPTY";
    break;
  default:
    try {
      // Quotes keep a text that reads NULL or EMPTY apart from the two special states above. A
      // variant that cannot be converted prints its error instead, so that one bad value does not
      // end the dump of the whole tree.
      text = vvValue.IsText() ? QuotedText(vvValue.ToString()) : vvValue.ToString();
    } catch (const Exception& e) {
      text = u"[Error: " + e.Message() + u"]";
    }
  }
  aProc(Indent(aLevel) + Name() + u": " + text);
}

// ---- TzvExceptionDataContainer ----

TzvExceptionDataContainer::~TzvExceptionDataContainer() {
  // Children are counted and may outlive the container when someone else holds a reference. Their
  // uncounted parent pointer is cleared here, or a later walk up the parents would follow a
  // dangling pointer.
  for (auto& v : dcValues)
    if (v->beParent == this) v->beParent = nullptr;
}

void TzvExceptionDataContainer::WriteToWriter(TzvWriter& aWriter) const {
  TzvExceptionDataBaseValue::WriteToWriter(aWriter);
  // The list marks stand in for a count: the reader goes on until it meets the end mark, so an
  // empty container is just the two marks.
  aWriter.WriteListBegin();
  for (const auto& v : dcValues)
    v->WriteToWriter(aWriter);
  aWriter.WriteListEnd();
}

void TzvExceptionDataContainer::ReadPayload(TzvReader& aReader, int32_t aVersion, int32_t aDepth) {
  aReader.ReadListBegin();
  // If a child cannot be read, the exception leaves this loop and the partly filled tree is
  // released with the references that hold it.
  while (!aReader.EndOfList())
    Append(ReadValue(aReader, aVersion, this, aDepth + 1));
  aReader.ReadListEnd();
}

void TzvExceptionDataContainer::Dump(int32_t aLevel, const TzvExceptionDataDumpProc& aProc) const {
  aProc(Indent(aLevel) + Name() + u":");
  for (const auto& v : dcValues)
    v->Dump(aLevel + 1, aProc);
}

void TzvExceptionDataContainer::Append(TzvRef<TzvExceptionDataBaseValue> aValue) {
  // Sets the parent whatever the value was created with, so that membership in dcValues and the
  // back pointer agree. The reference must not be empty, as it is used without a check.
  aValue->beParent = this;
  dcValues.push_back(std::move(aValue));
}

void TzvExceptionDataContainer::AddStringValue(const TzvString& aName, const TzvString& aValue) {
  Append(zvNew<TzvExceptionDataStringValue>(aName, aValue, this));
}

void TzvExceptionDataContainer::AddIntegerValue(const TzvString& aName, int64_t aValue) {
  Append(zvNew<TzvExceptionDataIntegerValue>(aName, aValue, this));
}

void TzvExceptionDataContainer::AddBooleanValue(const TzvString& aName, bool aValue) {
  Append(zvNew<TzvExceptionDataBooleanValue>(aName, aValue, this));
}

void TzvExceptionDataContainer::AddFloatValue(const TzvString& aName, double aValue) {
  Append(zvNew<TzvExceptionDataFloatValue>(aName, aValue, this));
}

void TzvExceptionDataContainer::AddVariantValue(const TzvString& aName, const TzvVariant& aValue) {
  Append(zvNew<TzvExceptionDataVariantValue>(aName, aValue, this));
}

void TzvExceptionDataContainer::AddUnsignedValue(const TzvString& aName, uint32_t aValue) {
  // Widening from unsigned keeps large values positive: 4294967295 stays that number and does not
  // turn into -1.
  AddIntegerValue(aName, static_cast<int64_t>(aValue));
}

TzvExceptionDataContainer* TzvExceptionDataContainer::AddChildContainer(const TzvString& aName, TzvObject* aForObject) {
  auto child = zvNew<TzvExceptionDataContainer>(aName, aForObject, std::vector<TzvObject*>(), this);
  // The pointer is taken before the move, which empties child. The caller gets no reference of its
  // own: the pointer is good only as long as this container keeps the child.
  TzvExceptionDataContainer* raw = child.Get();
  Append(std::move(child));
  return raw;
}

TzvRef<IzvExceptionDataContainer> TzvExceptionDataContainer::AddContainer(const TzvString& aName) {
  // Wraps the borrowed pointer in a counted reference, so the result stays valid even if this
  // container goes away first.
  return TzvRef<IzvExceptionDataContainer>(AddChildContainer(aName, nullptr));
}

// Adds an object in one of three ways: it describes itself through IzvExceptionData, a string list
// is split into named values, and other objects leave just their class name. A null object adds
// nothing, because both casts then yield null and the last branch tests for it.
void TzvExceptionDataContainer::AddObjectValue(const TzvString& aName, TzvObject* aObject, void* aContext) {
  if (aObject != nullptr) {
    int32_t step = 1;
    // Objects that refer to each other would otherwise describe one another without end. The walk
    // starts at the parent, so step 1 is the object described one container above this one. An
    // exclusion applies to the containers below the one that lists it.
    for (const TzvExceptionDataContainer* c = Parent(); c != nullptr; c = c->Parent(), ++step) {
      if (c->dcForObject == aObject) {
        AddStringValue(aName, u"[Omitted to prevent cycle. Object already present " + zvIntToDecStr(step) +
                                  u" step up in history.]");
        return;
      }
      for (TzvObject* excluded : c->dcExcludedObjects) {
        if (excluded == aObject) {
          AddStringValue(aName, u"[Excluded]");
          return;
        }
      }
    }
  }

  if (auto* described = dynamic_cast<IzvExceptionData*>(aObject)) {
    // Hold the child while the object fills it, in case the object drops values of this container.
    TzvRef<IzvExceptionDataContainer> child(AddChildContainer(aName, aObject));
    described->GetExceptionData(child.Get(), aContext);
  } else if (auto* list = dynamic_cast<TzvStringList*>(aObject)) {
    TzvRef<IzvExceptionDataContainer> child(AddChildContainer(aName, aObject));
    const int32_t count = list->Count();
    for (int32_t i = 0; i < count; ++i) {
      const TzvString& line = list->Strings(i);
      // Only the first "=" splits: "a=b=c" becomes a with the value "b=c". Lines without a name
      // use their index instead, so "abc" at index 0 is stored under "[0]", and "=abc" there gives
      // the same result.
      const size_t eq = line.find(u'=');
      if (eq == TzvString::npos) {
        child->AddStringValue(u"[" + zvIntToDecStr(i) + u"]", line);
      } else if (eq == 0) {
        child->AddStringValue(u"[" + zvIntToDecStr(i) + u"]", line.substr(1));
      } else {
        child->AddStringValue(line.substr(0, eq), line.substr(eq + 1));
      }
    }
  } else if (aObject != nullptr) {
    AddStringValue(aName, ObjectClassName(*aObject));
  }
}

TzvRef<IzvExceptionDataValue> TzvExceptionDataContainer::Values(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= ValueCount()) throw EListError(zvFormat(u"List index out of bounds (%d)", {aIndex}));
  return TzvRef<IzvExceptionDataValue>(dcValues[static_cast<size_t>(aIndex)].Get());
}

// ---- free functions ----

TzvRef<IzvExceptionDataContainer> zvCreateExceptionDataContainer(const TzvString& aName, TzvObject* aForObject,
                                                                 std::vector<TzvObject*> aExcludedObjects) {
  return zvNew<TzvExceptionDataContainer>(aName, aForObject, std::move(aExcludedObjects));
}

TzvRef<IzvExceptionDataValue> zvDecodeExceptionDataValue(const TzvString& aEncoded) {
  // Only the Base64 alphabet and "=" belong in the text; anything else cannot come from an encoder.
  TzvAnsiString base64;
  base64.reserve(aEncoded.size());
  for (char16_t c : aEncoded) {
    // Checked before the cast to char, which would cut off the high byte: U+0141 would turn into
    // 0x41, a valid Base64 "A", and pass unnoticed.
    if (c > 0x7F) RaiseIncompatibleStream();
    base64.push_back(static_cast<char>(c));
  }
  try {
    TzvAnsiStringStream stream(Base64ToStr(base64));
    TzvReader reader(stream);
    const TzvString ident = reader.ReadIdent();
    // Setting bit 0x20 folds ASCII case, so "EDV" and "edv" both match: 0x45 becomes 0x65. The
    // size is tested first, which keeps the three index accesses in range.
    if (ident.size() != 3 || (ident[0] | 0x20) != u'e' || (ident[1] | 0x20) != u'd' || (ident[2] | 0x20) != u'v')
      RaiseIncompatibleStream();
    const int32_t version = reader.ReadInteger();
    return TzvRef<IzvExceptionDataValue>(TzvExceptionDataBaseValue::CreateFromReader(reader, version, nullptr));
  } catch (const EzvBaseException&) {
    // This handler must come before the one for Exception, its base class. It lets errors that
    // already carry a result code through unchanged, including those raised by ReadValue.
    throw;
  } catch (const Exception&) {
    // Base64 length errors, wrong tags and truncation: the data is not a readable exception-data stream.
    RaiseIncompatibleStream();
  }
}

// ---- exception hooks ----

namespace {

IzvExceptionDataContainer* HookDecode(const TzvString& aEncoded) {
  TzvRef<IzvExceptionDataValue> value = zvDecodeExceptionDataValue(aEncoded);
  // The root may be any kind of value, but an exception holds a container. Testing first makes a
  // lone string or number fail as an incompatible stream.
  if (value->ValueType() != TzvExceptionDataValueType::edvtContainer) RaiseIncompatibleStream();
  TzvRef<IzvExceptionDataContainer> container = value->AsContainer();
  // Detach hands the reference over to the exception instead of releasing it here; the local value
  // gives back only its own.
  return container.Detach();
}

IzvExceptionDataContainer* HookCreateEmpty() {
  return zvCreateExceptionDataContainer(u"ExceptionData", nullptr).Detach();
}

void HookAddRef(IzvExceptionDataContainer* aContainer) noexcept {
  aContainer->_AddRef();
}

void HookRelease(IzvExceptionDataContainer* aContainer) noexcept {
  aContainer->_Release();
}

} // namespace

// A const object at namespace scope is local to its file unless declared extern. It holds only
// function addresses, so it is initialised before any code runs and lasts as long as the program,
// which zvSetExceptionDataHooks requires of the table.
extern const TzvExceptionDataHooks zvExceptionDataHooks{&HookDecode, &HookCreateEmpty, &HookAddRef, &HookRelease};

// Stores one pointer, so calling it again has no further effect.
void zvInstallExceptionDataHooks() noexcept {
  zvSetExceptionDataHooks(&zvExceptionDataHooks);
}
