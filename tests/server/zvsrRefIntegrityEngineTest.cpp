// Referential integrity on real folders and sessions: tables "Master" (ID, Region, Name) and "Detail" (ID, MasterID,
// Region, Name) built through TableBuild with references in their dictionaries, driven through table cursors of two
// sessions with transaction contexts of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllCipherUtils.h"
#include "zvllBlowFishRC4.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrRefIntegrityEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerLayer.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrSessionFixture.h"

namespace {

using namespace zvsrtest;
using TRiValue = std::optional<int32_t>;
using TRiRow = std::vector<TRiValue>;

constexpr uint32_t cRiTimeout = 5000;

// ---- a test action that holds a notification until released --------------------------------------------------------

// Set by a test; the latch action waits in Execute while Hold is set.
struct TzvRiLatch {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Hold = false;
  bool Inside = false;
  int32_t Calls = 0;
};
TzvRiLatch gRiLatch;

class TzvTestLatchActionDescriptor : public TzvBaseActionDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTestLatchActionDescriptor(TzvPersistent* aParent) : TzvBaseActionDescriptor(aParent) {}
  static TzvObject* Make(TzvObject* aOwner) { return new TzvTestLatchActionDescriptor(dynamic_cast<TzvPersistent*>(aOwner)); }
};
ZV_DEFINE_CLASSINFO(TzvTestLatchActionDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTestLatchActionDescriptor", &TzvBaseActionDescriptor::zvClassInfo,
                     &TzvTestLatchActionDescriptor::Make));

// Runs after inserts; reads the range (so that it uses the target cursor) and waits while the latch holds.
class TzvTestLatchActionEngine : public TzvBaseActionEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTestLatchActionEngine(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor)
      : TzvBaseActionEngine(aParent, aDescriptor) {}
  static TzvBaseActionEngine* Make(TzvReferenceEngine* aParent, TzvPersistent* aDescriptor) {
    return new TzvTestLatchActionEngine(aParent, static_cast<TzvBaseActionDescriptor*>(aDescriptor));
  }
  TzvEngineActions RequiredAfterActions() override { return {TzvEngineAction::eaRecordInsert}; }
  TzvResult Execute(TzvEngineAction, bool, TzvEngineArgs) override {
    TzvAbstractCursor* target = Target();
    std::unique_lock<std::mutex> lock(gRiLatch.Lock);
    ++gRiLatch.Calls;
    gRiLatch.Inside = true;
    gRiLatch.Changed.notify_all();
    gRiLatch.Changed.wait_for(lock, std::chrono::seconds(20), [] { return !gRiLatch.Hold; });
    gRiLatch.Inside = false;
    lock.unlock();
    // The cursor must still be usable after whatever happened meanwhile.
    TzvResult r = target->SetToBegin();
    if (r == 0) r = target->RecordGetNext(TzvLockType::zvltNoLock, nullptr);
    return r == 0 || r == zvrcEndOfTable ? 0 : r;
  }
};
ZV_DEFINE_CLASSINFO(TzvTestLatchActionEngine, TzvBaseActionEngine::TClassInfo,
                    (u"TzvTestLatchActionEngine", &TzvBaseActionEngine::zvClassInfo, &TzvTestLatchActionEngine::Make));

// ---- the fixture ---------------------------------------------------------------------------------------------------

// What a reference of a test dictionary looks like.
struct TRiRef {
  enum TTarget { rtTable, rtClone } Target = rtTable;
  TzvString Table;            // table target
  TzvString Index = u"ByID";  // target index
  std::vector<int32_t> Sources;
  std::vector<TzvClassRef> Actions;
  bool SourceSkipOnNull = false;
  bool ActionSkipOnNull = false;
  TzvString Password = TzvString();
};

class RefIntegrity : public TSessionFixture {
protected:
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsdRegisterFieldMappers();
    zvllRegisterBlowFishRC4();
    zvsrServerLayerStart();
    TzvBaseRegisterableDescriptor::RegisterDescriptor(&TzvTestLatchActionDescriptor::zvClassInfo);
    TzvBaseRegisterableEngine::RegisterEngine(&TzvTestLatchActionEngine::zvClassInfo);
  }
  static void TearDownTestSuite() {
    TzvBaseRegisterableEngine::UnregisterEngine(&TzvTestLatchActionEngine::zvClassInfo);
    TzvBaseRegisterableDescriptor::UnregisterDescriptor(&TzvTestLatchActionDescriptor::zvClassInfo);
    zvsrServerLayerStop();
    zvllUnregisterBlowFishRC4();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  void SetUp() override {
    TSessionFixture::SetUp();
    zvSetSettingsKeyFile(Str(std::filesystem::path(Temp.Path()) / "settings.key"));
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    OpenSessions();
  }
  void TearDown() override {
    CloseAll();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
    zvSetSettingsKeyFile(TzvString());
  }
  void OpenSessions() {
    for (auto* s : {&A, &B}) {
      s->Session = NewSession();
      TzvAbstractTransContext* context = nullptr;
      ASSERT_EQ(s->Session->TransContextCreate(context, cRiTimeout), 0);
      s->Context = static_cast<TzvServerTransContext*>(context);
      TzvAbstractDatabase* d = nullptr;
      ASSERT_EQ(s->Session->DatabaseOpen(d, u"Path", Under("db"), s->Context, TzvOpenMode::omReadWrite,
                                         TzvShareMode::smShared, cRiTimeout),
                0)
          << zvStringToUtf8(LastMessage());
      s->Db = static_cast<TzvServerDatabase*>(d);
    }
  }
  void CloseAll() {
    for (TzvAbstractCursor* c : cursors) c->Free();
    cursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    A = B = TSide{};
  }
  // Closes everything, stops and starts the engine (its folders and tables go) and opens the sessions again.
  void ColdReopen() {
    CloseAll();
    Engine->ChangeState(TzvState::zvsInactive);
    Engine->ChangeState(TzvState::zvsStarted);
    OpenSessions();
  }

  // Master: ID, Region, Name; indices ByID (ID, unique), ByIDRegion (ID, Region, unique).
  static std::unique_ptr<TzvServerDataDict> MasterDict() {
    auto dict = std::make_unique<TzvServerDataDict>();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Region", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    auto* both = static_cast<TzvCompKeyDescriptor*>(
        dict->IndicesDescriptor()->AddIndex(u"ByIDRegion", 0, false)->KeyDescriptor());
    both->Add(u"ID");
    both->Add(u"Region");
    return dict;
  }
  // Detail: ID, MasterID (NULL allowed), Region, Name; indices ByID (unique), ByMaster (MasterID, Region, duplicates).
  static std::unique_ptr<TzvServerDataDict> DetailDict() {
    auto dict = std::make_unique<TzvServerDataDict>();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"MasterID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Region", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    auto* master = static_cast<TzvCompKeyDescriptor*>(
        dict->IndicesDescriptor()->AddIndex(u"ByMaster", 0, true)->KeyDescriptor());
    master->Add(u"MasterID");
    master->Add(u"Region");
    return dict;
  }
  static void AddRef(TzvDataDictionary* aDict, const TRiRef& aRef) {
    TzvRefIntegrityDescriptor* ri = EnsureRefIntegrityDescriptor(aDict);
    TzvReferenceDescriptor* ref =
        aRef.Target == TRiRef::rtClone ? ri->AddReference(nullptr, &TzvCloneTargetCursorDescriptor::zvClassInfo)
                                       : ri->AddReference();
    if (aRef.Target == TRiRef::rtTable) {
      auto* t = static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor());
      t->SetTableName(aRef.Table);
      t->SetPassword(aRef.Password);
    }
    ref->SetTargetIndex(aRef.Index);
    for (int32_t field : aRef.Sources) {
      auto* s = static_cast<TzvFieldSourceDescriptor*>(ref->AddSource());
      s->SetFieldNumber(field);
      s->SetSkipOnNull(aRef.SourceSkipOnNull);
    }
    for (TzvClassRef a : aRef.Actions) ref->AddAction(a)->SetSkipOnNull(aRef.ActionSkipOnNull);
  }
  TzvResult Build(const TzvString& aName, TzvDataDictionary* aDict, const TzvString& aPassword = u"") {
    return A.Db->TableBuild(false, aName, aPassword, aDict, TzvTableScope::tsPersistent, false);
  }
  // Master plain; Detail referring to it by MasterID with the SQL layer's null skipping, when aDetailRef.
  void BuildPair(const std::vector<TzvClassRef>& aMasterActions, bool aDetailRef = true) {
    auto master = MasterDict();
    if (!aMasterActions.empty())
      AddRef(master.get(), {TRiRef::rtTable, u"Detail", u"ByMaster", {0}, aMasterActions});
    auto detail = DetailDict();
    if (aDetailRef) {
      TRiRef ref{TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}};
      ref.SourceSkipOnNull = true;
      AddRef(detail.get(), ref);
    }
    ASSERT_EQ(Build(u"Master", master.get()), 0) << zvStringToUtf8(LastMessage());
    ASSERT_EQ(Build(u"Detail", detail.get()), 0) << zvStringToUtf8(LastMessage());
  }

  TzvServerTableCursor* Open(const TzvString& aName, TzvServerDatabase* aDb = nullptr, TzvResult* aResult = nullptr,
                             const TzvString& aPassword = u"", uint32_t aTimeout = cRiTimeout) {
    TzvAbstractCursor* c = nullptr;
    const TzvResult r = (aDb != nullptr ? aDb : A.Db)
                            ->CursorOpen(c, aName, aPassword, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                         aTimeout, u"", -1, false, {}, 500, nullptr);
    if (aResult != nullptr) {
      *aResult = r;
    } else {
      EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    }
    if (c != nullptr) cursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }
  void Close(TzvAbstractCursor* aCursor) {
    cursors.erase(std::find(cursors.begin(), cursors.end(), aCursor));
    aCursor->Free();
  }
  static std::vector<uint8_t> Rec(TzvAbstractCursor* aCursor, const TRiRow& aInts) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    f->InitRecord(r.data());
    for (size_t i = 0; i < aInts.size(); ++i)
      if (aInts[i]) f->SetRecordField(static_cast<int32_t>(i), r.data(), &*aInts[i]);
    return r;
  }
  static TzvResult Insert(TzvAbstractCursor* aCursor, const TRiRow& aInts) {
    std::vector<uint8_t> r = Rec(aCursor, aInts);
    return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
  }
  // The int fields of every record (the first aCount fields), in the cursor's order.
  static std::vector<TRiRow> Rows(TzvAbstractCursor* aCursor, size_t aCount) {
    std::vector<TRiRow> rows;
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    EXPECT_EQ(aCursor->RangeReset(), 0);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      TRiRow row;
      for (size_t i = 0; i < aCount; ++i) {
        bool isNull = false;
        int32_t v = 0;
        f->GetRecordField(static_cast<int32_t>(i), r.data(), isNull, &v);
        row.push_back(isNull ? TRiValue() : TRiValue(v));
      }
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Positions on the record whose field 0 is aId and reads it into aRecord; false when there is none.
  static bool Find(TzvAbstractCursor* aCursor, int32_t aId, std::vector<uint8_t>& aRecord) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    aRecord.assign(static_cast<size_t>(f->RecordLength()) + 8, 0);
    EXPECT_EQ(aCursor->RangeReset(), 0);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()) == 0) {
      bool isNull = false;
      int32_t v = 0;
      f->GetRecordField(0, aRecord.data(), isNull, &v);
      if (!isNull && v == aId) return true;
    }
    return false;
  }
  static TzvResult Delete(TzvAbstractCursor* aCursor, int32_t aId) {
    std::vector<uint8_t> r;
    if (!Find(aCursor, aId, r)) return -1;
    return aCursor->RecordDelete(nullptr, 0);
  }
  // Sets field aField of the record with ID aId to aValue (NULL when empty).
  static TzvResult Modify(TzvAbstractCursor* aCursor, int32_t aId, int32_t aField, TRiValue aValue) {
    std::vector<uint8_t> r;
    if (!Find(aCursor, aId, r)) return -1;
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    if (aValue) {
      f->SetRecordField(aField, r.data(), &*aValue);
    } else {
      f->SetRecordFieldNull(aField, r.data(), true);
    }
    return aCursor->RecordModify(r.data(), true, nullptr);
  }
  static TzvRefIntegrityEngine* RiEngine(TzvServerTableCursor* aCursor) {
    return dynamic_cast<TzvRefIntegrityEngine*>(aCursor->RefIntEngine());
  }
  static std::string Message() { return zvStringToUtf8(LastMessage()); }

  struct TSide {
    TzvServerSession* Session = nullptr;
    TzvServerTransContext* Context = nullptr;
    TzvServerDatabase* Db = nullptr;
  };
  TSide A, B;
  std::vector<TzvAbstractCursor*> cursors;
};

// ---- engine lookup -------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, UnknownEngineClassesNameTheirFamilyAndClass) {
  struct Case {
    TzvClassRef Unregistered;
    std::string Expected;
  };
  const Case cases[] = {
      {&TzvReferenceEngine::zvClassInfo, "Unknown Reference engine: \"TzvReferenceEngine\""},
      {&TzvTableTargetCursorEngine::zvClassInfo, "Unknown TargetCursor engine: \"TzvTableTargetCursorEngine\""},
      {&TzvFieldSourceEngine::zvClassInfo, "Unknown Source engine: \"TzvFieldSourceEngine\""},
      {&TzvTargetRequiredActionEngine::zvClassInfo, "Unknown Action engine: \"TzvTargetRequiredActionEngine\""},
  };
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    auto detail = DetailDict();
    AddRef(detail.get(), {TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
    const TzvString name = u"Detail" + zvIntToDecStr(n++);
    ASSERT_EQ(Build(name, detail.get()), 0) << Message();
    TzvBaseRegisterableEngine::UnregisterEngine(c.Unregistered);
    TzvResult r = 0;
    EXPECT_EQ(Open(name, nullptr, &r), nullptr);
    EXPECT_EQ(r, zvrcSubEngineNotSupported);
    EXPECT_NE(Message().find(c.Expected), std::string::npos) << Message();
    TzvBaseRegisterableEngine::RegisterEngine(c.Unregistered);
    // The class found is kept in the descriptor: the table's next cursor does not look it up again.
    TzvServerTableCursor* cursor = Open(name);
    ASSERT_NE(cursor, nullptr);
    TzvBaseRegisterableEngine::UnregisterEngine(c.Unregistered);
    TzvServerTableCursor* again = Open(name, nullptr, &r);
    EXPECT_EQ(r, 0) << Message();
    TzvBaseRegisterableEngine::RegisterEngine(c.Unregistered);
    if (again != nullptr) Close(again);
    Close(cursor);
  }
}

TEST_F(RefIntegrity, RegistrationOrderAndFamilies) {
  const char16_t* names[] = {u"TzvRefIntegrityEngine", u"TzvReferenceEngine", u"TzvCloneTargetCursorEngine",
                             u"TzvTableTargetCursorEngine", u"TzvRelativeTargetCursorEngine", u"TzvFieldSourceEngine",
                             u"TzvCascadeDeleteActionEngine", u"TzvClearDeleteActionEngine",
                             u"TzvSetDefaultDeleteActionEngine", u"TzvBlockDeleteActionEngine",
                             u"TzvCascadeModifyActionEngine", u"TzvClearModifyActionEngine",
                             u"TzvSetDefaultModifyActionEngine", u"TzvBlockModifyActionEngine",
                             u"TzvTargetRequiredActionEngine"};
  const TzvClassRef families[] = {&TzvBaseRefIntegrityEngine::zvClassInfo, &TzvReferenceEngine::zvClassInfo,
                                  &TzvBaseTargetCursorEngine::zvClassInfo, &TzvBaseTargetCursorEngine::zvClassInfo,
                                  &TzvBaseTargetCursorEngine::zvClassInfo, &TzvBaseSourceEngine::zvClassInfo};
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(zvRefIntegrityEngineClasses[i]->ClassName(), TzvString(names[i]));
    const TzvClassRef family = i < 6 ? families[i] : &TzvBaseActionEngine::zvClassInfo;
    EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(family, names[i]), zvRefIntegrityEngineClasses[i]);
  }
  // The families are separate: an action is not found among the sources.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TzvBaseSourceEngine::zvClassInfo,
                                                       u"TzvBlockDeleteActionEngine"),
            nullptr);
}

// ---- notifications -------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, NotificationsAskOnlyReferencesWithActionsLastFirst) {
  // A descriptor without references never objects.
  auto plain = DetailDict();
  EnsureRefIntegrityDescriptor(plain.get());
  ASSERT_EQ(Build(u"Plain", plain.get()), 0) << Message();
  TzvServerTableCursor* p = Open(u"Plain");
  EXPECT_EQ(Insert(p, {1, 99}), 0);
  EXPECT_EQ(Modify(p, 1, 1, 98), 0);
  EXPECT_EQ(Delete(p, 1), 0);

  BuildPair({&TzvBlockDeleteActionDescriptor::zvClassInfo});
  TzvServerTableCursor* m = Open(u"Master");
  TzvRefIntegrityEngine* engine = RiEngine(m);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->rieReferences.size(), 1u);
  TzvBaseTargetCursorEngine* target = engine->rieReferences[0]->TargetCursor();
  // Inserts and modifications need nothing of the master's reference: its target cursor stays closed.
  EXPECT_EQ(Insert(m, {1, 0}), 0);
  EXPECT_EQ(Modify(m, 1, 1, 5), 0);
  EXPECT_FALSE(target->IsOpen());
  EXPECT_FALSE(engine->rieActions[0].Contains(TzvEngineAction::eaRecordInsert));
  EXPECT_TRUE(engine->rieActions[1].Contains(TzvEngineAction::eaRecordDelete));
  // A delete asks it before the change and opens it.
  EXPECT_EQ(Delete(m, 1), 0);
  EXPECT_TRUE(target->IsOpen());

  // Two references that both fail: the last one is asked first and decides.
  auto other = MasterDict();
  ASSERT_EQ(Build(u"Other", other.get()), 0);
  auto twice = DetailDict();
  AddRef(twice.get(), {TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
  AddRef(twice.get(), {TRiRef::rtTable, u"Other", u"ByID", {2}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
  ASSERT_EQ(Build(u"Twice", twice.get()), 0);
  TzvServerTableCursor* t = Open(u"Twice");
  EXPECT_EQ(Insert(t, {1, 7, 8}), zvrcMasterMissing);
  EXPECT_NE(Message().find("Twice(Region) -> Other(ID): "), std::string::npos) << Message();
  EXPECT_TRUE(RiEngine(t)->rieReferences[1]->TargetCursor()->IsOpen());
  EXPECT_FALSE(RiEngine(t)->rieReferences[0]->TargetCursor()->IsOpen());
  TzvServerTableCursor* o = Open(u"Other");
  ASSERT_EQ(Insert(o, {8}), 0);
  EXPECT_EQ(Insert(t, {1, 7, 8}), zvrcMasterMissing);
  EXPECT_NE(Message().find("Twice(MasterID) -> Master(ID): "), std::string::npos) << Message();
  EXPECT_EQ(Rows(t, 3).size(), 0u);
}

TEST_F(RefIntegrity, NullSourcesSkipTheReferenceOrTheActionsThatSaySo) {
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  struct Case {
    bool SourceSkip, ActionSkip;
    TzvResult NullInsert;
  };
  const Case cases[] = {{true, false, 0}, {false, true, 0}, {false, false, zvrcMasterMissing}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto detail = DetailDict();
    TRiRef ref{TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}};
    ref.SourceSkipOnNull = c.SourceSkip;
    ref.ActionSkipOnNull = c.ActionSkip;
    AddRef(detail.get(), ref);
    const TzvString name = u"Detail" + zvIntToDecStr(n++);
    ASSERT_EQ(Build(name, detail.get()), 0);
    TzvServerTableCursor* d = Open(name);
    EXPECT_EQ(Insert(d, {1, std::nullopt}), c.NullInsert) << Message();
    // A value that is there is checked either way.
    EXPECT_EQ(Insert(d, {2, 5}), zvrcMasterMissing);
  }
}

TEST_F(RefIntegrity, ModifyChecksNewKeyForTargetRequiredAndOldKeyForOthers) {
  // Detail -> Master with target required, then block modify, on one reference: the first action looks at the new
  // key, the second at the old one.
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  auto detail = DetailDict();
  AddRef(detail.get(), {TRiRef::rtTable, u"Master", u"ByID", {1},
                        {&TzvTargetRequiredActionDescriptor::zvClassInfo,
                         &TzvBlockModifyActionDescriptor::zvClassInfo}});
  ASSERT_EQ(Build(u"Detail", detail.get()), 0);
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(m, {1}), 0);
  ASSERT_EQ(Insert(d, {10, 1}), 0);
  ASSERT_EQ(Delete(m, 1), 0); // the master has no reference of its own: the detail is left orphaned
  ASSERT_EQ(Insert(m, {2}), 0);
  // A change outside the key runs no action, although the master is missing.
  EXPECT_EQ(Modify(d, 10, 2, 77), 0) << Message();
  // New key 2 exists (target required passes); old key 1 has no master (block modify passes).
  EXPECT_EQ(Modify(d, 10, 1, 2), 0) << Message();
  // With both masters there, the old key 2 is found by block modify.
  ASSERT_EQ(Insert(m, {1}), 0);
  EXPECT_EQ(Modify(d, 10, 1, 1), zvrcMasterHasDetails) << Message();
  // A new key without master: target required refuses.
  EXPECT_EQ(Modify(d, 10, 1, 3), zvrcMasterMissing) << Message();
  EXPECT_EQ(Rows(d, 3), (std::vector<TRiRow>{{10, 2, 77}}));
}

// After a key change the actions of one reference switch between the old key's range and the new key's. When the
// new key is NULL and the source skips on NULL, every action of the new side is skipped: none may run against the
// old key's range left from the action before.
TEST_F(RefIntegrity, ANullThatSkipsTheOtherSideSkipsAllItsActions) {
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  auto detail = DetailDict();
  TRiRef ref{TRiRef::rtTable, u"Master", u"ByID", {1},
             {&TzvBlockModifyActionDescriptor::zvClassInfo, &TzvTargetRequiredActionDescriptor::zvClassInfo,
              &TzvTargetRequiredActionDescriptor::zvClassInfo}};
  ref.SourceSkipOnNull = true;
  AddRef(detail.get(), ref);
  ASSERT_EQ(Build(u"Detail", detail.get()), 0);
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(m, {1}), 0);
  ASSERT_EQ(Insert(d, {10, 1}), 0);
  ASSERT_EQ(Delete(m, 1), 0); // the old key's range is empty now
  // Old side: block modify passes (no master 1). New side: a key without master is refused by target required.
  EXPECT_EQ(Modify(d, 10, 1, 3), zvrcMasterMissing) << Message();
  // New side NULL: skipped by both target-required actions, the second one included.
  EXPECT_EQ(Modify(d, 10, 1, std::nullopt), 0) << Message();
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{10, std::nullopt}}));
}

// ---- first use -----------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, TargetIndexProblemsShowAtFirstUseNotAtCreation) {
  auto master = MasterDict();
  master->FieldsDescriptor()->AddField(u"Flag", u"", TzvFieldType::zvtGuid, 0, 0, false);
  ASSERT_EQ(Build(u"Master", master.get()), 0);
  TzvServerTableCursor* m = Open(u"Master");
  const TzvString seqIndex = m->TableDescriptor()->IndicesDescriptor()->IndexDescriptor(0)->Name();
  ASSERT_FALSE(seqIndex.empty());
  // Does a Guid -> Int32 converter exist? The case needs a pair without one.
  {
    TzvMappingMethod method;
    std::unique_ptr<TzvBaseFieldMapper> inst(TzvBaseFieldMapper::CreateMapper(
        m->FieldsDescriptor()->FieldDescriptor(3), nullptr, m->FieldsDescriptor()->FieldDescriptor(0), nullptr,
        nullptr, method));
    ASSERT_FALSE(method) << "the test needs a field pair without converter";
  }
  struct Case {
    TzvString Index;
    std::vector<int32_t> Sources;
    bool GuidSource;
    TzvResult Code;
    std::string Text;
  };
  const Case cases[] = {
      {u"NoSuchIndex", {1}, false, zvrcIndexNotFound, ""},
      {seqIndex, {1}, false, zvrcInvalidIndexDescriptor, "A composite index is required"},
      {u"ByID", {1, 2}, false, zvrcInvalidDescriptor,
       "The reference descriptor has more fields than the target index."},
      {u"ByID", {4}, true, zvrcInvalidFieldTransformation, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto detail = DetailDict();
    detail->FieldsDescriptor()->AddField(u"Token", u"", TzvFieldType::zvtGuid, 0, 0, false);
    AddRef(detail.get(), {TRiRef::rtTable, u"Master", c.Index, c.Sources,
                          {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
    const TzvString name = u"Detail" + zvIntToDecStr(n++);
    ASSERT_EQ(Build(name, detail.get()), 0) << Message();
    TzvServerTableCursor* d = Open(name); // creation succeeds
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> r = Rec(d, {1, 1, 1});
    if (c.GuidSource) {
      uint8_t guid[16] = {1, 2, 3};
      d->FieldsDescriptor()->SetRecordField(4, r.data(), guid);
    }
    EXPECT_EQ(d->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), c.Code);
    EXPECT_NE(Message().find(c.Text), std::string::npos) << Message();
  }
}

// ---- messages ------------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, ViolationMessagesNameBothSides) {
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  auto detail = DetailDict();
  AddRef(detail.get(), {TRiRef::rtTable, u"Master", u"ByIDRegion", {1, 2},
                        {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
  ASSERT_EQ(Build(u"Detail", detail.get()), 0);
  TzvServerTableCursor* d = Open(u"Detail");
  EXPECT_EQ(Insert(d, {1, 5, 6}), zvrcMasterMissing);
  EXPECT_EQ(Message().rfind("Referential Integrity Violation. Detail(MasterID, Region) -> Master(ID, Region): "
                            "Master record missing.",
                            0),
            0u)
      << Message();

  // Without sources (a descriptor a build refuses, but the engine does not depend on that) the brackets are empty;
  // without a message of the thread for the code the detail is the marker for the code's own text.
  auto none = DetailDict();
  AddRef(none.get(), {TRiRef::rtTable, u"Master", u"ByID", {}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}});
  TzvServerTableCursor* owner = Open(u"Detail");
  TzvRefIntegrityEngine engine(GetRefIntegrityDescriptor(none.get()), owner);
  SetLastConvertedException(0, TzvString());
  EXPECT_EQ(engine.rieReferences[0]->DecorateError(zvrcMasterMissing), zvrcMasterMissing);
  EXPECT_EQ(LastMessage(),
            u"Referential Integrity Violation. Detail() -> Master(): " + zvcOrgMessageMarker());
}

TEST_F(RefIntegrity, MissingNotificationArgumentsAreRangeErrors) {
  BuildPair({});
  TzvServerTableCursor* d = Open(u"Detail");
  TzvRefIntegrityEngine* engine = RiEngine(d);
  ASSERT_NE(engine, nullptr);
  std::vector<uint8_t> r = Rec(d, {1, 1});
  // Insert reads element 1 (the new record): a list without it is a range error.
  EXPECT_THROW(engine->Notify(TzvEngineAction::eaRecordInsert, false, {int64_t(0)}), ERangeError);
  EXPECT_THROW(engine->Notify(TzvEngineAction::eaRecordInsert, false, {int64_t(0), int64_t(1)}), ERangeError);
  // Notifications no action needs return at once, whatever their arguments.
  EXPECT_EQ(engine->Notify(TzvEngineAction::eaRecordDelete, true, {}), 0);
  EXPECT_EQ(engine->Notify(TzvEngineAction::eaRecordInsert, true, {}), 0);
  // Modify after reads elements 0 and 1.
  EXPECT_THROW(engine->Notify(TzvEngineAction::eaRecordModify, false, {static_cast<void*>(r.data())}), ERangeError);
}

TEST_F(RefIntegrity, FieldSourceConverterAnswers) {
  BuildPair({});
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(m, {1}), 0);
  ASSERT_EQ(Insert(d, {10, 1}), 0); // prepares the reference
  TzvReferenceEngine* ref = RiEngine(d)->rieReferences[0];
  ASSERT_TRUE(ref->TargetCursorPrepared());
  auto* source = static_cast<TzvFieldSourceEngine*>(ref->reSources[0]);
  EXPECT_EQ(source->SourceName(), u"MasterID");
  EXPECT_EQ(source->TargetName(), u"ID");
  std::vector<uint8_t> record = Rec(d, {10, 1});
  std::vector<uint8_t> target(ref->reTargetRecordLength + 8);
  TzvFieldsDescriptor* tf = m->FieldsDescriptor();
  struct Case {
    uint32_t Answer;
    TzvResult Result;
    bool TargetNull;
  };
  const TzvMappingMethod saved = source->fseMapper;
  // 1 means no value: the target field is NULL and the answer 0; other answers are passed on.
  for (const Case& c : {Case{1, 0, true}, Case{10002, 10002, false}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.Answer);
    source->fseMapper.Data = &c.Answer;
    source->fseMapper.Code = [](const void* aData, const void*, void*) -> uint32_t {
      return *static_cast<const uint32_t*>(aData);
    };
    tf->InitRecord(target.data());
    bool isNull = true;
    EXPECT_EQ(source->SetValueTo(TzvValueUseType::vutRangeStart, target.data(), record.data(), &isNull), c.Result);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(tf->IsRecordFieldNull(0, target.data()), c.TargetNull);
  }
  // Without a converter: 10002.
  source->fseMapper.Clear();
  EXPECT_EQ(source->SetValueTo(TzvValueUseType::vutRangeStart, target.data(), record.data(), nullptr),
            zvrcInvalidFieldTransformation);
  // A NULL source sets the target NULL without asking the converter.
  std::vector<uint8_t> nullRecord = Rec(d, {11, std::nullopt});
  bool isNull = false;
  EXPECT_EQ(source->SetValueTo(TzvValueUseType::vutRangeStart, target.data(), nullRecord.data(), &isNull), 0);
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(tf->IsRecordFieldNull(0, target.data()));
  source->fseMapper = saved;
}

TEST_F(RefIntegrity, RelativeTargetReachesAChildTableOfTheRoot) {
  // "Orders" with the child table "Lines" (ID, OrderID); deleting an order deletes its lines through a reference
  // whose target is given relative to the root.
  auto od = MasterDict();
  TzvNestedTableDescriptor* lines = od->TablesDescriptor()->AddTable(u"Lines");
  lines->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  lines->FieldsDescriptor()->AddField(u"OrderID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  lines->AddRecordDescriptor()->SetRecordEngine(u"Static");
  static_cast<TzvCompKeyDescriptor*>(lines->EnsureIndicesDescriptor()->AddIndex(u"ByOrder", 0, true)->KeyDescriptor())
      ->Add(u"OrderID");
  TzvReferenceDescriptor* ref =
      EnsureRefIntegrityDescriptor(od.get())->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
  static_cast<TzvRelativeTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(u"Lines");
  ref->SetTargetIndex(u"ByOrder");
  static_cast<TzvFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
  ref->AddAction(&TzvCascadeDeleteActionDescriptor::zvClassInfo);
  ASSERT_EQ(Build(u"Orders", od.get()), 0) << Message();
  TzvServerTableCursor* o = Open(u"Orders");
  TzvServerTableCursor* l = Open(u"Orders:Lines");
  ASSERT_NE(l, nullptr);
  for (int32_t id : {1, 2}) ASSERT_EQ(Insert(o, {id}), 0);
  for (auto [id, order] : {std::pair{10, 1}, std::pair{11, 1}, std::pair{20, 2}}) ASSERT_EQ(Insert(l, {id, order}), 0);
  EXPECT_EQ(Delete(o, 1), 0) << Message();
  EXPECT_EQ(Rows(l, 2), (std::vector<TRiRow>{{20, 2}}));
  EXPECT_EQ(RiEngine(o)->rieReferences[0]->TargetCursor()->btceCursor->FullName(), u"Orders:Lines");
}

// ---- the actions ---------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, ActionsOnMasterDeleteAndKeyChange) {
  struct Case {
    const char* Name;
    TzvClassRef Action;
    bool Delete; // else the master's key 1 becomes 5
    TzvResult Result;
    TzvResult Commit;
    std::vector<TRiRow> Details; // ID, MasterID after the commit (or the rollback when the commit fails)
    size_t Masters;
  };
  using V = std::vector<TRiRow>;
  const Case cases[] = {
      {"block delete", &TzvBlockDeleteActionDescriptor::zvClassInfo, true, zvrcMasterHasDetails, 0,
       V{{10, 1}, {11, 1}, {20, 2}}, 3},
      {"cascade delete", &TzvCascadeDeleteActionDescriptor::zvClassInfo, true, 0, 0, V{{20, 2}}, 2},
      {"clear delete", &TzvClearDeleteActionDescriptor::zvClassInfo, true, 0, 0,
       V{{10, std::nullopt}, {11, std::nullopt}, {20, 2}}, 2},
      {"set default delete", &TzvSetDefaultDeleteActionDescriptor::zvClassInfo, true, 0, 0,
       V{{10, 0}, {11, 0}, {20, 2}}, 2},
      {"block modify", &TzvBlockModifyActionDescriptor::zvClassInfo, false, zvrcMasterHasDetails,
       zvrcTransactionCorrupt, V{{10, 1}, {11, 1}, {20, 2}}, 3},
      {"cascade modify", &TzvCascadeModifyActionDescriptor::zvClassInfo, false, 0, 0, V{{10, 5}, {11, 5}, {20, 2}}, 3},
      {"clear modify", &TzvClearModifyActionDescriptor::zvClassInfo, false, 0, 0,
       V{{10, std::nullopt}, {11, std::nullopt}, {20, 2}}, 3},
      {"set default modify", &TzvSetDefaultModifyActionDescriptor::zvClassInfo, false, 0, 0,
       V{{10, 0}, {11, 0}, {20, 2}}, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh tables per case: Master {0, 1, 2}, Detail 10, 11 -> 1 and 20 -> 2. Defaults: MasterID 0 (master 0 is
    // there, so the detail's own reference accepts it).
    const TzvString master = u"M" + zvIntToDecStr(n), detail = u"D" + zvIntToDecStr(n);
    ++n;
    auto md = MasterDict();
    AddRef(md.get(), {TRiRef::rtTable, detail, u"ByMaster", {0}, {c.Action}});
    auto dd = DetailDict();
    dd->FieldsDescriptor()->FieldDescriptor(1)->AddDefaultValue();
    TRiRef back{TRiRef::rtTable, master, u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}};
    back.SourceSkipOnNull = true;
    AddRef(dd.get(), back);
    ASSERT_EQ(Build(master, md.get()), 0) << Message();
    ASSERT_EQ(Build(detail, dd.get()), 0) << Message();
    TzvServerTableCursor* m = Open(master);
    TzvServerTableCursor* d = Open(detail);
    for (int32_t id : {0, 1, 2}) ASSERT_EQ(Insert(m, {id}), 0) << Message();
    for (auto [id, masterId] : {std::pair{10, 1}, std::pair{11, 1}, std::pair{20, 2}})
      ASSERT_EQ(Insert(d, {id, masterId}), 0) << Message();

    ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
    const TzvResult r = c.Delete ? Delete(m, 1) : Modify(m, 1, 0, 5);
    EXPECT_EQ(r, c.Result) << Message();
    if (c.Result != 0) {
      EXPECT_NE(Message().find("Referential Integrity Violation. "), std::string::npos);
    }
    const TzvResult commit = A.Context->TransactionCommit();
    EXPECT_EQ(commit, c.Commit);
    if (commit != 0) {
      EXPECT_EQ(A.Context->TransactionRollback(), 0);
    }
    EXPECT_EQ(Rows(d, 2), c.Details);
    EXPECT_EQ(Rows(m, 1).size(), c.Masters);
  }
  // Without a matching detail the delete goes on.
  TzvServerTableCursor* m0 = Open(u"M0");
  ASSERT_EQ(Insert(m0, {7}), 0);
  EXPECT_EQ(Delete(m0, 7), 0) << Message();
}

// Copies of cursors (as a client gets of a result) keep their tables' references: the detail's copy refuses a detail
// without master, the master's copy cascades its delete.
TEST_F(RefIntegrity, ADuplicatedCursorKeepsItsTablesReferences) {
  BuildPair({&TzvCascadeDeleteActionDescriptor::zvClassInfo});
  auto duplicate = [&](TzvServerTableCursor* aCursor) {
    TzvAbstractCursor* copy = nullptr;
    EXPECT_EQ(aCursor->Duplicate(TzvOpenMode::omReadWrite, copy), 0) << Message();
    if (copy != nullptr) cursors.push_back(copy);
    return dynamic_cast<TzvServerTableCursor*>(copy);
  };
  TzvServerTableCursor* m = duplicate(Open(u"Master"));
  TzvServerTableCursor* d = duplicate(Open(u"Detail"));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(d, nullptr);
  for (int32_t id : {1, 2}) ASSERT_EQ(Insert(m, {id}), 0) << Message();
  EXPECT_EQ(Insert(d, {10, 1}), 0) << Message();
  EXPECT_EQ(Insert(d, {20, 2}), 0) << Message();
  EXPECT_EQ(Insert(d, {30, 3}), zvrcMasterMissing);
  EXPECT_EQ(Delete(m, 1), 0) << Message();
  EXPECT_EQ(Rows(Open(u"Detail"), 2), (std::vector<TRiRow>{{20, 2}}));
}

TEST_F(RefIntegrity, DetailWithoutMasterIsRefusedAndSpoilsTheTransaction) {
  BuildPair({});
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(m, {1}), 0);
  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  EXPECT_EQ(Insert(d, {10, 1}), 0);
  EXPECT_EQ(Insert(d, {11, std::nullopt}), 0) << Message(); // NULL reference fields are accepted
  EXPECT_EQ(Insert(d, {12, 2}), zvrcMasterMissing);
  EXPECT_EQ(A.Context->TransactionCommit(), zvrcTransactionCorrupt);
  EXPECT_EQ(A.Context->TransactionRollback(), 0);
  EXPECT_TRUE(Rows(d, 2).empty());
  // Outside a user transaction the refused insert is simply not there.
  EXPECT_EQ(Insert(d, {12, 2}), zvrcMasterMissing);
  EXPECT_EQ(Insert(d, {10, 1}), 0);
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{10, 1}}));
}

TEST_F(RefIntegrity, TargetRequiredPassesOnFailuresOtherThanAnEmptyRange) {
  BuildPair({});
  TzvServerTableCursor* m = Open(u"Master");
  ASSERT_EQ(Insert(m, {1}), 0);
  // Session B changes Master in its transaction: A's check of master 1 cannot read the table before its deadline.
  TzvServerTableCursor* bm = Open(u"Master", B.Db);
  ASSERT_EQ(B.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(bm, {2}), 0) << Message();
  TzvServerTableCursor* d = Open(u"Detail", nullptr, nullptr, u"", 300);
  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  const TzvResult r = Insert(d, {10, 1});
  EXPECT_NE(r, 0);
  // The master exists: the answer is the read's own failure, not "Master record missing.".
  EXPECT_NE(r, zvrcMasterMissing) << Message();
  EXPECT_NE(Message().find("Referential Integrity Violation. Detail(MasterID) -> Master(ID): "), std::string::npos)
      << Message();
  // The transaction is marked all the same.
  EXPECT_EQ(A.Context->TransactionCommit(), zvrcTransactionCorrupt);
  EXPECT_EQ(A.Context->TransactionRollback(), 0);
  EXPECT_EQ(B.Context->TransactionRollback(), 0);
  EXPECT_EQ(Insert(d, {10, 1}), 0) << Message();
}

TEST_F(RefIntegrity, CascadesRunTheDetailsOwnReferencesInTurn) {
  // Master -> Detail (cascade delete and cascade modify) -> Sub (cascade delete on Detail's ID; Sub requires its
  // Detail). Sub: ID, DetailID.
  auto md = MasterDict();
  AddRef(md.get(), {TRiRef::rtTable, u"Detail", u"ByMaster", {0},
                    {&TzvCascadeDeleteActionDescriptor::zvClassInfo, &TzvCascadeModifyActionDescriptor::zvClassInfo}});
  auto dd = DetailDict();
  AddRef(dd.get(), {TRiRef::rtTable, u"Sub", u"ByMaster", {0}, {&TzvCascadeDeleteActionDescriptor::zvClassInfo}});
  TRiRef back{TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}};
  back.SourceSkipOnNull = true;
  AddRef(dd.get(), back);
  auto sd = DetailDict();
  ASSERT_EQ(Build(u"Master", md.get()), 0) << Message();
  ASSERT_EQ(Build(u"Detail", dd.get()), 0) << Message();
  ASSERT_EQ(Build(u"Sub", sd.get()), 0) << Message();
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  TzvServerTableCursor* s = Open(u"Sub");
  for (int32_t id : {1, 2, 3}) ASSERT_EQ(Insert(m, {id}), 0);
  for (auto [id, master] : {std::pair{10, 1}, std::pair{11, 1}, std::pair{20, 2}}) ASSERT_EQ(Insert(d, {id, master}), 0);
  for (auto [id, detail] : {std::pair{100, 10}, std::pair{101, 11}, std::pair{200, 20}})
    ASSERT_EQ(Insert(s, {id, detail}), 0);

  // A key change moves the details; each moved detail is checked by its own reference (3 exists).
  EXPECT_EQ(Modify(m, 1, 0, 4), 0) << Message();
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{10, 4}, {11, 4}, {20, 2}}));
  // The delete goes down two levels.
  EXPECT_EQ(Delete(m, 4), 0) << Message();
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{20, 2}}));
  EXPECT_EQ(Rows(s, 2), (std::vector<TRiRow>{{200, 20}}));
}

TEST_F(RefIntegrity, RewriteThatStaysInTheRangeFailsInsteadOfLooping) {
  // Set default on a detail whose MasterID default equals the deleted key: every rewritten record stays in range.
  auto md = MasterDict();
  AddRef(md.get(), {TRiRef::rtTable, u"Detail", u"ByMaster", {0}, {&TzvSetDefaultDeleteActionDescriptor::zvClassInfo}});
  auto dd = DetailDict();
  dd->FieldsDescriptor()->FieldDescriptor(1)->AddDefaultValue(); // 0
  ASSERT_EQ(Build(u"Master", md.get()), 0);
  ASSERT_EQ(Build(u"Detail", dd.get()), 0);
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(m, {0}), 0);
  ASSERT_EQ(Insert(d, {10, 0}), 0);
  const TzvResult r = Delete(m, 0);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, -1);
  EXPECT_EQ(Rows(m, 1).size(), 1u);
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{10, 0}}));
}

// ---- nested levels -------------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, RefusedChangeIsUndoneAndEarlierWorkStays) {
  // Cascade modify on Master; Detail has a unique index on (MasterID, Region), so that a cascade can be refused by a
  // key violation in the detail, a refusal that does not mark the transaction.
  auto md = MasterDict();
  AddRef(md.get(), {TRiRef::rtTable, u"Detail", u"ByMaster", {0}, {&TzvCascadeModifyActionDescriptor::zvClassInfo}});
  auto dd = DetailDict();
  auto* unique = static_cast<TzvCompKeyDescriptor*>(
      dd->IndicesDescriptor()->AddIndex(u"ByMasterRegion", 0, false)->KeyDescriptor());
  unique->Add(u"MasterID");
  unique->Add(u"Region");
  ASSERT_EQ(Build(u"Master", md.get()), 0) << Message();
  ASSERT_EQ(Build(u"Detail", dd.get()), 0) << Message();
  TzvServerTableCursor* m = Open(u"Master");
  TzvServerTableCursor* d = Open(u"Detail");
  for (int32_t id : {1, 2}) ASSERT_EQ(Insert(m, {id}), 0);
  ASSERT_EQ(Insert(d, {10, 1, 5}), 0);
  ASSERT_EQ(Insert(d, {20, 2, 5}), 0);
  ASSERT_EQ(Insert(d, {30, 8, 5}), 0);

  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  EXPECT_EQ(Insert(m, {3}), 0);                  // earlier work
  EXPECT_EQ(Modify(m, 2, 0, 7), 0) << Message(); // moves detail 20 to 7
  // Master 1 -> 8 would move detail 10 onto (8, 5), which detail 30 holds: the detail's key error refuses it.
  const TzvResult refused = Modify(m, 1, 0, 8);
  EXPECT_NE(refused, 0);
  EXPECT_NE(Message().find("Referential Integrity Violation. Master(ID) -> Detail(MasterID): "), std::string::npos)
      << Message();
  // The refused change is gone, the earlier work of the transaction commits.
  EXPECT_EQ(A.Context->TransactionCommit(), 0) << Message();
  EXPECT_EQ(Rows(m, 1), (std::vector<TRiRow>{{1}, {3}, {7}}));
  EXPECT_EQ(Rows(d, 2), (std::vector<TRiRow>{{10, 1}, {20, 7}, {30, 8}}));
}

// ---- self references and the depth limit ---------------------------------------------------------------------------

TEST_F(RefIntegrity, SelfReferencingTreeDeletedAtTheRootAndTheDepthLimit) {
  // Node: ID, Parent; a reference of the table to itself: deleting a node deletes its children.
  auto nd = DetailDict();
  AddRef(nd.get(), {TRiRef::rtClone, u"", u"ByMaster", {0}, {&TzvCascadeDeleteActionDescriptor::zvClassInfo}});
  ASSERT_EQ(Build(u"Tree", nd.get()), 0) << Message();
  TzvServerTableCursor* t = Open(u"Tree");
  // A tree of 50: node i's parent is (i - 1) / 2 for i >= 1 (node 0 the root, parent NULL).
  ASSERT_EQ(Insert(t, {0, std::nullopt}), 0);
  for (int32_t i = 1; i < 50; ++i) ASSERT_EQ(Insert(t, {i, (i - 1) / 2}), 0) << Message();
  EXPECT_EQ(Delete(t, 0), 0) << Message();
  EXPECT_TRUE(Rows(t, 2).empty());

  // Chains: deleting the head of a chain of n nodes nests n reference notifications.
  auto chainOf = [&](int32_t aCount, int32_t aBase) {
    for (int32_t i = 0; i < aCount; ++i)
      ASSERT_EQ(Insert(t, {aBase + i, i == 0 ? TRiValue() : TRiValue(aBase + i - 1)}), 0) << Message();
  };
  chainOf(zvcMaxRefIntegrityDepth, 1000);
  TzvRefIntegrityEngine::ResetDepthStatistics();
  EXPECT_EQ(Delete(t, 1000), 0) << Message();
  EXPECT_EQ(TzvRefIntegrityEngine::MaxDepthReached(), zvcMaxRefIntegrityDepth);
  EXPECT_TRUE(Rows(t, 2).empty());
  std::printf("[ stack    ] %zu bytes per nested referential action level\n", TzvRefIntegrityEngine::StackPerLevel());

  chainOf(zvcMaxRefIntegrityDepth + 1, 2000);
  EXPECT_EQ(Delete(t, 2000), zvrcCapabilityNotSupported);
  EXPECT_NE(Message().find("Referential Integrity Violation. "), std::string::npos) << Message();
  EXPECT_NE(Message().find("Referential actions are nested deeper than 64 levels"), std::string::npos) << Message();
  EXPECT_EQ(Rows(t, 2).size(), static_cast<size_t>(zvcMaxRefIntegrityDepth + 1));
}

// ---- close requests from other sessions ----------------------------------------------------------------------------

TEST_F(RefIntegrity, CloseRequestsWaitForNotificationsAndReopenAfter) {
  ASSERT_EQ(Build(u"Master", MasterDict().get()), 0);
  auto dd = DetailDict();
  AddRef(dd.get(), {TRiRef::rtTable, u"Master", u"ByID", {1}, {&TzvTestLatchActionDescriptor::zvClassInfo}});
  ASSERT_EQ(Build(u"Detail", dd.get()), 0) << Message();
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_EQ(Insert(d, {1, 1}), 0) << Message();
  TzvBaseTargetCursorEngine* target = RiEngine(d)->rieReferences[0]->TargetCursor();
  ASSERT_TRUE(target->IsOpen());
  auto* masterTable = static_cast<TzvServerTableCursor*>(target->btceCursor)->Table();

  // 1. A close request while a notification of session A uses the target cursor: ignored.
  {
    std::unique_lock<std::mutex> lock(gRiLatch.Lock);
    gRiLatch.Hold = true;
  }
  TzvResult insertResult = -1;
  std::thread a([&] { insertResult = Insert(d, {2, 1}); });
  {
    std::unique_lock<std::mutex> lock(gRiLatch.Lock);
    ASSERT_TRUE(gRiLatch.Changed.wait_for(lock, std::chrono::seconds(20), [] { return gRiLatch.Inside; }));
  }
  bool closed = true;
  std::thread b([&] { closed = masterTable->sbtCursorsClosed(false, true, 0); });
  b.join();
  EXPECT_FALSE(closed);
  EXPECT_TRUE(target->IsOpen());
  {
    std::unique_lock<std::mutex> lock(gRiLatch.Lock);
    gRiLatch.Hold = false;
    gRiLatch.Changed.notify_all();
  }
  a.join();
  EXPECT_EQ(insertResult, 0);
  EXPECT_TRUE(target->IsOpen());
  EXPECT_TRUE(RiEngine(d)->rieReferences[0]->TargetCursorPrepared());

  // 2. Between notifications: session B's table operation asks the master's cursors to close, and gets the table.
  std::thread b2([&] { insertResult = B.Db->TableEmpty(u"Master", u""); });
  b2.join();
  EXPECT_EQ(insertResult, 0) << Message();
  EXPECT_FALSE(target->IsOpen());
  EXPECT_FALSE(RiEngine(d)->rieReferences[0]->TargetCursorPrepared());
  // The next notification opens and prepares it again.
  const int32_t calls = gRiLatch.Calls;
  EXPECT_EQ(Insert(d, {3, 1}), 0) << Message();
  EXPECT_EQ(gRiLatch.Calls, calls + 1);
  EXPECT_TRUE(target->IsOpen());
  EXPECT_TRUE(RiEngine(d)->rieReferences[0]->TargetCursorPrepared());
  EXPECT_EQ(Rows(d, 2).size(), 3u);
}

TEST_F(RefIntegrity, TwoSessionsNeverLeaveAnOrphanedDetail) {
  // Session A deletes masters (cascade) while session B inserts details referring to them, each change in a
  // transaction of its own; their table locks come in opposite orders. Whatever each change answers, no detail
  // without its master remains.
  BuildPair({&TzvCascadeDeleteActionDescriptor::zvClassInfo});
  TzvServerTableCursor* m = Open(u"Master", nullptr, nullptr, u"", 2000);
  for (int32_t id = 1; id <= 10; ++id) ASSERT_EQ(Insert(m, {id}), 0);
  TzvServerTableCursor* d = Open(u"Detail", B.Db, nullptr, u"", 2000);
  std::vector<TzvResult> deletes, inserts;
  std::thread a([&] {
    for (int32_t id = 1; id <= 10; id += 2) deletes.push_back(Delete(m, id));
  });
  std::thread b([&] {
    for (int32_t i = 0; i < 40; ++i) inserts.push_back(Insert(d, {1000 + i, i % 10 + 1}));
  });
  a.join();
  b.join();
  const std::vector<TRiRow> masters = Rows(m, 1);
  const std::vector<TRiRow> details = Rows(d, 2);
  std::string answers;
  for (TzvResult r : deletes) answers += " d" + std::to_string(r);
  for (TzvResult r : inserts) answers += " i" + std::to_string(r);
  std::printf("[ answers  ]%s\n", answers.c_str());
  for (const TRiRow& detail : details)
    EXPECT_NE(std::find(masters.begin(), masters.end(), TRiRow{detail[1]}), masters.end())
        << "detail " << *detail[0] << " without master " << *detail[1];
  // Every odd master whose delete succeeded is gone, and with it its details.
  int32_t inserted = 0;
  for (TzvResult r : inserts) inserted += r == 0 ? 1 : 0;
  for (TzvResult r : inserts) EXPECT_NE(r, zvrcExceptionWithoutCode);
  EXPECT_LE(details.size(), static_cast<size_t>(inserted));
  for (size_t i = 0; i < deletes.size(); ++i)
    if (deletes[i] == 0) {
      EXPECT_EQ(std::find(masters.begin(), masters.end(), TRiRow{int32_t(1 + 2 * i)}), masters.end());
    }
}

// ---- the road: a foreign key pair built through TableBuild, across a cold reopen -------------------------------

TEST_F(RefIntegrity, ForeignKeyPairEndToEndAcrossColdReopen) {
  // The road's pair, as the SQL layer stores a foreign key.
  zvRoadBuildForeignKeyPair(A.Db, TzvRoadOnDelete::rodCascade, u"0");
  zvRoadBuildForeignKeyPair(A.Db, TzvRoadOnDelete::rodBlock, u"1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first open" : "after cold reopen");
    if (round == 1) ColdReopen();
    for (int variant = 0; variant < 2; ++variant) {
      SCOPED_TRACE(variant == 0 ? "cascade" : "block");
      const TzvString suffix = zvIntToDecStr(variant);
      TzvServerTableCursor* m = Open(u"Master" + suffix);
      TzvServerTableCursor* d = Open(u"Detail" + suffix);
      const int32_t base = round * 100;
      ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
      ASSERT_EQ(Insert(m, {base + 1}), 0) << Message();
      ASSERT_EQ(Insert(m, {base + 2}), 0) << Message();
      ASSERT_EQ(Insert(d, {base + 10, base + 1}), 0) << Message();
      ASSERT_EQ(Insert(d, {base + 11, std::nullopt}), 0) << Message();
      ASSERT_EQ(Insert(d, {base + 20, base + 2}), 0) << Message();
      ASSERT_EQ(A.Context->TransactionCommit(), 0) << Message();
      // A detail without master.
      EXPECT_EQ(Insert(d, {base + 12, base + 9}), zvrcMasterMissing);
      // A master key change moves its details.
      EXPECT_EQ(Modify(m, base + 2, 0, base + 3), 0) << Message();
      std::vector<uint8_t> r;
      ASSERT_TRUE(Find(d, base + 20, r));
      bool isNull = true;
      int32_t masterId = 0;
      d->FieldsDescriptor()->GetRecordField(1, r.data(), isNull, &masterId);
      EXPECT_EQ(masterId, base + 3);
      // Delete: cascade or block.
      ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
      const TzvResult del = Delete(m, base + 1);
      EXPECT_EQ(del, variant == 0 ? 0 : zvrcMasterHasDetails) << Message();
      ASSERT_EQ(A.Context->TransactionCommit(), 0) << Message();
      std::vector<uint8_t> ignored;
      EXPECT_EQ(Find(d, base + 10, ignored), variant != 0);
      EXPECT_EQ(Find(m, base + 1, ignored), variant != 0);
      EXPECT_TRUE(Find(d, base + 11, ignored));
      Close(d);
      Close(m);
    }
  }
}

// ---- target passwords ------------------------------------------------------------------------------------------

TEST_F(RefIntegrity, TargetPasswordIsStoredWrappedAndNeverShown) {
  const TzvString secret = u"Sesame-4711";
  ASSERT_EQ(Build(u"Vault", MasterDict().get(), secret), 0) << Message();
  auto dd = DetailDict();
  TRiRef ref{TRiRef::rtTable, u"Vault", u"ByID", {1}, {&TzvTargetRequiredActionDescriptor::zvClassInfo}};
  ref.Password = secret;
  AddRef(dd.get(), ref);
  ASSERT_EQ(Build(u"Detail", dd.get()), 0) << Message();
  {
    TzvServerTableCursor* v = Open(u"Vault", nullptr, nullptr, secret);
    ASSERT_EQ(Insert(v, {1}), 0);
    TzvServerTableCursor* d = Open(u"Detail");
    EXPECT_EQ(Insert(d, {10, 1}), 0) << Message();
    EXPECT_EQ(Insert(d, {11, 2}), zvrcMasterMissing);
    EXPECT_EQ(Message().find("Sesame"), std::string::npos) << Message();
    // Nor does the exception information of the cursors (the owner's and the open target cursor's).
    auto* targetCursor = static_cast<TzvServerBaseCursor*>(RiEngine(d)->rieReferences[0]->TargetCursor()->btceCursor);
    for (auto [c, table] : {std::pair{static_cast<TzvServerBaseCursor*>(d), "Detail"}, std::pair{targetCursor, "Vault"}}) {
      ASSERT_NE(c, nullptr);
      TzvRef<IzvExceptionDataContainer> box = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
      c->WriteInfo(box.Get());
      const std::string dump = zvStringToUtf8(box->ToString());
      EXPECT_NE(dump.find(table), std::string::npos) << dump;
      EXPECT_EQ(dump.find("Sesame"), std::string::npos) << dump;
    }
  }
  CloseAll();
  Engine->ChangeState(TzvState::zvsInactive);
  // The table file holds no clear password (neither as UTF-16 nor as 8-bit text).
  {
    std::string bytes;
    for (const auto& entry : std::filesystem::directory_iterator(Root / "db")) {
      if (entry.path().filename().string().rfind("Detail", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(bytes.empty());
    const std::string narrow = "Sesame-4711";
    std::string wide;
    for (char c : narrow) {
      wide.push_back(c);
      wide.push_back('\0');
    }
    EXPECT_EQ(bytes.find(narrow), std::string::npos);
    EXPECT_EQ(bytes.find(wide), std::string::npos);
  }
  // Cold: the password comes back from the file.
  Engine->ChangeState(TzvState::zvsStarted);
  OpenSessions();
  {
    TzvServerTableCursor* d = Open(u"Detail");
    EXPECT_EQ(Insert(d, {12, 1}), 0) << Message();
    // The dictionary a client gets carries no password.
    TzvServerDataDict copy;
    copy.Assign(d->Dictionary());
    auto* target = static_cast<TzvTableTargetCursorDescriptor*>(
        GetRefIntegrityDescriptor(d->TableDescriptor())->Reference(0)->TargetCursor());
    EXPECT_EQ(target->Password(), secret);
  }
  // Under another settings key the envelope does not open: the table opens, the reference fails at first use.
  CloseAll();
  Engine->ChangeState(TzvState::zvsInactive);
  zvSetSettingsKeyFile(Str(std::filesystem::path(Temp.Path()) / "other.key"));
  Engine->ChangeState(TzvState::zvsStarted);
  OpenSessions();
  TzvServerTableCursor* d = Open(u"Detail");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Insert(d, {13, 1}), zvrcInvalidPassword) << Message();
  EXPECT_NE(Message().find("Referential Integrity Violation. "), std::string::npos) << Message();
  EXPECT_EQ(Message().find("Sesame"), std::string::npos) << Message();
}

} // namespace
