/*
 * Checks how a converter is found for a pair of field types, from the table of registered classes
 * to the routine a caller finally runs. A selection fills a TzvMappingMethod with code and data,
 * and may also return an instance that the caller then owns; without one, the data is the class
 * info. The first test compares the table cell by cell with a separate list, the next ones add
 * competing classes or change the data-loss action, and the last reach the same selection through
 * field names and cursors. The table is shared by the whole process and filled by the test
 * environment, so a test that adds to it must restore it.
 */
#include "zvsdFieldMapperBase.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "zvllConst.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsdFieldMapperTable.h"
#include "zvsdFieldMapperTestSupport.h"
#include "zvsdTestRoot.h"

using F = TzvFieldType;

// ---- the conversion table ------------------------------------------------------------------------------------------

TEST(FieldMapperTable, EveryCellHoldsTheClassOfItsRowOnceTheClassIsBuilt) {
  // The list gives the intended class for each pair, and the set of built classes tells which of
  // them can be registered in this program. A cell counts as wanted when both agree.
  const std::vector<TzvTableRow> rows = zvConversionTable();
  const std::set<std::u16string> built = zvBuiltMapperClasses();
  std::map<int, std::u16string> expected;
  size_t pairs = 0, blobPairs = 0;
  for (const TzvTableRow& row : rows)
    for (F target : row.Targets) {
      // Source and target are packed into one key, 32 targets to a source: source 2 with target 5
      // is cell 69. The lookup below must use the same formula.
      const int cell = static_cast<int>(row.Source) * 32 + static_cast<int>(target);
      // emplace reports false for a key already present, which exposes a pair listed under two
      // rows.
      EXPECT_TRUE(expected.emplace(cell, row.Class).second) << "cell listed twice: " << cell;
      ++pairs;
      if (row.Class.find(u"Blob") != std::u16string::npos) ++blobPairs;
      EXPECT_NE(row.Source, F::zvtInterval);
      EXPECT_NE(target, F::zvtInterval);
    }
  EXPECT_EQ(pairs, 539u);
  EXPECT_EQ(blobPairs, 40u);

  size_t registered = 0;
  // The loop visits the whole 32 x 32 square instead of just the listed pairs, so a converter
  // registered in a cell that should be empty is found too.
  for (int s = 0; s < 32; ++s)
    for (int t = 0; t < 32; ++t) {
      const F source = static_cast<F>(s), target = static_cast<F>(t);
      const auto it = expected.find(s * 32 + t);
      const bool wanted = it != expected.end() && built.count(it->second) != 0;
      const int32_t count = TzvBaseFieldMapper::RegisteredCount(source, target);
      // The assertion ends the test on a wrong count, so entry 0 is not read from a cell that
      // lacks it.
      ASSERT_EQ(count, wanted ? 1 : 0) << "cell " << s << " x " << t;
      if (wanted) {
        EXPECT_EQ(TzvBaseFieldMapper::Registered(source, target, 0)->Name(), it->second) << s << " x " << t;
        ++registered;
      }
    }
  // 539 listed pairs less the 40 with a Blob class leave 499.
  EXPECT_EQ(registered, 499u); // every pair of this layer: the large-object family registers the other 40
}

// ---- selection -----------------------------------------------------------------------------------------------------

namespace {

// Records the order in which the test classes are asked. It outlives a single selection, so it is
// cleared before each one.
std::vector<std::string> gAsked;
bool gSecondOffers = false;

// Binds a routine to its class and returns nil.
class TzvFirstTestMapper : public TzvBaseFieldMapper {
public:
  ZV_CLASSINFO(TzvFieldMapperClassInfo)
  static uint32_t Routine(const void*, void*) { return 7; }
  // Offers a routine that needs no state: the class info serves as its data, and the null result
  // means there is no instance to free.
  static TzvBaseFieldMapper* SelectMapper(TzvFieldDescriptor*, TzvAbstractCursor*, TzvFieldDescriptor*,
                                          TzvAbstractCursor*, TzvFieldMapperDescriptor*, TzvMappingMethod& aMapper) {
    gAsked.push_back("first");
    BindClass<&Routine>(aMapper, &zvClassInfo);
    return nullptr;
  }
};

// Always makes an instance; binds a routine to it only while gSecondOffers is set.
class TzvSecondTestMapper : public TzvBaseFieldMapper {
public:
  ZV_CLASSINFO(TzvFieldMapperClassInfo)
  uint32_t Routine(const void*, void*) const { return 9; }
  // Returns an instance even when it binds no routine. That is the awkward case for the selection,
  // which has to free this instance and go on to the class registered earlier.
  static TzvBaseFieldMapper* SelectMapper(TzvFieldDescriptor*, TzvAbstractCursor*, TzvFieldDescriptor*,
                                          TzvAbstractCursor*, TzvFieldMapperDescriptor*, TzvMappingMethod& aMapper) {
    gAsked.push_back("second");
    auto* instance = new TzvSecondTestMapper();
    if (gSecondOffers) BindInstance<TzvSecondTestMapper, &TzvSecondTestMapper::Routine>(aMapper, instance);
    return instance;
  }
};

// The class info carries the name, the parent's class info and the SelectMapper function, so each
// class is asked through its own function and not the base one.
ZV_DEFINE_CLASSINFO(TzvFirstTestMapper, TzvFieldMapperClassInfo,
                    (u"TzvFirstTestMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvFirstTestMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvSecondTestMapper, TzvFieldMapperClassInfo,
                    (u"TzvSecondTestMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvSecondTestMapper::SelectMapper));

} // namespace

// Restores the process-wide table after each test, because the cell-by-cell test expects the
// Interval pair to be empty and counts exact totals.
class FieldMapperSelection : public TzvFieldMapperTest {
protected:
  void TearDown() override {
    // The table has no removal: start it afresh without the test classes.
    zvsdUnregisterFieldMappers();
    zvsdRegisterFieldMappers();
    TzvFieldMapperTest::TearDown();
  }
};

TEST_F(FieldMapperSelection, TheLaterClassIsAskedFirstAndTheEarlierOneWhenItOffersNothing) {
  // The regular table leaves Interval to Interval empty, so just the two test classes compete for
  // this pair.
  TzvBaseFieldMapper::RegisterMapper<TzvFirstTestMapper>(F::zvtInterval, F::zvtInterval);
  TzvBaseFieldMapper::RegisterMapper<TzvSecondTestMapper>(F::zvtInterval, F::zvtInterval);
  TzvFieldDescriptor* interval = Field(F::zvtInterval);

  gAsked.clear();
  gSecondOffers = false;
  TzvTestSelection s = Select(interval, interval);
  EXPECT_EQ(gAsked, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(s.Instance, nullptr); // what the first class returned; the second's instance was freed
  ASSERT_TRUE(s.Method);
  // The data pointer proves which class supplied the routine, and the 7 that its code was bound
  // with it.
  EXPECT_EQ(s.Method.Data, &TzvFirstTestMapper::zvClassInfo);
  EXPECT_EQ(s.Method(nullptr, nullptr), 7u);

  gAsked.clear();
  gSecondOffers = true;
  TzvTestSelection t = Select(interval, interval);
  // Once the later class binds a routine the search stops, so the first class leaves no entry.
  EXPECT_EQ(gAsked, (std::vector<std::string>{"second"}));
  ASSERT_NE(t.Instance, nullptr);
  EXPECT_EQ(t.Method.Data, t.Instance.get());
  EXPECT_EQ(t.Method(nullptr, nullptr), 9u);
}

TEST_F(FieldMapperSelection, EmptyCellsGiveNoRoutineAndStatelessRoutinesNoInstance) {
  // Interval converts to and from nothing.
  for (auto [s, t] : {std::pair{F::zvtInterval, F::zvtInt32}, std::pair{F::zvtBoolean, F::zvtInterval},
                      std::pair{F::zvtGuid, F::zvtInt32}}) {
    TzvTestSelection sel = Select(Field(s, 10), Field(t, 10));
    EXPECT_FALSE(sel.Method);
    EXPECT_EQ(sel.Instance, nullptr);
  }
  // Boolean into Int32 needs nothing of the fields: bound to the class, no instance.
  TzvTestSelection b = Select(Field(F::zvtBoolean), Field(F::zvtInt32));
  ASSERT_TRUE(b.Method);
  EXPECT_EQ(b.Instance, nullptr);
  EXPECT_EQ(b.Method.Data, &TzvBooleanMapper::zvClassInfo);
  // FmtBCD into Int32 keeps the target's bounds in an instance, which the caller owns.
  TzvTestSelection f = Select(Field(F::zvtFmtBCD, 10, 2), Field(F::zvtInt32));
  ASSERT_TRUE(f.Method);
  ASSERT_NE(f.Instance, nullptr);
  // The routine reads its bounds through this pointer, so the instance has to live as long as the
  // method is used.
  EXPECT_EQ(f.Method.Data, f.Instance.get());
  EXPECT_EQ(&f.Instance->ClassType(), &TzvFmtBCDMapper::zvClassInfo);
}

TEST_F(FieldMapperSelection, TheActionChoosesBetweenCheckingAndBestFit) {
  TzvFieldDescriptor* source = Field(F::zvtFmtBCD, 10, 2);
  TzvFieldDescriptor* target = Field(F::zvtInt32);
  struct Case {
    std::optional<TzvDataLossAction> Action;
    const char* Value;
    uint32_t Result;
    int32_t Stored;
  };
  // Without an action, and under dlaFail or dlaNull, 2.5 is refused with the same code, because an
  // Int32 would lose the fraction. Best fit stores 2 and reports success. -7 loses nothing and
  // passes the check. Stored is compared only where Result is 0, so the zeros in the refused rows
  // carry no meaning.
  const Case cases[] = {
      {std::nullopt, "2.5", 10002, 0},
      {TzvDataLossAction::dlaFail, "2.5", 10002, 0},
      {TzvDataLossAction::dlaNull, "2.5", 10002, 0},
      {TzvDataLossAction::dlaBestFit, "2.5", 0, 2},
      {TzvDataLossAction::dlaBestFit, "-2.5", 0, -2},
      {TzvDataLossAction::dlaFail, "-7", 0, -7},
  };
  for (const Case& c : cases) {
    const TzvTestRun r = Run(source, target, zvNativeFmtBcd(c.Value, 10, 2), c.Action);
    EXPECT_EQ(r.Result, c.Result) << c.Value;
    if (c.Result == 0) {
      EXPECT_EQ(zvRead<int32_t>(r.Target), c.Stored) << c.Value;
    }
  }
  // 300 lies above the Byte range, so best fit stores the upper bound 255 and still returns 0.
  const TzvTestRun clamped = BestFit(source, Field(F::zvtByte), zvNativeFmtBcd("300", 10, 2));
  EXPECT_EQ(clamped.Result, 0u);
  EXPECT_EQ(clamped.Target[0], 255);
}

TEST(FieldMapperDescriptor, CreationKeepsNamesAndActionAndLeavesDefaultsOff) {
  TzvFieldMapperDescriptor d(u"Old", u"New", TzvDataLossAction::dlaNull);
  EXPECT_EQ(d.SourceName(), u"Old");
  EXPECT_EQ(d.TargetName(), u"New");
  EXPECT_EQ(d.DataLossAction(), TzvDataLossAction::dlaNull);
  EXPECT_FALSE(d.ApplyDefault());
  // Pins the number behind the enumerator: inserting or moving one ahead of it fails here.
  EXPECT_EQ(static_cast<int>(TzvDataLossAction::dlaBestFit), 2);
}

// ---- by field names ------------------------------------------------------------------------------------------------

class FieldMapperByName : public ::testing::Test {
protected:
  // The two dictionaries have no field name in common, so a name looked up in the wrong table
  // cannot be found by accident.
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    source.FieldsDescriptor()->AddField(u"Flag", u"", F::zvtBoolean, 0, 0, false);
    source.FieldsDescriptor()->AddField(u"Code", u"", F::zvtGuid, 0, 0, false);
    target.FieldsDescriptor()->AddField(u"Price", u"", F::zvtCurrency, 0, 0, false);
    sourceCursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(u"S"), &source, 0);
    targetCursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(u"T"), &target, 0);
  }
  // The session is closed before the engine it was opened on is freed.
  void TearDown() override {
    session->Close();
    engine.Free();
  }
  // The descriptor lives only for this call, so nothing selected through it may keep its address.
  TzvBaseFieldMapper* ByName(const TzvString& aSource, const TzvString& aTarget, TzvMappingMethod& aMapper) {
    TzvFieldMapperDescriptor desc(aSource, aTarget, TzvDataLossAction::dlaFail);
    return TzvBaseFieldMapper::CreateMapper(sourceCursor, targetCursor, &desc, aMapper);
  }

  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  // The cursors receive the addresses of these dictionaries, which therefore have to be members
  // and not locals of SetUp.
  TzvDataDictionary source, target;
  TzvFakeCursor* sourceCursor = nullptr;
  TzvFakeCursor* targetCursor = nullptr;
};

TEST_F(FieldMapperByName, MissingNamesRaiseAndFoundOnesSelectAsByField) {
  TzvMappingMethod m;
  // The source is looked up in the source table only: a name only the target has is missing.
  ZV_EXPECT_RAISES(ByName(u"Price", u"Price", m), zvrcInvalidFieldName, u"Invalid field name.");
  ZV_EXPECT_RAISES(ByName(u"Flag", u"Flag", m), zvrcInvalidFieldName, u"Invalid field name.");
  ZV_EXPECT_RAISES(ByName(u"", u"Price", m), zvrcInvalidFieldName, u"Invalid field name.");

  // Names match regardless of case. Null is the normal result for this stateless pair, so success
  // shows in the method and not in the return value.
  EXPECT_EQ(ByName(u"flag", u"PRICE", m), nullptr);
  ASSERT_TRUE(m);
  const uint8_t value = 1;
  int64_t price = 0;
  EXPECT_EQ(m(&value, &price), 0u);
  // True becomes 1.0000, which currency holds as 10000.
  EXPECT_EQ(price, 10000);

  // A pair without a converter: no routine, no exception.
  EXPECT_EQ(ByName(u"Code", u"Price", m), nullptr);
  // The method still held the Boolean routine from above; its being empty now shows that a
  // selection without a result clears it.
  EXPECT_FALSE(m);
}
