// A column read as a plain stored number straight from the current record: integer widths and Double of a table
// that keeps its records, read as the field's value would give them (a Word32 from 2^31 on as a Double, as
// VariantFromNative does). A comparison of such a column with a fixed value and SUM/AVG over it read it so instead of
// building the column's value. The binding is checked on every read: the reference may be bound to another field
// since it was chosen (a new run's table), which then has to suit as well. Implemented in zvsqlCPComp.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "zvsqlCondExp.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlTableProxy.h"

// A plain stored number of a table that keeps its records.
bool zvSqlNumberField(TzvSqlFieldProxy* aField);

class TzvSqlNumberColumn {
public:
  // Set to aColumn's reference when it names, without sign or arguments, a field that is a plain stored number;
  // unset otherwise.
  bool Choose(TzvSqlFacColumn* aColumn, TzvSqlContext* aContext);
  void Clear() noexcept {
    fRef = nullptr;
    fField = nullptr;
  }
  bool IsSet() const noexcept { return fRef != nullptr; }
  TzvSqlFieldRef* Ref() const noexcept { return fRef; }

  // The field to read in the current record; nil when the general way has to answer. Runs on every row.
  TzvSqlFieldProxy* Field(TzvSqlContext* aContext) {
    TzvSqlFieldProxy* field = fRef->LiveField();
    return field != nullptr && field == fField ? field : Rebind(aContext);
  }

  // The number aField (a field Field answered) holds in the current record, which must not be Null.
  static TzvSqlPlainNumber Read(const TzvSqlFieldProxy* aField) noexcept {
    // A pending row is read out of line, so that this read of every row keeps no frame.
    if (aField->OwnerTable()->RowPending()) [[unlikely]]
      return ReadOfPendingRow(aField);
    return ReadAt(aField, aField->OwnerTable()->RecordBuffer() + aField->FieldBufferOffset());
  }

private:
  [[gnu::noinline, gnu::cold]] static TzvSqlPlainNumber ReadOfPendingRow(const TzvSqlFieldProxy* aField) noexcept {
    return ReadAt(aField, aField->OwnerTable()->RecordBuffer() + aField->FieldBufferOffset());
  }
  static TzvSqlPlainNumber ReadAt(const TzvSqlFieldProxy* aField, const uint8_t* aBuffer) noexcept {
    TzvSqlPlainNumber number;
    switch (aField->GetRealType()) {
    case TzvFieldType::zvtByte:
      number.Int = aBuffer[0];
      break;
    case TzvFieldType::zvtInt8:
      number.Int = Load<int8_t>(aBuffer);
      break;
    case TzvFieldType::zvtWord16:
      number.Int = Load<uint16_t>(aBuffer);
      break;
    case TzvFieldType::zvtInt16:
      number.Int = Load<int16_t>(aBuffer);
      break;
    case TzvFieldType::zvtWord32: {
      const uint32_t v = Load<uint32_t>(aBuffer);
      if (v < 0x80000000u) {
        number.Int = v;
      } else {
        number.IsInt = false;
        number.Real = static_cast<double>(v);
      }
      break;
    }
    case TzvFieldType::zvtInt32:
      number.Int = Load<int32_t>(aBuffer);
      break;
    case TzvFieldType::zvtInt64:
      number.Int = Load<int64_t>(aBuffer);
      break;
    default:
      number.IsInt = false;
      number.Real = Load<double>(aBuffer);
      break;
    }
    return number;
  }

  template <class T> static T Load(const uint8_t* aBuffer) noexcept {
    T value;
    std::memcpy(&value, aBuffer, sizeof value);
    return value;
  }
  // Asks the reference for its field again; nil when that field does not suit.
  TzvSqlFieldProxy* Rebind(TzvSqlContext* aContext);

  TzvSqlFieldRef* fRef = nullptr;     // in the expression that chose it, not owned
  TzvSqlFieldProxy* fField = nullptr; // the field last found to suit
};
