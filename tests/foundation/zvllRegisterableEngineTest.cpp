/*
 * Tests registries that map names to engine and descriptor classes. Each family's class info
 * carries the address of a registry pointer, and derived classes reach that registry through their
 * parent. Registering creates the registry when needed, and unregistering the last class frees it
 * and clears the pointer. An engine is also found from a descriptor's name by swapping the word
 * Descriptor for Engine, and a miss raises an exception type the caller can choose. The fixture
 * empties both registries after each test, because they are shared by the whole process.
 */
#include "zvllRegisterableEngine.h"

#include <gtest/gtest.h>

namespace {

// Null means that nothing is registered in the family. The class infos below hold the addresses of
// these two pointers, and the tests read them to see whether a registry exists.
TzvClassRegistry* gTestEngines = nullptr;
TzvClassRegistry* gTestDescriptors = nullptr;

class TTestFamilyEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
class TTestFooEngine : public TTestFamilyEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
class TTestBarEngine : public TTestFamilyEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
class TTestFamilyDescriptor : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
class TTestFooDescriptor : public TTestFamilyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};

// Handed to the class info of the Foo engine, so that an instance can be made from a class
// reference alone.
TzvObject* CreateFoo(TzvObject*) {
  return new TTestFooEngine();
}

ZV_DECLARE_EXCEPTION(ETestFamilyException, EzvBaseRegisterableEngineException);

} // namespace

// The last argument ties the family to its registry pointer. The classes derived from it pass none
// and are looked up in this same registry.
ZV_DEFINE_CLASSINFO(TTestFamilyEngine, TzvRegisterableClassInfo,
                    (u"TzvTestFamilyEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr, &gTestEngines));
ZV_DEFINE_CLASSINFO(TTestFooEngine, TzvRegisterableClassInfo,
                    (u"TzvTestFooEngine", &TTestFamilyEngine::zvClassInfo, &CreateFoo));
// Has neither a create function nor a registry of its own; the tests use this class as a reference
// and do not instantiate it.
ZV_DEFINE_CLASSINFO(TTestBarEngine, TzvRegisterableClassInfo, (u"TzvTestBarEngine", &TTestFamilyEngine::zvClassInfo));
ZV_DEFINE_CLASSINFO(TTestFamilyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTestFamilyDescriptor", &TzvBaseRegisterableDescriptor::zvClassInfo, nullptr,
                     &gTestDescriptors));
ZV_DEFINE_CLASSINFO(TTestFooDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTestFooDescriptor", &TTestFamilyDescriptor::zvClassInfo));

namespace {

// The registries have no lock and are process-wide: every test leaves them as it found them (empty).
class Registry : public ::testing::Test {
protected:
  void TearDown() override {
    // Both engine classes are unregistered whether or not the test registered them, so
    // unregistering an absent class, even with no registry left, must do no harm.
    for (TzvClassRef c : {&TTestFooEngine::zvClassInfo, &TTestBarEngine::zvClassInfo})
      TzvBaseRegisterableEngine::UnregisterEngine(c);
    TzvBaseRegisterableDescriptor::UnregisterDescriptor<TTestFooDescriptor>();
    // Null shows more than an empty registry: the object itself was freed with its last entry.
    EXPECT_EQ(gTestEngines, nullptr);
    EXPECT_EQ(gTestDescriptors, nullptr);
  }

  static std::vector<TzvString> Names(TzvStringList& aList) {
    std::vector<TzvString> names;
    for (int32_t i = 0; i < aList.Count(); ++i)
      names.push_back(aList.Get(i));
    return names;
  }
};

TEST_F(Registry, AliasesAreFoundButListedOnlyUnderTheClassName) {
  TzvBaseRegisterableEngine::RegisterEngine<TTestFooEngine>();
  TzvBaseRegisterableEngine::RegisterEngine<TTestFooEngine>(u"Foo");
  // Bar is registered under two aliases and not under its class name, which makes the lookup and
  // listing checks below differ from those for Foo.
  TzvBaseRegisterableEngine::RegisterEngine<TTestBarEngine>(u"BarAlias");
  TzvBaseRegisterableEngine::RegisterEngine<TTestBarEngine>(u"Another");

  for (const char16_t* name : {u"TzvTestFooEngine", u"FOO", u"tzvtestfooengine"})
    EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TTestFamilyEngine::zvClassInfo, name),
              &TTestFooEngine::zvClassInfo);
  // Lookups through any class of the family use the family's registry.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TTestFooEngine::zvClassInfo, u"baralias"),
            &TTestBarEngine::zvClassInfo);
  // A class name is not implied by an alias: Bar is unknown under its own name although two
  // aliases lead to it.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TTestFooEngine::zvClassInfo, u"TzvTestBarEngine"), nullptr);

  TzvStringList list;
  // The leftover entry shows that the query replaces the contents of the list and does not append
  // to it.
  list.Add(u"old");
  TzvBaseRegisterableEngine::GetRegisteredEngines(&TTestFamilyEngine::zvClassInfo, list, true);
  EXPECT_EQ(Names(list), (std::vector<TzvString>{u"Another", u"BarAlias", u"Foo", u"TzvTestFooEngine"}));
  // Each entry carries its class as the list object. Names come sorted, so index 1 is BarAlias.
  EXPECT_EQ(zvObjectAsClass(list.Objects(1)), &TTestBarEngine::zvClassInfo);
  TzvBaseRegisterableEngine::GetRegisteredEngines(&TTestFamilyEngine::zvClassInfo, list, false);
  // Without aliases Foo is listed once, and Bar drops out because it has nothing but aliases.
  EXPECT_EQ(Names(list), (std::vector<TzvString>{u"TzvTestFooEngine"}));

  // A name taken, in any case, is refused and nothing changes.
  EXPECT_THROW(TzvBaseRegisterableEngine::RegisterEngine<TTestBarEngine>(u"fOO"), EStringListError);
  // The refused name must still lead to Foo and not to the class that tried to take it.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TTestFamilyEngine::zvClassInfo, u"Foo"),
            &TTestFooEngine::zvClassInfo);
  EXPECT_EQ(gTestEngines->Count(), 4);

  // The engine classes do not reach the descriptor family.
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TTestFamilyDescriptor::zvClassInfo, u"Foo"), nullptr);
}

TEST_F(Registry, LastUnregistrationFreesTheRegistry) {
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TTestFamilyDescriptor::zvClassInfo, u"x"), nullptr);
  TzvStringList list;
  list.Add(u"old");
  TzvBaseRegisterableDescriptor::GetRegisteredDescriptors(&TTestFamilyDescriptor::zvClassInfo, list, true);
  // The old entry has to go even though there is no registry to read from.
  EXPECT_EQ(list.Count(), 0);

  TzvBaseRegisterableDescriptor::RegisterDescriptor<TTestFooDescriptor>();
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TTestFooDescriptor>(u"FooAlias");
  ASSERT_NE(gTestDescriptors, nullptr);
  // One call removes the class under its own name and its alias, which empties the registry and
  // frees it.
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TTestFooDescriptor>();
  EXPECT_EQ(gTestDescriptors, nullptr);
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TTestFamilyDescriptor::zvClassInfo, u"FooAlias"),
            nullptr);

  // Registering again after the registry was freed must build a new one.
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TTestFooDescriptor>();
  EXPECT_EQ(
      TzvBaseRegisterableDescriptor::FindDescriptorClass(&TTestFamilyDescriptor::zvClassInfo, u"TZVTESTFOODESCRIPTOR"),
      &TTestFooDescriptor::zvClassInfo);
}

TEST_F(Registry, BaseClassesHaveNoRegistry) {
  // The common base classes belong to no family and have no registry pointer, so asking for one,
  // or registering the base itself, fails an assertion.
  EXPECT_THROW(TzvBaseRegisterableEngine::EngineRegistry(&TzvBaseRegisterableEngine::zvClassInfo), EAssertionFailed);
  EXPECT_THROW(TzvBaseRegisterableDescriptor::RegisterDescriptor(&TzvBaseRegisterableDescriptor::zvClassInfo),
               EAssertionFailed);
}

TEST_F(Registry, EngineNameForDescriptorReplacesEveryDescriptorInAnyCase) {
  // The word is replaced wherever it stands: "TzvDescriptorsDescriptor" becomes
  // "TzvEnginesEngine", keeping the s. One letter short, as in "TzvDescripto", nothing changes.
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"TzvFieldDescriptor", u"TzvFieldEngine"},
      {u"TzvDESCRIPTORdescriptorX", u"TzvEngineEngineX"},
      {u"TzvDescriptorsDescriptor", u"TzvEnginesEngine"},
      {u"TzvDescripto", u"TzvDescripto"},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvEngineClassNameFor(c.in), c.out);
}

TEST_F(Registry, EngineForDescriptorFoundOrRaises15503) {
  TzvBaseRegisterableEngine::RegisterEngine<TTestFooEngine>();
  // The name is turned into "TzvTestFooEngine" before the lookup, so the odd case of the ending
  // does not matter.
  TzvClassRef found = TzvBaseRegisterableEngine::FindEngineClassForDescriptor(&TTestFamilyEngine::zvClassInfo,
                                                                              u"TzvTestFooDESCRIPTOR", u"Test");
  ASSERT_EQ(found, &TTestFooEngine::zvClassInfo);
  TzvObject* engine = found->CreateInstance();
  ASSERT_NE(engine, nullptr);
  // The casts go down to the engine base and then up to TzvPersistent, through which ClassName is
  // called.
  EXPECT_EQ(static_cast<TzvPersistent*>(static_cast<TzvBaseRegisterableEngine*>(engine))->ClassName(),
            u"TzvTestFooEngine");
  engine->Free();

  try {
    // The template argument picks the exception type to raise; the call without it further down
    // raises the common base type.
    TzvBaseRegisterableEngine::FindEngineClassForDescriptor<ETestFamilyException>(
        &TTestFamilyEngine::zvClassInfo, u"TzvTestMissingDescriptor", u"Validations");
    FAIL() << "no exception";
  } catch (const ETestFamilyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
    // The message names the engine that was looked for, not the descriptor passed in, and the last
    // argument supplies the word before "engine".
    EXPECT_EQ(e.ErrorString(), u"Unknown Validations engine: \"TzvTestMissingEngine\"");
  }
  // The Bar engine class exists but is not registered in this test, and the lookup goes by the
  // registry alone.
  EXPECT_THROW(TzvBaseRegisterableEngine::FindEngineClassForDescriptor(&TTestFamilyEngine::zvClassInfo,
                                                                       u"TzvTestBarDescriptor", u"Test"),
               EzvBaseRegisterableEngineException);
}

} // namespace
