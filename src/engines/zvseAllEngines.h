// The start and end call of the table storage engines: registers the header formats (and, as they are written,
// the engines) with the block storage registries. Counted: only the first start registers and only the last end
// removes.
#pragma once

void zvseRegisterAllEngines();
void zvseUnregisterAllEngines();
