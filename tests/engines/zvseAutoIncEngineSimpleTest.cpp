// The simple auto-increment engine: the counter in its header section, its start value, overflow and rollback.
#include <gtest/gtest.h>

#include <memory>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseTableFileHarness.h"

namespace {

// Exercises a table's auto-increment counter through a fixture that builds a table file, creates
// the engine in a committed transaction and hands back a second engine opened without one. The
// stored counter is the last value given out, so each request adds the step and returns the sum.
// The tests check that sequence, the refusal to pass the 32-bit maximum, and the undoing of a
// nested level.
class AutoIncTest : public ::testing::Test {
protected:
  // An engine on a new table, created in a committed transaction, then opened again as an existing table would be.
  std::unique_ptr<TzvBaseAutoIncEngine> NewTable(uint32_t aInitial, uint32_t aStep) {
    TzvMemoryBlockFile* f = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(f, nullptr, u"t", 0);
    fDescriptor = std::make_unique<TzvAdvAutoIncDescriptor>(nullptr);
    // Both settings must be in place before the engine is created, because the stored start value
    // is initial minus step: 100 and 10 store 90.
    fDescriptor->SetInitialValue(aInitial);
    fDescriptor->SetStep(aStep);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseAutoIncEngine> created(
          TzvBaseAutoIncEngine::CreateEngine(fDescriptor.get(), {fAccess.get()}, &t));
      t.Commit();
    }
    return std::unique_ptr<TzvBaseAutoIncEngine>(
        TzvBaseAutoIncEngine::CreateEngine(fDescriptor.get(), {fAccess.get()}, nullptr));
  }

  std::vector<uint32_t> Next(TzvBaseAutoIncEngine* aEngine, int aCount) {
    std::vector<uint32_t> values;
    TzvTestTransaction t(fH.BM.get());
    for (int i = 0; i < aCount; ++i)
      values.push_back(aEngine->NextAutoIncValue(&t, nullptr));
    // Without the commit, a later read with no transaction would not be expected to see the
    // advanced counter.
    t.Commit();
    return values;
  }

  // Declared first so that it is destroyed last, after the block access that points to its file.
  TzvTableFileHarness fH;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvAdvAutoIncDescriptor> fDescriptor;
};

TEST_F(AutoIncTest, ValuesStartAtTheInitialValueAndAdvanceByTheStep) {
  struct Case {
    uint32_t initial, step, stored;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {1, 1, 0, {1, 2, 3}},
      {100, 10, 90, {100, 110, 120}},
      // An initial value below the step: the stored start value wraps, yet the first value is the initial one.
      {5, 10, 4294967291u, {5, 15, 25}},
  };
  for (const Case& c : cases) {
    auto engine = NewTable(c.initial, c.step);
    EXPECT_EQ(engine->ReadAutoIncValue(nullptr), c.stored) << c.initial;
    EXPECT_EQ(Next(engine.get(), 3), c.values) << c.initial;
    EXPECT_EQ(engine->ReadAutoIncValue(nullptr), c.values.back());
    EXPECT_EQ(static_cast<TzvSimpleAutoIncEngine*>(engine.get())->HeaderSection(), 4087);
  }
}

TEST_F(AutoIncTest, OverflowFailsAndKeepsTheValue) {
  auto engine = NewTable(1, 1);
  TzvTestTransaction t(fH.BM.get());
  engine->SetAutoIncValue(&t, 4294967295u);
  // Starting from 0 shows that the failing call still reports the counter, since 4294967295 is
  // expected here afterwards.
  uint32_t current = 0;
  try {
    engine->NextAutoIncValue(&t, &current);
    ADD_FAILURE() << "the counter wrapped";
  } catch (const EzvseAutoIncEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcMaxValidity);
    EXPECT_EQ(e.ErrorString(), u"Maximum AutoInc value has been reached");
  }
  EXPECT_EQ(current, 4294967295u);
  EXPECT_EQ(engine->ReadAutoIncValue(&t), 4294967295u);
  engine->SetAutoIncValue(&t, 500);
  // The return value is the new counter, while the out parameter receives the one before the step.
  EXPECT_EQ(engine->NextAutoIncValue(&t, &current), 501u);
  EXPECT_EQ(current, 500u);
  t.Commit();
}

TEST_F(AutoIncTest, ARolledBackLevelRestoresTheCounter) {
  auto engine = NewTable(1, 1);
  TzvTestTransaction t(fH.BM.get());
  EXPECT_EQ(engine->NextAutoIncValue(&t, nullptr), 1u);
  t.StartNested(true);
  EXPECT_EQ(engine->NextAutoIncValue(&t, nullptr), 2u);
  t.Rollback();
  // Only the nested step from 1 to 2 is undone; the outer level's 1 remains and is then committed.
  EXPECT_EQ(engine->ReadAutoIncValue(&t), 1u);
  t.Commit();
  EXPECT_EQ(engine->ReadAutoIncValue(nullptr), 1u);
}

} // namespace
