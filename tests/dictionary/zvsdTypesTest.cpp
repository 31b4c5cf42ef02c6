/*
 * Checks the helpers for dictionary data types: reading and writing them as tagged streams,
 * testing record identities, stepping through packed buffers, sharing reference-counted infos and
 * compressing record changes. Stream tests write input with a writer or as literal bytes and pass
 * it to the read functions, including counts and lengths that do not match the data. The diff
 * compressor tests share one layout: a bitmap with one bit per 32-bit word of the record, followed
 * by the words whose bits are set. An info from a New function starts with one reference, which
 * has to be given up by a Free call or handed to another holder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdTestRoot.h"
#include "zvsdTypes.h"

namespace {

using VT = TzvValueType;

// Takes ints so that type tags, characters and numbers can stand in one list; each is cut to its
// low byte.
TzvBytes Bytes(std::initializer_list<int> aList) {
  TzvBytes b;
  for (int v : aList)
    b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Checks the message as well as the type, since different read failures share EReadError. Any
// other exception leaves the function and fails the test.
template <class F> void ExpectReadError(const TzvBytes& aData, F&& aRead, const char16_t* aMessage) {
  try {
    zvTestRead(aData, aRead);
    FAIL() << "no EReadError";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), TzvString(aMessage));
  }
}

// ---- counted binary lists ------------------------------------------------------------------------------------------

TEST(SdTypesStreams, BlobNrListsReadNothingMoreForEmptyCounts) {
  for (int32_t count : {0, -1, -1000}) {
    TzvBytes data = zvTestWrite([&](TzvWriter& w) {
      // No binary follows a count of zero or less. The 99 marks the next value: if a reader tried
      // to fetch a binary, it would not find 99 in its place.
      w.WriteInteger(count);
      w.WriteInteger(99);
    });
    // Both lists start filled, so the checks below show that an empty count clears old entries.
    TzvBlobNrs list{1, 2};
    TzvMarkedBlobsByBlobIdx marked{7};
    zvTestRead(data, [&](TzvReader& r) {
      bnsRead(list, r);
      EXPECT_EQ(r.ReadInteger(), 99) << count;
    });
    zvTestRead(data, [&](TzvReader& r) {
      mbbbiRead(marked, r);
      EXPECT_EQ(r.ReadInteger(), 99) << count;
    });
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(marked.empty());
  }
}

TEST(SdTypesStreams, BlobNrListsReadTheirEntries) {
  const int64_t blobs[2] = {0x0102030405060708LL, -2};
  TzvBytes data = zvTestWrite([&](TzvWriter& w) {
    w.WriteInteger(2);
    // The entries travel as one binary in memory layout: 2 numbers of 8 bytes make 16. The marks
    // below take 4 bytes each, so 3 of them make 12.
    w.WriteBinary(blobs, 16);
  });
  TzvBlobNrs list;
  zvTestRead(data, [&](TzvReader& r) { bnsRead(list, r); });
  EXPECT_EQ(list, (TzvBlobNrs{0x0102030405060708LL, -2}));

  const uint32_t marks[3] = {1, 0xFFFFFFFF, 5};
  data = zvTestWrite([&](TzvWriter& w) {
    w.WriteInteger(3);
    w.WriteBinary(marks, 12);
  });
  TzvMarkedBlobsByBlobIdx marked;
  zvTestRead(data, [&](TzvReader& r) { mbbbiRead(marked, r); });
  EXPECT_EQ(marked, (TzvMarkedBlobsByBlobIdx{1, 0xFFFFFFFF, 5}));
}

TEST(SdTypesStreams, BlobNrListsRefuseABinaryOfAnotherLength) {
  // A wrong length, and a forged huge count over a short binary: refused before anything is sized.
  for (int32_t count : {1, 3, 0x10000000, INT32_MAX}) {
    TzvBytes data = zvTestWrite([&](TzvWriter& w) {
      // The 16 bytes fit 2 BLOB numbers or 4 marks, so none of these counts matches. The large
      // ones also probe the size calculation: 0x10000000 * 8 is 2^31, which a signed 32-bit
      // product cannot hold.
      w.WriteInteger(count);
      w.WriteBinary("12345678abcdefgh", 16);
    });
    TzvBlobNrs list;
    ExpectReadError(
        data, [&](TzvReader& r) { bnsRead(list, r); }, u"Invalid property value");
    TzvMarkedBlobsByBlobIdx marked;
    if (count != 4)
      ExpectReadError(
          data, [&](TzvReader& r) { mbbbiRead(marked, r); }, u"Invalid property value");
  }
  // A binary whose stored length runs past the end of the data.
  TzvBytes truncated = Bytes({int(VT::vaInt8), 2, int(VT::vaBinary), 0x10, 0, 0, 0, 1, 2, 3});
  // The stored length of 16 agrees with the count of 2, so the length check passes and the error
  // comes from finding only three bytes.
  TzvBlobNrs list;
  ExpectReadError(
      truncated, [&](TzvReader& r) { bnsRead(list, r); }, u"Stream read error");
}

TEST(SdTypesStreams, RecordCacheInfoReadsNilAsCleared) {
  TzvBytes data = zvTestWrite([](TzvWriter& w) {
    w.WriteValue(VT::vaNil);
    w.WriteInteger(int64_t(0x123456789LL));
    w.WriteInteger(int64_t(5));
  });
  TzvRecordCacheInfo info{3, 4};
  zvTestRead(data, [&](TzvReader& r) {
    // A nil stands for the whole info and uses up one value, so the second call starts at the two
    // integers that follow. The old contents {3, 4} must be gone after the first call.
    rciRead(info, r);
    EXPECT_TRUE(rciIsEmpty(info));
    rciRead(info, r);
  });
  EXPECT_EQ(info.rciRefNr, 0x123456789LL);
  EXPECT_EQ(info.rciModifyLSN, 5);
}

// ---- predicates ----------------------------------------------------------------------------------------------------

TEST(SdTypesPredicates, RecordIdentityAndCacheInfo) {
  struct Case {
    TzvRecID rid;
    bool valid, insert;
  } cases[] = {{{0, 0}, false, false}, {{1, 0}, false, false}, {{0, 1}, false, false},
               {{1, 2}, true, false},  {{-1, -1}, true, true}, {{-1, 5}, true, false}};
  for (const Case& c : cases) {
    // An identity is valid when neither number is zero; negative ones are allowed. Only -1 in both
    // marks an insert, so {-1, 5} is valid but no insert.
    EXPECT_EQ(ridIsValid(c.rid), c.valid) << c.rid.ridRefNr << "," << c.rid.ridInsertLSN;
    EXPECT_EQ(ridIsInsert(c.rid), c.insert) << c.rid.ridRefNr << "," << c.rid.ridInsertLSN;
  }

  TzvRecordCacheInfo a{5, 6}, same{5, 6}, other{5, 7}, empty{0, 6};
  EXPECT_TRUE(rciIsValid(a));
  // A zero record number alone makes the info empty, even with a modification number present.
  EXPECT_TRUE(rciIsEmpty(empty));
  EXPECT_TRUE(rciIsSame(a, same));
  EXPECT_FALSE(rciIsSame(a, other));
  EXPECT_FALSE(rciIsSame(empty, empty)); // the first must be valid
  // The pointer form accepts null and answers false. The indexed form compares the same two
  // numbers and ignores the third.
  EXPECT_TRUE(rciIsSame(a, &same));
  EXPECT_FALSE(rciIsSame(a, static_cast<const TzvRecordCacheInfo*>(nullptr)));
  EXPECT_TRUE(rciIsSame(a, TzvIndexedRecordCacheInfo{5, 6, 99}));
  EXPECT_FALSE(rciIsSame(a, TzvIndexedRecordCacheInfo{5, 8, 99}));
  rciClear(a);
  EXPECT_TRUE(rciIsEmpty(a));

  EXPECT_EQ(bbrpMaxSizeFor(0), 0);
  EXPECT_EQ(bbrpMaxSizeFor(-4), 0);
  // A reply takes 2 bytes of count and 8 for each BLOB: 2 + 3 * 8 = 26. Counts of zero or less
  // need no space at all, not even for the count.
  EXPECT_EQ(bbrpMaxSizeFor(3), 26);
  const uint8_t reply[] = {3, 0};
  EXPECT_EQ(bbrpSizeFor(reply), 26);
}

TEST(SdTypesPredicates, BlobInfoStepsWithinItsBuffer) {
  // Two parts: 2 BLOB numbers, then none.
  uint8_t buffer[2 + 16 + 2] = {2, 0};
  const int64_t nr = 77;
  // Entry 1 starts at 2 + 8 = 10. It is copied in because that offset need not be aligned for a
  // 64-bit number.
  std::memcpy(buffer + 10, &nr, 8);
  PzvRecordCacheInfoBlobInfo p = buffer;
  const PzvRecordCacheInfoBlobInfo end = buffer + sizeof buffer;
  EXPECT_EQ(rcibiCount(p), 2);
  EXPECT_EQ(rcibiBlobNr(p, 1), 77);
  // Steps over the count and its numbers: 2 + 2 * 8 = 18. The next part has a zero count and takes
  // only its two bytes, which leads exactly to the end.
  rcibiNext(p, end);
  EXPECT_EQ(p, buffer + 18);
  EXPECT_EQ(rcibiCount(p), 0);
  rcibiNext(p, end);
  EXPECT_EQ(p, end);
  // Nothing left to step over, and a count that reaches past the end: 9986, the pointer stays.
  try {
    rcibiNext(p, end);
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidParameter);
  }
  p = buffer;
  // The part needs 18 bytes and 17 are left. The pointer must stay put on failure, so a caller
  // never holds a position outside its buffer.
  EXPECT_THROW(rcibiNext(p, buffer + 17), EzvBaseException);
  EXPECT_EQ(p, buffer);
  PzvRecordCacheInfoBlobInfo nil = nullptr;
  // A null pointer means there is no BLOB info, so it stays null and raises nothing, unlike a
  // pointer at the end.
  rcibiNext(nil, end);
  EXPECT_EQ(nil, nullptr);
}

TEST(SdTypesPredicates, SetTextsJoinNamesInOrdinalOrder) {
  using TS = TzvTransactionState;
  // The order given in the initializer is irrelevant, because a set keeps only bits and the text
  // is built from the lowest ordinal up.
  EXPECT_EQ(zvTransactionStatesToStr({TS::tsFailed, TS::tsSnapshot}), u"tsSnapshot, tsFailed");
  EXPECT_EQ(zvTransactionStatesToStr({}), u"");
  EXPECT_EQ(zvTransactionStatesToStr({TS::tsFailsafe, TS::tsSnapshot, TS::tsForBlobRead, TS::tsFailed}),
            u"tsFailsafe, tsSnapshot, tsForBlobRead, tsFailed");
  using TLS = TzvTransactionLevelState;
  EXPECT_EQ(zvTransactionLevelStatesToStr({TLS::tlsNoMoreNested, TLS::tlsCorrupted}), u"tlsCorrupted, tlsNoMoreNested");
  // Set bits are the ordinals.
  EXPECT_EQ((TzvTransactionStates{TS::tsSnapshot, TS::tsFailed}.GetBits()), 0x0A);
  // Pins the ordinals of the BLOB field types: bit n stands for the type with ordinal n, so
  // inserting a type before them would change this mask.
  EXPECT_EQ(zvBlobFieldTypes.GetBits(), (1u << 19) | (1u << 20) | (1u << 21) | (1u << 29));
}

// ---- transaction status ------------------------------------------------------------------------------------------

TzvTransactionLevelInfo Level() {
  TzvTransactionLevelInfo l;
  l.tliStartTime = 1.5;
  l.tliStartLSN = 5;
  l.tliLSN = 0x100000000LL;
  l.tliLevel = 1;
  l.tliBlockCount = 300;
  l.tliNestingCount = 2;
  l.tliState = {TzvTransactionLevelState::tlsDeadlocked};
  return l;
}

// Written by hand rather than by the writer, so a change in the stored format cannot go unnoticed.
// Each value is a type tag followed by its bytes, lowest first; 300 is 0x012C and appears as 2C
// 01.
const std::initializer_list<int> cLevelBytes = {int(VT::vaDate),  0,    0,    0, 0, 0, 0, 0xF8, 0x3F, // start time 1.5
                                                int(VT::vaInt8),  5,                                  // start LSN
                                                int(VT::vaInt64), 0,    0,    0, 0, 1, 0, 0,    0,    // LSN 2^32
                                                int(VT::vaInt8),  1,                                  // level
                                                int(VT::vaInt16), 0x2C, 0x01,                         // block count 300
                                                int(VT::vaInt8),  2,                                  // nesting count
                                                int(VT::vaInt8),  2};                                 // {tlsDeadlocked}

TEST(SdTypesStreams, TransactionStatusGoldenBytes) {
  EXPECT_EQ(zvTestWrite([](TzvWriter& w) { tliWrite(Level(), w); }), Bytes(cLevelBytes));

  TzvTransactionInfo info;
  info.tiLevels = {Level()};
  info.tiStartTime = 2.0;
  info.tiStartLSN = 7;
  info.tiLSN = 8;
  info.tiLevel = 1;
  info.tiBlockCount = 0xFFFFFFFFu;
  info.tiState = {TzvTransactionState::tsSnapshot, TzvTransactionState::tsFailed};
  // The levels come first: their number, a list tag, each level in the form tested above, and a
  // null tag that closes the list. The transaction's own fields follow.
  TzvBytes expected = Bytes({int(VT::vaInt8), 1, int(VT::vaList)});
  expected.insert(expected.end(), cLevelBytes.begin(), cLevelBytes.end());
  const TzvBytes tail = Bytes({int(VT::vaNull), int(VT::vaDate), 0, 0, 0, 0, 0, 0, 0, 0x40, int(VT::vaInt8), 7,
                               int(VT::vaInt8), 8, int(VT::vaInt8), 1,
                               // block count zero-extended: 4294967295, not -1
                               int(VT::vaInt64), 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, int(VT::vaInt8), 0x0A});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(zvTestWrite([&](TzvWriter& w) { tiWrite(info, w); }), expected);
}

// ---- BLOB batch requests -------------------------------------------------------------------------------------------

TEST(SdTypesStreams, BlobBatchRequestEntriesTakeBytesOrAFileName) {
  // The order is entry count, the two numbers of the record identity, then a list in which each
  // entry has state, BLOB number, field number and content. The type of that last value, binary or
  // string, tells data from a file name.
  TzvBytes data = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(2);
    w.WriteInteger(int64_t(11));
    w.WriteInteger(int64_t(12));
    w.WriteListBegin();
    w.WriteInteger(int32_t(TzvCachedBlobStateInfo::cbsiModified));
    w.WriteInteger(int64_t(0x200000000LL));
    w.WriteInteger(3);
    w.WriteBinary("abc", 3);
    w.WriteInteger(int32_t(TzvCachedBlobStateInfo::cbsiCreatedFile));
    w.WriteInteger(int64_t(9));
    w.WriteInteger(4);
    w.WriteString(u"blob.tmp");
    w.WriteListEnd();
  });
  TzvBlobBatchRequest request;
  zvTestRead(data, [&](TzvReader& r) { bbrqRead(request, r); });
  ASSERT_EQ(request.bbrqEntries.size(), 2u);
  EXPECT_EQ(request.bbrqRecID.ridRefNr, 11);
  EXPECT_EQ(request.bbrqRecID.ridInsertLSN, 12);
  EXPECT_TRUE(bbrqIsValid(request));
  const auto& e0 = request.bbrqEntries[0];
  EXPECT_EQ(e0.bbrqeStateInfo, TzvCachedBlobStateInfo::cbsiModified);
  EXPECT_EQ(e0.bbrqeBlobNr, 0x200000000LL);
  EXPECT_EQ(e0.bbrqeFieldNo, 3);
  EXPECT_EQ(e0.bbrqeData, Bytes({'a', 'b', 'c'}));
  // Exactly one of data and file name is filled for each entry here, and the other stays empty.
  EXPECT_TRUE(e0.bbrqeFileName.empty());
  const auto& e1 = request.bbrqEntries[1];
  EXPECT_EQ(e1.bbrqeFileName, u"blob.tmp");
  EXPECT_TRUE(e1.bbrqeData.empty());
  bbrqClear(request);
  EXPECT_FALSE(bbrqIsValid(request));
}

TEST(SdTypesStreams, BlobBatchRequestCounts) {
  TzvBlobBatchRequest request;
  // The request starts with an identity and an entry, so a count of zero has to remove both.
  // Nothing follows a zero count, not even the identity.
  request.bbrqRecID = {4, 5};
  request.bbrqEntries.resize(1);
  zvTestRead(zvTestWrite([](TzvWriter& w) { w.WriteInteger(0); }), [&](TzvReader& r) { bbrqRead(request, r); });
  EXPECT_FALSE(ridIsValid(request.bbrqRecID));
  EXPECT_EQ(request.bbrqRecID.ridRefNr, 0);
  EXPECT_TRUE(request.bbrqEntries.empty());

  // A negative count is refused here, unlike in the BLOB number lists, where it means empty.
  zvTestRead(zvTestWrite([](TzvWriter& w) { w.WriteInteger(-1); }),
             [&](TzvReader& r) { EXPECT_THROW(bbrqRead(request, r), ERangeError); });

  // A huge count over a stream that holds one entry: the read error, not an allocation of the count.
  TzvBytes data = zvTestWrite([](TzvWriter& w) {
    // The data ends after the first complete entry, so reading the second one runs into the end of
    // the stream.
    w.WriteInteger(INT32_MAX);
    w.WriteInteger(int64_t(1));
    w.WriteInteger(int64_t(1));
    w.WriteListBegin();
    w.WriteInteger(0);
    w.WriteInteger(int64_t(9));
    w.WriteInteger(4);
    w.WriteString(u"x");
  });
  ExpectReadError(
      data, [&](TzvReader& r) { bbrqRead(request, r); }, u"Stream read error");
}

// ---- shared infos --------------------------------------------------------------------------------------------------

TEST(SdTypesInfos, NewInfosAreClearedWithOneReference) {
  PzvSpecialFieldsInfo sfi = sfiNew();
  EXPECT_EQ(sfi->sfiRefCount, 1);
  for (int i = 0; i < zvSpecialFieldTypeCount; ++i) {
    // Zero is a usable index and offset, so -1 marks a special field that is absent.
    EXPECT_EQ(sfi->sfiFields[i], -1);
    EXPECT_EQ(sfi->sfiOffsets[i], -1);
  }
  sfi->sfiBlobFields = {2, 5};
  // Assigning copies no data: it returns the same pointer and adds a reference. Freeing drops one
  // reference and sets the caller's variable to null, while the info lives on for the other
  // holder.
  PzvSpecialFieldsInfo second = sfiAssign(sfi);
  EXPECT_EQ(second, sfi);
  EXPECT_EQ(sfi->sfiRefCount, 2);
  sfiFree(second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(sfi->sfiBlobFields.size(), 2u);

  PzvCacheableInfo ci = ciNew();
  EXPECT_EQ(ci->ciRefCount, 1);
  EXPECT_EQ(ci->ciModifyLSNIndex, -1);
  EXPECT_EQ(ci->ciBlobNrCounterIndex, -1);
  // The count is back to 1, and that reference now belongs to ci. The test therefore neither frees
  // sfi itself nor uses it after ciClear.
  ci->ciSFI = sfi; // takes over the reference
  ci->ciCachedBlobsIndex = 3;
  ciClear(ci);
  EXPECT_EQ(ci->ciSFI, nullptr);
  EXPECT_EQ(ci->ciCachedBlobsIndex, -1);
  ci->ciSFI = sfiNew();
  ciFree(ci); // frees the special-fields info too (the sanitizer reports a leak otherwise)
  EXPECT_EQ(ci, nullptr);
}

TEST(SdTypesInfos, TwoThreadsFreeingOneHolderFreeOnce) {
  for (int round = 0; round < 200; ++round) {
    PzvSpecialFieldsInfo sfi = sfiNew();
    PzvCacheableInfo ci = ciNew();
    PzvDiffCompressorInfo dci = dciNew(64);
    // Captured by reference, so both threads pass the same three variables. Each free must take
    // the pointer out of its variable in one step: one thread gets it, the other finds null.
    // Reading and then clearing it separately could release the single reference twice.
    auto work = [&] {
      sfiFree(sfi);
      ciFree(ci);
      dciFree(dci);
    };
    std::thread a(work), b(work);
    // Both threads must have ended before the variables are read here and go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(sfi, nullptr);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(dci, nullptr);
  }
}

// ---- diff compressor -----------------------------------------------------------------------------------------------

struct Images {
  // The compressor works in whole 32-bit words, so a length is rounded up: 5 bytes become 2 words,
  // or 8 bytes. The 4 extra bytes cover that rounding, and the output has room for the bitmap as
  // well.
  explicit Images(int32_t aLength) : oldImage(aLength + 4, 0), newImage(aLength + 4, 0), out(aLength + 64, 0xCC) {}
  // The position counts words, not bytes. The copy avoids any demand on the alignment of the byte
  // vector.
  void SetWord(std::vector<uint8_t>& aImage, int aWord, uint32_t aValue) {
    std::memcpy(&aImage[aWord * 4], &aValue, 4);
  }
  std::vector<uint8_t> oldImage, newImage, out;
};

TEST(DiffCompressor, SizesFollowTheRecordLength) {
  struct Case {
    int32_t length;
    uint16_t w, b, target;
  } cases[] = {{1, 1, 1, 0},    {4, 1, 1, 0},        {5, 2, 1, 1},
               {64, 16, 1, 15}, {1024, 256, 8, 248}, {65536, 16384, 512, 15872}};
  // Words are the length divided by 4, rounded up; bitmap words are that divided by 32, rounded
  // up; the target is their difference. For 1024 bytes: 256 words, 8 bitmap words and 248 as
  // target. With that many changed words the diff would be as large as the record.
  for (const Case& c : cases) {
    PzvDiffCompressorInfo info = dciNew(c.length);
    EXPECT_EQ(info->dciRefCount, 1);
    EXPECT_EQ(info->dciSourceWord32Count, c.w) << c.length;
    EXPECT_EQ(info->dciBitsLengthWord32s, c.b) << c.length;
    EXPECT_EQ(info->dciBitsLengthByte8s, 4 * c.b) << c.length;
    EXPECT_EQ(info->dciTargetWord32Count, c.target) << c.length;
    dciFree(info);
  }
  EXPECT_THROW(dciNew(0), EAssertionFailed);
}

TEST(DiffCompressor, SmallRecordsGiveUpOnTheFirstChange) {
  for (int32_t length : {4, 5}) {
    PzvDiffCompressorInfo info = dciNew(length);
    Images im(length);
    // Unchanged images give 0 even where the target is 0, so "nothing changed" is kept apart from
    // "not worth compressing", which is -1.
    EXPECT_EQ(dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data()), 0) << length;
    // One changed word reaches the target of both lengths, 0 and 1. The last word is used, which
    // for 5 bytes is the one only partly covered by the record.
    im.SetWord(im.newImage, info->dciSourceWord32Count - 1, 1);
    EXPECT_EQ(dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data()), -1) << length;
    dciFree(info);
  }
}

TEST(DiffCompressor, GivesUpWhenTheTargetIsReached) {
  PzvDiffCompressorInfo info = dciNew(64);
  Images im(64);
  for (int i = 0; i < 14; ++i)
    im.SetWord(im.newImage, i, 0x1000 + i);
  // The target for 16 words is 15, so 14 changes still pay off: one bitmap word plus 14 words make
  // 60 bytes instead of 64.
  EXPECT_EQ(dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data()), (14 + 1) * 4);
  im.SetWord(im.newImage, 15, 1);
  // The fifteenth change would bring the diff to 64 bytes, the size of the record itself. It lies
  // in the last word, so the limit is also noticed at the very end of the scan.
  EXPECT_EQ(dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data()), -1);
  dciFree(info);
}

TEST(DiffCompressor, DiffImagesFromClientsAreCheckedAgainstTheirSize) {
  // 64 bytes: 16 words and one bitmap word. Each diff lies in a buffer of exactly its size, so that a read beyond
  // it is caught by the sanitizer.
  PzvDiffCompressorInfo info = dciNew(64);
  Images im(64);
  for (int i = 0; i < 16; ++i)
    im.SetWord(im.oldImage, i, 0x100 + i);
  // Lays out one bitmap word, the given words and aExtra zero bytes, without checking that bits
  // and words agree, so that inconsistent diffs can be built.
  const auto diff = [](uint32_t aBitmap, std::initializer_list<uint32_t> aWords, size_t aExtra = 0) {
    std::vector<uint8_t> result(4 + 4 * aWords.size() + aExtra, 0);
    std::memcpy(result.data(), &aBitmap, 4);
    size_t at = 4;
    for (uint32_t w : aWords) {
      std::memcpy(&result[at], &w, 4);
      at += 4;
    }
    return result;
  };
  struct TCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t size; // -2: the buffer's own size
    bool refused;
  } cases[] = {
      {"bits for all words, one word sent", diff(0xFFFFFFFF, {7}), -2, true},
      {"bits beyond the record are ignored", diff(0xFFFF0002, {0xABCD}), -2, false},
      {"shorter than the bitmap", std::vector<uint8_t>(3, 0xFF), -2, true},
      {"trailing bytes", diff(0x2, {0xABCD}, 4), -2, true},
      {"negative size", diff(0x2, {0xABCD}), -1, true},
      {"nothing changed", {}, 0, false},
  };
  // The size has to match exactly what the bitmap asks for. All 16 valid bits set need 4 + 64
  // bytes, but only 8 are there. In 0xFFFF0002 the upper half lies beyond the 16 words, which
  // leaves bit 1 and 4 + 4 = 8 bytes.
  for (TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The filling occurs in none of the expected words, so a word that is never written shows up.
    std::vector<uint8_t> restored(64, 0xEE);
    const int32_t size = c.size == -2 ? static_cast<int32_t>(c.bytes.size()) : c.size;
    const auto run = [&] { dciDecompress(info, im.oldImage.data(), c.bytes.data(), size, restored.data()); };
    if (c.refused) {
      EXPECT_EQ(zvRaisedBy(run).Code, zvrcIncompatibleStream);
      continue;
    }
    run();
    for (int i = 0; i < 16; ++i) {
      uint32_t word;
      std::memcpy(&word, &restored[i * 4], 4);
      // Bit 1 selects word 1, which takes the sent value. The others come from the old image, and
      // with size 0 all of them do.
      EXPECT_EQ(word, i == 1 && size > 0 ? 0xABCDu : 0x100u + i) << i;
    }
  }
  dciFree(info);
}

TEST(DiffCompressor, RequiredWordsAlwaysTravelAndTheImageIsRestored) {
  const int32_t length = 130; // 33 words, 2 bitmap words: bits cross a word boundary
  PzvDiffCompressorInfo info = dciNew(length);
  Images marks(length);
  marks.SetWord(marks.newImage, 3, 1);
  marks.SetWord(marks.newImage, 32, 1);
  // The required words are given as the difference between two images: wherever they differ, the
  // bit is set. Word 32 is the first one of the second bitmap word, hence bit 0 there.
  dciSetRequiredBits(info, marks.oldImage.data(), marks.newImage.data());
  EXPECT_EQ(info->RequiredBits()[0], 1u << 3);
  EXPECT_EQ(info->RequiredBits()[1], 1u);

  Images im(length);
  for (int i = 0; i < 33; ++i) {
    im.SetWord(im.oldImage, i, 0xA0000000u + i);
    im.SetWord(im.newImage, i, 0xA0000000u + i);
  }
  // Identical images: the two required words travel.
  int32_t size = dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data());
  // Required words are sent even when unchanged, so the result is not 0: two words plus two bitmap
  // words make 16 bytes.
  EXPECT_EQ(size, (2 + 2) * 4);

  im.SetWord(im.newImage, 7, 0xDEADBEEF);
  // Word 31 owns the top bit of the first bitmap word and the required word 32 the lowest bit of
  // the second, so the sent words continue across the boundary.
  im.SetWord(im.newImage, 31, 0x12345678);
  size = dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data());
  ASSERT_EQ(size, (4 + 2) * 4);
  uint32_t bitmap0, bitmap1;
  std::memcpy(&bitmap0, im.out.data(), 4);
  std::memcpy(&bitmap1, im.out.data() + 4, 4);
  EXPECT_EQ(bitmap0, (1u << 3) | (1u << 7) | (1u << 31));
  EXPECT_EQ(bitmap1, 1u);

  // Sized for 33 whole words, 132 bytes, although the record has 130, because the image is
  // restored word by word.
  std::vector<uint8_t> restored(33 * 4, 0);
  dciDecompress(info, im.oldImage.data(), im.out.data(), size, restored.data());
  EXPECT_EQ(0, std::memcmp(restored.data(), im.newImage.data(), 33 * 4));

  PzvDiffCompressorInfo shared = dciAssign(info);
  EXPECT_EQ(info->dciRefCount, 2);
  // Two references need two calls; the first one only lowers the count.
  dciFree(shared);
  dciFree(info);
}

TEST(DiffCompressor, NoRequiredBitsAndIdenticalImagesGiveZero) {
  PzvDiffCompressorInfo info = dciNew(1000);
  Images im(1000);
  for (size_t i = 0; i < 1000; ++i)
    im.oldImage[i] = im.newImage[i] = static_cast<uint8_t>(i * 7);
  // Without required bits, identical images give 0 and not the size of an empty bitmap, which for
  // 250 words would be 8 * 4 = 32 bytes. Decompression accepts size 0 as the old image unchanged.
  EXPECT_EQ(dciCompress(info, im.oldImage.data(), im.newImage.data(), im.out.data()), 0);
  dciFree(info);
}

} // namespace
