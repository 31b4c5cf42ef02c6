/*
 * Checks how a server session treats aliases, database opening, sharing, passwords, class lists,
 * the client locale, failure and transaction contexts. The fixture gives the engine an alias
 * handler that answers from memory, so a test can put aliases straight into its map, past the
 * session's own checks, and read its call log to see whether the session asked it at all.
 * Extenders attached to the session share one monitor and one journal, and can refuse an operation
 * or add to its data. Engine, session and data folder come from the base fixture, which must be
 * set up before the handler is installed.
 */
#include "zvsrSessionFixture.h"

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "zvsdLocaleDescriptor.h"
#include "zvsrIndexEngine.h"
#include "zvsrServerTransContext.h"

using namespace zvsrtest;
namespace fs = std::filesystem;

namespace {

// An alias handler that answers from a map and records which operations ran.
class TRecordingAliasHandler : public TzvBaseAliasHandler {
public:
  void Clear() override { Paths.clear(); }
  // Stores the path even when AddResult reports a failure, and replaces the path of an alias that
  // already exists.
  TzvResult Add(const TzvString& aAlias, const TzvString& aPath, bool) override {
    Calls.push_back(u"Add");
    Paths[aAlias] = aPath;
    return AddResult;
  }
  // The map's erase returns the number of entries removed, so 0 means that the alias was unknown.
  TzvResult Delete(const TzvString& aAlias) override {
    Calls.push_back(u"Delete");
    return Paths.erase(aAlias) != 0 ? 0 : zvrcUnknownDatabase;
  }
  // Erases the old entry before storing the new one, so keeping the name and changing only the
  // path works as well. An unknown alias leaves the map as it was.
  TzvResult Modify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath, bool) override {
    Calls.push_back(u"Modify");
    if (Paths.erase(aAlias) == 0) return zvrcUnknownDatabase;
    Paths[aNewName] = aNewPath;
    return 0;
  }
  // Appends the descriptors first and returns ListResult afterwards, so a test can have a filled
  // list together with an error code. aList is not cleared here.
  TzvResult GetList(std::vector<std::unique_ptr<TzvAliasDescriptor>>& aList) override {
    Calls.push_back(u"GetList");
    for (const auto& [name, path] : Paths) {
      auto d = std::make_unique<TzvAliasDescriptor>();
      d->adAlias = name;
      d->adPath = path;
      aList.push_back(std::move(d));
    }
    return ListResult;
  }
  // Leaves aPath untouched when the alias is unknown.
  TzvResult GetPath(const TzvString& aAlias, TzvString& aPath) override {
    Calls.push_back(u"GetPath");
    auto it = Paths.find(aAlias);
    if (it == Paths.end()) return zvrcUnknownDatabase;
    aPath = it->second;
    return 0;
  }
  // Being ordered, the map lists its names by character value, with capitals before small letters;
  // tests that check list positions rely on this.
  std::map<TzvString, TzvString> Paths;
  // Each operation is logged before its outcome is known, so failed calls count too. An empty log
  // means that the session never got as far as the handler.
  std::vector<TzvString> Calls;
  TzvResult AddResult = 0;
  TzvResult ListResult = 0;
};

// A component that counts the notifications it hears as a dependent of the alias handler.
class TListener : public TzvComponent {
public:
  using TzvComponent::TzvComponent;
  // Counts a single kind of notification but passes every one on, so the base class keeps its own
  // handling.
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override {
    if (aNotifyOp == 8) ++Heard;
    TzvComponent::HandleNotification(aSender, aNotifyOp, aData);
  }
  int Heard = 0;
};

// Records the number of arguments of every notification and adds a password in eaBuildPasswords.
class TArgsExtender : public TzvRecordingExtender {
public:
  using TzvRecordingExtender::TzvRecordingExtender;
  // The count is taken before the base class runs, so it is there even for a notification that
  // ends in a refusal. The void pointer is cast without a check, which holds only because the
  // action was tested first: under another action it could point to something else.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    ArgCounts.push_back(static_cast<int>(aArgs.size()));
    if (aAction == TzvEngineAction::eaBuildPasswords && !aBefore)
      for (const TzvEngineArg& a : aArgs)
        if (auto* p = std::get_if<void*>(&a)) static_cast<TzvUnicodeStrings*>(*p)->push_back(u"fromExtender");
    return TzvRecordingExtender::Notify(aAction, aBefore, aArgs);
  }
  std::vector<int> ArgCounts;
};

class ServerSession : public TSessionFixture {
protected:
  void SetUp() override {
    TSessionFixture::SetUp();
    Handler = new TRecordingAliasHandler();
    Engine->SetAliasHandler(Handler);
  }
  // The base goes first, while the monitor still exists, because extenders made by Attach were
  // built on that monitor. Swapping the two would take it away while the session could still be
  // notifying them.
  void TearDown() override {
    TSessionFixture::TearDown();
    Monitor.reset();
  }
  // The first call creates the monitor and later calls reuse it, so all extenders of a test report
  // to the same journal. Their entries carry the name "X".
  TArgsExtender* Attach(TzvExtendableServerObject* aObject) {
    if (!Monitor) Monitor.reset(new TzvRecordingMonitor(&Journal));
    return new TArgsExtender(Monitor.get(), aObject, "X", &Journal);
  }
  TRecordingAliasHandler* Handler = nullptr;
  TzvNotifyJournal Journal;
  TOwned<TzvRecordingMonitor> Monitor;
};

} // namespace

// ---- aliases -------------------------------------------------------------------------------------------------------

TEST_F(ServerSession, AliasOperationsCheckNamesFirst) {
  TzvString path;
  TzvStringList list(true);
  // Adding reports a bad name as such, whereas the operations below treat an empty name like an
  // alias that does not exist.
  EXPECT_EQ(Session->AliasAdd(u"", Under("db"), false), zvrcInvalidAliasName);
  EXPECT_EQ(Session->AliasAdd(u"bad/name", Under("db"), false), zvrcInvalidAliasName);
  EXPECT_EQ(Session->AliasDelete(u""), zvrcUnknownDatabase);
  EXPECT_EQ(Session->AliasModify(u"", u"B", Under("db"), false), zvrcUnknownDatabase);
  EXPECT_EQ(Session->AliasGetPath(u"", path), zvrcUnknownDatabase);
  // The handler logs a call before it looks at the name, so the empty log proves that the session
  // itself refused.
  EXPECT_TRUE(Handler->Calls.empty());
}

TEST_F(ServerSession, WithoutAHandlerEveryAliasOperationNamesItself) {
  // Takes back the handler that SetUp installed.
  Engine->SetAliasHandler(nullptr);
  TzvString path;
  TzvStringList list(true);
  // The calls are stored as lambdas and run in the loop below. They capture path and list by
  // reference, so both must be declared before the table and outlive it.
  const std::vector<std::pair<std::function<TzvResult()>, TzvString>> cases = {
      {[&] { return Session->AliasAdd(u"A", Under("db"), false); }, u"AliasAdd"},
      {[&] { return Session->AliasDelete(u"A"); }, u"AliasDelete"},
      {[&] { return Session->AliasModify(u"A", u"B", Under("db"), false); }, u"AliasModify"},
      {[&] { return Session->AliasGetList(list); }, u"AliasGetList"},
      {[&] { return Session->AliasGetPath(u"A", path); }, u"AliasGetPath"},
      {[&] {
         // Opening by alias name needs the handler too, but its message names the alias type in
         // place of an operation.
         TzvAbstractDatabase* db = nullptr;
         return Session->DatabaseOpen(db, u"Name", u"A", nullptr, TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, 1000);
       },
       u"AliasType = 'Name'"},
  };
  for (const auto& [call, name] : cases) {
    SCOPED_TRACE(zvStringToUtf8(name));
    EXPECT_EQ(call(), zvrcCapabilityNotSupported);
    // The expected text is put together from the table, for example "AliasAdd requires an
    // AliasHandler". The message has to be read right after the call, before the next case
    // replaces it.
    EXPECT_NE(LastMessage().find(name + u" requires an AliasHandler"), TzvString::npos);
  }
}

TEST_F(ServerSession, AliasListDropsNamesClientsCannotUse) {
  // Two of the four names must go: one contains a slash, the other starts with a blank. The
  // handler lists " lead", "Good", "Other", "bad/name" in that order, which leaves Good at 0 and
  // Other at 1.
  Handler->Paths = {{u"Good", u"/x"}, {u"bad/name", u"/y"}, {u" lead", u"/z"}, {u"Other", u"/w"}};
  Handler->ListResult = zvrcObjectNotFound; // filtered whatever the handler answered
  TzvStringList owning(true);
  EXPECT_EQ(Session->AliasGetList(owning), zvrcObjectNotFound);
  ASSERT_EQ(owning.Count(), 2);
  EXPECT_EQ(owning.Strings(0), u"Good");
  // Each name in this list carries its descriptor as the attached object, which is how the path
  // reaches the caller.
  EXPECT_EQ(static_cast<TzvAliasDescriptor*>(owning.Objects(0))->adPath, u"/x");
  EXPECT_EQ(owning.Strings(1), u"Other");
  // The same filter must hold for a list constructed without the flag, and when the handler
  // reports success.
  TzvStringList names;
  Handler->ListResult = 0;
  EXPECT_EQ(Session->AliasGetList(names), 0);
  EXPECT_EQ(names.Count(), 2);
}

TEST_F(ServerSession, ChangesAreBroadcastToTheHandlersDependentsWhateverTheResult) {
  TOwned<TListener> listener(new TListener(nullptr));
  Handler->AddDependent(listener.get());
  TzvString path;
  EXPECT_EQ(Session->AliasAdd(u"A", Under("db"), false), 0);
  // No alias "Missing" exists, so the handler fails, yet the change must still be announced.
  EXPECT_EQ(Session->AliasModify(u"Missing", u"B", Under("db"), false), zvrcUnknownDatabase);
  EXPECT_EQ(Session->AliasDelete(u"A"), 0);
  EXPECT_EQ(Session->AliasGetPath(u"A", path), zvrcUnknownDatabase);
  // Add, the failed modify and delete make three; reading a path changes nothing and is not
  // announced.
  EXPECT_EQ(listener->Heard, 3);
  // Detached while both objects exist: the listener is destroyed at the end of this test, whereas
  // the handler stays with the engine.
  Handler->RemoveDependent(listener.get());
}

TEST_F(ServerSession, ExtendersSeeAliasOperationsAndCanVetoThem) {
  TArgsExtender* x = Attach(Session);
  TzvString path;
  TzvStringList list(true);
  // The order of these five calls fixes the expected counts: add 3, modify 4, get path 2, get list
  // 1 and delete 1, each twice. The whole vector is compared, so one more notification or a
  // swapped call fails the test.
  ASSERT_EQ(Session->AliasAdd(u"A", Under("db"), true), 0);
  ASSERT_EQ(Session->AliasModify(u"A", u"B", Under("db"), false), 0);
  ASSERT_EQ(Session->AliasGetPath(u"B", path), 0);
  ASSERT_EQ(Session->AliasGetList(list), 0);
  ASSERT_EQ(Session->AliasDelete(u"B"), 0);
  // Each operation before and after, with the argument lists of the engine notifications.
  EXPECT_EQ(x->ArgCounts, (std::vector<int>{3, 3, 4, 4, 2, 2, 1, 1, 1, 1}));

  // A refusal before the work is the result and the handler is not asked; a refusal afterwards is ignored.
  Handler->Calls.clear();
  x->Results[TzvEngineAction::eaAliasAdd] = zvrcInvalidPassword;
  EXPECT_EQ(Session->AliasAdd(u"C", Under("db"), false), zvrcInvalidPassword);
  EXPECT_TRUE(Handler->Calls.empty());
  // Drops the refusal set for adding, so that only the one set next can act.
  x->Results.clear();
  // This time the code goes through Throws, not Results, and must come back as the result all the
  // same. B was deleted above, so without the extender the answer would be zvrcUnknownDatabase;
  // the two cases cannot be confused.
  x->Throws[TzvEngineAction::eaAliasGetPath] = zvrcInvalidPassword;
  EXPECT_EQ(Session->AliasGetPath(u"B", path), zvrcInvalidPassword);
}

TEST_F(ServerSession, AliasChangesStayInsideTheDataFolders) {
  const TzvString outside = Str(fs::path(Temp.Path()) / "outside");
  // In "db/../../outside" the first ".." only returns to the root and the second leaves it, so the
  // path has to be resolved before it is judged. The root with "2" appended begins with the same
  // characters but is another folder, so a plain comparison of text prefixes would wrongly let it
  // in.
  const std::vector<std::pair<const char*, std::function<TzvResult()>>> refused = {
      {"add outside", [&] { return Session->AliasAdd(u"A", outside, false); }},
      {"add climbing out", [&] { return Session->AliasAdd(u"A", Under("db/../../outside"), false); }},
      {"add root", [&] { return Session->AliasAdd(u"A", u"/", true); }},
      {"add a sibling with the root as prefix", [&] { return Session->AliasAdd(u"A", Str(Root) + u"2", true); }},
      {"modify outside", [&] { return Session->AliasModify(u"Known", u"Known", outside, false); }},
  };
  // Known really exists, so refusing to modify it can only be due to the new path.
  Handler->Paths[u"Known"] = Under("db");
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    // Emptied for each case, so that the check below speaks for this call alone.
    Handler->Calls.clear();
    EXPECT_EQ(call(), zvrcCannotAccessDirectory);
    EXPECT_TRUE(Handler->Calls.empty());
  }
  // Inside, also folders that do not exist yet (the handler may create them) and relative paths.
  EXPECT_EQ(Session->AliasAdd(u"New", Under("later/sub"), true), 0);
  // A relative path counts from the data folder, not from the working folder of the process.
  EXPECT_EQ(Session->AliasAdd(u"Rel", u"db", false), 0);
  // The handler gets a relative path as the folder it was checked as, not one it would take from the working folder;
  // an absolute path as written.
  EXPECT_EQ(Handler->Paths[u"Rel"], Under("db") + u"/");
  // Resolves to db/sub although no folder "later" was created: the recording handler only stores
  // paths and makes no directories.
  EXPECT_EQ(Session->AliasModify(u"Rel", u"Rel", u"later/../db/sub", true), 0);
  EXPECT_EQ(Handler->Paths[u"Rel"], Under("db/sub") + u"/");
  // Without the closing slash that the resolved relative paths get, which shows that the absolute
  // path was passed on unchanged.
  EXPECT_EQ(Handler->Paths[u"New"], Under("later/sub"));
}

// ---- opening databases ---------------------------------------------------------------------------------------------

TEST_F(ServerSession, AliasTypesAreCheckedIgnoringCase) {
  Handler->Paths[u"Db"] = Under("db");
  TzvAbstractDatabase* db = nullptr;
  for (const char16_t* type : {u"Name", u"NAME", u"name"}) {
    // The alias itself is always written as stored; only the spelling of the type varies.
    ASSERT_EQ(Session->DatabaseOpen(db, type, u"Db", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000),
              0);
    TzvString alias;
    db->GetAlias(alias);
    EXPECT_EQ(alias, u"Db");
    db->Free();
  }
  ASSERT_EQ(Session->DatabaseOpen(db, u"pAtH", Under("db"), nullptr, TzvOpenMode::omReadWrite,
                                  TzvShareMode::smShared, 1000),
            0);
  // Starts with a value so that the check below proves GetAlias overwrites it with an empty string
  // for a database opened by path.
  TzvString alias = u"x";
  db->GetAlias(alias);
  EXPECT_EQ(alias, u"");
  db->Free();
  // db still holds the pointer freed just above, so the null check further down shows that a
  // failed open resets the caller's variable.
  EXPECT_EQ(Session->DatabaseOpen(db, u"Table", u"Db", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            zvrcCapabilityNotSupported);
  EXPECT_NE(LastMessage().find(u"AliasType 'Table' not supported"), TzvString::npos);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(Session->DatabaseOpen(db, u"Name", u"Unknown", nullptr, TzvOpenMode::omReadWrite,
                                  TzvShareMode::smShared, 1000),
            zvrcUnknownDatabase);
}

TEST_F(ServerSession, SpellingsOfOneDirectoryShareOneFolder) {
  // The link has to exist before the loop, as the last spelling goes through it.
  fs::create_symlink(Root / "db", Root / "link");
  Handler->Paths[u"Db"] = Under("db");
  // Covers a closing slash, a "." component, blanks around the path, a relative path and a
  // symbolic link.
  const std::vector<TzvString> spellings = {Under("db"), Under("db/"), Under("./db"), u"  " + Under("db") + u" ",
                                            u"db", Under("link")};
  TzvServerFolder* first = nullptr;
  for (const TzvString& p : spellings) {
    SCOPED_TRACE(zvStringToUtf8(p));
    TzvAbstractDatabase* db = nullptr;
    ASSERT_EQ(OpenPath(Session, p, db), 0);
    auto* sdb = static_cast<TzvServerDatabase*>(db);
    // The first folder is the reference for the rest. No database is freed in this test, so the
    // folder stays in use and comparing pointers is meaningful.
    if (first == nullptr) first = sdb->Folder();
    EXPECT_EQ(sdb->Folder(), first);
    TzvString path;
    db->GetPath(path);
    // Whatever spelling was used, the database reports the real directory with links resolved and
    // a closing slash.
    EXPECT_EQ(path, Str(fs::canonical(Root / "db")) + u"/");
  }
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(Session->DatabaseOpen(db, u"Name", u"Db", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            0);
  EXPECT_EQ(static_cast<TzvServerDatabase*>(db)->Folder(), first);
  // Six spellings and one alias make seven open databases on a single folder.
  EXPECT_EQ(Engine->seFoldersListCount(), 1);
}

TEST_F(ServerSession, FoldersOutsideTheDataFoldersAreRefused) {
  // The link lies inside the data folder but its target does not; it is the target that counts.
  fs::create_symlink(fs::path(Temp.Path()) / "outside", Root / "escape");
  // Written straight into the map, because AliasAdd would refuse this path. Opening therefore has
  // to check again what the handler returns.
  Handler->Paths[u"Out"] = Str(fs::path(Temp.Path()) / "outside");
  // A missing directory inside the root has a code of its own. Here it is an error, whereas
  // AliasAdd accepts a folder that does not exist yet.
  const std::vector<std::pair<TzvString, TzvResult>> cases = {
      {Str(fs::path(Temp.Path()) / "outside"), zvrcCannotAccessDirectory},
      {Under("db/../../outside"), zvrcCannotAccessDirectory},
      {u"../outside", zvrcCannotAccessDirectory},
      {Under("escape"), zvrcCannotAccessDirectory},
      {u"/", zvrcCannotAccessDirectory},
      {Under("missing"), zvrcAliasDirectoryNotFound},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(zvStringToUtf8(path));
    // A made-up pointer that is not null and is never followed, so the null check below shows that
    // the failed open wrote to it.
    TzvAbstractDatabase* db = reinterpret_cast<TzvAbstractDatabase*>(1);
    EXPECT_EQ(OpenPath(Session, path, db), code);
    EXPECT_EQ(db, nullptr);
  }
  TzvAbstractDatabase* db = nullptr;
  EXPECT_EQ(Session->DatabaseOpen(db, u"Name", u"Out", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            zvrcCannotAccessDirectory);
  EXPECT_EQ(LastMessage(), u"Cannot access directory. \"" + Str(fs::path(Temp.Path()) / "outside") + u"\"");
  // None of the refused paths may leave a folder behind in the engine's list.
  EXPECT_EQ(Engine->seFoldersListCount(), 0);
}

TEST_F(ServerSession, InMemoryFoldersNeedNoDirectory) {
  // With a data folder that does not exist, any check against the disk would make the opens below
  // fail.
  Engine->SetDataFolders(u"/nonexistent/zorvane/data");
  // Blanks around the name are dropped, so the first and third names lead to the same folder, and
  // an empty path is a name like any other.
  for (const TzvString& name : {TzvString(u"#mem"), TzvString(u""), TzvString(u"  #mem  ")}) {
    TzvAbstractDatabase* db = nullptr;
    ASSERT_EQ(OpenPath(Session, name, db), 0);
    EXPECT_TRUE(static_cast<TzvServerDatabase*>(db)->Folder()->InMemOnly());
  }
  EXPECT_EQ(Engine->seFoldersListCount(), 2); // "#mem" and ""
}

TEST_F(ServerSession, AFolderKeepsItsCacheMode) {
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(OpenPath(Session, Under("db"), db), 0);
  TzvAbstractDatabase* cache = nullptr;
  // db is still open on this folder without cache mode, and that mode holds for every later
  // database on it.
  EXPECT_EQ(Session->DatabaseCacheOpen(cache, u"Path", Under("db"), nullptr, TzvOpenMode::omReadWrite,
                                       TzvShareMode::smShared, 1000),
            zvrcCannotAccessDirectory);
  // The result code is the same as for a path outside the data folders; only the message tells the
  // two apart.
  EXPECT_NE(LastMessage().find(u"Folder already open with conflicting cache mode"), TzvString::npos);
  EXPECT_EQ(cache, nullptr);
  // A folder that is not open yet can take the cache mode.
  ASSERT_EQ(Session->DatabaseCacheOpen(cache, u"Path", u"#cache", nullptr, TzvOpenMode::omReadWrite,
                                       TzvShareMode::smShared, 1000),
            0);
  EXPECT_TRUE(cache->IsCache());
  EXPECT_FALSE(db->IsCache());
}

TEST_F(ServerSession, ShareModesOfTheDatabasesOfOneFolder) {
  using O = TzvOpenMode;
  using S = TzvShareMode;
  // The databases in open are opened first and must succeed; mode and share describe the one under
  // test, and expected is its result.
  struct TCase {
    const char* name;
    std::vector<std::pair<O, S>> open;
    O mode;
    S share;
    TzvResult expected;
  };
  // Share-read goes together with readers only, whichever side comes first: a shared writer blocks
  // it, a shared reader does not, and once it is granted a writer is refused even if that writer
  // asks for share-read itself. Exclusive tolerates no other database before or after it, not even
  // a reader.
  const std::vector<TCase> cases = {
      {"shared writers", {{O::omReadWrite, S::smShared}, {O::omReadWrite, S::smShared}}, O::omReadWrite,
       S::smShared, 0},
      {"share-read after writers", {{O::omReadWrite, S::smShared}}, O::omReadOnly, S::smShareRead,
       zvrcNoExclusiveAccess},
      {"share-read after readers", {{O::omReadOnly, S::smShared}}, O::omReadOnly, S::smShareRead, 0},
      {"writer after share-read", {{O::omReadOnly, S::smShareRead}}, O::omReadWrite, S::smShared,
       zvrcNoExclusiveAccess},
      {"reader after share-read", {{O::omReadOnly, S::smShareRead}}, O::omReadOnly, S::smShared, 0},
      {"writing share-read after share-read", {{O::omReadOnly, S::smShareRead}}, O::omReadWrite, S::smShareRead,
       zvrcNoExclusiveAccess},
      {"anything after exclusive", {{O::omReadOnly, S::smExclusive}}, O::omReadOnly, S::smShared,
       zvrcNoExclusiveAccess},
      {"exclusive after a reader", {{O::omReadOnly, S::smShared}}, O::omReadOnly, S::smExclusive,
       zvrcNoExclusiveAccess},
      {"exclusive first", {}, O::omReadWrite, S::smExclusive, 0},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The databases of a case are not closed before the next one, so each case gets its own
    // directory; on a shared one, earlier share modes would decide the result.
    const std::string dir = "share" + std::to_string(n++);
    fs::create_directories(Root / dir);
    const TzvString path = Under(dir.c_str());
    TzvServerSession* s = NewSession();
    for (const auto& [mode, share] : c.open) {
      TzvAbstractDatabase* db = nullptr;
      ASSERT_EQ(OpenPath(s, path, db, mode, share), 0);
    }
    TzvAbstractDatabase* db = nullptr;
    EXPECT_EQ(OpenPath(s, path, db, c.mode, c.share), c.expected);
    // The pointer must be null exactly when the open failed.
    EXPECT_EQ(db == nullptr, c.expected != 0);
  }
}

TEST_F(ServerSession, PrivateDatabasesIgnoreSharingAndModesFollowTheFolder) {
  TzvAbstractDatabase* first = nullptr;
  // Write-only is asked for but read-write is what the database gets, as the next line checks.
  ASSERT_EQ(OpenPath(Session, Under("db"), first, TzvOpenMode::omWriteOnly, TzvShareMode::smExclusive), 0);
  EXPECT_EQ(static_cast<TzvServerDatabase*>(first)->OpenMode(), TzvOpenMode::omReadWrite);
  auto* server = static_cast<TzvServerSession*>(Session);
  TzvServerFolder* folder = static_cast<TzvServerDatabase*>(first)->Folder();
  TzvAbstractDatabase* other = nullptr;
  // This call and the next differ only in the boolean argument. With false the exclusive database
  // above blocks the open; with true the share modes are not applied.
  EXPECT_EQ(server->ssDatabaseOpen(other, u"", nullptr, folder, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                   false, 1000),
            zvrcNoExclusiveAccess);
  ASSERT_EQ(server->ssDatabaseOpen(other, u"", nullptr, folder, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                   true, 1000),
            0);
  // The session is still usable after the refusal.
  EXPECT_EQ(Session->PasswordAdd(u"p"), 0);

  // A read-only engine opens every database read-only.
  TOwned<TzvServerEngine> readOnly(new TzvServerEngine(nullptr));
  readOnly->SetDataFolders(Str(Root));
  readOnly->SetOptions({TzvServerEngineOption::seoReadOnly});
  auto* s = zvCreateServerObject<TTestSession>(readOnly.get(), 1000u, TzvString(u"u"), TzvString(u""),
                                               TzvString(u""), 47500);
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(OpenPath(s, Under("db"), db, TzvOpenMode::omReadWrite), 0);
  EXPECT_EQ(static_cast<TzvServerDatabase*>(db)->OpenMode(), TzvOpenMode::omReadOnly);
  // Freed by hand while its engine exists, because readOnly destroys the engine at the end of the
  // test.
  s->Free();
}

// ---- passwords -----------------------------------------------------------------------------------------------------

TEST_F(ServerSession, PasswordListRules) {
  EXPECT_EQ(Session->PasswordAdd(u""), zvrcInvalidParameter);
  EXPECT_EQ(Session->PasswordRemove(u""), zvrcInvalidParameter);
  EXPECT_EQ(Session->PasswordRemove(u"a"), zvrcObjectNotFound);
  // Removing everything from an empty list succeeds, unlike removing one password that is not
  // there.
  EXPECT_EQ(Session->PasswordRemoveAll(), 0);
  EXPECT_EQ(Session->PasswordAdd(u"a"), 0);
  // Passwords differ by case, so "A" is a new entry while a second "a" is a duplicate.
  EXPECT_EQ(Session->PasswordAdd(u"A"), 0);
  EXPECT_EQ(Session->PasswordAdd(u"a"), zvrcNameNotUnique);
  EXPECT_EQ(Session->PasswordRemove(u"a"), 0);
  EXPECT_EQ(Session->PasswordRemove(u"a"), zvrcObjectNotFound);
  // Only "A" is left: removing "a" must not touch it.
  EXPECT_EQ(Session->PasswordCount(), 1);
  EXPECT_EQ(Session->PasswordRemoveAll(), 0);
  EXPECT_EQ(Session->PasswordCount(), 0);
}

TEST_F(ServerSession, PasswordsChangeOnlyUnderTheSessionLock) {
  // The two promises put the threads in order: locked tells the test that the other thread holds
  // the session lock, release keeps it held until the attempt below has been made.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    Session->Lock()->Lock();
    locked.set_value();
    release.get_future().wait();
    TzvResult r = 0;
    Session->Lock()->Unlock(r);
  });
  locked.get_future().wait();
  // The call has to return with an error and not wait for the lock. The holder lets go only after
  // release is set further down, so endless waiting would hang the test.
  EXPECT_EQ(Session->PasswordAdd(u"p"), zvrcSystemReentered);
  EXPECT_EQ(Session->PasswordCount(), 0);
  release.set_value();
  // Joining makes sure that the unlock is complete before the password is tried again.
  holder.join();
  EXPECT_EQ(Session->PasswordAdd(u"p"), 0);
}

TEST_F(ServerSession, TablePasswordListsTakeTheExtraPasswordAndExtenders) {
  ASSERT_EQ(Session->PasswordAdd(u"one"), 0);
  // An empty extra password adds no entry.
  EXPECT_EQ(Session->ssBuildPasswords(u"A", u"T", u""), (TzvUnicodeStrings{u"one"}));
  EXPECT_EQ(Session->ssBuildPasswords(u"A", u"T", u"two"), (TzvUnicodeStrings{u"one", u"two"}));
  Attach(Session);
  // "two" is gone, so the extra password was valid for that one list only. The extender appends
  // its entry in the after notification, behind the session's own passwords.
  EXPECT_EQ(Session->ssBuildPasswords(u"A", u"T", u""), (TzvUnicodeStrings{u"one", u"fromExtender"}));
  EXPECT_EQ(Journal.back(), zvNotifyEntry("X", TzvEngineAction::eaBuildPasswords, false));
}

// ---- class lists, locale, failure ----------------------------------------------------------------------------------

TEST_F(ServerSession, IndexEngineListLeavesOutCacheEngines) {
  // Both names are registered for the same class, so the filter can only tell them apart by the
  // name.
  TzvBaseRegisterableEngine::RegisterEngine(&TzvBaseIndexEngine::zvClassInfo, u"ZvTestPlainIndex");
  TzvBaseRegisterableEngine::RegisterEngine(&TzvBaseIndexEngine::zvClassInfo, u"ZvTestKeyCACHEIndex");
  TzvStringList list;
  const TzvResult r = Session->GetRegisteredClassList(TzvClassListType::setIndexEngines, list);
  // Done before the first assertion, since a failing ASSERT leaves the test at once and the
  // registrations would remain for later tests.
  TzvBaseRegisterableEngine::UnregisterEngine(&TzvBaseIndexEngine::zvClassInfo);
  ASSERT_EQ(r, 0);
  EXPECT_GE(list.IndexOf(u"ZvTestPlainIndex"), 0);
  EXPECT_LT(list.IndexOf(u"ZvTestKeyCACHEIndex"), 0);
  // Gives the list something to lose: even a request for an unknown list type must empty it.
  list.Add(u"stale");
  EXPECT_EQ(Session->GetRegisteredClassList(static_cast<TzvClassListType>(42), list), zvrcObjectNotFound);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ServerSession, ClientDefaultLocaleIsReadOnce) {
  ASSERT_EQ(Session->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033"), 0);
  TzvLocaleDescriptor* locale = Session->ClientDefaultLocale();
  ASSERT_NE(locale, nullptr);
  EXPECT_TRUE(locale->IsDefaultStringLiteralLocale());
  EXPECT_EQ(locale->Locale(), 1033u);
  // The option now holds a value that would give no locale, but the descriptor from the first read
  // stays, down to the same pointer.
  ASSERT_EQ(Session->OptionSet(u"SQL_DEFAULT_LOCALE", u"0"), 0);
  EXPECT_EQ(Session->ClientDefaultLocale(), locale);

  // Values that are empty, zero, negative or not a number give no locale. That answer is kept too,
  // so a valid value set later changes nothing, and each value needs a fresh session.
  for (const TzvString& value : {TzvString(), TzvString(u"0"), TzvString(u"-5"), TzvString(u"abc")}) {
    SCOPED_TRACE(zvStringToUtf8(value));
    TzvServerSession* s = NewSession();
    ASSERT_EQ(s->OptionSet(u"SQL_DEFAULT_LOCALE", value), 0);
    EXPECT_EQ(s->ClientDefaultLocale(), nullptr);
    ASSERT_EQ(s->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033"), 0);
    EXPECT_EQ(s->ClientDefaultLocale(), nullptr);
  }
}

TEST_F(ServerSession, AKickedSessionRefusesItsLock) {
  Session->Kick();
  // Changing passwords takes the session lock, which makes it a simple way to show that the lock
  // is refused.
  EXPECT_EQ(Session->PasswordAdd(u"p"), zvrcInvalidHandle);
  EXPECT_NE(LastMessage().find(u"This session has been marked as permanently failed"), TzvString::npos);
}

TEST_F(ServerSession, DumpsNeverShowPasswords) {
  // Added before the dumps are made, so that there is a password they could reveal.
  ASSERT_EQ(Session->PasswordAdd(u"t4ble-pw"), 0);
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(OpenPath(Session, Under("db"), db, TzvOpenMode::omReadWrite, TzvShareMode::smShareRead), 0);
  // The casts give both pointers one common type, which the braced list needs.
  for (TzvAbstractServerObject* object : {static_cast<TzvAbstractServerObject*>(Session),
                                          static_cast<TzvAbstractServerObject*>(db)}) {
    const TzvString dump = object->GetEncodedExceptionData(true);
    EXPECT_EQ(dump.find(u"t4ble-pw"), TzvString::npos);
    EXPECT_EQ(dump.find(u"secret"), TzvString::npos);
  }
}

TEST_F(ServerSession, DatabasesShareOnlyServerTransactionContexts) {
  TzvAbstractTransContext* context = nullptr;
  ASSERT_EQ(Session->TransContextCreate(context, 1000), 0);
  // Checks the actual class, because the cases below depend on it.
  ASSERT_NE(dynamic_cast<TzvServerTransContext*>(context), nullptr);
  TzvAbstractDatabase* a = nullptr;
  TzvAbstractDatabase* b = nullptr;
  ASSERT_EQ(Session->DatabaseOpen(a, u"Path", Under("db"), context, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            0);
  // A folder in memory joins the context that the database on disk already uses, so sharing is not
  // limited to one folder.
  ASSERT_EQ(Session->DatabaseOpen(b, u"Path", u"#mem", context, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            0);
  EXPECT_EQ(a->TransContext(), context);
  EXPECT_EQ(b->TransContext(), context);
  // Belongs to the same session but is of another class, so it is the class that gets it refused.
  TzvFakeTransContext* foreign = zvCreateServerObject<TzvFakeTransContext>(Session, 1000u);
  TzvAbstractDatabase* c = nullptr;
  EXPECT_EQ(Session->DatabaseOpen(c, u"Path", Under("db"), foreign, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            zvrcInvalidParameter);
  EXPECT_EQ(c, nullptr);
}
