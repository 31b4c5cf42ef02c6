// A reader of the road's table in a session of its own on the road's server engine: its own transaction context,
// database and cursor, so that several readers (one per thread) read the table side by side, as separate clients
// would. Create the readers on one thread, then let each read on its own.
#pragma once

#include <string>
#include <vector>

#include "zvStorageRoad.h"

class TzvAbstractCursor;

class TzvRoadReader {
public:
  // Opens a session, a context, the database of aFolder and a read-only cursor on "ByID" of aRoad's open table (with
  // the road's password).
  TzvRoadReader(TzvStorageRoad& aRoad, const std::string& aFolder);
  ~TzvRoadReader();
  TzvRoadReader(const TzvRoadReader&) = delete;
  TzvRoadReader& operator=(const TzvRoadReader&) = delete;

  // Every committed row in ID order.
  std::vector<TzvRoadRow> ReadAll();

private:
  TzvStorageRoad& fRoad;
  TzvServerSession* fSession = nullptr;
  TzvAbstractCursor* fCursor = nullptr;
  std::vector<uint8_t> fRecord;
};
