// zlib expansion of a stored block: the stated size (from the input) and damaged deflate data from a file or peer.
#include "zvFuzzTarget.h"
#include "zvllZipCompressor.h"

ZV_FUZZ_TARGET(ZipExpand) { zvFuzzExpand(TzvZipCompressor::zvClassInfo, aData, aSize); }
