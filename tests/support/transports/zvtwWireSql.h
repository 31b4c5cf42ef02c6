// SQL over the wire for the end-to-end tests: allocate a statement (577), prepare (1025), set parameters (1027),
// execute (1026) and read the reply stream; read a result cursor's rows as variants through the cursor messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zvllVariant.h"
#include "zvtwWireClient.h"

class TzvDataDictionary;

struct TzvWireSqlResult {
  uint32_t Code = 0;       // the first non-zero reply code (0: executed)
  std::string Error;       // the error stream's text
  TzvBaseID Statement = 0; // the allocated statement (left allocated)
  TzvBaseID Cursor = 0;    // the result cursor, 0 without one
  std::unique_ptr<TzvDataDictionary> Dictionary;
  bool Live = false;
  int32_t IndexID = -1;
  int32_t RecordsRead = 0;
  int32_t RowsAffected = 0;
  std::vector<std::string> LogLines;
};

// aInputs: input parameter values in their stored forms, by position. aOpenMode 2 asks for a live cursor, 3 for
// none, 0 for a copied result.
TzvWireSqlResult zvWireExecSql(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aText,
                               const std::vector<std::pair<TzvString, std::vector<uint8_t>>>& aInputs = {},
                               uint8_t aOpenMode = 0, uint32_t aTimeout = 10000);
// The rows of a result cursor from its start, each field through the dictionary as a variant.
std::vector<std::vector<TzvVariant>> zvWireReadRows(TzvWireClient& aClient, TzvBaseID aCursor,
                                                    TzvDataDictionary& aDictionary);

// Opens the database of alias aAlias for aClient's user (the reply's database id; 0 when refused).
uint32_t zvWireOpenAliasDatabase(TzvWireClient& aClient, const TzvString& aAlias);
