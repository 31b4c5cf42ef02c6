// The language-independent machinery under the SQL scanner and parser: a paged list of tokens that refer into the
// source text, a scanner base with line and column counting, a ternary search tree for keyword lookup, and the
// parser base on which the recursive-descent recogniser (pass 1) and the tree builder (pass 2) are written.
//
// Pass 1 is written over a small combinator kernel (Expect, Identifier, Seq, Alt, Opt, Rep, Rep1, List, OptList).
// Each construct records the codes of its fixed shape into one flat list that abandoned attempts overwrite:
//   alternatives: the index taken, then its codes;   option: 1 and its codes, or 0;
//   repetition: 1 and the codes per element, then 0;  one or more: the same, at least one element;
//   list A {s A}: 1 A, then 2 1 A per further element, then 0 0;  optional list: as list, or a single 0.
// Pass 2 walks the same grammar and reads the codes back through ReadAlt, ReadOpt, ReadMore, ReadListStart /
// ReadListNext, Skip and Take; it never backtracks and never looks at token codes. With the drift guard on, every
// code carries the rule that recorded it and pass 2 checks the rule reading it, and that it ends where pass 1 ended.
//
// Heavy rules may be memoised per (rule, token index): a hit copies the recorded codes and replays the failures that
// the first evaluation noted, in their order, so the expected-token text is the same with the memo on or off.
// Rules that recur along a text and look at few tokens (the rows of a VALUES list and their items) may be kept by shape:
// an evaluation that looked at no more than zvcShapeWindow tokens is kept with the kinds of those tokens and the
// mark-stack depth it started at, and a later evaluation of the same rule at the same depth before tokens of the same
// kinds replays it (codes, failures noted, tokens consumed) instead of running the grammar again. What pass 1 does
// depends only on the kinds of the tokens it looks at and on the mark-stack depth, so the replay records exactly what
// the evaluation would have. Shapes go with the memo switch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"

// ---- Token records and pages ---------------------------------------------------------------------------------------

#pragma pack(push, 1)
// One token: 10 bytes, a reference into the source text (offset of its first character), its code and its length.
struct TTokenRecord {
  uint32_t BufferStart; // offset of the first character in the source, in UTF-16 units
  uint16_t TokenType;   // the token code
  uint32_t Len;         // number of UTF-16 units
};
#pragma pack(pop)
static_assert(sizeof(TTokenRecord) == 10, "token records are packed to 10 bytes");
using PTokenRecord = const TTokenRecord*;

inline constexpr std::size_t zvcTokenPageSize = 65536;
inline constexpr std::size_t zvcTokenPageHeadSize = 32;
// Records per page: what is left of 64 KB after the head.
inline constexpr int32_t zvcTokensPerPage =
    static_cast<int32_t>((zvcTokenPageSize - zvcTokenPageHeadSize) / sizeof(TTokenRecord));

// One 64 KB page aligned on its size, so that the page of a record is the record's address with the low 16 bits
// cleared. The head keeps the source base, so a bare record is enough for its text, line and column.
struct TTokenPage {
  TTokenPage* Next;
  const char16_t* Source; // the text the records' offsets refer to
  int32_t TokenCount;
  int32_t StartLineFirst; // start line and column of the page's first token
  int32_t StartPosFirst;
  int32_t Reserved;
  TTokenRecord Tokens[zvcTokensPerPage];
};
static_assert(offsetof(TTokenPage, Tokens) == zvcTokenPageHeadSize, "page head is 32 bytes");
static_assert(sizeof(TTokenPage) <= zvcTokenPageSize, "a page fits its block");

// The page of a record (raises EAssertionFailed unless the record is one of the page's used records).
TTokenPage* TokenPageFromToken(PTokenRecord aToken);
bool TokenPageContains(const TTokenPage* aPage, PTokenRecord aToken) noexcept;

// ---- Token functions ----------------------------------------------------------------------------------------------

// The first character of the token in the source.
const char16_t* TokenBuffer(PTokenRecord aToken);
int32_t GetTokenLength(PTokenRecord aToken) noexcept; // 0 for nil
// The token's characters as in the source; empty for nil.
TzvString TokenToStrW(PTokenRecord aToken);
TzvString TokenToStr(PTokenRecord aToken);
// The text without enclosing single or double quotes (inner quotes unchanged); empty for nil.
TzvString TokenToStrStripQW(PTokenRecord aToken);
TzvString TokenToStrStripQ(PTokenRecord aToken);
// Decimal value of the characters (each taken as character code minus 48); EIntOverflow beyond 32 bits.
int32_t TokenToInt(PTokenRecord aToken);
// Up to 9 characters through TokenToInt, longer ones in 64 bits; EIntOverflow beyond 64 bits.
int64_t TokenToInt64(PTokenRecord aToken);
// The same reading of aLength characters at p.
int64_t zvsqDigitsToInt64(const char16_t* p, uint32_t aLength);
// Same record, else same place and length, else equal length and characters (case-sensitive); false for a nil.
bool TokensIdentical(PTokenRecord a, PTokenRecord b);
// " at line %d, pos %d" with the start line and column; empty for nil.
TzvString TokenToLocationStrW(PTokenRecord aToken);
TzvString TokenToLocationStr(PTokenRecord aToken);
int32_t StartLineFromToken(PTokenRecord aToken);
int32_t StartPosFromToken(PTokenRecord aToken);
int32_t EndLineFromToken(PTokenRecord aToken);
int32_t EndPosFromToken(PTokenRecord aToken);

// ---- TTokenList ---------------------------------------------------------------------------------------------------

// The tokens of one text in 64 KB pages. Filled once by a tokenizer, then only read; keep the source text alive as
// long as the list (the records refer into it).
class TTokenList {
public:
  explicit TTokenList(const char16_t* aSource) noexcept : FSource(aSource) {}
  ~TTokenList();
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  // Appends a record; the end line and column are not stored. A page is started when the current one is full; it
  // takes the token's start line and column as its base.
  void AddToken(const char16_t* aBufferStart, const char16_t* aBufferEnd, int32_t aStartLine, int32_t aEndLine,
                int32_t aStartPos, int32_t aEndPos, int32_t aTokenType) {
    const std::ptrdiff_t offset = aBufferStart - FSource;
    const std::ptrdiff_t length = aBufferEnd - aBufferStart;
    TTokenPage* page = FCurPage;
    if (page == nullptr || page->TokenCount == zvcTokensPerPage || static_cast<uint64_t>(offset) > INT32_MAX ||
        static_cast<uint64_t>(length) > INT32_MAX || static_cast<uint32_t>(aTokenType) > UINT16_MAX ||
        FCount == INT32_MAX) {
      AddTokenSlow(aBufferStart, aBufferEnd, aStartLine, aEndLine, aStartPos, aEndPos, aTokenType);
      return;
    }
    TTokenRecord& r = page->Tokens[page->TokenCount++];
    r.BufferStart = static_cast<uint32_t>(offset);
    r.TokenType = static_cast<uint16_t>(aTokenType);
    r.Len = static_cast<uint32_t>(length);
    ++FCount;
  }

  int32_t Count() const noexcept { return FCount; }
  const char16_t* Source() const noexcept { return FSource; }

  // By token index (0 .. Count-1). "Invalid token index" when the index's page does not exist.
  PTokenRecord TokenPtr(int32_t i) const {
    // The first page and the page found last answer at once (a parse moves forward through the pages).
    if (static_cast<uint32_t>(i) < static_cast<uint32_t>(zvcTokensPerPage) && FRoot != nullptr) return &FRoot->Tokens[i];
    if (FLastPage != nullptr && i >= FFirstInLastPage && i <= FLastInLastPage)
      return &FLastPage->Tokens[i - FFirstInLastPage];
    return &FindPage(i)->Tokens[i % zvcTokensPerPage];
  }
  int32_t GetTokenType(int32_t i) const {
    if (i < zvcTokensPerPage && FRoot != nullptr) return FRoot->Tokens[i].TokenType;
    // The page found last (a parse moves forward through the pages).
    if (FLastPage != nullptr && i >= FFirstInLastPage && i <= FLastInLastPage)
      return FLastPage->Tokens[i - FFirstInLastPage].TokenType;
    return TokenPtr(i)->TokenType;
  }
  const char16_t* GetTokenBufferStart(int32_t i) const { return FSource + TokenPtr(i)->BufferStart; }
  const char16_t* GetTokenBufferEnd(int32_t i) const {
    const PTokenRecord t = TokenPtr(i);
    return FSource + t->BufferStart + t->Len;
  }
  int32_t GetTokenStartLine(int32_t i) const { return StartLineFromToken(TokenPtr(i)); }
  int32_t GetTokenStartPos(int32_t i) const { return StartPosFromToken(TokenPtr(i)); }
  int32_t GetTokenEndLine(int32_t i) const { return EndLineFromToken(TokenPtr(i)); }
  int32_t GetTokenEndPos(int32_t i) const { return EndPosFromToken(TokenPtr(i)); }
  TzvString TokenStr(int32_t i) const { return TokenToStrW(TokenPtr(i)); }
  // The source from the start of token i to the end of token j (empty when they meet or cross).
  TzvString TokenStr(int32_t i, int32_t j) const;
  int32_t TokenAsInt(int32_t i) const { return TokenToInt(TokenPtr(i)); }
  int64_t TokenAsInt64(int32_t i) const {
    const PTokenRecord t = TokenPtr(i);
    return zvsqDigitsToInt64(FSource + t->BufferStart, t->Len);
  }
  int32_t PageCount() const noexcept;

private:
  // The checked path: a new page, or a record that does not fit.
  void AddTokenSlow(const char16_t* aBufferStart, const char16_t* aBufferEnd, int32_t aStartLine, int32_t aEndLine,
                    int32_t aStartPos, int32_t aEndPos, int32_t aTokenType);
  TTokenPage* NewPage(int32_t aStartLine, int32_t aStartPos);
  const TTokenPage* FindPage(int32_t i) const;

  const char16_t* FSource;
  TTokenPage* FRoot = nullptr;
  TTokenPage* FCurPage = nullptr;
  int32_t FCount = 0;
  bool FFromPool = false; // pages from the foundation's 64 KB block pool, else from aligned_alloc
  mutable const TTokenPage* FLastPage = nullptr;
  mutable int32_t FFirstInLastPage = 0;
  mutable int32_t FLastInLastPage = -1;
};

// ---- TBaseTokenizer -----------------------------------------------------------------------------------------------

class TBaseTokenizer {
public:
  virtual ~TBaseTokenizer() = default;
  // Turns aSize UTF-16 units at aBuffer into tokens. A new list is always handed back in aTokens (also on false);
  // the caller keeps the buffer alive as long as the list.
  virtual bool Tokenize(const char16_t* aBuffer, std::size_t aSize, bool aIncludeComments, bool aIncludeWhitespace,
                        std::unique_ptr<TTokenList>& aTokens) = 0;

protected:
  static constexpr int32_t cMaxMarks = 4;

  char16_t CurChar() const noexcept { return CurPtr < EndPtr ? *CurPtr : u'\0'; }
  char16_t PeekChar(std::ptrdiff_t n) const noexcept { return (EndPtr - CurPtr) > n ? CurPtr[n] : u'\0'; }
  void NextChar() noexcept {
    if (*CurPtr++ == u'\n') {
      ++CurLine;
      CurPos = 1;
    } else {
      ++CurPos;
    }
  }
  void SkipChars(int32_t n) noexcept {
    while (n-- > 0)
      NextChar();
  }
  bool AcceptChar(char16_t c) noexcept {
    if (CurPtr < EndPtr && *CurPtr == c) {
      NextChar();
      return true;
    }
    return false;
  }
  bool AcceptOtherChar(char16_t c) noexcept {
    if (CurPtr < EndPtr && *CurPtr != c) {
      NextChar();
      return true;
    }
    return false;
  }
  // More than 4 nested marks raise EAssertionFailed.
  void PushMark();
  void PopMark(bool aOk) noexcept;

  const char16_t* StartPtr = nullptr;
  const char16_t* CurPtr = nullptr;
  const char16_t* EndPtr = nullptr;
  int32_t CurLine = 1;
  int32_t CurPos = 1;
  int32_t StartLine = 1;
  int32_t StartPos = 1;
  int32_t STP = 0;
  const char16_t* PtrStack[cMaxMarks + 1] = {};
  int32_t LineStack[cMaxMarks + 1] = {};
  int32_t PosStack[cMaxMarks + 1] = {};
};

// ---- TTernaryTree -------------------------------------------------------------------------------------------------

// Words of 16-bit characters to non-zero values; an absent word gives 0. Built once, then only read.
class TTernaryTree {
public:
  TTernaryTree() = default;
  ~TTernaryTree();
  TTernaryTree(const TTernaryTree&) = delete;
  TTernaryTree& operator=(const TTernaryTree&) = delete;

  // Zero-terminated word; an existing value is replaced.
  void InsertStr(const char16_t* aWord, int32_t aValue);
  int32_t Search(const char16_t* aWord) const noexcept;
  // As Search, with a..z folded to A..Z (stored words are upper case).
  int32_t SearchUC(const char16_t* aWord) const noexcept;
  // The same over a word given by its length (the text is only read).
  int32_t Search(const char16_t* aWord, std::size_t aLength) const noexcept;
  int32_t SearchUC(const char16_t* aWord, std::size_t aLength) const noexcept;

private:
  struct TTernaryNode {
    TTernaryNode* LoKid = nullptr;
    TTernaryNode* EqKid = nullptr;
    TTernaryNode* HiKid = nullptr;
    int32_t Val = 0;
    char16_t SplitChar = 0;
  };
  template <bool Fold> int32_t Walk(const char16_t* aWord, std::size_t aLength) const noexcept;
  static void FreeNode(TTernaryNode* aNode) noexcept;

  TTernaryNode* Root = nullptr;
};

// ---- TBaseParser --------------------------------------------------------------------------------------------------

inline constexpr int32_t zvcParseStackSize = 350;
inline constexpr int32_t zvcMaxExpectedTokens = 312;
// Pass 1 checks the request deadline once per this many tokens it advances over.
inline constexpr int32_t zvcParseDeadlineTokens = 4096;
// Shapes: the most tokens one may look at, the most kept per pass, the most codes and failures each. The window
// holds a VALUES row of a dozen lone values ("(" and ")", the values and the commas between them).
inline constexpr int32_t zvcShapeWindow = 26;
inline constexpr std::size_t zvcMaxShapes = 32;
inline constexpr int32_t zvcMaxShapeCodes = 320;
inline constexpr int32_t zvcMaxShapeNotes = 48;

// The pass-one code vector: a long statement (a VALUES list of 10^5 rows) records megabytes of codes, so its buffer
// comes from the memory manager, which keeps freed large blocks for the next statement's parse.
using TzvCodeVector = std::vector<int32_t, TzvMemAllocator<int32_t>>;

class TBaseParser {
public:
  explicit TBaseParser(TTokenList* aTokens) noexcept : FTokens(aTokens) {}
  virtual ~TBaseParser() = default;
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;

  // Pass 1 (true when the text is recognised) and pass 2 (only after Parse answered true).
  virtual bool Parse() = 0;
  virtual void Compile() = 0;
  // Display name of a token code.
  virtual TzvString TokenName(int32_t aCode) const = 0;

  TTokenList* TokenList() const noexcept { return FTokens; }
  int32_t FailedTokenIndex() const noexcept { return FFailedTokenIndex; }
  int32_t ExpectedTokenCount() const noexcept { return FExpectedTokenCount; }
  // Entry i of the expected list; "Invalid failed token index" outside it.
  int32_t ExpectedToken(int32_t i) const;
  const TzvString& Source() const noexcept { return FSource; }
  void SetSource(TzvString aSource) { FSource = std::move(aSource); }

  // The expected-token text of the farthest failure ("A, B or C"); the second form also gives the found token's
  // name and the index of the latest failed match.
  TzvString ExpectedTokensString() const;
  TzvString ExpectedTokensString(TzvString& aFoundName, int32_t& aFoundIndex) const;

  // Memoisation of the rules the grammar marks as heavy (on by default).
  void SetMemoEnabled(bool aOn) noexcept { FMemoEnabled = aOn; }
  bool MemoEnabled() const noexcept { return FMemoEnabled; }
  // Tags every recorded code with its rule and checks it in pass 2 (on by default in debug builds).
  void SetDriftGuard(bool aOn) noexcept { FDriftGuard = aOn; }
  bool DriftGuard() const noexcept { return FDriftGuard; }
  // Token tests made by the last pass 1 (a measure of parser work, for tests and benchmarks).
  int64_t Steps() const noexcept { return FSteps; }
  // Codes and final token of the last successful pass 1.
  int32_t RecordedCodeCount() const noexcept { return FFinalCodePtr; }
  int32_t RecordedCode(int32_t i) const { return FCodes.at(static_cast<std::size_t>(i)); }
  int32_t FinalTokenPtr() const noexcept { return FFinalTokenPtr; }
  // Bytes the parse work holds (recorded codes, memo, notes), kept until the parser is freed.
  uint64_t WorkBytes() const noexcept;
  // The pass-2 position, for checks after a build.
  int32_t CurrentCodePtr() const noexcept { return CodePtr; }
  int32_t CurrentTokenPtr() const noexcept { return TokenPtr; }
  // The deadline check pass 1 calls (zvCheckRemainingTime unless replaced, e.g. by a test).
  using TDeadlineCheck = void (*)();
  void SetDeadlineCheck(TDeadlineCheck aCheck) noexcept { FDeadlineCheck = aCheck; }

protected:
  struct TMark {
    int32_t TokenPtr;
    int32_t CodePtr;
  };

  // ---- pass 1: drivers and primitives

  // Resets the pass-1 state, runs aRule and answers its result. Any exception of the pass gives false and frees the
  // codes, except the request deadline's, which goes on to the caller.
  template <class F> bool RunPass1(F&& aRule) {
    ResetPass1();
    try {
      const bool ok = aRule();
      FFinalCodePtr = CodePtr;
      FFinalTokenPtr = TokenPtr;
      FPass1Done = ok;
      if (!ok) FreeCodes();
      ClearMemo();
      return ok;
    } catch (...) {
      FreeCodes();
      ClearMemo();
      if (FDeadlineFailure) std::rethrow_exception(std::exchange(FDeadlineFailure, nullptr));
      return false;
    }
  }
  // Resets the pass-2 position; EndPass2 checks (drift guard) that the build ended where pass 1 ended.
  void BeginPass2();
  void EndPass2();

  void RecordCode(int32_t aCode);
  void PushChoice(int32_t aCode);
  void NextAlternative(int32_t aCode);
  void PopChoice(int32_t aCode);
  void PushMark();
  void PopMark() noexcept;
  void EndLookahead(bool aOk) noexcept;
  void DropMark() noexcept { --STP; }
  bool Expect(int32_t aToken) {
    ++FSteps;
    Look();
    const int32_t found = FTokens->GetTokenType(TokenPtr);
    if (found == aToken) {
      Advance();
      return true;
    }
    ActualTokenIndex = TokenPtr;
    NoteExpected(aToken, found);
    return false;
  }
  bool ExpectRange(int32_t aLo, int32_t aHi) {
    ++FSteps;
    Look();
    const int32_t found = FTokens->GetTokenType(TokenPtr);
    if (found >= aLo && found <= aHi) {
      Advance();
      return true;
    }
    return false;
  }
  void NoteExpected(int32_t aToken, int32_t aFound);

  // ---- pass 1: the combinator kernel (each records exactly the codes of its shape)

  template <class... F> bool Seq(F&&... aParts) {
    PushMark();
    const bool ok = (... && aParts());
    EndLookahead(ok);
    return ok;
  }
  template <class... F> bool Alt(F&&... aAlternatives) {
    int32_t k = 0;
    PushChoice(0);
    auto attempt = [this, &k](auto& a) {
      if (k > 0) NextAlternative(k);
      ++k;
      return a();
    };
    const bool ok = (... || attempt(aAlternatives));
    if (ok)
      DropMark();
    else
      PopMark();
    return ok;
  }
  // Alternatives given by index 0 .. aCount-1 (a dispatch table); the same codes as Alt.
  template <class F> bool AltIndexed(int32_t aCount, F&& aAlternative) {
    PushChoice(0);
    for (int32_t k = 0; k < aCount; ++k) {
      if (k > 0) NextAlternative(k);
      if (aAlternative(k)) {
        DropMark();
        return true;
      }
    }
    PopMark();
    return false;
  }
  template <class F> bool Opt(F&& aPart) {
    PushChoice(1);
    if (aPart())
      DropMark();
    else
      PopChoice(0);
    return true;
  }
  template <class F> bool Rep(F&& aPart) {
    for (;;) {
      PushChoice(1);
      if (!aPart()) {
        PopChoice(0);
        return true;
      }
      DropMark();
    }
  }
  template <class F> bool Rep1(F&& aPart) {
    PushChoice(1);
    if (!aPart()) {
      PopMark();
      return false;
    }
    DropMark();
    return Rep(aPart);
  }
  template <class F> bool List(F&& aElement, int32_t aSeparator) { return ListOf(aElement, aSeparator, false); }
  template <class F> bool OptList(F&& aElement, int32_t aSeparator) { return ListOf(aElement, aSeparator, true); }

  // An identifier token or a word of aLoWord..aHiWord (through ExpectRange, so a failure notes only the class).
  bool IdentifierIn(int32_t aIdentifierToken, int32_t aLoWord, int32_t aHiWord) {
    if (Expect(aIdentifierToken)) return true;
    return ExpectRange(aLoWord, aHiWord);
  }

  // Memoises aBody for (aRule, TokenPtr) when the memo is on.
  template <class F> bool Memo(int32_t aRule, F&& aBody) {
    if (!FMemoEnabled) return aBody();
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(aRule)) << 32) | static_cast<uint32_t>(TokenPtr);
    if (const auto hit = FMemo.find(key); hit != FMemo.end()) return ReplayMemo(hit->second);
    const int32_t startToken = TokenPtr;
    const int32_t startCode = CodePtr;
    const std::size_t startNote = FNoteLog.size();
    ++FMemoRecording;
    bool ok;
    try {
      ok = aBody();
    } catch (...) {
      EndMemoRecording();
      throw;
    }
    StoreMemo(key, ok, startToken, startCode, startNote);
    EndMemoRecording();
    return ok;
  }

  // Runs aBody, or replays the evaluation of aRule kept for the kinds of the tokens ahead at this mark-stack depth
  // (see the head of this unit); a successful evaluation that looked at few enough tokens is kept.
  template <class F> bool Shaped(int32_t aRule, F&& aBody) {
    if (!FMemoEnabled) return aBody();
    if (const TShape* shape = FindShape(aRule)) return ReplayShape(*shape);
    const int32_t startToken = TokenPtr;
    const int32_t startCode = CodePtr;
    const int32_t savedLook = std::exchange(FFarthestLook, TokenPtr - 1);
    const bool savedSpoiled = std::exchange(FShapeSpoiled, false);
    const std::size_t startNote = FShapeLog.size();
    ++FShapeRecording;
    bool ok;
    try {
      ok = aBody();
    } catch (...) {
      EndShapeRecording(savedLook, savedSpoiled);
      throw;
    }
    if (ok && !FShapeSpoiled) StoreShape(aRule, startToken, startCode, startNote);
    EndShapeRecording(savedLook, savedSpoiled);
    return ok;
  }

  // The rule that records and reads codes (drift guard); one scope per grammar rule, in both passes.
  class TRuleScope {
  public:
    TRuleScope(TBaseParser& aParser, int32_t aRule) noexcept : FParser(aParser), FSaved(aParser.FCurRule) {
      aParser.FCurRule = aRule;
    }
    ~TRuleScope() { FParser.FCurRule = FSaved; }
    TRuleScope(const TRuleScope&) = delete;
    TRuleScope& operator=(const TRuleScope&) = delete;

  private:
    TBaseParser& FParser;
    int32_t FSaved;
  };

  // ---- pass 2: the code reader

  int32_t NextCode() {
    if (!FDriftGuard) return FCodes[static_cast<std::size_t>(CodePtr++)];
    return NextCodeGuarded();
  }
  int32_t ReadAlt() { return NextCode(); }
  bool ReadOpt() { return NextCode() != 0; }
  bool ReadMore() { return NextCode() != 0; }
  // A list: true when it has a first element (always for a list, false for an empty optional list).
  bool ReadListStart() { return NextCode() != 0; }
  // After an element: true when another follows (its separator of aSeparatorTokens tokens is skipped), else the
  // list's end is read.
  bool ReadListNext(int32_t aSeparatorTokens = 1);
  void Skip(int32_t aTokens) noexcept { TokenPtr += aTokens; }
  // Takes one name or literal token.
  PTokenRecord Take() {
    ++TokenPtr;
    return CurTokenPtr();
  }

  // The token just consumed, and its integer value.
  PTokenRecord CurTokenPtr() const { return FTokens->TokenPtr(TokenPtr - 1); }
  int32_t PrevTokenAsInt() const { return FTokens->TokenAsInt(TokenPtr - 1); }
  int64_t PrevTokenAsInt64() const { return FTokens->TokenAsInt64(TokenPtr - 1); }
  TzvString SourceExtract(int32_t aFirstToken, int32_t aLastToken) const {
    return FTokens->TokenStr(aFirstToken, aLastToken);
  }

  int32_t TokenPtr = 0;
  int32_t CodePtr = 0;
  int32_t STP = 0;
  TTokenList* FTokens;
  int32_t FFailedTokenIndex = -1;
  TzvCodeVector FCodes;
  TzvString FSource;
  int32_t ExpectedTokenList[zvcMaxExpectedTokens] = {};
  int32_t ActualToken = 0;
  int32_t ActualTokenIndex = 0;
  int32_t FExpectedTokenCount = 0;
  TMark Stack[zvcParseStackSize] = {};

private:
  struct TNote {
    int32_t TokenIndex;
    int32_t Expected;
    int32_t Found;
  };
  struct TMemoEntry {
    bool Ok;
    int32_t EndToken;
    std::size_t CodeStart; // in FMemoCodes (codes and, with the drift guard, tags)
    int32_t CodeCount;
    std::size_t NoteStart; // in FMemoNotes: the failures at the farthest token, in their order
    int32_t NoteCount;
    int32_t LastNoteToken; // token of the last failure noted, -1 for none
  };

  struct TShape {
    int32_t Rule;
    int32_t Depth;  // the mark-stack depth the evaluation started at
    int32_t Window; // tokens looked at, from the start
    int32_t Kinds[zvcShapeWindow];
    int32_t Advance; // tokens consumed
    int32_t CodeStart; // in FShapeCodes and FShapeTags
    int32_t CodeCount;
    int32_t NoteStart; // in FShapeNotes: the failures at the farthest token, in their order, relative to the start
    int32_t NoteCount;
    int32_t LastNote; // relative token of the last failure noted, -1 for none
  };

  // Notes that the token at TokenPtr is looked at.
  void Look() noexcept {
    if (TokenPtr > FFarthestLook) FFarthestLook = TokenPtr;
  }
  const TShape* FindShape(int32_t aRule);
  bool ShapeFits(const TShape& aShape, int32_t aRule) const;
  int32_t NextCodeGuarded();
  bool ReplayShape(const TShape& aShape);
  // Records aCount codes at once, with their rules when the drift guard is on.
  void RecordCodes(const int32_t* aCodes, const int32_t* aTags, int32_t aCount);
  void StoreShape(int32_t aRule, int32_t aStartToken, int32_t aStartCode, std::size_t aStartNote);
  void EndShapeRecording(int32_t aSavedLook, bool aSavedSpoiled) noexcept {
    FFarthestLook = std::max(FFarthestLook, aSavedLook);
    FShapeSpoiled = aSavedSpoiled || FShapeSpoiled;
    if (--FShapeRecording == 0) FShapeLog.clear();
  }
  void AdvanceBy(int32_t aTokens);

  void Advance() {
    ++TokenPtr;
    if ((++FAdvanced & (zvcParseDeadlineTokens - 1)) == 0) CheckDeadline();
  }
  void CheckDeadline();
  void ResetPass1();
  void FreeCodes() noexcept;
  void ClearMemo() noexcept;
  void NoteExpectedAt(int32_t aTokenIndex, int32_t aToken, int32_t aFound);
  void EndMemoRecording() noexcept {
    if (--FMemoRecording == 0) FNoteLog.clear();
  }
  void StoreMemo(uint64_t aKey, bool aOk, int32_t aStartToken, int32_t aStartCode, std::size_t aStartNote);
  bool ReplayMemo(const TMemoEntry& aEntry);
  template <class F> bool ListOf(F& aElement, int32_t aSeparator, bool aOptional) {
    PushChoice(1);
    if (!aElement()) {
      if (!aOptional) {
        PopMark();
        return false;
      }
      PopChoice(0);
      return true;
    }
    for (;;) {
      DropMark();
      PushChoice(2);
      if (!Expect(aSeparator)) break;
      RecordCode(1);
      if (!aElement()) break;
    }
    PopChoice(0);
    RecordCode(0);
    return true;
  }

  TzvCodeVector FCodeTags; // the rule of each code (drift guard)
  int32_t FCurRule = 0;
  int32_t FFinalCodePtr = 0;
  int32_t FFinalTokenPtr = 0;
  bool FPass1Done = false;
#ifdef NDEBUG
  bool FDriftGuard = false;
#else
  bool FDriftGuard = true;
#endif
  bool FMemoEnabled = true;
  int64_t FSteps = 0;
  uint32_t FAdvanced = 0;
  TDeadlineCheck FDeadlineCheck = nullptr;
  std::exception_ptr FDeadlineFailure;

  std::unordered_map<uint64_t, TMemoEntry> FMemo;
  std::vector<int32_t> FMemoCodes;
  std::vector<TNote> FMemoNotes;
  std::vector<TNote> FNoteLog;
  int32_t FMemoRecording = 0;
  std::size_t FMemoBudget = 0; // codes and notes the memo may still store in this pass

  // Shapes (Shaped): the farthest token looked at, the evaluations kept, and the failures noted while one records.
  int32_t FFarthestLook = -1;
  std::vector<TShape> FShapes;
  std::size_t FLastShape = 0; // the shape replayed last, tried first
  std::vector<int32_t> FShapeCodes;
  std::vector<int32_t> FShapeTags;
  std::vector<TNote> FShapeNotes;
  std::vector<TNote> FShapeLog;
  int32_t FShapeRecording = 0;
  // A memo hit during the recording: the tokens it looked at are unknown, so the evaluation is not kept.
  bool FShapeSpoiled = false;
};
