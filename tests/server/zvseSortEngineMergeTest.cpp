// The merge sort engine: the empty sort, the buffer's capacity and the first run, the merge of six runs (five into a
// seventh, then with the sixth), key groups through Iterate and IterateSameKey, and a seeded comparison against a
// stable sort over records of several sizes, spilling or not. Run tables are tables of the test folder opened by
// cursors of the fixture's session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrRequestDeadline.h"
#include "zvseSortEngineMerge.h"
#include "zvsrTableCursorFixture.h"

namespace {

// The engine with its runs in tables of the fixture's folder; every run created is counted.
class TzvMergeSortUnderTest : public TzvMergeSortEngine {
public:
  TzvMergeSortUnderTest(std::function<TzvAbstractCursor*(TzvDataDictionary*)> aCreate, TzvDataDictionary* aDict,
                        TzvIndexDescriptor* aIndex)
      : TzvMergeSortEngine(nullptr, aDict, aIndex), fCreate(std::move(aCreate)) {}
  int32_t Runs = 0;

protected:
  TzvAbstractCursor* msCreateRun() override {
    ++Runs;
    return fCreate(bsDictNoIdx);
  }

private:
  std::function<TzvAbstractCursor*(TzvDataDictionary*)> fCreate;
};

} // namespace

class TzvMergeSortTest : public TzvTableCursorFixture {
protected:
  void SetUp() override {
    TzvTableCursorFixture::SetUp();
    zvSetTimeout(0, true);
  }
  TzvServerRootTable* CreateMainTable() override { return nullptr; }

  // A dictionary "ID" (Int32, the sort key, duplicates allowed) and "Name" (string of aNameSize).
  void MakeDict(int32_t aNameSize) {
    dict = std::make_unique<TzvServerDataDict>();
    dict->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, aNameSize, 0, false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    index = dict->IndicesDescriptor()->AddIndex(u"ById", 0, true);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"ID");
    recLen = static_cast<uint32_t>(dict->FieldsDescriptor()->RecordLength());
  }
  std::vector<uint8_t> Rec(int32_t aId, uint32_t aSeq) {
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    std::vector<uint8_t> r(recLen + 16);
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aId);
    const std::string name = "s" + std::to_string(aSeq);
    uint8_t shortString[300] = {};
    const int32_t units = f->FieldDescriptor(1)->Units();
    shortString[0] = static_cast<uint8_t>(std::min<size_t>(name.size(), size_t(units)));
    std::memcpy(shortString + 1, name.data(), shortString[0]);
    f->SetRecordField(1, r.data(), shortString);
    return r;
  }
  static int32_t IdOf(const uint8_t* aRecord, TzvFieldsDescriptor* aFields) {
    int32_t id = 0;
    bool isNull = false;
    aFields->GetRecordField(0, aRecord, isNull, &id);
    return id;
  }
  std::unique_ptr<TzvMergeSortUnderTest> NewEngine() {
    return std::make_unique<TzvMergeSortUnderTest>(
        [this](TzvDataDictionary* aDict) -> TzvAbstractCursor* {
          TzvResult r = -1;
          TzvServerRootTable* t =
              H.CreateTable(u"SortRun" + zvIntToDecStr(++runNumber), aDict, {}, TzvTableScope::tsPersistent, &r);
          if (t == nullptr) throw EzvMergeSortEngineException(r);
          // Without a time-out of their own: every operation of a run's cursor arms the thread's request deadline
          // from it, so a limit here would also bound the sorting and merging that follow the run's last operation.
          return zvCreateServerObject<TzvGrantingTableCursor>(database, t, 0u, TzvOpenMode::omReadWrite,
                                                              TzvShareMode::smExclusive, u"", -1, false, true);
        },
        dict.get(), index);
  }
  // Every record the engine hands out through Get.
  std::vector<std::vector<uint8_t>> Drain(TzvMergeSortEngine& aEngine) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> r(recLen + 16);
    TzvResult res;
    while ((res = aEngine.Get(r.data())) == 0) out.emplace_back(r.begin(), r.begin() + recLen);
    EXPECT_EQ(res, zvrcEndOfTable);
    return out;
  }

  std::unique_ptr<TzvServerDataDict> dict;
  TzvIndexDescriptor* index = nullptr;
  uint32_t recLen = 0;
  int32_t runNumber = 0;

};

TEST_F(TzvMergeSortTest, EmptySortEndsAtOnceAndIteratesNothing) {
  MakeDict(20);
  auto e = NewEngine();
  std::vector<uint8_t> r(recLen + 16);
  EXPECT_EQ(e->Get(r.data()), zvrcEndOfTable);
  EXPECT_EQ(e->Get(nullptr), zvrcEndOfTable);
  int calls = 0;
  PzvRecordBuffer data = nullptr;
  EXPECT_FALSE(e->Iterate(&data, nullptr, [&](void*, TzvRefNr, PzvRecordBuffer) {
    ++calls;
    return TzvRecordIteratorResult::rirContinue;
  }, nullptr));
  EXPECT_FALSE(e->IterateSameKey(&data, [&](void*, TzvRefNr, PzvRecordBuffer) {
    ++calls;
    return TzvRecordIteratorResult::rirContinue;
  }, nullptr));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(e->State(), TzvSortState::zvspGetting);
  EXPECT_THROW(e->Put(r.data()), EAssertionFailed);
}

// 100-byte records take 112-byte slots: 9,362 fit one buffer and the next Put writes the first run; every record
// comes back in key order.
TEST_F(TzvMergeSortTest, HundredByteRecordsFillTheBufferThenSpill) {
  int32_t nameSize = 1;
  for (; nameSize < 200; ++nameSize) {
    MakeDict(nameSize);
    if (recLen >= 100) break;
  }
  ASSERT_EQ(recLen, 100u) << "no name size gives a 100-byte record";
  auto e = NewEngine();
  EXPECT_EQ(e->bsRecLenBuf, 112u);
  EXPECT_EQ(e->MaxRecCount(), 9362u);
  for (uint32_t i = 0; i < 9362; ++i) ASSERT_EQ(e->Put(Rec(int32_t((i * 7919u) % 9362u), i).data()), 0);
  EXPECT_EQ(e->Runs, 0);
  ASSERT_EQ(e->Put(Rec(-1, 9362).data()), 0);
  EXPECT_EQ(e->Runs, 1);
  EXPECT_EQ(e->RunCount(), 1u);
  const auto out = Drain(*e);
  ASSERT_EQ(out.size(), 9363u);
  EXPECT_EQ(IdOf(out[0].data(), dict->FieldsDescriptor()), -1);
  for (size_t i = 1; i < out.size(); ++i)
    ASSERT_EQ(IdOf(out[i].data(), dict->FieldsDescriptor()), int32_t(i - 1)) << i;
  EXPECT_EQ(e->RunCount(), 0u); // exhausted runs are freed
}

// A caller's larger limit: the buffer grows (from 1 MB, doubling) until it holds the limit's records, and only the
// record after that writes the first run; a limit set after the first Put, or below 1 MB, changes nothing.
TEST_F(TzvMergeSortTest, ABufferLimitLetsTheBufferGrowBeforeTheFirstRun) {
  MakeDict(200);
  auto small = NewEngine();
  const uint32_t perMegabyte = small->MaxRecCount();
  small->SetBufferLimit(1000);
  EXPECT_EQ(small->MaxRecCount(), perMegabyte);
  ASSERT_EQ(small->Put(Rec(1, 0).data()), 0);
  small->SetBufferLimit(size_t(8) << 20);
  EXPECT_EQ(small->MaxRecCount(), perMegabyte);

  auto e = NewEngine();
  e->SetBufferLimit(size_t(3) << 20);
  const uint32_t limit = e->MaxRecCount();
  EXPECT_GE(limit, 3 * perMegabyte);
  EXPECT_LT(limit, 3 * perMegabyte + 3);
  for (uint32_t i = 0; i < limit; ++i) ASSERT_EQ(e->Put(Rec(int32_t((i * 7919u) % limit), i).data()), 0);
  EXPECT_EQ(e->Runs, 0);
  ASSERT_EQ(e->Put(Rec(-1, limit).data()), 0);
  EXPECT_EQ(e->Runs, 1);
  ASSERT_EQ(e->Put(Rec(int32_t(limit), limit + 1).data()), 0);
  const auto out = Drain(*e);
  ASSERT_EQ(out.size(), size_t(limit) + 2);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(IdOf(out[i].data(), dict->FieldsDescriptor()), int32_t(i) - 1) << i;
}

// Three keys over seven buffers of records (five runs merged into an eighth table, then with the sixth and seventh):
// the records of one key come out in the order they were put, as an index with duplicates gives them.
TEST_F(TzvMergeSortTest, EqualKeysKeepTheirInputOrderAcrossRuns) {
  MakeDict(200);
  auto e = NewEngine();
  const uint32_t total = e->MaxRecCount() * 7 - 5;
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(e->Put(Rec(int32_t((i * 7u) % 3), i).data()), 0);
  const auto out = Drain(*e);
  ASSERT_EQ(out.size(), size_t(total));
  TzvFieldsDescriptor* f = dict->FieldsDescriptor();
  int32_t lastId = -1;
  int64_t lastSeq = -1;
  for (size_t i = 0; i < out.size(); ++i) {
    const int32_t id = IdOf(out[i].data(), f);
    uint8_t name[300] = {};
    bool isNull = false;
    f->GetRecordField(1, out[i].data(), isNull, name);
    const int64_t seq = std::stoll(std::string(reinterpret_cast<const char*>(name) + 2, name[0] - 1));
    ASSERT_GE(id, lastId) << i;
    if (id == lastId) {
      ASSERT_GT(seq, lastSeq) << i;
    }
    lastId = id;
    lastSeq = seq;
  }
  EXPECT_EQ(e->Runs, 8);
}

// Six full buffers: the first five are merged into a seventh table, which is then merged with the sixth while the
// records are handed out.
TEST_F(TzvMergeSortTest, SixRunsMergeFiveThenWithTheSixth) {
  MakeDict(200);
  auto e = NewEngine();
  const uint32_t perRun = e->MaxRecCount();
  const uint32_t total = perRun * 6;
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(e->Put(Rec(int32_t(total - 1 - i), i).data()), 0);
  EXPECT_EQ(e->Runs, 5); // the sixth buffer is still in memory
  std::vector<uint8_t> r(recLen + 16);
  ASSERT_EQ(e->Get(r.data()), 0);
  EXPECT_EQ(e->Runs, 7);       // sixth run written, then the merge output of the first five
  EXPECT_EQ(e->RunCount(), 2u); // the sixth and the seventh remain
  EXPECT_EQ(IdOf(r.data(), dict->FieldsDescriptor()), 0);
  const auto rest = Drain(*e);
  ASSERT_EQ(rest.size(), total - 1);
  for (uint32_t i = 0; i < rest.size(); ++i) ASSERT_EQ(IdOf(rest[i].data(), dict->FieldsDescriptor()), int32_t(i + 1));
}

// Groups of equal keys: Iterate flags only each group's first record; IterateSameKey walks one group per call and
// leaves the next group's first record for the next call. In memory and merged from runs.
TEST_F(TzvMergeSortTest, KeyGroupsThroughIterateAndIterateSameKey) {
  MakeDict(200);
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "merged" : "in memory");
    // Group sizes 1, 2, 3, ... for keys 0 .. 11; the spilling case repeats the pattern to fill several runs.
    std::vector<int32_t> ids;
    const uint32_t copies = spill ? 2 * NewEngine()->MaxRecCount() / 78 + 1 : 1;
    for (int32_t k = 0; k < 12; ++k)
      for (uint32_t n = 0; n < uint32_t(k + 1) * copies; ++n) ids.push_back(k);
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    auto put = [&](TzvMergeSortEngine& aEngine) {
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(aEngine.Put(Rec(ids[i], uint32_t(i)).data()), 0);
    };
    auto e = NewEngine();
    put(*e);
    std::vector<std::pair<int32_t, bool>> seen;
    bool changed = false;
    PzvRecordBuffer data = nullptr;
    EXPECT_TRUE(e->Iterate(&data, &changed, [&](void*, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
      EXPECT_EQ(aRefNr, 0);
      EXPECT_EQ(aRecord, data);
      seen.emplace_back(IdOf(aRecord, dict->FieldsDescriptor()), changed);
      return TzvRecordIteratorResult::rirContinue;
    }, nullptr));
    EXPECT_EQ(spill, e->Runs > 0);
    ASSERT_EQ(seen.size(), ids.size());
    for (size_t i = 0; i < seen.size(); ++i)
      ASSERT_EQ(seen[i].second, i == 0 || seen[i].first != seen[i - 1].first) << i;

    auto g = NewEngine();
    put(*g);
    std::vector<uint8_t> copy(recLen + 16);
    PzvRecordBuffer into = copy.data();
    for (int32_t k = 0; k < 12; ++k) {
      int32_t calls = 0;
      EXPECT_TRUE(g->IterateSameKey(&into, [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
        EXPECT_EQ(aRecord, copy.data());
        EXPECT_EQ(IdOf(aRecord, dict->FieldsDescriptor()), k);
        ++calls;
        return TzvRecordIteratorResult::rirContinue;
      }, nullptr));
      EXPECT_EQ(calls, (k + 1) * int32_t(copies)) << k;
    }
    EXPECT_FALSE(g->IterateSameKey(&into, [](void*, TzvRefNr, PzvRecordBuffer) {
      return TzvRecordIteratorResult::rirContinue;
    }, nullptr));
  }
}

// A stop answer ends the iteration with false; the next call goes on with the following record.
TEST_F(TzvMergeSortTest, StoppedIterationResumes) {
  MakeDict(20);
  auto e = NewEngine();
  for (int32_t i = 0; i < 10; ++i) ASSERT_EQ(e->Put(Rec(9 - i, uint32_t(i)).data()), 0);
  PzvRecordBuffer data = nullptr;
  std::vector<int32_t> ids;
  auto take = [&](int32_t aStopAt) {
    return [&, aStopAt](void*, TzvRefNr, PzvRecordBuffer aRecord) {
      ids.push_back(IdOf(aRecord, dict->FieldsDescriptor()));
      return ids.back() == aStopAt ? TzvRecordIteratorResult::rirStop : TzvRecordIteratorResult::rirContinue;
    };
  };
  EXPECT_FALSE(e->Iterate(&data, nullptr, take(3), nullptr));
  data = nullptr;
  EXPECT_TRUE(e->Iterate(&data, nullptr, take(-1), nullptr));
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Random records of several sizes, few and many, with many equal keys: the output's key sequence is the stable
// sort's, and the records are the ones put (as a multiset).
TEST_F(TzvMergeSortTest, SeededRecordsAgainstStableSort) {
  struct TCase {
    int32_t NameSize;
    uint32_t Count;
    int32_t KeyRange;
  };
  const TCase cases[] = {{4, 1, 3}, {4, 17, 3}, {20, 2000, 50}, {60, 30000, 1000}, {250, 9000, 100000}};
  std::mt19937 rng(20261213);
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "name " << c.NameSize << ", count " << c.Count);
    MakeDict(c.NameSize);
    auto e = NewEngine();
    std::vector<std::vector<uint8_t>> in;
    for (uint32_t i = 0; i < c.Count; ++i) {
      auto r = Rec(int32_t(rng() % uint32_t(c.KeyRange)) - c.KeyRange / 2, i);
      r.resize(recLen);
      ASSERT_EQ(e->Put(r.data()), 0);
      in.push_back(r);
    }
    auto out = Drain(*e);
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    auto expected = in;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](const auto& a, const auto& b) { return IdOf(a.data(), f) < IdOf(b.data(), f); });
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(IdOf(out[i].data(), f), IdOf(expected[i].data(), f)) << i;
    std::sort(out.begin(), out.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(e->Runs > 0, c.Count > e->MaxRecCount());
  }
}

// A start that raises (here the request's deadline, found while the buffer is sorted or the runs are merged) leaves
// nothing that may be handed out: the next Get and Iterate raise the same error, never a success with a half-sorted
// buffer, and the run tables are freed at once. In memory and spilled.
TEST_F(TzvMergeSortTest, AStartThatRaisesRaisesAgainAndFreesItsRuns) {
  MakeDict(200);
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "merged" : "in memory");
    auto e = NewEngine();
    const uint32_t count = spill ? e->MaxRecCount() * 6 : e->MaxRecCount();
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(e->Put(Rec(int32_t((i * 7919u) % count), i).data()), 0);
    EXPECT_EQ(spill, e->RunCount() > 0);
    std::vector<uint8_t> r(recLen + 16);
    zvSetTimeout(1, true); // passed by the first check of the sort
    TzvResult code = 0;
    try {
      e->Get(r.data());
      ADD_FAILURE() << "the first Get did not raise";
    } catch (const EzvBaseException& x) {
      code = x.ErrorCode();
    }
    zvSetTimeout(0, true);
    EXPECT_NE(code, 0);
    EXPECT_EQ(e->RunCount(), 0u) << "the runs are freed";
    for (int again = 0; again < 2; ++again) {
      try {
        const TzvResult second = e->Get(r.data());
        ADD_FAILURE() << "a later Get answered " << second;
      } catch (const EzvBaseException& x) {
        EXPECT_EQ(x.ErrorCode(), code);
      }
    }
    PzvRecordBuffer data = nullptr;
    int handed = 0;
    EXPECT_THROW(e->Iterate(&data, nullptr,
                            [&](void*, TzvRefNr, PzvRecordBuffer) {
                              ++handed;
                              return TzvRecordIteratorResult::rirContinue;
                            },
                            nullptr),
                 EzvBaseException);
    EXPECT_EQ(handed, 0);
  }
}
