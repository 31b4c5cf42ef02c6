// Start-up of the SQL layer: registers the storable node classes of every unit with the node-class registry and
// sets the process-wide values of the expression unit. Call once at process start (the server, the test mains and
// the fuzz targets do), before any thread reads a node stream; later calls do nothing. (A self-registering static
// object would be dropped by the linker from the static library.)
#pragma once

void zvsqlInitialize();
// Frees the built-in functions with the server-wide function hub (the process end; a later zvsqlInitialize
// registers them again).
void zvsqlFinalize();
