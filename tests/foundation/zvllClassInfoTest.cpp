/*
 * Tests class records, which carry a name, a parent and an optional factory, and the registries
 * that find them by name. Three small classes supply the records: one root and two children, of
 * which one has a factory. The registry tests begin with a null pointer, since Add creates the
 * registry and removing the last entry frees it and sets the pointer back to null.
 */
#include "zvllClassInfo.h"

#include <gtest/gtest.h>

namespace {

class TTestBase : public TzvObject {
public:
  ZV_CLASSINFO_ROOT(TzvClassInfo)
  int tag = 0;
};
class TTestChild : public TTestBase {
public:
  ZV_CLASSINFO(TzvClassInfo)
};
class TTestOther : public TTestBase {
public:
  ZV_CLASSINFO(TzvClassInfo)
};

// Ignores its argument, which is there to fit the factory signature. The new object belongs to the
// caller, who releases it with Free.
TzvObject* CreateChild(TzvObject*) {
  return new TTestChild();
}

} // namespace

// The stored names are the records' own strings, whatever the C++ names are.
ZV_DEFINE_CLASSINFO(TTestBase, TzvClassInfo, (u"TzvTestBase", nullptr));
ZV_DEFINE_CLASSINFO(TTestChild, TzvClassInfo, (u"TzvTestChild", &TTestBase::zvClassInfo, &CreateChild));
// No factory is given, so CreateInstance on this record returns null.
ZV_DEFINE_CLASSINFO(TTestOther, TzvClassInfo, (u"TzvTestOther", &TTestBase::zvClassInfo));

namespace {

TEST(ClassInfo, RecordsNameParentFactoryAndIsA) {
  TTestChild child;
  // Going through a base reference shows that ClassType reports the record of the actual object
  // and not that of the declared type.
  TTestBase& asBase = child;
  EXPECT_EQ(&asBase.ClassType(), &TTestChild::zvClassInfo);
  EXPECT_EQ(asBase.ClassName(), u"TzvTestChild");
  EXPECT_TRUE(asBase.InheritsFrom(&TTestBase::zvClassInfo));
  EXPECT_TRUE(asBase.InheritsFrom(&TTestChild::zvClassInfo));
  EXPECT_FALSE(asBase.InheritsFrom(&TTestOther::zvClassInfo));
  EXPECT_FALSE(TTestBase::zvClassInfo.InheritsFrom(&TTestChild::zvClassInfo));
  EXPECT_FALSE(TTestBase::zvClassInfo.InheritsFrom(nullptr));
  EXPECT_TRUE(TTestChild::zvClassInfo.InheritsFromName(u"TZVTESTBASE"));
  EXPECT_FALSE(TTestChild::zvClassInfo.InheritsFromName(u"TzvTestOther"));

  EXPECT_EQ(TTestOther::zvClassInfo.CreateInstance(), nullptr) << "no factory: abstract";
  TzvObject* made = TTestChild::zvClassInfo.CreateInstance();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&static_cast<TTestBase*>(made)->ClassType(), &TTestChild::zvClassInfo);
  made->Free();
}

TEST(ClassInfo, RegistryIgnoresCaseRefusesDuplicatesAndListsInOrder) {
  TzvClassRegistry* reg = nullptr;
  EXPECT_EQ(TzvClassRegistry::Find(reg, u"x"), nullptr);
  // An empty name registers the class under its record's own name, which is how it is found as
  // "tzvtestother" below.
  TzvClassRegistry::Add(reg, u"", &TTestOther::zvClassInfo);
  ASSERT_NE(reg, nullptr);
  TzvClassRegistry::Add(reg, u"", &TTestChild::zvClassInfo);
  TzvClassRegistry::Add(reg, u"Alias", &TTestChild::zvClassInfo);
  // Names are compared without regard to case, so this one is taken even though another class is
  // offered. The failed call leaves the count at 3.
  EXPECT_THROW(TzvClassRegistry::Add(reg, u"tzvtestCHILD", &TTestOther::zvClassInfo), EStringListError);
  EXPECT_EQ(reg->Count(), 3);
  EXPECT_EQ(TzvClassRegistry::Find(reg, u"ALIAS"), &TTestChild::zvClassInfo);
  EXPECT_EQ(TzvClassRegistry::Find(reg, u"tzvtestother"), &TTestOther::zvClassInfo);

  TzvStringList list;
  list.Add(u"stale");
  int changes = 0;
  // Attached after the first Add, so the counter sees just the changes made by GetEntries.
  list.OnChange = [&](TzvStringList*) { ++changes; };
  // The filter keeps entries whose name equals that of their class, which drops "Alias" and leaves
  // two of three. The child comes first although it was added second, so the list follows the
  // names; "stale" is gone.
  reg->GetEntries(list, [](const TzvString& n, TzvClassRef c) { return n == c->Name(); });
  EXPECT_EQ(changes, 1) << "one update bracket";
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), u"TzvTestChild");
  EXPECT_EQ(zvObjectAsClass(list.Objects(0)), &TTestChild::zvClassInfo);
  EXPECT_EQ(list.Get(1), u"TzvTestOther");

  // Removing by class takes out each name it was registered under, here its own and "Alias", and
  // returns their number.
  EXPECT_EQ(TzvClassRegistry::Remove(reg, &TTestChild::zvClassInfo), 2);
  EXPECT_NE(reg, nullptr);
  EXPECT_EQ(TzvClassRegistry::Remove(reg, &TTestOther::zvClassInfo), 1);
  EXPECT_EQ(reg, nullptr) << "freed with its last entry";
  TzvClassRegistry::Add(reg, u"", &TTestOther::zvClassInfo);
  EXPECT_TRUE(TzvClassRegistry::RemoveName(reg, u"TZVTESTOTHER"));
  EXPECT_EQ(reg, nullptr);
}

TEST(ClassInfo, ProcessRegistryFindsByNameAndAcceptsTheSameRecordTwice) {
  EXPECT_EQ(zvFindClassInfo(u"TzvTestChild"), nullptr);
  {
    // The registration object removes the record when the block ends. The second, direct
    // registration of the same record needs no removal of its own, as the lookup after the block
    // finds nothing.
    TzvClassInfoRegistration r1(&TTestChild::zvClassInfo);
    zvRegisterClassInfo(&TTestChild::zvClassInfo);
    EXPECT_EQ(zvFindClassInfo(u"tzvtestchild"), &TTestChild::zvClassInfo);
    // Has the same name apart from case but is a different record, so it is refused where the
    // repeated record was accepted.
    static const TzvClassInfo impostor(u"TZVTESTCHILD", nullptr);
    EXPECT_THROW(zvRegisterClassInfo(&impostor), EStringListError);
  }
  EXPECT_EQ(zvFindClassInfo(u"TzvTestChild"), nullptr);
}

} // namespace
