// LZ4 frame expansion of a stored block: the stated size (from the input) and damaged frames from a file or peer.
#include "zvFuzzTarget.h"
#include "zvllLz4Compressor.h"

ZV_FUZZ_TARGET(Lz4Expand) { zvFuzzExpand(TzvLz4Compressor::zvClassInfo, aData, aSize); }
