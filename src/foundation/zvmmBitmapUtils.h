// Cascaded bitmaps of 1024 bits for the memory manager's chunk and block bookkeeping.
//
// Word 0 summarises which data words are not empty, word 1 which are full; words 2..33 hold the 1024 data bits
// (bit n in data word n / 32). Data words change with compare-exchange; whichever thread moves a data word between
// empty, non-empty and full flips the matching summary bit with one atomic exclusive-or, so the summaries agree with
// the data as soon as every change in flight has finished. Readers that see a summary bit whose data word disagrees
// simply look again. No operation takes a lock.
#pragma once

#include <cstdint>

inline constexpr int32_t zvBitmapBits = 1024;
inline constexpr int32_t zvBitmapDataWords = 32;

struct TzvCascadedBitmap {
  uint32_t NonEmpty;                   // bit i: data word i is not 0
  uint32_t Full;                       // bit i: data word i is all ones
  uint32_t Data[zvBitmapDataWords];    // the bits
};

static_assert(sizeof(TzvCascadedBitmap) == 34 * 4);

// Sets both summary words from the data words. Only while no other thread uses the bitmap.
void zvBitmapRebuildLevel1(TzvCascadedBitmap& aBitmap) noexcept;

// The highest set bit, or -1; changes nothing.
int32_t zvBitmapFindMSB(const TzvCascadedBitmap& aBitmap) noexcept;

// Clears the highest set bit and answers its index, or -1 when none is set.
int32_t zvBitmapResetMSB(TzvCascadedBitmap& aBitmap) noexcept;

// As zvBitmapResetMSB; aBecameEmpty tells whether this call emptied the whole bitmap.
int32_t zvBitmapResetMSBCascade(TzvCascadedBitmap& aBitmap, bool& aBecameEmpty) noexcept;

// Sets one bit; false when it was set already.
bool zvBitmapSet(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept;

// As zvBitmapSet; aWasEmpty tells whether the whole bitmap was empty before (only meaningful on success).
bool zvBitmapSetCascade(TzvCascadedBitmap& aBitmap, int32_t aBit, bool& aWasEmpty) noexcept;

// Clears one bit; false when it was clear already.
bool zvBitmapReset(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept;

// Inverts one bit.
void zvBitmapComplement(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept;

// Takes every data word out of aSource (words 31 down to 0) and ors it into aTarget.
void zvBitmapMoveOr(TzvCascadedBitmap& aSource, TzvCascadedBitmap& aTarget) noexcept;

// Takes data word aWord out of the bitmap (it becomes 0) and answers what it held.
uint32_t zvBitmapTakeWord(TzvCascadedBitmap& aBitmap, int32_t aWord) noexcept;

// Ors aBits into data word aWord; answers the word's previous value.
uint32_t zvBitmapOrWord(TzvCascadedBitmap& aBitmap, int32_t aWord, uint32_t aBits) noexcept;

// True when the bit is set (a snapshot).
bool zvBitmapTest(const TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept;
