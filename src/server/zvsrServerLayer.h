// The server layer's start call: what the server layer adds to the process-wide registries and slots before any
// engine opens a table. Counted: only the outermost pair acts.
//
// - the referential-integrity engines (zvsrRefIntegrityEngine) in their registries;
// - the task thread as the starter of maintenance tasks and background counts, and the index rebuild and checksum
//   verification makers of the database's maintenance operations (zvsrServerTasks), each unless one is registered
//   already;
// - the secret codec of the data dictionary (zvDictSecretCodec): a password of a referenced table is kept in the
//   table file in an envelope under the server's settings key (0600, see zvllCipherUtils). An envelope that does not
//   open (a folder moved to a server with another key) reads as an empty password: the table opens, and the
//   reference fails when it first opens its target (10015).
#pragma once

#include "zvllSysUtils.h"

void zvsrServerLayerStart();
void zvsrServerLayerStop();

// The codec installed by the start call: wraps with the settings key; an envelope that does not open gives "".
TzvBytes zvsrDictSecretWrap(const TzvString& aSecret);
TzvString zvsrDictSecretUnwrap(const TzvBytes& aWrapped);
