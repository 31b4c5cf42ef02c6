// Filter expressions for tests of tables whose indices carry a filter.
#pragma once

#include <cstdint>

#include "zvsdFilterEngineExpression.h"

// The expression block of "ID < aLimit" over the Int32 field numbered aField (0-based) and named "ID": a compare
// node, the field node (1-based number and name) and the constant, then the literal pool (the name, the 32-bit
// value).
inline TzvCANExpr zvTestIdBelow(int32_t aField, int32_t aLimit) {
  TzvBytes nodes, literals{'I', 'D', 0};
  auto put16 = [](TzvBytes& aTo, uint32_t aValue) {
    aTo.push_back(static_cast<uint8_t>(aValue));
    aTo.push_back(static_cast<uint8_t>(aValue >> 8));
  };
  auto head = [&](uint32_t aClass, uint32_t aOp) {
    put16(nodes, aClass);
    put16(nodes, 0);
    put16(nodes, aOp);
    put16(nodes, 0);
  };
  const uint16_t field = 16, constant = 28, value = 3;
  head(zvnodeCompare, zvcanLT);
  for (uint16_t v : {uint16_t(0), uint16_t(0), field, constant}) put16(nodes, v);
  head(zvnodeField, 0);
  for (uint16_t v : {uint16_t(aField + 1), uint16_t(0)}) put16(nodes, v);
  head(zvnodeConst, 0);
  for (uint16_t v : {uint16_t(zvfldInt32), uint16_t(4), value}) put16(nodes, v);
  for (int i = 0; i < 4; ++i) literals.push_back(static_cast<uint8_t>(uint32_t(aLimit) >> (8 * i)));
  TzvCANExpr e;
  for (size_t v : {size_t(1), 10 + nodes.size() + literals.size(), size_t(3), size_t(10), 10 + nodes.size()})
    put16(e, static_cast<uint32_t>(v));
  e.insert(e.end(), nodes.begin(), nodes.end());
  e.insert(e.end(), literals.begin(), literals.end());
  return e;
}
