/*
 * Evaluates one SQL value expression, given as text, against raw record buffers. The constructor
 * checks the text, compiles it under a private root block and hangs two callbacks on a private
 * context: ResolveColumn answers for a column name, GetColumnValue for its value. GetValue lends
 * the row to those callbacks for the length of one evaluation. A BLOB field holds only a number in
 * the row, so its bytes are fetched through the cursor by zvSqlReadBlobValue and charged to a
 * memory account meanwhile.
 */
#include "zvsqlColumnCalculator.h"

#include <cstring>

#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllWideString.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlEngine.h"
#include "zvsqlMemoryBudget.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

namespace {

// The LCID and dictionary mode of the SQL engine that serves the cursor's database (0 and 0 without one).
void zvCalcEngineSettings(TzvServerDatabase* aDatabase, int32_t& aLCID, TzvSqlPSMDictionaryMode& aMode) {
  // The outputs get their fallback first, since a link in the chain from database to SQL engine
  // may be missing and the function then returns early.
  aLCID = 0;
  aMode = static_cast<TzvSqlPSMDictionaryMode>(0);
  auto* session = aDatabase != nullptr ? dynamic_cast<TzvServerSession*>(aDatabase->Session()) : nullptr;
  TzvServerEngine* engine = session != nullptr ? session->ssServerEngine() : nullptr;
  auto* sql = engine != nullptr ? dynamic_cast<TzvSqlEngine*>(engine->SqlEngine()) : nullptr;
  if (sql == nullptr) return;
  aLCID = sql->LCID();
  aMode = sql->DictionaryMode();
}

// Turns a nonzero cursor code into an exception, so the BLOB code below can take a call that
// returns as done.
void zvCalcCheck(TzvResult aResult) {
  if (aResult != 0) throw EzvSqlCheckStatementException(aResult);
}

} // namespace

TzvSqlColumnCalculator::TzvSqlColumnCalculator(TzvFieldsDescriptor* aFieldsDescriptor, TzvObject* aCursor,
                                               const TzvString& aSqlText)
    : bsfsFieldsDescriptor(aFieldsDescriptor), bsfsCursor(aCursor),
      fBlobMemory(std::make_unique<TzvSqlMemoryAccount>()) {
  // Only the cast to the abstract cursor must succeed. The server cursor stays null for other
  // kinds of cursor, and BLOB reads then take the general calls.
  if (aCursor != nullptr) {
    sfsAbstractCursor = dynamic_cast<TzvAbstractCursor*>(aCursor);
    if (sfsAbstractCursor == nullptr) throw EInvalidCast(u"Invalid class typecast");
    sfsServerCursor = dynamic_cast<TzvSqlAbstractCursor*>(aCursor);
  }
  // The client sees positions as in the statement the expression used to be the WHERE condition of.
  sfsWideQuery = u"SELECT * FROM x WHERE " + aSqlText + u";";
  sfsRootNode = std::make_unique<TzvSqlBlock>(nullptr);
  auto* statement = new TzvSqlStatementBlock(sfsRootNode.get());
  sfsRootNode->AddStatement(statement);
  try {
    RequireOneExpression(aSqlText);
    sfsCompiled = zvSqlCompileCondition(aSqlText, statement);
    if (sfsCompiled.Condition == nullptr) throw EAssertionFailed(u"Column expression without a node");
    if (sfsAbstractCursor != nullptr) {
      if (auto* database = dynamic_cast<TzvServerDatabase*>(sfsAbstractCursor->Database())) {
        int32_t lcid = 0;
        TzvSqlPSMDictionaryMode mode{};
        zvCalcEngineSettings(database, lcid, mode);
        fDatabase = DatabaseProxyFromDatabase(database, lcid, mode);
        sfsRootNode->SetDatabase(fDatabase);
      }
    }
    sfsLocalContext = std::make_unique<TzvSqlContext>(fDatabase, zvNow(), nullptr);
  } catch (...) {
    // A constructor that throws never runs the destructor, and fDatabase is a raw pointer, so it
    // is cleared here, after the tree that was using it.
    sfsCompiled = {};
    sfsRootNode.reset();
    ClearProxy(fDatabase);
    throw;
  }
  // Both callbacks capture this. That holds because the object owns the context and cannot be
  // copied.
  sfsLocalContext->FExternalColumnResolver = [this](const TzvString& aName, TzvFieldType& aType, int32_t& aSize,
                                                    int32_t& aDecimals, TzvLocaleDescriptor*& aLocale) {
    return ResolveColumn(aName, aType, aSize, aDecimals, aLocale);
  };
  sfsLocalContext->FExternalColumnGetter = [this](int32_t aField) { return GetColumnValue(aField); };
}

void TzvSqlColumnCalculator::RequireOneExpression(const TzvString& aSqlText) {
  const std::unique_ptr<TTokenList> tokens = zvsql_detail::TokenizeOrRaise(aSqlText, zvcSqlConditionColumnShift);
  // The last token marks the end of the text.
  const int32_t last = tokens->Count() - 2;
  if (last < 0) throw EzvInternalSQLException(u"Invalid token: error at line 1 pos 1");
  // Nothing but blanks may follow the expression: a comment there would swallow what the text was placed before.
  const char16_t* end = tokens->GetTokenBufferEnd(last);
  const TzvString rest(end, static_cast<size_t>(aSqlText.data() + aSqlText.size() - end));
  if (zvSqlTrimmedText(rest).empty()) return;
  const int32_t line = tokens->GetTokenEndLine(last);
  const int32_t pos = tokens->GetTokenEndPos(last) + (line == 1 ? zvcSqlConditionColumnShift : 0) + 1;
  throw EzvInternalSQLException(u"Syntax error at line " + zvIntToDecStr(line) + u" pos " + zvIntToDecStr(pos) +
                                u": end of expression expected");
}

TzvSqlColumnCalculator::~TzvSqlColumnCalculator() {
  // The context and the tree go before the proxy they run on.
  sfsLocalContext.reset();
  sfsCompiled = {};
  if (sfsRootNode != nullptr) sfsRootNode->SetDatabase(nullptr);
  sfsRootNode.reset();
  ClearProxy(fDatabase);
}

// The row is only borrowed. The guard clears the pointer on the way out, also when the evaluation
// throws, so a later GetColumnValue returns Null instead of reading a buffer the caller may have
// released.
void TzvSqlColumnCalculator::GetValue(const void* aRowBuffer, TzvVariant& aResult) {
  struct TClear {
    const void*& Record;
    ~TClear() { Record = nullptr; }
  } clear{bsfsRecord};
  bsfsRecord = aRowBuffer;
  static_cast<TzvSqlCondExp*>(sfsCompiled.Condition.get())->GetValue(sfsLocalContext.get(), aResult);
}

// On a negative result the output parameters keep what the caller had in them. A BLOB column
// without a cursor is refused here, by name, rather than read as Null later.
int32_t TzvSqlColumnCalculator::ResolveColumn(const TzvString& aFieldName, TzvFieldType& aType, int32_t& aSize,
                                              int32_t& aDecimals, TzvLocaleDescriptor*& aLocale) {
  const int32_t field = bsfsFieldsDescriptor->GetFieldFromName(aFieldName);
  if (field < 0) return field;
  TzvFieldDescriptor* descriptor = bsfsFieldsDescriptor->FieldDescriptor(field);
  if (zvBlobFieldTypes.Contains(descriptor->FieldType()) && !BlobsSupported()) return -1;
  aType = descriptor->FieldType();
  aSize = descriptor->GetFieldUnits();
  aDecimals = descriptor->GetFieldDecPl();
  aLocale = descriptor->ldiGetUsedLocaleDescriptor();
  return field;
}

TzvVariant TzvSqlColumnCalculator::GetColumnValue(int32_t aField) {
  if (bsfsRecord == nullptr) return TzvVariant::Null();
  const void* data = bsfsFieldsDescriptor->GetRecordFieldForFilter(aField, bsfsRecord);
  if (data == nullptr) return TzvVariant::Null();
  TzvFieldDescriptor* descriptor = bsfsFieldsDescriptor->FieldDescriptor(aField);
  if (zvBlobFieldTypes.Contains(descriptor->FieldType())) {
    TzvBlobNr number = 0;
    // Copied bytewise, because a field inside a record buffer need not be aligned for a BLOB
    // number.
    std::memcpy(&number, data, sizeof(number));
    TzvVariant value;
    ReadBlobValue(aField, value, static_cast<uint64_t>(number));
    return value;
  }
  return descriptor->fdGetBufferAsVariant(data);
}

void TzvSqlColumnCalculator::ReadBlobValue(int32_t aField, TzvVariant& aValue, uint64_t aBlobNr) {
  aValue = TzvVariant::Null();
  if (sfsAbstractCursor == nullptr) return;
  // The record the BLOB belongs to: the server refuses a bare BLOB number, so that no number a client makes up
  // reads another record's data. Its reference number, else the record the cursor stands on.
  TzvRecID id = bsfsRecord != nullptr ? sfsAbstractCursor->acGetRecID(bsfsRecord) : zvEmptyRecID;
  // Example: a record ID with reference number 0 and a server cursor on record 42 give {42, 0}. If
  // the cursor has no positive number either, the ID is passed on as it is.
  if (id.ridRefNr == 0 && sfsServerCursor != nullptr)
    if (const TzvRefNr current = sfsServerCursor->sacGetRefNr(); current > 0) id = TzvRecID{current, 0};
  zvSqlReadBlobValue(sfsAbstractCursor, sfsServerCursor, bsfsFieldsDescriptor->FieldDescriptor(aField), aField, id,
                     aBlobNr, false, *fBlobMemory, aValue);
}

// Asks for the length first and then reads that many bytes from offset 0. The result is set to
// Null before the first call, so a failing one leaves no old value behind.
void zvSqlReadBlobValue(TzvAbstractCursor* aCursor, TzvSqlAbstractCursor* aServerCursor,
                        TzvFieldDescriptor* aDescriptor, int32_t aField, const TzvRecID& aRecID, uint64_t aBlobNr,
                        bool aReadOrg, TzvSqlMemoryAccount& aMemory, TzvVariant& aValue) {
  aValue = TzvVariant::Null();
  if (aCursor == nullptr) return;
  const auto blob = static_cast<TzvBlobNr>(aBlobNr);
  const TzvRecID& id = aRecID;
  uint32_t length = 0;
  zvCalcCheck(aServerCursor != nullptr ? aServerCursor->sbcBlobGetLength(id, aField, blob, length, aReadOrg, nullptr)
                                       : aCursor->BlobGetLength(id, aField, blob, length, aReadOrg, nullptr));
  if (length == 0) return;
  // The bytes and their value are held twice at most while read: that counts against the statement's cap.
  aMemory.Charge(2ull * length);
  // Declared after the charge, so it runs on every later exit, including a failed read. It
  // releases the whole account, not just this charge, so the account must carry nothing else.
  struct TRelease {
    TzvSqlMemoryAccount& Account;
    ~TRelease() { Account.ReleaseAll(); }
  } release{aMemory};
  TzvMemoryStream stream;
  zvCalcCheck(aServerCursor != nullptr
                  ? aServerCursor->sbcBlobRead(id, aField, blob, 0, length, &stream, aReadOrg, nullptr)
                  : aCursor->BlobRead(id, aField, blob, 0, length, &stream, aReadOrg, nullptr));
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // The stream may hold fewer bytes than announced; only those present are converted, and never
  // more than length.
  const size_t got = static_cast<size_t>(std::min<int64_t>(stream.Size(), length));
  switch (aDescriptor->FieldType()) {
  case TzvFieldType::zvtBlobWideMemo: {
    // A trailing odd byte is no part of the text.
    TzvString text(got / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
    aValue = TzvVariant(std::move(text));
    break;
  }
  case TzvFieldType::zvtBlobMemo:
    aValue = TzvVariant(zvBytesToWideString(bytes, got, aDescriptor->UsedStorageCodePage()));
    break;
  default:
    aValue = TzvVariant(TzvBytes(bytes, bytes + got));
    break;
  }
}
