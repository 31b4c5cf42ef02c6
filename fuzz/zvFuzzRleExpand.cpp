// Run-length expansion of a stored block: the stated size (from the input) and damaged run tokens.
#include "zvFuzzTarget.h"
#include "zvllRleCompressor.h"

ZV_FUZZ_TARGET(RleExpand) { zvFuzzExpand(TzvRleCompressor::zvClassInfo, aData, aSize); }
