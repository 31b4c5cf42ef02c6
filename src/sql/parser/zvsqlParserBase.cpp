/*
 * Holds the working parts under a tokenizer and a two-pass parser. Tokens lie in aligned
 * fixed-size pages, and the token functions get from a bare record pointer back to its page, and
 * from there to the source text and line. Pass 1 tries the grammar with a mark stack for
 * backtracking and records each decision as an integer code; pass 2 reads the same codes in the
 * same order. Results of earlier evaluations are replayed from a memo, bound to a token position,
 * or from shapes, bound to a sequence of token kinds. Failures noted on the way become the
 * expected-token text. ResetPass1 must run before recognition, and BeginPass2 before the codes are
 * read.
 */
#include "zvsqlParserBase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zvllMemoryManager.h"
#include "zvplIcu.h"
#include "zvsrRequestDeadline.h"

namespace {

// NewPage and the destructor must use the same class, since a page has to return to the pool it
// came from.
constexpr int32_t cTokenPageSizeCode = 4; // the 64 KB class of the block pools

[[noreturn]] void zvsqRaiseIntOverflow() { throw EIntOverflow(u"Integer overflow"); }

} // namespace

// ---- Pages and token functions ---------------------------------------------------------------------------------------

bool TokenPageContains(const TTokenPage* aPage, PTokenRecord aToken) noexcept {
  // The token count limits the test to slots in use; a pointer before the array, into the middle
  // of a record or to a slot not yet filled is refused.
  if (aPage == nullptr || aToken < aPage->Tokens) return false;
  const auto offset = reinterpret_cast<const char*>(aToken) - reinterpret_cast<const char*>(aPage->Tokens);
  return offset % static_cast<std::ptrdiff_t>(sizeof(TTokenRecord)) == 0 &&
         offset / static_cast<std::ptrdiff_t>(sizeof(TTokenRecord)) < aPage->TokenCount;
}

// Clears the low address bits to reach the page header, which works because pages are aligned to
// their own size and that size is a power of two. The pointer must therefore be to the record
// inside its page, never to a copy. Nil gives a nil page and raises.
TTokenPage* TokenPageFromToken(PTokenRecord aToken) {
  auto* page = reinterpret_cast<TTokenPage*>(reinterpret_cast<uintptr_t>(aToken) & ~(uintptr_t{zvcTokenPageSize} - 1));
  if (!TokenPageContains(page, aToken)) throw EAssertionFailed(u"Token record outside its page");
  return page;
}

// Points into the source text without copying, so the text must outlive the token list. The result
// is not terminated at the token's end; use Len with it.
const char16_t* TokenBuffer(PTokenRecord aToken) { return TokenPageFromToken(aToken)->Source + aToken->BufferStart; }

int32_t GetTokenLength(PTokenRecord aToken) noexcept { return aToken ? static_cast<int32_t>(aToken->Len) : 0; }

TzvString TokenToStrW(PTokenRecord aToken) {
  if (aToken == nullptr) return {};
  return TzvString(TokenBuffer(aToken), aToken->Len);
}

TzvString TokenToStr(PTokenRecord aToken) { return TokenToStrW(aToken); }

// Removes one pair of equal quotes and leaves doubled quotes inside as they are: 'it''s' gives
// it''s.
TzvString TokenToStrStripQW(PTokenRecord aToken) {
  if (aToken == nullptr) return {};
  const char16_t* p = TokenBuffer(aToken);
  const std::size_t n = aToken->Len;
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (n >= 2 && ((p[0] == u'\'' && p[n - 1] == u'\'') || (p[0] == u'"' && p[n - 1] == u'"')))
    return TzvString(p + 1, n - 2);
  return TzvString(p, n);
}

TzvString TokenToStrStripQ(PTokenRecord aToken) { return TokenToStrStripQW(aToken); }

namespace {

// Every character is taken as a decimal digit, so the caller must pass digits only; an empty text
// gives 0.
int32_t zvsqDigitsToInt(const char16_t* p, uint32_t aLength) {
  int64_t value = 0;
  for (uint32_t i = 0; i < aLength; ++i) {
    value = value * 10 + (static_cast<int64_t>(p[i]) - 48);
    // Checked after each digit, so the 64-bit value cannot overflow before the test sees it:
    // 2147483648 reaches 214748364 * 10 + 8 and raises.
    if (value > INT32_MAX || value < INT32_MIN) zvsqRaiseIntOverflow();
  }
  return static_cast<int32_t>(value);
}

} // namespace

int64_t zvsqDigitsToInt64(const char16_t* p, uint32_t aLength) {
  // Nine digits give at most 999999999, which fits 32 bits; only longer texts need the
  // overflow-checked arithmetic below.
  if (aLength <= 9) return zvsqDigitsToInt(p, aLength);
  int64_t value = 0;
  for (uint32_t i = 0; i < aLength; ++i)
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<int64_t>(p[i]) - 48, &value))
      zvsqRaiseIntOverflow();
  return value;
}

int32_t TokenToInt(PTokenRecord aToken) {
  if (aToken == nullptr) return 0;
  return zvsqDigitsToInt(TokenBuffer(aToken), aToken->Len);
}

int64_t TokenToInt64(PTokenRecord aToken) {
  if (aToken == nullptr) return 0;
  return zvsqDigitsToInt64(TokenBuffer(aToken), aToken->Len);
}

// Compares the text exactly, with case and quotes, and ignores the token type. Two nil tokens are
// identical; nil and a token are not.
bool TokensIdentical(PTokenRecord a, PTokenRecord b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const char16_t* pa = TokenBuffer(a);
  const char16_t* pb = TokenBuffer(b);
  // Records of two lists over the same source can share their text, which settles the answer
  // without comparing characters.
  if (pa == pb && a->Len == b->Len) return true;
  return a->Len == b->Len && std::memcmp(pa, pb, a->Len * sizeof(char16_t)) == 0;
}

namespace {

// Start line and column of a record, counted from its page's first token.
void zvsqStartOfToken(PTokenRecord aToken, int32_t& aLine, int32_t& aPos) {
  // Only the page keeps a line and column, those of its first token, so each call scans the source
  // from there to the token.
  const TTokenPage* page = TokenPageFromToken(aToken);
  const char16_t* src = page->Source;
  const uint32_t first = page->Tokens[0].BufferStart;
  const uint32_t start = aToken->BufferStart;
  int32_t line = page->StartLineFirst;
  int64_t lastLf = -1;
  for (uint32_t i = first; i < start; ++i)
    if (src[i] == u'\n') {
      ++line;
      lastLf = i;
    }
  aLine = line;
  // After a line feed the column is the distance from it: a line feed at offset 10 and a token at
  // 11 give column 1. Without one, the page's own column is carried on: a page starting at offset
  // 100 in column 5 puts a token at offset 107 in column 12. Columns count UTF-16 code units.
  aPos = lastLf >= 0 ? static_cast<int32_t>(start - lastLf) : page->StartPosFirst + static_cast<int32_t>(start - first);
}

// The end is the position just past the last character: a two-character token in column 3 ends in
// column 5. A line feed inside the token, as in a multi-line literal, moves to column 1 of the
// next line.
void zvsqEndOfToken(PTokenRecord aToken, int32_t& aLine, int32_t& aPos) {
  zvsqStartOfToken(aToken, aLine, aPos);
  const char16_t* p = TokenBuffer(aToken);
  for (uint32_t i = 0; i < aToken->Len; ++i)
    if (p[i] == u'\n') {
      ++aLine;
      aPos = 1;
    } else {
      ++aPos;
    }
}

} // namespace

// This function and the three after it need a real token; nil raises in TokenPageFromToken.
int32_t StartLineFromToken(PTokenRecord aToken) {
  int32_t line, pos;
  zvsqStartOfToken(aToken, line, pos);
  return line;
}

int32_t StartPosFromToken(PTokenRecord aToken) {
  int32_t line, pos;
  zvsqStartOfToken(aToken, line, pos);
  return pos;
}

int32_t EndLineFromToken(PTokenRecord aToken) {
  int32_t line, pos;
  zvsqEndOfToken(aToken, line, pos);
  return line;
}

int32_t EndPosFromToken(PTokenRecord aToken) {
  int32_t line, pos;
  zvsqEndOfToken(aToken, line, pos);
  return pos;
}

// The text starts with a blank so that it can be appended to a message, and is empty for nil so
// that the message then stands alone.
TzvString TokenToLocationStrW(PTokenRecord aToken) {
  if (aToken == nullptr) return {};
  int32_t line, pos;
  zvsqStartOfToken(aToken, line, pos);
  return zvFormat(u" at line %d, pos %d", {line, pos});
}

TzvString TokenToLocationStr(PTokenRecord aToken) { return TokenToLocationStrW(aToken); }

// ---- TTokenList ---------------------------------------------------------------------------------------------------

TTokenList::~TTokenList() {
  TTokenPage* page = FRoot;
  while (page != nullptr) {
    // Read before the page is released, as the link lies in the page itself.
    TTokenPage* next = page->Next;
    if (FFromPool)
      zvBlockPoolDisposeAndNil(zvCommittedBlockPool(cTokenPageSizeCode), page);
    else
      std::free(page);
    page = next;
  }
}

TTokenPage* TTokenList::NewPage(int32_t aStartLine, int32_t aStartPos) {
  void* block;
  // Decided with the first page and kept for the whole list, because the destructor releases all
  // its pages in one way.
  if (FRoot == nullptr) FFromPool = zvCommittedBlockPool(cTokenPageSizeCode) != nullptr;
  if (FFromPool) {
    block = zvBlockPoolAlloc(zvCommittedBlockPool(cTokenPageSizeCode));
  } else {
    // The alignment is what TokenPageFromToken relies on; plain malloc would not guarantee it.
    block = std::aligned_alloc(zvcTokenPageSize, zvcTokenPageSize);
    if (block == nullptr) throw EOutOfMemory(u"Out of memory");
  }
  auto* page = static_cast<TTokenPage*>(block);
  page->Next = nullptr;
  page->Source = FSource;
  // The record slots stay uninitialised; TokenCount alone tells which of them hold a token.
  page->TokenCount = 0;
  page->StartLineFirst = aStartLine;
  page->StartPosFirst = aStartPos;
  page->Reserved = 0;
  // Pages are linked at the tail, so their order in the chain is the order of the tokens.
  if (FCurPage != nullptr)
    FCurPage->Next = page;
  else
    FRoot = page;
  FCurPage = page;
  return page;
}

void TTokenList::AddTokenSlow(const char16_t* aBufferStart, const char16_t* aBufferEnd, int32_t aStartLine,
                              int32_t /*aEndLine*/, int32_t aStartPos, int32_t /*aEndPos*/, int32_t aTokenType) {
  // The type is stored in 16 bits and would be cut silently without this test. All range tests
  // come before a page is taken or a count changed, so a refused token leaves the list as it was.
  if (aTokenType < 0 || aTokenType > UINT16_MAX) throw ERangeError(u"Token code out of range");
  const std::ptrdiff_t offset = aBufferStart - FSource;
  const std::ptrdiff_t length = aBufferEnd - aBufferStart;
  if (offset < 0 || offset > INT32_MAX || length < 0 || length > INT32_MAX)
    throw ERangeError(u"Token outside the supported text size");
  if (FCount == INT32_MAX) throw ERangeError(u"Too many tokens");
  TTokenPage* page = FCurPage;
  // The start line and column are used only here, for the first token of a page; those of other
  // tokens are computed on demand.
  if (page == nullptr || page->TokenCount == zvcTokensPerPage) page = NewPage(aStartLine, aStartPos);
  TTokenRecord& r = page->Tokens[page->TokenCount++];
  r.BufferStart = static_cast<uint32_t>(offset);
  r.TokenType = static_cast<uint16_t>(aTokenType);
  r.Len = static_cast<uint32_t>(length);
  ++FCount;
}

// Relies on every page but the last being full, so that the page number is i divided by the page
// capacity. The check is by page, not by token. The cached page makes repeated and forward access
// cheap, but it also means that this const method changes the list's state.
const TTokenPage* TTokenList::FindPage(int32_t i) const {
  if (i < 0) throw Exception(u"Invalid token index");
  if (i < zvcTokensPerPage) {
    if (FRoot == nullptr) throw Exception(u"Invalid token index");
    return FRoot;
  }
  if (FLastPage != nullptr && i >= FFirstInLastPage && i <= FLastInLastPage) return FLastPage;
  const TTokenPage* page;
  // An index on the page right after the cached one takes a single link, so a forward walk does
  // not restart at the root.
  if (FLastPage != nullptr && i > FLastInLastPage && i < FLastInLastPage + 1 + zvcTokensPerPage) {
    page = FLastPage->Next;
  } else {
    page = FRoot;
    for (int32_t n = i / zvcTokensPerPage; n > 0 && page != nullptr; --n)
      page = page->Next;
  }
  if (page == nullptr) throw Exception(u"Invalid token index");
  FLastPage = page;
  // With 100 tokens a page, index 250 takes two links from the root and caches the range 200 to
  // 299.
  FFirstInLastPage = i - i % zvcTokensPerPage;
  FLastInLastPage = FFirstInLastPage + zvcTokensPerPage - 1;
  return page;
}

// Takes the source as it stands from the start of token i to the end of token j, so blanks and
// comments between them are included.
TzvString TTokenList::TokenStr(int32_t i, int32_t j) const {
  const char16_t* start = GetTokenBufferStart(i);
  const char16_t* end = GetTokenBufferEnd(j);
  if (end <= start) return {};
  return TzvString(start, static_cast<std::size_t>(end - start));
}

int32_t TTokenList::PageCount() const noexcept {
  int32_t n = 0;
  for (const TTokenPage* p = FRoot; p != nullptr; p = p->Next)
    ++n;
  return n;
}

// ---- TBaseTokenizer -----------------------------------------------------------------------------------------------

void TBaseTokenizer::PushMark() {
  // Pointer, line and column are saved together, since restoring one without the others would give
  // wrong locations. Each PushMark needs exactly one PopMark.
  if (STP >= cMaxMarks) throw EAssertionFailed(u"Scanner mark stack overflow");
  PtrStack[STP] = CurPtr;
  LineStack[STP] = CurLine;
  PosStack[STP] = CurPos;
  ++STP;
}

void TBaseTokenizer::PopMark(bool aOk) noexcept {
  --STP;
  // True keeps the position reached and only drops the mark; false goes back to it.
  if (!aOk) {
    CurPtr = PtrStack[STP];
    CurLine = LineStack[STP];
    CurPos = PosStack[STP];
  }
}

// ---- TTernaryTree -------------------------------------------------------------------------------------------------

TTernaryTree::~TTernaryTree() { FreeNode(Root); }

void TTernaryTree::FreeNode(TTernaryNode* aNode) noexcept {
  if (aNode == nullptr) return;
  FreeNode(aNode->LoKid);
  // A node with SplitChar 0 ends a word and carries its value; InsertStr never links a middle
  // child there.
  if (aNode->SplitChar != 0) FreeNode(aNode->EqKid);
  FreeNode(aNode->HiKid);
  delete aNode;
}

// The terminating zero is stored as a node of its own, so AS and ASC can both be words. With AND
// in the tree, AS follows A, goes from N to its high side, and adds S and the end node. Inserting
// a word again replaces its value.
void TTernaryTree::InsertStr(const char16_t* aWord, int32_t aValue) {
  TTernaryNode** link = &Root;
  const char16_t* p = aWord;
  for (;;) {
    const char16_t c = *p;
    if (*link == nullptr) {
      *link = new TTernaryNode;
      (*link)->SplitChar = c;
    }
    TTernaryNode* node = *link;
    if (c < node->SplitChar) {
      link = &node->LoKid;
    } else if (c > node->SplitChar) {
      link = &node->HiKid;
    } else if (c == 0) {
      node->Val = aValue;
      return;
    } else {
      link = &node->EqKid;
      ++p;
    }
  }
}

// Returns 0 for an unknown word, so 0 is no usable value for a stored one. The end of aWord acts
// as the terminating zero, which lets a piece of the source text be looked up in place.
template <bool Fold> int32_t TTernaryTree::Walk(const char16_t* aWord, std::size_t aLength) const noexcept {
  const TTernaryNode* node = Root;
  std::size_t i = 0;
  while (node != nullptr) {
    char16_t c = i < aLength ? aWord[i] : u'\0';
    // Only the searched word is folded, so words meant for SearchUC must be inserted in upper
    // case.
    if constexpr (Fold) c = zvUpCaseAscii(c);
    if (c < node->SplitChar) {
      node = node->LoKid;
    } else if (c > node->SplitChar) {
      node = node->HiKid;
    } else {
      if (c == 0) return node->Val;
      node = node->EqKid;
      ++i;
    }
  }
  return 0;
}

int32_t TTernaryTree::Search(const char16_t* aWord) const noexcept {
  return Walk<false>(aWord, std::char_traits<char16_t>::length(aWord));
}
int32_t TTernaryTree::SearchUC(const char16_t* aWord) const noexcept {
  return Walk<true>(aWord, std::char_traits<char16_t>::length(aWord));
}
int32_t TTernaryTree::Search(const char16_t* aWord, std::size_t aLength) const noexcept {
  return Walk<false>(aWord, aLength);
}
int32_t TTernaryTree::SearchUC(const char16_t* aWord, std::size_t aLength) const noexcept {
  return Walk<true>(aWord, aLength);
}

// ---- TBaseParser --------------------------------------------------------------------------------------------------

int32_t TBaseParser::ExpectedToken(int32_t i) const {
  if (i < 0 || i >= FExpectedTokenCount) throw Exception(u"Invalid failed token index");
  return ExpectedTokenList[i];
}

// The token list must be filled before this call, because the memo budget is computed from its
// count. Clearing keeps the vectors' storage for the next parse; FreeCodes gives back that of the
// codes.
void TBaseParser::ResetPass1() {
  FCodes.clear();
  FCodeTags.clear();
  TokenPtr = 0;
  CodePtr = 0;
  STP = 0;
  FFailedTokenIndex = -1;
  FExpectedTokenCount = 0;
  ActualToken = 0;
  ActualTokenIndex = 0;
  FFinalCodePtr = 0;
  FFinalTokenPtr = 0;
  FPass1Done = false;
  FSteps = 0;
  FAdvanced = 0;
  FDeadlineFailure = nullptr;
  ClearMemo();
  // The memo stores at most a few times the text's size, so hostile text cannot make it grow without bound.
  FMemoBudget = std::max<std::size_t>(std::size_t{1} << 20, static_cast<std::size_t>(FTokens->Count()) * 16);
}

// Counts capacities, not sizes, as cleared vectors still hold their storage. The hash nodes are an
// estimate.
uint64_t TBaseParser::WorkBytes() const noexcept {
  // A memo node holds its entry, its key and the hash links (two pointers, as the standard library lays them out).
  constexpr std::size_t cMemoNode = sizeof(TMemoEntry) + sizeof(uint64_t) + 2 * sizeof(void*);
  return (FCodes.capacity() + FCodeTags.capacity() + FMemoCodes.capacity()) * sizeof(int32_t) +
         (FMemoNotes.capacity() + FNoteLog.capacity()) * sizeof(TNote) + FMemo.size() * cMemoNode +
         FMemo.bucket_count() * sizeof(void*) + FShapes.capacity() * sizeof(TShape) +
         (FShapeCodes.capacity() + FShapeTags.capacity()) * sizeof(int32_t) + (FShapeNotes.capacity() + FShapeLog.capacity()) * sizeof(TNote);
}

// Swapping with an empty vector releases the storage, which clear would keep. Pass 2 cannot read
// its codes after this.
void TBaseParser::FreeCodes() noexcept {
  TzvCodeVector().swap(FCodes);
  TzvCodeVector().swap(FCodeTags);
}

// Memo entries and shapes hold indexes into the code and note vectors, so they must be cleared
// together.
void TBaseParser::ClearMemo() noexcept {
  FMemo.clear();
  FMemoCodes.clear();
  FMemoNotes.clear();
  FNoteLog.clear();
  FMemoRecording = 0;
  FShapes.clear();
  FLastShape = 0;
  FShapeCodes.clear();
  FShapeTags.clear();
  FShapeNotes.clear();
  FShapeLog.clear();
  FShapeRecording = 0;
  FShapeSpoiled = false;
  FFarthestLook = -1;
}

// Keeps the exception before passing it on, so that the failure remains known even if the throw is
// caught further up; ResetPass1 forgets it.
void TBaseParser::CheckDeadline() {
  try {
    if (FDeadlineCheck != nullptr)
      FDeadlineCheck();
    else
      zvCheckRemainingTime();
  } catch (...) {
    FDeadlineFailure = std::current_exception();
    throw;
  }
}

// Writes at CodePtr instead of appending, because backtracking lowers CodePtr without shrinking
// the vector. After a return from 10 to 6, slot 6 is overwritten and 7 to 9 hold stale codes, so
// the valid length is CodePtr, not the vector's size.
void TBaseParser::RecordCode(int32_t aCode) {
  const auto at = static_cast<std::size_t>(CodePtr);
  if (at < FCodes.size())
    FCodes[at] = aCode;
  else
    FCodes.push_back(aCode);
  if (FDriftGuard) {
    if (at < FCodeTags.size())
      FCodeTags[at] = FCurRule;
    else
      FCodeTags.resize(at + 1, FCurRule);
  }
  ++CodePtr;
}

void TBaseParser::PushMark() {
  if (STP >= zvcParseStackSize) throw Exception(u"Parse stack overflow");
  Stack[STP++] = {TokenPtr, CodePtr};
}

// The mark is taken before the code is recorded, so going back to it also discards the code of the
// failed alternative.
void TBaseParser::PushChoice(int32_t aCode) {
  PushMark();
  RecordCode(aCode);
}

// The mark stays on the stack for further alternatives. If PushChoice wrote 1 in slot 4 and the
// attempt went on to slot 7, this puts the new code in slot 4 and continues at 5.
void TBaseParser::NextAlternative(int32_t aCode) {
  TokenPtr = Stack[STP - 1].TokenPtr;
  CodePtr = Stack[STP - 1].CodePtr;
  RecordCode(aCode);
}

// Returns to the mark, drops it and records the code that stands in place of all the alternatives
// tried.
void TBaseParser::PopChoice(int32_t aCode) {
  PopMark();
  RecordCode(aCode);
}

// Always goes back, unlike the tokenizer's PopMark, which does so only on failure.
void TBaseParser::PopMark() noexcept {
  --STP;
  TokenPtr = Stack[STP].TokenPtr;
  CodePtr = Stack[STP].CodePtr;
}

void TBaseParser::EndLookahead(bool aOk) noexcept {
  if (aOk)
    --STP;
  else
    PopMark();
}

void TBaseParser::NoteExpected(int32_t aToken, int32_t aFound) { NoteExpectedAt(TokenPtr, aToken, aFound); }

// Keeps the expected tokens of the farthest failure only: after failures at tokens 5, 8 and 5
// again, the list holds just those of token 8. Duplicates may enter here; ExpectedTokensString
// removes them.
void TBaseParser::NoteExpectedAt(int32_t aTokenIndex, int32_t aToken, int32_t aFound) {
  // The logs take every failure, even one too near to change the list now, since a replay may
  // start from a different farthest token.
  if (FMemoRecording > 0) FNoteLog.push_back({aTokenIndex, aToken, aFound});
  if (FShapeRecording > 0) FShapeLog.push_back({aTokenIndex, aToken, aFound});
  if (aTokenIndex > FFailedTokenIndex) {
    ExpectedTokenList[0] = aToken;
    FExpectedTokenCount = 1;
    ActualToken = aFound;
    FFailedTokenIndex = aTokenIndex;
  } else if (aTokenIndex == FFailedTokenIndex) {
    if (FExpectedTokenCount < zvcMaxExpectedTokens) {
      ExpectedTokenList[FExpectedTokenCount++] = aToken;
      ActualToken = aFound;
    }
  }
}

void TBaseParser::StoreMemo(uint64_t aKey, bool aOk, int32_t aStartToken, int32_t aStartCode,
                            std::size_t aStartNote) {
  // Of the failures noted, only those at the farthest token can change the expected list of a later replay (failures
  // at one token all found the same token); they are kept in their order, with the index of the last failure.
  int32_t farthest = -1;
  for (std::size_t i = aStartNote; i < FNoteLog.size(); ++i)
    farthest = std::max(farthest, FNoteLog[i].TokenIndex);
  std::size_t kept = 0;
  // Capped at the size of the expected list, which could not take more on replay.
  for (std::size_t i = aStartNote; i < FNoteLog.size() && kept < zvcMaxExpectedTokens; ++i)
    if (FNoteLog[i].TokenIndex == farthest) ++kept;
  // A failed evaluation keeps no codes and ends where it began.
  const int32_t codeCount = aOk ? CodePtr - aStartCode : 0;
  // The cost is counted roughly in stored integers: 10 codes and 2 notes cost 20 + 6 + 8 = 34.
  // Once the budget is too small the result is just not stored, and the parser evaluates it again
  // when needed.
  const std::size_t cost = static_cast<std::size_t>(codeCount) * 2 + kept * 3 + 8;
  if (cost > FMemoBudget) return;
  FMemoBudget -= cost;
  TMemoEntry e{aOk,
               aOk ? TokenPtr : aStartToken,
               FMemoCodes.size(),
               codeCount,
               FMemoNotes.size(),
               static_cast<int32_t>(kept),
               FNoteLog.size() > aStartNote ? FNoteLog.back().TokenIndex : -1};
  for (int32_t i = 0; i < codeCount; ++i) {
    const auto at = static_cast<std::size_t>(aStartCode + i);
    // Code and rule tag are stored as a pair, so CodeCount counts pairs and ReplayMemo steps by
    // two.
    FMemoCodes.push_back(FCodes[at]);
    FMemoCodes.push_back(FDriftGuard ? FCodeTags[at] : 0);
  }
  for (std::size_t i = aStartNote, n = 0; i < FNoteLog.size() && n < kept; ++i)
    if (FNoteLog[i].TokenIndex == farthest) {
      FMemoNotes.push_back(FNoteLog[i]);
      ++n;
    }
  FMemo.emplace(aKey, e);
}

// Repeats the effects of the stored evaluation: its failures, its codes and its advance. EndToken
// is an absolute index, so the entry may be replayed only at the token where it was recorded.
bool TBaseParser::ReplayMemo(const TMemoEntry& aEntry) {
  ++FSteps;
  // The tokens the entry's evaluation looked at are not kept: a shape being recorded around it cannot be kept.
  if (FShapeRecording > 0) FShapeSpoiled = true;
  for (int32_t i = 0; i < aEntry.NoteCount; ++i) {
    // Copied: noting may append to the note log of an enclosing evaluation, never to the stored notes.
    const TNote n = FMemoNotes[aEntry.NoteStart + static_cast<std::size_t>(i)];
    NoteExpectedAt(n.TokenIndex, n.Expected, n.Found);
  }
  if (aEntry.LastNoteToken >= 0) ActualTokenIndex = aEntry.LastNoteToken;
  if (!aEntry.Ok) return false;
  const int32_t savedRule = FCurRule;
  for (int32_t i = 0; i < aEntry.CodeCount; ++i) {
    // RecordCode tags with the current rule, so the stored rule is put in its place for each code;
    // otherwise the drift guard would see the wrong rule in pass 2.
    FCurRule = FMemoCodes[aEntry.CodeStart + 2 * static_cast<std::size_t>(i) + 1];
    RecordCode(FMemoCodes[aEntry.CodeStart + 2 * static_cast<std::size_t>(i)]);
  }
  FCurRule = savedRule;
  AdvanceBy(aEntry.EndToken - TokenPtr);
  return true;
}

// Counts all tokens passed, including those passed again after backtracking, so long retries also
// reach the deadline check. aTokens must not be negative.
void TBaseParser::AdvanceBy(int32_t aTokens) {
  TokenPtr += aTokens;
  const auto advanced = static_cast<uint32_t>(aTokens);
  // Compares quotients because a replay can jump over the exact multiple: with an interval of
  // 1000, going from 995 to 1005 changes the quotient from 0 to 1 and checks once.
  if (((FAdvanced + advanced) / zvcParseDeadlineTokens) != FAdvanced / zvcParseDeadlineTokens) {
    FAdvanced += advanced;
    CheckDeadline();
  } else {
    FAdvanced += advanced;
  }
}

// Compares token kinds, not texts, so a rule whose outcome depends on a token's text must not be
// kept as a shape. Equal stack depth means that an evaluation which stayed within the parse stack
// before would do so again. The window must lie within the token list before its kinds are read.
bool TBaseParser::ShapeFits(const TShape& aShape, int32_t aRule) const {
  if (aShape.Rule != aRule || aShape.Depth != STP || TokenPtr + aShape.Window > FTokens->Count()) return false;
  for (int32_t i = 0; i < aShape.Window; ++i)
    if (FTokens->GetTokenType(TokenPtr + i) != aShape.Kinds[i]) return false;
  return true;
}

// The shape used last is tried first, so text that repeats one form is matched without a search.
const TBaseParser::TShape* TBaseParser::FindShape(int32_t aRule) {
  // At most one kept shape fits: two that did would have looked at the same tokens and taken the same way.
  if (FLastShape < FShapes.size() && ShapeFits(FShapes[FLastShape], aRule)) return &FShapes[FLastShape];
  for (std::size_t i = 0; i < FShapes.size(); ++i)
    if (ShapeFits(FShapes[i], aRule)) {
      FLastShape = i;
      return &FShapes[i];
    }
  return nullptr;
}

// All positions in a shape are relative to its start, so it can be replayed at another place in
// the text. It always reports success, so only successful evaluations may be stored.
bool TBaseParser::ReplayShape(const TShape& aShape) {
  ++FSteps;
  const int32_t start = TokenPtr;
  const TNote* notes = FShapeNotes.data() + aShape.NoteStart;
  if (aShape.NoteCount > 0) {
    const int32_t at = start + notes[0].TokenIndex;
    if (FMemoRecording == 0 && FShapeRecording == 0 && at > FFailedTokenIndex) {
      // The kept failures all lie at one token beyond the farthest so far: they become the expected list as noting
      // them one by one would make it.
      for (int32_t i = 0; i < aShape.NoteCount; ++i)
        ExpectedTokenList[i] = notes[i].Expected;
      FExpectedTokenCount = aShape.NoteCount;
      ActualToken = notes[aShape.NoteCount - 1].Found;
      FFailedTokenIndex = at;
    } else {
      for (int32_t i = 0; i < aShape.NoteCount; ++i)
        NoteExpectedAt(start + notes[i].TokenIndex, notes[i].Expected, notes[i].Found);
    }
  }
  if (aShape.LastNote >= 0) ActualTokenIndex = start + aShape.LastNote;
  RecordCodes(FShapeCodes.data() + aShape.CodeStart, FShapeTags.data() + aShape.CodeStart, aShape.CodeCount);
  // The original evaluation looked at the whole window, so an enclosing shape must count those
  // tokens too: start 40 with window 6 raises the farthest look to at least 45.
  FFarthestLook = std::max(FFarthestLook, start + aShape.Window - 1);
  AdvanceBy(aShape.Advance);
  return true;
}

namespace {

// Writes aCount values at aAt: over the values already there, then appended (no zero fill before the copy).
void zvPutCodes(TzvCodeVector& aTo, std::size_t aAt, const int32_t* aFrom, std::size_t aCount) {
  // With 10 values present, writing 7 at position 6 replaces four and appends three. Values beyond
  // a shorter write stay, as in RecordCode. The source must not lie in the target vector, whose
  // storage may move on insert.
  if (aTo.size() < aAt) aTo.resize(aAt);
  const std::size_t over = std::min(aCount, aTo.size() - aAt);
  std::copy(aFrom, aFrom + over, aTo.begin() + static_cast<std::ptrdiff_t>(aAt));
  aTo.insert(aTo.end(), aFrom + over, aFrom + aCount);
}

} // namespace

// Has the effect of RecordCode for a whole run, with the tags supplied instead of taken from the
// current rule.
void TBaseParser::RecordCodes(const int32_t* aCodes, const int32_t* aTags, int32_t aCount) {
  const auto at = static_cast<std::size_t>(CodePtr);
  const auto n = static_cast<std::size_t>(aCount);
  zvPutCodes(FCodes, at, aCodes, n);
  if (FDriftGuard) zvPutCodes(FCodeTags, at, aTags, n);
  CodePtr += aCount;
}

// Must be called after the evaluation has dropped its marks, because the depth stored is the one
// ShapeFits compares at the start of a later evaluation. FShapeSpoiled is not tested here, so the
// caller has to. A shape over a limit is not stored, without an error.
void TBaseParser::StoreShape(int32_t aRule, int32_t aStartToken, int32_t aStartCode, std::size_t aStartNote) {
  // Includes tokens looked at but not consumed, since they too decided the outcome: start 40 and
  // farthest look 45 give a window of 6.
  const int32_t window = FFarthestLook - aStartToken + 1;
  const int32_t codeCount = CodePtr - aStartCode;
  // Of the failures noted, only those at the farthest token can change the expected list (as for the memo).
  int32_t farthest = -1;
  for (std::size_t i = aStartNote; i < FShapeLog.size(); ++i)
    farthest = std::max(farthest, FShapeLog[i].TokenIndex);
  // Counted without a cap: too many notes refuse the shape below, where the memo would keep the
  // first ones.
  std::size_t kept = 0;
  for (std::size_t i = aStartNote; i < FShapeLog.size(); ++i)
    if (FShapeLog[i].TokenIndex == farthest) ++kept;
  // The evaluation must have looked at the tokens it consumed and no more than the window beyond its start.
  if (FShapes.size() >= zvcMaxShapes || window < 1 || window > zvcShapeWindow || TokenPtr - aStartToken > window ||
      codeCount > zvcMaxShapeCodes || kept > static_cast<std::size_t>(zvcMaxShapeNotes) ||
      aStartToken + window > FTokens->Count())
    return;
  TShape shape{};
  shape.Rule = aRule;
  shape.Depth = STP;
  shape.Window = window;
  for (int32_t i = 0; i < window; ++i)
    shape.Kinds[i] = FTokens->GetTokenType(aStartToken + i);
  shape.Advance = TokenPtr - aStartToken;
  shape.CodeStart = static_cast<int32_t>(FShapeCodes.size());
  shape.CodeCount = codeCount;
  for (int32_t i = 0; i < codeCount; ++i) {
    const auto at = static_cast<std::size_t>(aStartCode + i);
    FShapeCodes.push_back(FCodes[at]);
    FShapeTags.push_back(FDriftGuard ? FCodeTags[at] : 0);
  }
  shape.NoteStart = static_cast<int32_t>(FShapeNotes.size());
  shape.NoteCount = static_cast<int32_t>(kept);
  // The last failure is kept apart from the notes, because it need not lie at the farthest token;
  // -1 means that none was noted.
  shape.LastNote = FShapeLog.size() > aStartNote ? FShapeLog.back().TokenIndex - aStartToken : -1;
  for (std::size_t i = aStartNote; i < FShapeLog.size(); ++i)
    if (FShapeLog[i].TokenIndex == farthest) {
      TNote n = FShapeLog[i];
      n.TokenIndex -= aStartToken;
      FShapeNotes.push_back(n);
    }
  FShapes.push_back(shape);
}

// Rewinds to the first token and code while the recorded codes stay in place.
void TBaseParser::BeginPass2() {
  if (!FPass1Done) throw EAssertionFailed(u"Compile without a successful Parse");
  TokenPtr = 0;
  CodePtr = 0;
}

void TBaseParser::EndPass2() {
  // Pass 2 must consume exactly what pass 1 accepted; with the guard off, the end positions are
  // not compared.
  if (FDriftGuard && (CodePtr != FFinalCodePtr || TokenPtr != FFinalTokenPtr))
    throw EAssertionFailed(zvFormat(u"Parser drift: the build ended at code %d and token %d, recognition at %d and %d",
                                    {CodePtr, TokenPtr, FFinalCodePtr, FFinalTokenPtr}));
}

int32_t TBaseParser::NextCodeGuarded() {
  // The limit is the final code position and not the vector's size, since stale codes of abandoned
  // attempts may follow it.
  if (CodePtr >= FFinalCodePtr)
    throw EAssertionFailed(zvFormat(u"Parser drift: code %d read beyond the %d recorded", {CodePtr, FFinalCodePtr}));
  // Tags exist when the guard was on during pass 1 too.
  const auto at = static_cast<std::size_t>(CodePtr);
  const int32_t tag = at < FCodeTags.size() ? FCodeTags[at] : FCurRule;
  if (tag != FCurRule)
    throw EAssertionFailed(
        zvFormat(u"Parser drift: code %d recorded by rule %d read by rule %d", {CodePtr, tag, FCurRule}));
  return FCodes[static_cast<std::size_t>(CodePtr++)];
}

// Each call reads two codes: 2 and 1 when another item follows, or a code other than 2 and then 0
// at the end. Both must be read even though the second is ignored, or later reads would be shifted
// by one.
bool TBaseParser::ReadListNext(int32_t aSeparatorTokens) {
  if (NextCode() == 2) {
    TokenPtr += aSeparatorTokens;
    NextCode(); // the 1 recorded after the separator
    return true;
  }
  NextCode(); // the list's closing 0
  return false;
}

// ---- Expected-token text ------------------------------------------------------------------------------------------

TzvString TBaseParser::ExpectedTokensString() const {
  TzvString found;
  int32_t index;
  return ExpectedTokensString(found, index);
}

// Duplicates are removed twice, first by code and then by name, because different codes can have
// names that compare equal.
TzvString TBaseParser::ExpectedTokensString(TzvString& aFoundName, int32_t& aFoundIndex) const {
  std::vector<int32_t> codes(ExpectedTokenList, ExpectedTokenList + FExpectedTokenCount);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  std::vector<TzvString> names;
  names.reserve(codes.size());
  for (const int32_t code : codes) {
    TzvString name = TokenName(code);
    // Single characters are quoted to stand out in the message: a semicolon becomes ';' and the
    // apostrophe itself is put in double quotes.
    if (name.size() == 1) name = name == u"'" ? u"\"'\"" : u"'" + name + u"'";
    names.push_back(std::move(name));
  }
  // Sorted by the locale-aware order with case ignored (ICU root); names equal in that order are one name.
  const TzvplIcuCollator* collator = zvplIcuCollator(127, zvplNormIgnoreCase);
  // The sort is stable, so of several equal names the one with the lowest code comes first and is
  // the one kept.
  std::stable_sort(names.begin(), names.end(), [collator](const TzvString& a, const TzvString& b) {
    return zvplIcuCompare(collator, a, b) < 0;
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [collator](const TzvString& a, const TzvString& b) {
                            return zvplIcuCompare(collator, a, b) == 0;
                          }),
              names.end());
  TzvString text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names read A, B or C; two read A or B.
    if (i > 0) text += (i + 1 == names.size()) ? u" or " : u", ";
    text += names[i];
  }
  // The found name stays empty when no failure was noted, as ActualToken then says nothing.
  aFoundName = FExpectedTokenCount > 0 || FFailedTokenIndex >= 0 ? TokenName(ActualToken) : TzvString();
  aFoundIndex = ActualTokenIndex;
  return text;
}
