/*
 * Takes an SQL filter from its stream form to a yes or no for a record buffer.
 * CreateFromStreamData decodes the condition text into a descriptor, the engine made from that
 * descriptor gets a statement from the factory in SqlFilterStatementClass, and its MatchesBuffer
 * passes buffers on to that statement. The statement base holds the buffer for the length of one
 * test, so that GetColumnValue can read the record while DoMatchesBuffer runs. The factory slot
 * must be filled before an engine is created.
 */
#include "zvsqlFilter.h"

#include <mutex>
#include <new>

#include "zvllExceptionData.h"
#include "zvllLocale.h"
#include "zvsdFieldDescriptor.h"

namespace {

TzvBaseFilterEngine* zvsqlCreateSqlFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource) {
  return new TzvSqlFilterEngine(aDescriptor, aFieldsSource);
}

[[noreturn]] void zvsqlFilterStreamRefused() {
  throw EzvSqlFilterDescriptorException(zvrcIncompatibleStream);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSqlFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvSqlFilterDescriptor", &TzvBaseSqlFilterDescriptor::zvClassInfo,
                     &TzvSqlFilterDescriptor::CreateFromStreamData));
ZV_DEFINE_CLASSINFO(TzvSqlFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvSqlFilterEngine", &TzvBaseSqlFilterEngine::zvClassInfo, &zvsqlCreateSqlFilterEngine));

// ---- descriptor ----

TzvBaseFilterDescriptor* TzvSqlFilterDescriptor::CreateFromStreamData(TzvStream& aStream) {
  uint8_t format = 0;
  if (aStream.Read(&format, 1) != 1 || (format != 1 && format != 2)) zvsqlFilterStreamRefused();
  uint8_t raw[4];
  if (aStream.Read(raw, 4) != 4) zvsqlFilterStreamRefused();
  // The count is stored low byte first. Widening to uint32_t before the shifts keeps the top byte
  // from being shifted into the sign of an int: 03 00 00 00 gives 3, FF FF FF FF gives -1.
  const auto count = static_cast<int32_t>(static_cast<uint32_t>(raw[0]) | (static_cast<uint32_t>(raw[1]) << 8) |
                                          (static_cast<uint32_t>(raw[2]) << 16) | (static_cast<uint32_t>(raw[3]) << 24));
  TzvString text;
  // A count of 0 or below is an empty condition; text after a negative count is a damaged stream.
  if (count < 0) {
    uint8_t after = 0;
    if (aStream.Read(&after, 1) == 1) zvsqlFilterStreamRefused();
  }
  if (count > 0) {
    // The count is checked against the bytes the stream still holds before anything is allocated.
    const int64_t bytes = static_cast<int64_t>(count) * (format == 1 ? 1 : 2);
    const int64_t left = aStream.Size() - aStream.Position();
    // The size is worked out in 64 bits because a count of 2147483647 in format 2 means 4294967294
    // bytes, too many for int32_t. The INT32_MAX limit keeps the cast in the Read call below
    // exact.
    if (bytes > left || bytes > INT32_MAX) zvsqlFilterStreamRefused();
    std::string data(static_cast<size_t>(bytes), '\0');
    if (aStream.Read(data.data(), static_cast<int32_t>(bytes)) != bytes) zvsqlFilterStreamRefused();
    if (format == 1) {
      if (!zvCodePageToString(data, zvDefaultUserCodePage, text)) zvsqlFilterStreamRefused();
    } else {
      text.resize(static_cast<size_t>(count));
      // Units are put together low byte first whatever the byte order of the machine: AC 20
      // becomes U+20AC.
      for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<uint8_t>(data[2 * i]) | (static_cast<uint8_t>(data[2 * i + 1]) << 8));
    }
  }
  return new TzvSqlFilterDescriptor(std::move(text));
}

TzvResult TzvSqlFilterDescriptor::WriteToStream(TzvStream& aStream, int32_t) {
  WriteEnvelope(aStream);
  TzvBytes out;
  // The 5 is the format byte plus the four count bytes. "A=1" takes 11 bytes: 02, 03 00 00 00,
  // then 41 00 3D 00 31 00.
  out.reserve(5 + bsfdExpression.size() * 2);
  // Only format 2 is written; format 1 is merely accepted when reading. The count is in UTF-16
  // units, not bytes, as the reader expects.
  out.push_back(2);
  const auto count = static_cast<uint32_t>(bsfdExpression.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(count >> (8 * i)));
  for (char16_t c : bsfdExpression) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  aStream.WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
  return 0;
}

// ---- statement ----

TzvSqlFilterStatementFactory& SqlFilterStatementClass() noexcept {
  // A local static is initialised on the first call, so the slot can be used from other static
  // initialisers. It is returned by reference because installing and uninstalling assign through
  // it.
  static TzvSqlFilterStatementFactory factory = nullptr;
  return factory;
}

TzvBaseSqlFilterStatement::TzvBaseSqlFilterStatement(IzvFieldsSource* aFieldsSource, const TzvString&)
    : bsfsFieldsSource(aFieldsSource) {}

bool TzvBaseSqlFilterStatement::MatchesBuffer(const void* aBuffer) {
  // The guard refers to the member itself, so the buffer is forgotten on a normal return and on a
  // throw alike. Without it GetColumnValue could read through a pointer whose record is gone.
  struct TClear {
    const void*& Buffer;
    ~TClear() { Buffer = nullptr; }
  } clear{bsfsBuffer};
  bsfsBuffer = aBuffer;
  try {
    return DoMatchesBuffer();
  } catch (const EzvBaseException& e) {
    // A cancelled or timed-out request, the memory cap and a refused table right end the scan (a subquery the
    // cursor's user may not read would otherwise pass for an empty one); any other error rejects this record.
    if (e.ErrorCode() == zvrcTimeout || e.ErrorCode() == zvrcInsufficientMemory ||
        e.ErrorCode() == zvrcInsufficientTableRights)
      throw;
    return false;
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, from which bad_alloc derives;
    // otherwise a lack of memory would count as a rejected record.
    throw;
  } catch (const EOutOfMemory&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

int32_t TzvBaseSqlFilterStatement::ResolveColumn(const TzvString& aName, TzvFieldType& aType, int32_t& aSize,
                                                 int32_t& aDecimals, TzvLocaleDescriptor*& aLocale) {
  const int32_t field = bsfsFieldsSource->GetFieldFromName(aName);
  if (field < 0) return field;
  IzvFieldDescriptor* descriptor = bsfsFieldsSource->GetFieldDescriptor(field);
  if (descriptor == nullptr) return -1;
  const TzvFieldType type = descriptor->GetFieldType();
  if (zvBlobFieldTypes.Contains(type) && !bsfsFieldsSource->BlobsSupported()) return -1;
  // The out parameters are written only after the checks have passed, so a failed lookup leaves
  // the caller's values as they were.
  aType = type;
  aSize = descriptor->GetFieldUnits();
  aDecimals = descriptor->GetFieldDecPl();
  aLocale = descriptor->ldiOuterGetUsedLocaleDescriptor();
  return field;
}

TzvVariant TzvBaseSqlFilterStatement::GetColumnValue(int32_t aField) {
  // The filter statement binds its condition in its constructor, before a record is under test; a
  // column read at that point gives Null instead of handing a null buffer to the fields source.
  if (bsfsBuffer == nullptr) return TzvVariant::Null();
  return bsfsFieldsSource->GetFieldAsVariant(bsfsBuffer, aField);
}

// ---- engine ----

TzvSqlFilterEngine::TzvSqlFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource)
    : TzvBaseSqlFilterEngine(aDescriptor, aFieldsSource) {
  auto* descriptor = dynamic_cast<TzvSqlFilterDescriptor*>(aDescriptor);
  // A null descriptor fails the cast too and ends with the same error.
  if (descriptor == nullptr) throw EzvSqlFilterEngineException(zvrcInvalidParameter);
  // Kept in the engine because WriteInfo and CreateDescriptor need the text later.
  sfeExpression = descriptor->bsfdExpression;
  const TzvSqlFilterStatementFactory factory = SqlFilterStatementClass();
  if (factory == nullptr)
    throw EzvSqlFilterEngineException(12289, TzvString(u"SQL Filters require SqlFilterStatementClass to be assigned"));
  // The slot is consulted only here, so emptying it later leaves an existing engine with its
  // statement. If the factory throws, sfeStatement is still null and the engine is never
  // completed.
  sfeStatement = factory(aFieldsSource, sfeExpression);
}

TzvSqlFilterEngine::~TzvSqlFilterEngine() {
  delete sfeStatement;
  sfeStatement = nullptr;
}

void TzvSqlFilterEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseSqlFilterEngine::WriteInfo(aContainer);
  if (aContainer != nullptr) aContainer->AddStringValue(u"Expression", sfeExpression);
}

TzvBaseFilterDescriptor* TzvSqlFilterEngine::CreateDescriptor() {
  return new TzvSqlFilterDescriptor(sfeExpression);
}

bool TzvSqlFilterEngine::MatchesBuffer(const void* aBuffer) {
  // Answered before the statement is looked at, so the condition is not evaluated in these cases.
  if (!GetActive() || aBuffer == nullptr) return true;
  if (sfeStatement == nullptr)
    throw EzvSqlFilterEngineException(
        12289, TzvString(u"TzvSqlFilterEngine.MatchesBuffer requires sfeStatement to be assigned"));
  return sfeStatement->MatchesBuffer(aBuffer);
}

// ---- registration ----

namespace {
// Guards the flag and the registry calls together, so that a registration and an unregistration
// running at once cannot interleave.
std::mutex gSqlFilterRegistrationLock;
bool gSqlFiltersRegistered = false;
} // namespace

void zvsqlRegisterFilters() {
  std::lock_guard<std::mutex> guard(gSqlFilterRegistrationLock);
  // A repeated call changes nothing; there is no count, so a single unregistration undoes any
  // number of registrations.
  if (gSqlFiltersRegistered) return;
  gSqlFiltersRegistered = true;
  zvRegisterClassInfo(&TzvSqlFilterDescriptor::zvClassInfo);
  TzvBaseRegisterableDescriptor::RegisterDescriptor(&TzvSqlFilterDescriptor::zvClassInfo);
  zvRegisterClassInfo(&TzvSqlFilterEngine::zvClassInfo);
  TzvBaseRegisterableEngine::RegisterEngine(&TzvSqlFilterEngine::zvClassInfo);
}

void zvsqlUnregisterFilters() {
  std::lock_guard<std::mutex> guard(gSqlFilterRegistrationLock);
  if (!gSqlFiltersRegistered) return;
  gSqlFiltersRegistered = false;
  // Taken out in the reverse order of registration: the engine before the descriptor, and each
  // class from its own registry before its class info.
  TzvBaseRegisterableEngine::UnregisterEngine(&TzvSqlFilterEngine::zvClassInfo);
  zvUnregisterClassInfo(&TzvSqlFilterEngine::zvClassInfo);
  TzvBaseRegisterableDescriptor::UnregisterDescriptor(&TzvSqlFilterDescriptor::zvClassInfo);
  zvUnregisterClassInfo(&TzvSqlFilterDescriptor::zvClassInfo);
}
