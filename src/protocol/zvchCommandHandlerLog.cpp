// The request log of the server command handler: every helper writes to the command handler's event log under the
// category "commandhandler". Callers test RequestLogOn() first, so a request costs one flag test while the log is
// off; the helpers themselves do not test it again.
//
// Lines: a two-space indent, a label padded to 18 characters and the value in square brackets. A prefix of two
// spaces per nesting level goes in front of a line, except that it is taken out again in front of the value's
// bracket, so the brackets of nested lines stay in the same column.
#include "zvchCommandHandler.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvsdTableDescriptor.h"

namespace {

// Works on the unsigned bit pattern, so a negative number needs no special case: -2 comes out as
// FE followed by seven FF bytes. The bytes are the same whatever the byte order of the host. The
// caller provides 8 bytes at aDest.
void zvchLogPutLE64(uint8_t* aDest, int64_t aValue) noexcept {
  const auto v = static_cast<uint64_t>(aValue);
  for (int i = 0; i < 8; ++i)
    aDest[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 4-byte counterpart of zvchLogPutLE64; the index of an indexed cache info goes through it.
void zvchLogPutLE32(uint8_t* aDest, int32_t aValue) noexcept {
  const auto v = static_cast<uint32_t>(aValue);
  for (int i = 0; i < 4; ++i)
    aDest[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Collects the value from the highest byte down: what is there moves up 8 bits and the next lower
// byte goes in below it. Reading single bytes means aSource needs no alignment, which the callers
// rely on (BLOB numbers start at offset 2, the bookmark's reference number at 12).
int64_t zvchLogGetLE64(const uint8_t* aSource) noexcept {
  uint64_t v = 0;
  // The index has to be signed, because the loop ends by going below zero.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | aSource[i];
  return static_cast<int64_t>(v);
}

uint32_t zvchLogGetLE32(const uint8_t* aSource) noexcept {
  // Each byte is widened before its shift. Without that a byte of $80 or more would be shifted
  // into the sign bit of an int.
  return uint32_t(aSource[0]) | (uint32_t(aSource[1]) << 8) | (uint32_t(aSource[2]) << 16) |
         (uint32_t(aSource[3]) << 24);
}

const char16_t* zvchLogBoolText(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

// Names the position byte of a bookmark. A value above 5 gives "?" so that a damaged bookmark
// still gets its line.
const char16_t* zvchLogPositionName(uint8_t aPosition) noexcept {
  switch (aPosition) {
  case 0:
    return u"ippUnknown";
  case 1:
    return u"ippBof";
  case 2:
    return u"ippOnCrackBefore";
  case 3:
    return u"ippOnCrackAfter";
  case 4:
    return u"ippOnKey";
  case 5:
    return u"ippEof";
  default:
    return u"?";
  }
}

// Lists the states of the set separated by commas. The loop index is both the enum value and the
// index into names, so the array has to keep the order of TzvTransactionState and the bound 4 has
// to follow its length. An empty set gives an empty string, logged as "[]".
TzvString zvchLogTransStateText(const TzvTransactionStates& aStates) {
  static constexpr const char16_t* names[] = {u"tsFailsafe", u"tsSnapshot", u"tsForBlobRead", u"tsFailed"};
  TzvString s;
  for (uint8_t i = 0; i < 4; ++i) {
    if (!aStates.Contains(static_cast<TzvTransactionState>(i))) continue;
    if (!s.empty()) s += u", ";
    s += names[i];
  }
  return s;
}

// Built like zvchLogTransStateText, with the same tie between enum order, array order and loop
// bound, here for three states.
TzvString zvchLogTransLevelStateText(const TzvTransactionLevelStates& aStates) {
  static constexpr const char16_t* names[] = {u"tlsCorrupted", u"tlsDeadlocked", u"tlsNoMoreNested"};
  TzvString s;
  for (uint8_t i = 0; i < 3; ++i) {
    if (!aStates.Contains(static_cast<TzvTransactionLevelState>(i))) continue;
    if (!s.empty()) s += u", ";
    s += names[i];
  }
  return s;
}

// "*ERROR* $%x [%s]" of a code with its own text.
TzvString zvchLogErrorText(TzvResult aResult) {
  // The cast hands a negative code over as its unsigned 32-bit pattern, so -1 goes into the hex
  // field as $FFFFFFFF.
  return zvFormat(u"*ERROR* $%x [%s]", {static_cast<uint32_t>(aResult), zvGetErrorString(aResult)});
}

} // namespace

// ---- basic writers -------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::LogLine(const TzvString& aLine) {
  // LogLines and LogData call the log directly and do not come through here, so a change of
  // priority or category has to be made in all three.
  lcLog(aLine, 0, TzvLogPriority::lpInfo, zvchLogCategory);
}

// Hands a block of lines over in one call. The helpers that log a whole structure collect their
// lines first and use this.
void TzvServerCommandHandler::LogLines(const TzvStringList& aLines) {
  lcLogs(aLines, 0, TzvLogPriority::lpInfo, zvchLogCategory);
}

void TzvServerCommandHandler::LogFormat(std::u16string_view aFormat, std::initializer_list<TzvFormatArg> aArgs) {
  LogLine(zvFormat(aFormat, aArgs));
}

void TzvServerCommandHandler::LogData(const TzvString& aCaption, const void* aData, int32_t aDataLen) {
  lcLog(aCaption, aData, aDataLen, 0, TzvLogPriority::lpInfo, zvchLogCategory);
}

void TzvServerCommandHandler::LogBytes(const TzvString& aCaption, const TzvBytes& aBytes) {
  // An empty array leaves just its caption in the log, and its data pointer is not used.
  if (aBytes.empty())
    LogLine(aCaption);
  else
    LogData(aCaption, aBytes.data(), static_cast<int32_t>(aBytes.size()));
}

// Keeps nested brackets in one column. With a prefix of two spaces and "  LSN               [7]"
// the bracket is at index 20; two padding spaces are dropped in front of it while the prefix adds
// two, so it stays at 20. The first "[" of the line counts, so a label must not contain one.
TzvString TzvServerCommandHandler::IndentLogLine(const TzvString& aPrefix, const TzvString& aLine) {
  const size_t bracket = aLine.find(u'[');
  if (aPrefix.empty() || bracket == TzvString::npos) return aPrefix + aLine;
  // Take as many padding spaces out in front of the bracket as the prefix adds.
  size_t spaces = 0;
  // The first test keeps the index from running below the start of the line, the second stops at
  // the length of the prefix. If the label leaves less padding than that, the loop ends at the
  // label's last character and the bracket moves right by the difference; the label itself is not
  // cut.
  while (spaces < bracket && spaces < aPrefix.size() && aLine[bracket - 1 - spaces] == u' ')
    ++spaces;
  return aPrefix + aLine.substr(0, bracket - spaces) + aLine.substr(bracket);
}

TzvString TzvServerCommandHandler::FormatLogLine(const TzvString& aPrefix, std::u16string_view aFormat,
                                                 std::initializer_list<TzvFormatArg> aArgs) {
  // Formatting comes first, because a number inside the label changes where the bracket ends up.
  return IndentLogLine(aPrefix, zvFormat(aFormat, aArgs));
}

// ---- results and IDs -----------------------------------------------------------------------------------------------

TzvString TzvServerCommandHandler::ResultText(TzvResult aResult) {
  // The success codes with a text of their own. 2, 3 and 4 are the answers CheckRecordCache gives
  // for a cached record; other codes, 1 included, go on to the error text.
  switch (aResult) {
  case 0:
    return u"-OK-";
  case 2:
    return u"-OK[CacheValid]-";
  case 3:
    return u"-OK[CacheInvalid]-";
  case 4:
    return u"-OK[CacheDeleteInvalid]-";
  default:
    break;
  }
  // The message of the last converted exception tells more than the general text of the code. It
  // is used just when its code equals aResult, so that the message of a different, earlier failure
  // is not attached to this one.
  TzvResult lastCode = 0;
  TzvString lastMessage;
  GetLastConvertedException(lastCode, lastMessage);
  if (lastCode == aResult && !lastMessage.empty())
    return zvFormat(u"*ERROR* $%x [%s]", {static_cast<uint32_t>(aResult), lastMessage});
  return zvchLogErrorText(aResult);
}

// Besides writing the line it tells the caller whether an answer with contents follows, so callers
// use it as the condition for logging the data. The four codes have to match the cases in
// ResultText.
bool TzvServerCommandHandler::LogResult(TzvResult aResult) {
  LogLine(ResultText(aResult));
  return aResult == 0 || aResult == 2 || aResult == 3 || aResult == 4;
}

TzvString TzvServerCommandHandler::SessionIDText(TzvSessionID aSessionID) {
  TzvAbstractSession* session = nullptr;
  const TzvResult r = TzvAbstractSession::LookupByID(aSessionID, session);
  // The session pointer is used just after a successful lookup. An unknown ID still gets its line,
  // with the error text in place of the origin.
  const TzvString what = r == 0 ? session->ConnectedFrom() : zvchLogErrorText(r);
  return zvFormat(u"%.8x -> %s", {aSessionID, what});
}

// The lookup takes the session ID as well as the cursor ID. A failed lookup shows its error text
// behind the number, so one bad ID does not stop a list such as the one in LogCursorIDs.
TzvString TzvServerCommandHandler::CursorIDText(TzvSessionID aSessionID, TzvBaseID aCursorID) {
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult r = TzvAbstractServerObject::LookupByID(aSessionID, aCursorID, cursor);
  const TzvString what = r == 0 ? cursor->FullName() : zvchLogErrorText(r);
  return zvFormat(u"%.8x -> %s", {aCursorID, what});
}

TzvString TzvServerCommandHandler::DatabaseIDText(TzvSessionID aSessionID, TzvBaseID aDatabaseID) {
  TzvAbstractDatabase* database = nullptr;
  const TzvResult r = TzvAbstractServerObject::LookupByID(aSessionID, aDatabaseID, database);
  TzvString what;
  if (r != 0) {
    what = zvchLogErrorText(r);
  } else {
    TzvString alias;
    TzvString path;
    // Alias and path are asked for separately and fail separately: if just the path cannot be had,
    // the line shows the alias, a colon and the error text of the path.
    const TzvResult ra = database->GetAlias(alias);
    const TzvResult rp = database->GetPath(path);
    what = (ra == 0 ? alias : zvchLogErrorText(ra)) + u": " + (rp == 0 ? path : zvchLogErrorText(rp));
  }
  return zvFormat(u"%.8x -> %s", {aDatabaseID, what});
}

// ---- values --------------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::LogBlobNr(const TzvString& aPrefix, TzvBlobNr aBlobNr, int32_t aNumber) {
  // A negative aNumber selects the label without a number. Both labels put the bracket at index
  // 20; the numbered one reserves three digits, so from #1000 on the bracket moves right.
  if (aNumber < 0)
    LogLine(FormatLogLine(aPrefix, u"  BlobNr            [%d / $%x]", {aBlobNr, aBlobNr}));
  else
    LogLine(FormatLogLine(aPrefix, u"  BlobNr #%-3d       [%d / $%x]", {aNumber, aBlobNr, aBlobNr}));
}

// Shows the number in decimal, in hex and as its upper and lower 32 bits. 21474836487 is
// $500000007 and gives 5:7. The halves are taken from an unsigned copy, so the upper one shifts
// down without sign extension; a half of $80000000 or more is printed as a negative number.
void TzvServerCommandHandler::LogRefNr(const TzvString& aPrefix, TzvRefNr aRefNr) {
  const auto bits = static_cast<uint64_t>(aRefNr);
  LogLine(FormatLogLine(aPrefix, u"  RefNr             [%d / $%x -> %d:%d]",
                        {aRefNr, aRefNr, static_cast<int32_t>(bits >> 32), static_cast<int32_t>(bits & 0xFFFFFFFFu)}));
}

void TzvServerCommandHandler::LogRecID(const TzvString& aPrefix, const TzvRecID& aRecID) {
  LogLine(aPrefix + u"  RecID");
  LogRefNr(aPrefix, aRecID.ridRefNr);
  LogLine(FormatLogLine(aPrefix, u"  InsertLSN         [%d]", {aRecID.ridInsertLSN}));
}

// Logs the raw bytes first and the decoded fields after them. The bytes are put together field by
// field, reference number at 0 and LSN at 8, so the dump shows the layout of the message and not
// the memory layout of the structure.
void TzvServerCommandHandler::LogCacheInfo(const TzvString& aPrefix, const TzvRecordCacheInfo& aCacheInfo,
                                           const TzvString& aCaption) {
  uint8_t bytes[zvRecordCacheInfoSize];
  zvchLogPutLE64(bytes, aCacheInfo.rciRefNr);
  zvchLogPutLE64(bytes + 8, aCacheInfo.rciModifyLSN);
  LogData(aPrefix + u"  " + aCaption, bytes, sizeof(bytes));
  LogRefNr(aPrefix, aCacheInfo.rciRefNr);
  LogLine(FormatLogLine(aPrefix, u"  LSN               [%d]", {aCacheInfo.rciModifyLSN}));
}

void TzvServerCommandHandler::LogIndexedCacheInfo(const TzvString& aPrefix,
                                                  const TzvIndexedRecordCacheInfo& aCacheInfo) {
  // Two 8-byte numbers and a 4-byte index, without the padding a structure might have.
  // LogBatchBlobAccess reads the same offsets 0, 8 and 16 from the stream.
  uint8_t bytes[20];
  zvchLogPutLE64(bytes, aCacheInfo.irciRefNr);
  zvchLogPutLE64(bytes + 8, aCacheInfo.irciModifyLSN);
  zvchLogPutLE32(bytes + 16, aCacheInfo.irciIndex);
  LogData(aPrefix + u"  CacheInfo", bytes, sizeof(bytes));
  LogRefNr(aPrefix, aCacheInfo.irciRefNr);
  LogLine(FormatLogLine(aPrefix, u"  LSN               [%d]", {aCacheInfo.irciModifyLSN}));
  LogLine(FormatLogLine(aPrefix, u"  Index             [%d]", {aCacheInfo.irciIndex}));
}

void TzvServerCommandHandler::LogCacheInfos(const TzvString& aPrefix, const TzvRecordCacheInfos& aCacheInfos) {
  LogCacheInfoArray(aPrefix, static_cast<int32_t>(aCacheInfos.size()), aCacheInfos.data(), nullptr);
}

// aBlobInfos is either null or runs parallel to aCacheInfos with aCount entries, of which single
// ones may be null. A count of 0 leaves just the caption line.
void TzvServerCommandHandler::LogCacheInfoArray(const TzvString& aPrefix, int32_t aCount,
                                                const TzvRecordCacheInfo* aCacheInfos,
                                                const PzvRecordCacheInfoBlobInfo* aBlobInfos) {
  LogLine(zvFormat(u"%s  CacheInfos (Count: %d)", {aPrefix, aCount}));
  const TzvString inner = aPrefix + u"  ";
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvRecordCacheInfo& info = aCacheInfos[i];
    LogCacheInfo(inner, info, zvFormat(u"CacheInfo #%d", {i}));
    const PzvRecordCacheInfoBlobInfo blobInfo = aBlobInfos != nullptr ? aBlobInfos[i] : nullptr;
    if (blobInfo == nullptr) continue;
    const uint16_t count = rcibiCount(blobInfo);
    // The numbers follow the 2-byte count, so the third one is at offset 18. They are not aligned
    // for direct use and are copied out before LogBlobNrs gets them as an array.
    std::vector<TzvBlobNr> nrs(count);
    for (uint16_t k = 0; k < count; ++k)
      nrs[k] = zvchLogGetLE64(blobInfo + 2 + 8 * k);
    LogBlobNrs(inner, count, nrs.data());
  }
}

void TzvServerCommandHandler::LogBlobNrs(const TzvString& aPrefix, int32_t aCount, const TzvBlobNr* aBlobNrs) {
  LogLine(zvFormat(u"%s  BlobNrs (Count: %d)", {aPrefix, aCount}));
  for (int32_t i = 0; i < aCount; ++i)
    LogBlobNr(aPrefix + u"  ", aBlobNrs[i], i);
}

// Dumps the bookmark as it came and then takes its header apart by fixed offsets: hash at 0, index
// ID at 4, three single bytes from 8 on, reference number at 12 and key length at 20.
void TzvServerCommandHandler::LogBookmarkData(const TzvString& aPrefix, TzvAbstractCursor*, const void* aBookmark,
                                              uint32_t aSize) {
  LogData(aPrefix + u"  Bookmark", aBookmark, static_cast<int32_t>(aSize));
  // Guards the fixed-offset reads below and also keeps aSize - zvcBookmarkHeaderSize from wrapping
  // around. A shorter bookmark still has its dump in the log.
  if (aBookmark == nullptr || aSize < zvcBookmarkHeaderSize) return;
  const auto* b = static_cast<const uint8_t*>(aBookmark);
  const int64_t refNr = zvchLogGetLE64(b + 12);
  const uint32_t keyLen = zvchLogGetLE32(b + 20);
  const auto bits = static_cast<uint64_t>(refNr);
  LogLine(FormatLogLine(aPrefix, u"    bmHash          [%d]", {static_cast<int32_t>(zvchLogGetLE32(b))}));
  LogLine(FormatLogLine(aPrefix, u"    bmIndexID       [%d]", {static_cast<int32_t>(zvchLogGetLE32(b + 4))}));
  LogLine(FormatLogLine(aPrefix, u"    bmPos           [%s]", {zvchLogPositionName(b[8])}));
  LogLine(FormatLogLine(aPrefix, u"    bmKeyValid      [%s]", {zvchLogBoolText(b[9] != 0)}));
  LogLine(FormatLogLine(aPrefix, u"    bmDeleted       [%s]", {zvchLogBoolText(b[10] != 0)}));
  LogLine(FormatLogLine(aPrefix, u"    bmRefNr         [%d -> %d:%d]",
                        {refNr, static_cast<int32_t>(bits >> 32), static_cast<int32_t>(bits & 0xFFFFFFFFu)}));
  // The length is logged as stored, even if it is more than the bookmark holds; the key dump below
  // has its own test.
  LogLine(FormatLogLine(aPrefix, u"    bmKeyLen        [%d]", {keyLen}));
  // The key bytes, only as far as the bookmark holds them.
  if (b[9] != 0 && keyLen > 0 && keyLen <= aSize - zvcBookmarkHeaderSize)
    LogData(aPrefix + u"    bmKey", b + zvcBookmarkHeaderSize, static_cast<int32_t>(keyLen));
}

void TzvServerCommandHandler::LogCursorIDs(const TzvString& aPrefix, TzvSessionID aSessionID,
                                           const std::vector<TzvBaseID>& aCursorIDs) {
  LogLine(zvFormat(u"%s  CursorIDs (Count: %d)", {aPrefix, static_cast<int32_t>(aCursorIDs.size())}));
  for (size_t i = 0; i < aCursorIDs.size(); ++i)
    LogLine(FormatLogLine(aPrefix, u"  CursorID #%-2d      [%s]",
                          {static_cast<int32_t>(i), CursorIDText(aSessionID, aCursorIDs[i])}));
}

void TzvServerCommandHandler::LogTransInfo(const TzvString& aPrefix, const TzvTransactionInfo& aInfo) {
  TzvStringList lines;
  lines.Add(aPrefix + u"  TransInfo");
  lines.Add(FormatLogLine(aPrefix, u"  StartTime         [%s]", {zvDateTimeToStr(aInfo.tiStartTime)}));
  lines.Add(FormatLogLine(aPrefix, u"  StartLSN          [%d]", {aInfo.tiStartLSN}));
  lines.Add(FormatLogLine(aPrefix, u"  LSN               [%d]", {aInfo.tiLSN}));
  lines.Add(FormatLogLine(aPrefix, u"  Level             [%d]", {aInfo.tiLevel}));
  lines.Add(FormatLogLine(aPrefix, u"  BlockCount        [%d]", {aInfo.tiBlockCount}));
  lines.Add(FormatLogLine(aPrefix, u"  State             [%s]", {zvchLogTransStateText(aInfo.tiState)}));
  // The collected lines have to go out before LogTransLevelInfos runs, because that one writes at
  // once and its levels would otherwise stand above their transaction.
  LogLines(lines);
  LogTransLevelInfos(aPrefix, aInfo.tiLevels);
}

void TzvServerCommandHandler::LogTransLevelInfos(const TzvString& aPrefix, const TzvTransactionLevelInfos& aInfos) {
  LogLine(zvFormat(u"%s  TransLevelInfos (Count: %d)", {aPrefix, static_cast<int32_t>(aInfos.size())}));
  for (size_t i = 0; i < aInfos.size(); ++i)
    LogTransLevelInfo(aPrefix + u"  ", static_cast<int32_t>(i), aInfos[i]);
}

// aPrefix already contains the extra nesting level added by LogTransLevelInfos, so the caption and
// the fields use it unchanged.
void TzvServerCommandHandler::LogTransLevelInfo(const TzvString& aPrefix, int32_t aNumber,
                                                const TzvTransactionLevelInfo& aInfo) {
  TzvStringList lines;
  lines.Add(zvFormat(u"%s  TransLevelInfo #%d", {aPrefix, aNumber}));
  lines.Add(FormatLogLine(aPrefix, u"  StartTime         [%s]", {zvDateTimeToStr(aInfo.tliStartTime)}));
  lines.Add(FormatLogLine(aPrefix, u"  StartLSN          [%d]", {aInfo.tliStartLSN}));
  lines.Add(FormatLogLine(aPrefix, u"  LSN               [%d]", {aInfo.tliLSN}));
  lines.Add(FormatLogLine(aPrefix, u"  BlockCount        [%d]", {aInfo.tliBlockCount}));
  lines.Add(FormatLogLine(aPrefix, u"  Level             [%d]", {aInfo.tliLevel}));
  lines.Add(FormatLogLine(aPrefix, u"  NestingCount      [%d]", {aInfo.tliNestingCount}));
  lines.Add(FormatLogLine(aPrefix, u"  State             [%s]", {zvchLogTransLevelStateText(aInfo.tliState)}));
  LogLines(lines);
}

// Returns the line instead of writing it, which lets a caller put it among other lines. Without a
// prefix there is no bracket to realign.
TzvString TzvServerCommandHandler::SessionLine(TzvSessionID aSessionID) {
  return zvFormat(u"  SessionID         [%s]", {SessionIDText(aSessionID)});
}
