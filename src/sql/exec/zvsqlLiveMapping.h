// The mapping of a live result: a client that asked for a live result of a SELECT over one table gets a mapping
// cursor over the table's own cursor. The rows it shows have the select list's layout: base columns are the table's
// fields (copied definitions, same names), calculated columns are evaluated per record by a column calculator, and
// the key fields of the active index that the select list leaves out are there too, hidden from the client, so that
// positioning by that index keeps working. The WHERE condition, when there is one, filters the table's cursor as an
// SQL filter.
//
// Writes through the live cursor reach the table: every mapped field that stands for a base field is written back.
// A calculated column never is, also when it is named like a base column: such a base column is then left out of the
// mapped layout altogether (and when it is a key segment of the active index the mapping cursor shows no index).
//
// TzvSqlTableProxy::SetMappingCursor (defined in this unit) builds all of it on a proxy; the proxy then holds the
// mapping cursor, which owns the table's cursor and the handler.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvllStringList.h"
#include "zvsrServerCursorMapping.h"

class TzvFieldsDescriptor;
class TzvServerDataDict;
class TzvSqlColumnCalculator;
class TzvSqlContext;
class TzvSqlTableProxy;

class TzvSqlLiveCursorMappingHandler : public TzvBaseMappingHandler {
public:
  // An empty mapped layout over the base fields aInternalFields.
  explicit TzvSqlLiveCursorMappingHandler(TzvFieldsDescriptor* aInternalFields);
  ~TzvSqlLiveCursorMappingHandler() override;
  TzvSqlLiveCursorMappingHandler(const TzvSqlLiveCursorMappingHandler&) = delete;
  TzvSqlLiveCursorMappingHandler& operator=(const TzvSqlLiveCursorMappingHandler&) = delete;

  int32_t MapFieldNoIn(int32_t aFieldNo) override;
  int32_t MapFieldNoOut(int32_t aFieldNo) override;
  // Mapped record to base record: every mapped field with a base field; calculated columns are skipped. Raises on a
  // value the base field refuses (the mapping cursor turns it into its result).
  TzvResult MapRecordIn(const void* aMappedRecord, void* aBaseRecord) override;
  // Base record to mapped record, calculated columns evaluated; a failure is answered as the cursor's result code.
  TzvResult MapRecordOut(const void* aBaseRecord, void* aMappedRecord) override;

  // For each base field the mapped field of that name (-1: not shown).
  std::vector<int32_t> InternalToExternalMap;
  // For each mapped field the base field it stands for (-1: a calculated column).
  std::vector<int32_t> ExternalToInternalMap;
  // Per mapped column in select-list order: its calculator, or nil for a base column.
  std::vector<TzvSqlColumnCalculator*> fExprEvaluator;
  // Proxies over the base cursor and over the mapping cursor; their record buffers are pointed at the records being
  // mapped. Both leave their cursors open.
  TzvSqlTableProxy* InternalCursorProxy = nullptr;
  TzvSqlTableProxy* ExternalCursorProxy = nullptr;
  TzvFieldsDescriptor* InternalFieldsDescriptor;

private:
  friend class TzvSqlTableProxy;
  // One field of each side, raw bytes when the two definitions are alike and no text, else as a value.
  struct TzvLiveFieldPair {
    int32_t Internal;
    int32_t External;
    bool Blob;
    bool Raw;
  };
  void PrepareFieldPairs();
  // aFrom's field aFromNo into aTo's field aToNo through the two proxies' current buffers.
  static void CopyField(TzvSqlTableProxy* aFrom, int32_t aFromNo, TzvSqlTableProxy* aTo, int32_t aToNo,
                        const TzvLiveFieldPair& aPair);

  std::unique_ptr<TzvServerDataDict> fDictionary;
  std::vector<TzvLiveFieldPair> fPairs;
};

// The live-result installer the SELECT's decision calls: SetMappingCursor on aProxy. A calculated column holding a
// parameter raises (a calculator runs without the statement's values).
void zvSqlInstallLiveMapping(TzvSqlContext* aContext, TzvSqlTableProxy* aProxy, const TzvString& aFilter,
                             TzvStringList& aColumnMap);
