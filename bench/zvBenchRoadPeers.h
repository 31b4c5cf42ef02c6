// The main road's table on both sides of the table benchmarks that measure against SQLite: the road filled with IDs
// 1..n on our side, the same rows in an SQLite table "road" with the same two indices on the other, and the wait for
// a database task to end. Errors throw std::runtime_error: a benchmark that fails stops.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvsdStatement.h"

inline void zvBenchSqliteExec(sqlite3* aDb, const std::string& aSql) {
  if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(aDb));
}

// Opens (creates) the SQLite file at aPath on 4 KB pages with aCacheMB of cache, in WAL mode with aSynchronous
// ("FULL", "OFF").
inline sqlite3* zvBenchSqliteOpen(const std::string& aPath, int32_t aCacheMB, const std::string& aSynchronous) {
  sqlite3* db = nullptr;
  if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  zvBenchSqliteExec(db, "PRAGMA page_size=4096");
  zvBenchSqliteExec(db, "PRAGMA cache_size=-" + std::to_string(aCacheMB * 1024));
  zvBenchSqliteExec(db, "PRAGMA journal_mode=WAL");
  zvBenchSqliteExec(db, "PRAGMA synchronous=" + aSynchronous);
  return db;
}

// Creates the table "road" (UTF-16 text) with its unique ID index and its name index, begins a transaction and
// inserts the rows of IDs 1..aRecords as the road inserts them. The caller commits.
inline void zvBenchSqliteBeginRoad(sqlite3* aDb, int32_t aRecords) {
  zvBenchSqliteExec(aDb, "PRAGMA encoding='UTF-16le'");
  zvBenchSqliteExec(aDb, "CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
  zvBenchSqliteExec(aDb, "CREATE UNIQUE INDEX road_id ON road(id)");
  zvBenchSqliteExec(aDb, "CREATE INDEX road_name ON road(name)");
  zvBenchSqliteExec(aDb, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(aDb, "INSERT INTO road(id, name, amount) VALUES(?, ?, ?)", -1, &insert, nullptr);
  for (int32_t id = 1; id <= aRecords; ++id) {
    const TzvRoadRow row = zvRoadInsertedRow(id);
    sqlite3_bind_int(insert, 1, row.Id);
    sqlite3_bind_text16(insert, 2, row.Name.data(), int(row.Name.size() * 2), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, row.Amount);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(aDb));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

// Creates the road's table and inserts IDs 1..aRecords in one transaction.
inline void zvBenchFillRoad(TzvStorageRoad& aRoad, int32_t aRecords) {
  aRoad.CreateTable();
  aRoad.Begin();
  for (int32_t id = 1; id <= aRecords; ++id) aRoad.Insert(zvRoadInsertedRow(id));
  aRoad.Commit();
}

// Waits for the task's end; its result.
inline uint32_t zvBenchAwaitTask(TzvAbstractTaskInfo* aTask) {
  bool completed = false;
  TzvTaskStatus status;
  for (;;) {
    if (aTask->GetStatus(completed, status) != 0) throw std::runtime_error("status");
    if (completed) return status.tsErrorCode;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
