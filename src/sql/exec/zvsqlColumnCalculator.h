// The column calculator: one SQL value expression, given as text, compiled once and evaluated against raw record
// buffers of one table. A live result maps every computed column through one. Column names resolve against the
// fields descriptor (no table is opened); BLOB fields are read through the cursor given at creation.
//
// The text is parsed alone, as a condition followed by the end of the text: a second statement, an ORDER BY or an
// unbalanced parenthesis in it is a syntax error, never a part of a larger statement. Positions in the error texts
// read as if the text stood after "SELECT * FROM x WHERE ".
//
// Not safe for concurrent use: GetValue keeps the row in the object and evaluates in the one private context. With
// a server cursor the BLOB reads use its lock-free workers, so the caller must hold the session's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "dictionary/zvsdTypes.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlSQLParser.h"

class TzvAbstractCursor;
class TzvFieldDescriptor;
class TzvFieldsDescriptor;
class TzvLocaleDescriptor;
class TzvSqlAbstractCursor;
class TzvSqlBlock;
class TzvSqlContext;
class TzvSqlDatabaseProxy;
class TzvSqlMemoryAccount;

// A cursor call made for the calculator failed; the code is the cursor's.
ZV_DECLARE_EXCEPTION(EzvSqlCheckStatementException, EzvBaseException);

class TzvSqlColumnCalculator : public TzvObject {
public:
  // aCursor may be nil; another object than a cursor raises EInvalidCast. A text that does not compile raises
  // EzvInternalSQLException with the tokenizer's or parser's message.
  TzvSqlColumnCalculator(TzvFieldsDescriptor* aFieldsDescriptor, TzvObject* aCursor, const TzvString& aSqlText);
  ~TzvSqlColumnCalculator() override;
  TzvSqlColumnCalculator(const TzvSqlColumnCalculator&) = delete;
  TzvSqlColumnCalculator& operator=(const TzvSqlColumnCalculator&) = delete;

  // The expression's value for the row in aRowBuffer.
  void GetValue(const void* aRowBuffer, TzvVariant& aResult);

  // The field number of a column name with its type, size, decimals and locale; -1 for no such field and for a
  // BLOB field without a cursor.
  int32_t ResolveColumn(const TzvString& aFieldName, TzvFieldType& aType, int32_t& aSize, int32_t& aDecimals,
                        TzvLocaleDescriptor*& aLocale);
  // The field's value in the current row; Null without a row and for a NULL field.
  TzvVariant GetColumnValue(int32_t aField);
  // One BLOB as a value: Null when empty, wide text for memos, a byte array otherwise. A failing cursor call raises
  // EzvSqlCheckStatementException with its code.
  void ReadBlobValue(int32_t aField, TzvVariant& aValue, uint64_t aBlobNr);
  bool BlobsSupported() const noexcept { return sfsAbstractCursor != nullptr; }

  // The database proxy the expression runs on (nil without a server cursor).
  TzvSqlDatabaseProxy* Database() const noexcept { return fDatabase; }
  const TzvString& WideQuery() const noexcept { return sfsWideQuery; }

  // Raises the invalid-token error for a text without a token and a syntax error for anything but blanks after the
  // last token.
  static void RequireOneExpression(const TzvString& aSqlText);

private:

  TzvFieldsDescriptor* bsfsFieldsDescriptor;
  TzvObject* bsfsCursor;
  const void* bsfsRecord = nullptr;
  TzvAbstractCursor* sfsAbstractCursor = nullptr;
  TzvSqlAbstractCursor* sfsServerCursor = nullptr;
  std::unique_ptr<TzvSqlBlock> sfsRootNode;
  TzvSqlCompiledCondition sfsCompiled;
  std::unique_ptr<TzvSqlContext> sfsLocalContext;
  TzvString sfsWideQuery;
  TzvSqlDatabaseProxy* fDatabase = nullptr;
  // BLOB bytes held while a value is read count against the statement's memory cap.
  std::unique_ptr<TzvSqlMemoryAccount> fBlobMemory;
};

// One BLOB of the record aRecID as a value, read through aCursor (through the server cursor's direct operations when
// aServerCursor is set; aReadOrg for the version before the pending change): Null without a cursor and when empty,
// text for memos (8-bit ones in the field's storage code page), a byte array otherwise. The bytes count against
// aMemory while read. A failing cursor call raises EzvSqlCheckStatementException with its code.
void zvSqlReadBlobValue(TzvAbstractCursor* aCursor, TzvSqlAbstractCursor* aServerCursor,
                        TzvFieldDescriptor* aDescriptor, int32_t aField, const TzvRecID& aRecID, uint64_t aBlobNr,
                        bool aReadOrg, TzvSqlMemoryAccount& aMemory, TzvVariant& aValue);
