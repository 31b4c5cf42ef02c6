// An expression filter block as a client sends it, with the number of bytes received: the descriptor checks the
// header, every reachable node, its operands and literals before it keeps the block.
#include "zvFuzzTarget.h"
#include "zvsdFilterEngineExpression.h"

ZV_FUZZ_TARGET(FilterExpression) {
  TzvSimpleExpressionFilterDescriptor descriptor(aData, static_cast<uint32_t>(aSize), -1);
  static_cast<void>(descriptor.Expression());
}
