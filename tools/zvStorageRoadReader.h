// A reader of the road's table in a session of its own on the road's server engine: its own transaction context,
// database and cursor, so that several readers (one per thread) read the table side by side, as separate clients
// would; made writable, it also commits inserts of its own. Create the readers on one thread, then let each work on
// its own.
#pragma once

#include <string>
#include <vector>

#include "zvStorageRoad.h"

class TzvAbstractCursor;
class TzvAbstractTransContext;

class TzvRoadReader {
public:
  // Opens a session, a context, the database of aFolder and a cursor on "ByID" of aRoad's open table (by its name,
  // with the road's password), read-only unless aWritable.
  TzvRoadReader(TzvStorageRoad& aRoad, const std::string& aFolder, bool aWritable = false);
  ~TzvRoadReader();
  TzvRoadReader(const TzvRoadReader&) = delete;
  TzvRoadReader& operator=(const TzvRoadReader&) = delete;

  // Every committed row in ID order.
  std::vector<TzvRoadRow> ReadAll();
  // Inserts aRow in a transaction of this session (fail-safe with aFailSafe) and commits it. A failure rolls the
  // transaction back and raises EzvStorageRoad with its code. Needs a writable reader.
  void InsertCommitted(const TzvRoadRow& aRow, bool aFailSafe);

private:
  TzvStorageRoad& fRoad;
  TzvServerSession* fSession = nullptr;
  TzvAbstractTransContext* fContext = nullptr;
  TzvAbstractCursor* fCursor = nullptr;
  std::vector<uint8_t> fRecord;
};
