// A hand-written mapping handler for the mapping cursor's tests: the mapped layout shows a chosen list of the source
// table's fields (any order, any subset), each a copy of the source field's definition under its own name, and maps
// records field by field. A field can be made to fail its mapping (MapRecordIn / MapRecordOut answer FailCode when
// the field's value is FailValue), and MapRecordOut may be made to raise.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrServerCursorMapping.h"

class TzvServerDataDict;
class TzvFieldsDescriptor;

class TzvTestMappingHandler : public TzvBaseMappingHandler {
public:
  // aShown: the source field of each mapped field, in mapped order.
  TzvTestMappingHandler(TzvFieldsDescriptor* aSource, const std::vector<int32_t>& aShown);
  ~TzvTestMappingHandler() override;

  int32_t MapFieldNoIn(int32_t aFieldNo) override;
  int32_t MapFieldNoOut(int32_t aFieldNo) override;
  TzvResult MapRecordIn(const void* aMappedRecord, void* aSourceRecord) override;
  TzvResult MapRecordOut(const void* aSourceRecord, void* aMappedRecord) override;

  // A mapped Int32 field whose value FailValue makes MapRecordIn answer FailCode (-1: none).
  int32_t FailField = -1;
  int32_t FailValue = 0;
  TzvResult FailCode = 0;
  // MapRecordOut raises EzvBaseException(RaiseCode) while set.
  TzvResult RaiseCode = 0;
  int32_t MapOutCalls = 0;
  // Set when the handler is freed (the test keeps the flag).
  bool* Freed = nullptr;

private:
  TzvFieldsDescriptor* tmhSource;
  std::vector<int32_t> tmhShown;
  std::unique_ptr<TzvServerDataDict> tmhDictionary;
};
