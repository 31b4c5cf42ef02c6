// The expression filter: a condition on field values that a client states as a canonical filter expression block
// (header, node tree, literal pool), with the filter text as written and a code page for 8-bit constants.
//
// Block header (10 bytes, five 16-bit little-endian fields): version, total size, node count, node area offset,
// literal pool offset. Node references are offsets from the node area; the root is at offset 0. Literal references
// are offsets from the literal pool. Every node starts with its class and operator (32 bits each), then 16-bit
// fields.
//
// The block comes from a client. It is checked when the descriptor is built or read: the total size against the
// bytes received, then every node reachable from the root, its operands, literal offsets and sizes against the
// block, with the nesting depth and the number of node visits bounded. A block that fails is refused with 10051
// "Invalid Filter"; evaluation therefore never reads outside the block.
//
// Stream body after the envelope: version byte (1..4), 16-bit expression length and the block; version 2 an 8-bit
// text (16-bit length), versions 3 and 4 a UTF-16 text (16-bit length in characters); version 4 a 32-bit code page.
#pragma once

#include <cstdint>

#include "zvsdFilterEngine.h"

ZV_DECLARE_EXCEPTION(EzvSimpleExpressionFilterDescriptorException, EzvBaseFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvSimpleExpressionFilterEngineException, EzvBaseFilterEngineException);

// The whole expression block.
using TzvCANExpr = TzvBytes;

// Node classes, operators and literal types of the expression block.
enum : uint32_t {
  zvnodeUnary = 1,
  zvnodeBinary = 2,
  zvnodeCompare = 3,
  zvnodeField = 4,
  zvnodeConst = 5,
  zvnodeContinue = 7,
};
enum : uint32_t {
  zvcanIsBlank = 1,
  zvcanNotBlank = 2,
  zvcanEQ = 3,
  zvcanNE = 4,
  zvcanGT = 5,
  zvcanLT = 6,
  zvcanGE = 7,
  zvcanLE = 8,
  zvcanNot = 9,
  zvcanAnd = 10,
  zvcanOr = 11,
  zvcanLike = 30,
};
enum : uint16_t {
  zvfldZString = 1,
  zvfldDate = 2,
  zvfldBool = 4,
  zvfldInt16 = 5,
  zvfldInt32 = 6,
  zvfldFloat = 7,
  zvfldBCD = 8,
  zvfldTime = 10,
  zvfldTimeStamp = 11,
  zvfldUInt16 = 12,
  zvfldUInt32 = 13,
  zvfldFloatIEEE = 14,
  zvfldInt64 = 18,
  zvfldSingle = 27,
  zvfldUnicode = 0x1007,
};

// Deepest node nesting an expression may have, and most node visits one evaluation may make.
inline constexpr int32_t zvcMaxFilterDepth = 256;
inline constexpr int32_t zvcMaxFilterNodeVisits = 65536;
// Stream body versions: the newest written, and the first carrying a code page.
inline constexpr uint8_t zvcSimpleExpressionStreamVersion = 4;

class TzvBaseSimpleExpressionFilterDescriptor : public TzvBaseFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)

  // aExpression is checked (10051 when malformed); an empty one is allowed.
  TzvBaseSimpleExpressionFilterDescriptor(const TzvCANExpr& aExpression, int32_t aCodePage);
  TzvBaseSimpleExpressionFilterDescriptor(const TzvCANExpr& aExpression, const TzvString& aFilterText,
                                          int32_t aCodePage);
  // Copies the block at aExpression: its total size, which must lie within the aAvailable bytes received. A nil
  // address or a total size of 0 gives an empty expression.
  TzvBaseSimpleExpressionFilterDescriptor(const void* aExpression, uint32_t aAvailable, int32_t aCodePage);
  TzvBaseSimpleExpressionFilterDescriptor(const void* aExpression, uint32_t aAvailable, const TzvString& aFilterText,
                                          int32_t aCodePage);

  const TzvCANExpr& Expression() const noexcept { return bsfdExpression; }
  int32_t CodePage() const noexcept { return bsfdCodePage; }
  const TzvString& FilterText() const noexcept { return bsfdFilterText; }

protected:
  TzvBaseSimpleExpressionFilterDescriptor() = default;
  void SetExpression(const TzvCANExpr& aExpression);

  TzvCANExpr bsfdExpression;
  int32_t bsfdCodePage = -1;
  TzvString bsfdFilterText;
};

class TzvSimpleExpressionFilterDescriptor : public TzvBaseSimpleExpressionFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
  using TzvBaseSimpleExpressionFilterDescriptor::TzvBaseSimpleExpressionFilterDescriptor;

  // Reads the body; a version of 0 or above 4, or a text shorter than its length: 15498.
  static TzvBaseFilterDescriptor* CreateFromStreamData(TzvStream& aStream);
  // Version 1 without text, 3 with text; 4 (with the code page) for a peer above 30001 and a code page of 0 or more.
  TzvResult WriteToStream(TzvStream& aStream, int32_t aVersion) override;

private:
  TzvSimpleExpressionFilterDescriptor() = default;
};

// Checks an expression block (10051 when malformed). Used by descriptors; exposed for the engine's callers.
void zvCheckCANExpr(const uint8_t* aBlock, size_t aSize);

class TzvSimpleExpressionFilterEngine : public TzvBaseFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  // Copies expression, text and code page of a TzvBaseSimpleExpressionFilterDescriptor.
  TzvSimpleExpressionFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);

  // Adds "FilterText" (when not empty) and "CodePage" (when given).
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  TzvBaseFilterDescriptor* CreateDescriptor() override;
  // True when inactive or empty; else the root's value decides (failure False, NULL True, a Boolean its value,
  // anything else True).
  bool MatchesBuffer(const void* aBuffer) override;

  const TzvCANExpr& Expression() const noexcept { return sfeExpression; }
  bool HasCodePage() const noexcept { return sfeHasCodePage; }
  uint16_t CodePage() const noexcept { return sfeCodePage; }

private:
  TzvCANExpr sfeExpression;
  TzvString sfeFilterText;
  bool sfeHasCodePage = false;
  uint16_t sfeCodePage = 0;
};
