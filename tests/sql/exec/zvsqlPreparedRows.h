// Parameters and rows of prepared statements as the execution tests drive them through the statement interface.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "zvsdCursor.h"
#include "zvsdTypes.h"
#include "zvsqlLogicEmbedded.h"

// 32-bit integer input parameters, in order.
inline TzvSqlParamList zvSqlInt32Params(std::initializer_list<int32_t> aValues) {
  TzvSqlParamList list;
  for (int32_t v : aValues) {
    TzvSqlParamDesc p;
    p.piParamType = TzvParamType::zvptInput;
    p.piDataType = TzvFieldType::zvtInt32;
    p.piData.assign(4, 0);
    std::memcpy(p.piData.data(), &v, 4);
    list.push_back(p);
  }
  return list;
}

// A cursor's rows in its order, each as its values joined by "|" (NULL for a null); none for a nil cursor.
inline std::vector<std::string> zvSqlRowTexts(TzvAbstractCursor* aCursor) {
  std::vector<std::string> rows;
  if (aCursor == nullptr) return rows;
  for (const std::vector<TzvVariant>& row : zvSqlCursorRows(aCursor)) {
    std::string text;
    for (const TzvVariant& v : row)
      text += (text.empty() ? "" : "|") + (v.IsNull() ? std::string("NULL") : zvStringToUtf8(v.ToString()));
    rows.push_back(text);
  }
  return rows;
}
