// The users tables through the configuration access container: building the layout, the container's opens, the
// key wrapping, the effective-rights and stored-rights rules, the table passwords and the legacy token container.
#include <gtest/gtest.h>

#include <algorithm>

#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdStatement.h"
#include "zvsdTableDescriptor.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrSystemStorage.h"

namespace {

// Googletest builds a new fixture object for each test, so every TEST_F starts with a Scope of its
// own. Scope is constructed before the test body and destroyed after it, which means that
// containers, databases and cursors local to a body are gone before the storage scope ends. Tests
// that need other scope arguments or no storage use plain TEST.
class SecurityUsers : public ::testing::Test {
protected:
  TzvSystemStorageTestScope Scope;
};

using TTokens = TzvSecurityTokens;
constexpr TzvSecurityToken TokA = TzvSecurityToken::stAdmin, TokR = TzvSecurityToken::stRead, TokW = TzvSecurityToken::stWrite;

// Lists the tokens in the fixed order admin, read, write, so two equal sets give equal text and a
// failed comparison prints names instead of raw set values. An empty set gives "none". A token
// outside these three would not show up in the text.
std::string SecurityTokensText(TTokens aTokens) {
  std::string s;
  for (TzvSecurityToken t : {TokA, TokR, TokW})
    if (aTokens.Contains(t)) s += zvStringToUtf8(zvSecurityTokenName(t)) + " ";
  return s.empty() ? "none" : s;
}

// ---- layout and container ------------------------------------------------------------------------------------------

TEST_F(SecurityUsers, TheFirstContainerBuildsTheLayoutAndLaterOnesOnlyOpen) {
  {
    // The first container lives in its own block, so it is closed before the table is opened again
    // below and the later checks see a reopened table.
    TzvSecurityConfigAccessContainer first(true);
    ASSERT_NE(first.scacUsers, nullptr);
    ASSERT_NE(first.scacTablePasswords, nullptr);
    ASSERT_NE(first.scacTableAccessRights, nullptr);
  }
  // The pointer is kept to compare object identity: a second InitUsersDictionary call must leave
  // the existing dictionary in place and not build an equal one at a new address.
  TzvDataDictionary* built = zvUsersDictionary();
  InitUsersDictionary();
  EXPECT_EQ(zvUsersDictionary(), built) << "the dictionary is built once";
  TzvSecurityConfigAccessContainer later(false);
  // This dictionary comes from the reopened table's cursor, not from zvUsersDictionary(), so the
  // checks below cover what was stored and read back. It is used only while the container "later"
  // is alive.
  TzvDataDictionary* d = later.scacUsers->Dictionary();
  EXPECT_FALSE(zvUsersLayoutDiffers(d)) << "a table of this build must compare equal after reopening";
  struct TField {
    const char16_t* Name;
    TzvFieldType Type;
    int32_t Units;
    bool Required;
  };
  // The position in this array is the expected field number, so reordering the fields of the table
  // fails here even if all names stay the same.
  const TField fields[] = {
      {u"RecRev", TzvFieldType::zvtRecRev, 0, false},     {u"UserID", TzvFieldType::zvtGuid, 0, true},
      {u"UserName", TzvFieldType::zvtWideString, 128, true}, {u"UserUserKey", TzvFieldType::zvtBlob, 0, false},
      {u"AdminUserKey", TzvFieldType::zvtBlob, 0, false}, {u"UserAdminKey", TzvFieldType::zvtBlob, 0, false},
      {u"Disabled", TzvFieldType::zvtBoolean, 0, false},  {u"ReadAccess", TzvFieldType::zvtBoolean, 0, false},
      {u"WriteAccess", TzvFieldType::zvtBoolean, 0, false}};
  TzvFieldsDescriptor* f = d->FieldsDescriptor();
  // The count is asserted, not just expected, because the loop below indexes nine descriptors and
  // must not run on a shorter list.
  ASSERT_EQ(f->FieldCount(), 9);
  for (int32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(zvStringToUtf8(fields[i].Name));
    EXPECT_EQ(f->FieldDescriptor(i)->Name(), fields[i].Name);
    EXPECT_EQ(f->FieldDescriptor(i)->FieldType(), fields[i].Type);
    // Units of 0 in the expected list means that the size is not checked. In this list only
    // "UserName", with 128, states one.
    if (fields[i].Units != 0) {
      EXPECT_EQ(f->FieldDescriptor(i)->Units(), fields[i].Units);
    }
    EXPECT_EQ(f->FieldDescriptor(i)->Required(), fields[i].Required);
  }
  // The cast gives null for any other kind of default value, so the assert checks that UserID is
  // filled by an automatic GUID default before its ApplyAt is read.
  auto* guidDefault = dynamic_cast<TzvAutoGuidDefaultValueDescriptor*>(f->FieldDescriptor(zvufUserID)->DefaultValue());
  ASSERT_NE(guidDefault, nullptr);
  EXPECT_EQ(guidDefault->ApplyAt(), zvApplyAtBoth);
  TzvMainIndicesDescriptor* indices = d->IndicesDescriptor();
  // A missing index shows as a negative number. The assert therefore has to come before the number
  // is used to fetch the index descriptor.
  const int32_t byName = indices->GetIndexFromName(u"byUserName");
  ASSERT_GE(byName, 0);
  ASSERT_GE(indices->GetIndexFromName(u"byUserID"), 0);
  EXPECT_EQ(indices->DefaultIndex(), byName);
  auto* nameKey = static_cast<TzvCompKeyDescriptor*>(indices->IndexDescriptor(byName)->KeyDescriptor());
  auto* nameField = dynamic_cast<TzvTextKeyFieldDescriptor*>(nameKey->KeyFields(0));
  ASSERT_NE(nameField, nullptr);
  // Ignoring case in the first key field of "byUserName" goes with the rule tested further down,
  // that "ann" cannot be added once "Ann" exists.
  EXPECT_TRUE(nameField->IgnoreCase());
  for (const char16_t* nested : {u"TablePasswords", u"TableAccessRights"}) {
    SCOPED_TRACE(zvStringToUtf8(nested));
    TzvNestedTableDescriptor* t = d->TablesDescriptor()->GetTableDescriptorFromName(nested);
    ASSERT_NE(t, nullptr);
    for (const char16_t* index : {u"byUserAliasTable", u"byUserTableAlias", u"byAliasTableUser", u"byTableAliasUser"}) {
      const int32_t i = t->IndicesDescriptor()->GetIndexFromName(index);
      ASSERT_GE(i, 0) << zvStringToUtf8(index);
      // The two nested tables share their index names but not their uniqueness. "TablePasswords"
      // permits duplicates, so one user can hold several passwords for the same alias and table,
      // while "TableAccessRights" permits a single record for each user, alias and table.
      const bool dups = t->IndicesDescriptor()->IndexDescriptor(i)->Dups() != TzvIndexDups::idNone;
      EXPECT_EQ(dups, TzvString(nested) == u"TablePasswords");
    }
    EXPECT_EQ(t->IndicesDescriptor()->DefaultIndex(), t->IndicesDescriptor()->GetIndexFromName(u"byUserAliasTable"));
  }
  TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(d);
  ASSERT_NE(ri, nullptr);
  ASSERT_EQ(ri->ReferenceCount(), 2);
  // Both references must lead to "byUserAliasTable" and carry exactly one action, a cascading
  // delete, so that deleting a user also deletes the nested records that refer to it.
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ri->Reference(i)->TargetIndex(), u"byUserAliasTable");
    ASSERT_EQ(ri->Reference(i)->ActionCount(), 1);
    EXPECT_NE(dynamic_cast<TzvCascadeDeleteActionDescriptor*>(ri->Reference(i)->Action(0)), nullptr);
  }
}

// Uses TEST and not the fixture because the scope has to be made with false. FAIL() returns from
// the test body and does not throw, so the catch block cannot hide a container that opened after
// all.
TEST(SecurityUsersNoFolder, AContainerWithoutAFolderNamesTheMissingCall) {
  TzvSystemStorageTestScope scope(false);
  try {
    TzvSecurityConfigAccessContainer c(true);
    FAIL() << "opened without a folder";
  } catch (const EzvSecurityMonitorException& e) {
    EXPECT_EQ(e.ErrorString(), zvcNoSystemDatabaseText);
  }
}

// Passing false must never create the table: on an empty storage it ends in zvrcTableNotFound. The
// second half shows that this failed attempt does not stop a first container from building the
// table, and that a later one can open it while the first is still open.
TEST_F(SecurityUsers, OnlyTheFirstContainerBuildsTheTable) {
  try {
    TzvSecurityConfigAccessContainer c(false);
    FAIL() << "a later container built the table";
  } catch (const EzvSecurityMonitorException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTableNotFound);
  }
  TzvSecurityConfigAccessContainer first(true);
  TzvSecurityConfigAccessContainer later(false);
  EXPECT_NE(later.scacUsers, nullptr);
}

TEST_F(SecurityUsers, NamesDifferingOnlyInCaseAreOneUserAndTheEnumeratorCursorIsReadOnly) {
  TzvSecurityConfigAccessContainer c(true);
  TzvSecurityTestUsers users(c);
  users.AddUser(u"Ann", u"a");
  // The refused insert must also leave nothing behind; the record count of 1 at the end of this
  // test confirms that.
  EXPECT_THROW(users.AddUser(u"ann", u"b"), EzvBaseException);
  SCOPED_TRACE("enumerator");
  TzvAbstractCursor* e = c.GetCursorForEnumerator(u":TableAccessRights");
  // Frees the cursor when the test body ends, also if an exception leaves it. The guard is
  // declared after the container, so by reverse order of destruction the cursor goes first and the
  // container it came from goes last.
  struct TFree {
    TzvAbstractCursor* C;
    ~TFree() { C->Free(); }
  } freeE{e};
  PzvRecordBuffer b = e->RecordBufferAlloc();
  // Any nonzero result counts as a refusal. The buffer stays with the caller whether or not the
  // insert succeeds and has to be given back to the cursor that allocated it.
  EXPECT_NE(e->RecordInsert(TzvLockType::zvltNoLock, b, nullptr), 0);
  e->RecordBufferFree(b);
  // An empty name gives the cursor on the users table itself, while ":TableAccessRights" above
  // names a nested table.
  TzvAbstractCursor* users2 = c.GetCursorForEnumerator(u"");
  uint32_t count = 0;
  EXPECT_EQ(users2->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 1u);
  users2->Free();
}

// ---- keys ----------------------------------------------------------------------------------------------------------

TEST_F(SecurityUsers, KeysRoundTripUnderEachWrappingAndAnythingElseUnwrapsToEmpty) {
  const TzvSecurityKey userKey = zvNewSecurityKey();
  const TzvSecurityKey adminKey = zvNewSecurityKey();
  ASSERT_EQ(userKey.Bytes().size(), zvcSecurityKeyLength);
  // Two calls must give different keys. Otherwise the checks below that unwrap with the wrong key
  // would prove nothing.
  EXPECT_NE(userKey.Bytes(), adminKey.Bytes());
  const TzvBytes underPassword = zvWrapKeyWithPassword(u"Secret", userKey);
  // The wrapping key is the second argument and the wrapped key the third. The two calls swap
  // them, so each key can be recovered from the other, and mixing up the arguments would fail the
  // round trips below.
  const TzvBytes underAdmin = zvWrapKeyWithKey(nullptr, adminKey, userKey);
  const TzvBytes adminUnderUser = zvWrapKeyWithKey(nullptr, userKey, adminKey);
  EXPECT_EQ(zvUnwrapKeyWithPassword(u"Secret", underPassword).Bytes(), userKey.Bytes());
  EXPECT_EQ(zvUnwrapKeyWithKey(adminKey, underAdmin).Bytes(), userKey.Bytes());
  EXPECT_EQ(zvUnwrapKeyWithKey(userKey, adminUnderUser).Bytes(), adminKey.Bytes());
  // A wrong password or key, a damaged value and an unregistered algorithm read as no key, without an error.
  EXPECT_TRUE(zvUnwrapKeyWithPassword(u"secret", underPassword).Empty());
  // Here the user key is tried on a value wrapped under the admin key. Callers have to test for
  // Empty(), since a wrong key gives no exception.
  EXPECT_TRUE(zvUnwrapKeyWithKey(userKey, underAdmin).Empty());
  TzvBytes damaged = underPassword;
  // A single flipped bit in the third byte from the end has to make the whole value unreadable; a
  // slightly wrong key must never be returned.
  damaged[damaged.size() - 3] ^= 0x40;
  EXPECT_TRUE(zvUnwrapKeyWithPassword(u"Secret", damaged).Empty());
  // Twenty bytes cannot even hold the whole algorithm name: with a one-digit count
  // "PBKDF2-SHA256-1:BlowfishRC4" already has 27 characters. The cut value must still be handled
  // without reading past its end.
  TzvBytes cut(underPassword.begin(), underPassword.begin() + 20);
  EXPECT_TRUE(zvUnwrapKeyWithPassword(u"Secret", cut).Empty());
  EXPECT_EQ(zvWrappedAlgorithmName(underPassword), zvPasswordWrapClass(zvPasswordWrapIterations())->KeyWrapName());
  // An algorithm name that no class is registered under.
  TzvBytes renamed = underPassword;
  const auto at = std::search(renamed.begin(), renamed.end(), std::begin("Blowfish"), std::end("Blowfish") - 1);
  ASSERT_NE(at, renamed.end());
  *at = 'X';
  EXPECT_TRUE(zvUnwrapKeyWithPassword(u"Secret", renamed).Empty());
  // The empty password counts as one blank.
  const TzvBytes underEmpty = zvWrapKeyWithPassword(u"", userKey);
  EXPECT_EQ(zvUnwrapKeyWithPassword(u" ", underEmpty).Bytes(), userKey.Bytes());
  // Table passwords under the user key.
  const TzvBytes tablePassword = zvWrapTablePassword(nullptr, userKey, u"Tisch\u00e9");
  // The accented letter checks that text beyond ASCII survives wrapping. With the wrong key the
  // result is an empty text, which BuildPasswords later in this file passes over.
  EXPECT_EQ(zvUnwrapTablePassword(userKey, tablePassword), u"Tisch\u00e9");
  EXPECT_TRUE(zvUnwrapTablePassword(adminKey, tablePassword).empty());
}

// The password wrap keeps its count with it: a value made under one count opens after the count for new wraps has
// changed, and the old wrap without a work factor still opens. A stored name may not ask for an unbounded count.
TEST_F(SecurityUsers, PasswordWrapsCarryTheirIterationCount) {
  const uint32_t saved = zvPasswordWrapIterations();
  // The iteration count is a setting shared by the whole process. The guard puts it back on every
  // way out of the test, so that the counts 37 and 41 do not reach other tests.
  struct TRestore {
    uint32_t Count;
    ~TRestore() { zvSetPasswordWrapIterations(Count); }
  } restore{saved};
  const TzvSecurityKey key = zvNewSecurityKey();
  zvSetPasswordWrapIterations(37);
  const TzvBytes under37 = zvWrapKeyWithPassword(u"pw", key);
  EXPECT_EQ(zvWrappedAlgorithmName(under37), "PBKDF2-SHA256-37:BlowfishRC4");
  // The current count is now 41 while the value was made under 37. Unwrapping has to take 37 from
  // the stored name, because deriving with 41 would give another key.
  zvSetPasswordWrapIterations(41);
  EXPECT_EQ(zvUnwrapKeyWithPassword(u"pw", under37).Bytes(), key.Bytes());
  EXPECT_TRUE(zvUnwrapKeyWithPassword(u"pW", under37).Empty());
  // Builds the old form directly with the cipher, so its algorithm name has no iteration count.
  // Such values must be recognised as old and still open with the same password.
  const TzvBytes old = zvCipherEncodeData(&TzvBlowFishRC4::zvClassInfo, u"pw",
                                          TzvBytes(key.Bytes().begin(), key.Bytes().end()));
  EXPECT_TRUE(zvPasswordWrapIsOld(old));
  EXPECT_FALSE(zvPasswordWrapIsOld(under37));
  EXPECT_EQ(zvUnwrapKeyWithPassword(u"pw", old).Bytes(), key.Bytes());

  struct {
    const char* Name;
    bool Read;
    uint32_t Count;
  } names[] = {
      {"PBKDF2-SHA256-600000:BlowfishRC4", true, 600000},  {"PBKDF2-SHA256-1:BlowfishRC4", true, 1},
      {"PBKDF2-SHA256-10000000:BlowfishRC4", true, 10000000}, {"PBKDF2-SHA256-10000001:BlowfishRC4", false, 0},
      {"PBKDF2-SHA256-0:BlowfishRC4", false, 0},           {"PBKDF2-SHA256-0600:BlowfishRC4", false, 0},
      {"PBKDF2-SHA256-:BlowfishRC4", false, 0},            {"PBKDF2-SHA256-6x:BlowfishRC4", false, 0},
      {"PBKDF2-SHA256-99999999999:BlowfishRC4", false, 0}, {"BlowfishRC4", false, 0},
      {"PBKDF2-SHA256-600000:Other", false, 0},
  };
  // Accepted are plain decimal counts from 1 to 10000000 followed by ":BlowfishRC4". Zero, a
  // leading zero, a missing number, trailing letters and another cipher are refused, and so is
  // 99999999999, which exceeds the 32-bit maximum of 4294967295 and must not wrap round to an
  // acceptable count. After a refusal the count reads 0.
  for (const auto& n : names) {
    uint32_t count = 0;
    EXPECT_EQ(n.Read, zvPasswordWrapNameCount(n.Name, count)) << n.Name;
    EXPECT_EQ(n.Count, count) << n.Name;
  }
}

// ---- effective rights ----------------------------------------------------------------------------------------------

struct TRightsRecord {
  const char16_t* Alias;
  const char16_t* Table;
  // Variants and not booleans, because a stored flag can be NULL as well as true or false.
  TzvVariant Read, Write, Admin;
};

// One user with its own flags and records, the alias and table asked for, and the tokens expected.
// The user flags matter only where no record decides.
struct TRightsCase {
  const char* Name;
  bool Admin;
  const char16_t* UserName;
  TzvVariant UserRead, UserWrite;
  std::vector<TRightsRecord> Records;
  const char16_t* Alias;
  const char16_t* Table;
  TTokens Expected;
};

// For Sales and "Orders:Lines" the cases fix this order: records for the nested name under either
// alias, then (Sales, Orders), ($ALL$, Orders), (Sales, $ALL$), and last the user's own flags. The
// first record found decides alone and nothing is merged: in the first case (Sales, Orders) gives
// read only, although (Sales, $ALL$) would add write.
TEST_F(SecurityUsers, EffectiveRightsFollowTheLookupOrder) {
  const TzvVariant T(true), F(false), N = TzvVariant::Null();
  const TRightsCase cases[] = {
      {"(Sales, Orders) decides for Orders:Lines", false, u"U1", N, N,
       {{u"Sales", u"Orders", T, F, F}, {u"Sales", u"$ALL$", T, T, F}}, u"Sales", u"Orders:Lines", {TokR}},
      {"a nested table's own record comes first", false, u"U2", N, N,
       {{u"Sales", u"Orders", T, F, F}, {u"$ALL$", u"Orders:Lines", T, T, F}}, u"Sales", u"Orders:Lines", {TokR, TokW}},
      {"($ALL$, Orders) beats (Sales, $ALL$)", false, u"U3", N, N,
       {{u"$ALL$", u"Orders", F, T, F}, {u"Sales", u"$ALL$", T, T, T}}, u"Sales", u"Orders", {TokW}},
      {"(Sales, $ALL$) when nothing names the table", false, u"U4", N, N, {{u"Sales", u"$ALL$", T, N, F}}, u"Sales",
       u"Orders", {TokR}},
      {"names match ignoring case", false, u"U5", N, N, {{u"SALES", u"orders", T, T, F}}, u"Sales", u"Orders",
       {TokR, TokW}},
      {"AdminAccess gives all three", false, u"U6", N, N, {{u"Sales", u"Orders", F, F, T}}, u"Sales", u"Orders",
       {TokA, TokR, TokW}},
      {"an explicit record takes rights from an administrator", true, u"Boss", N, N,
       {{u"Sales", u"Orders", T, F, F}}, u"Sales", u"Orders", {TokR}},
      {"an administrator without records has everything", true, u"Boss2", N, N, {}, u"Sales", u"Orders", {TokA, TokR, TokW}},
      {"an administrator with an empty alias still goes on", true, u"Boss3", N, N, {}, u"", u"Orders", {TokA, TokR, TokW}},
      {"a non-administrator with an empty alias gets nothing", false, u"U7", T, T, {{u"$ALL$", u"Orders", T, T, T}},
       u"", u"Orders", {}},
      {"ReadAccess true and WriteAccess NULL: read only", false, u"U8", T, N, {}, u"Sales", u"Orders", {TokR}},
      {"global flags both false: nothing", false, u"U9", F, F, {}, u"Sales", u"Orders", {}},
      {"Administrator by name reads and writes", false, u"Administrator", F, N, {}, u"Sales", u"Orders", {TokR, TokW}},
      {"another user's records do not count", false, u"U10", N, N, {}, u"Sales", u"Orders", {}},
  };
  TzvSecurityConfigAccessContainer c(true);
  TzvSecurityTestUsers users(c);
  // Records of someone else that would decide every case if they counted.
  const TzvSecurityUserIdentity other = users.AddUser(u"Other", u"x");
  // These records match the alias and table of most cases, so a lookup that forgot to limit itself
  // to the user would grant all three tokens, for example to U10, who must get none.
  users.AddRights(other, u"Sales", u"Orders", T, T, T);
  users.AddRights(other, u"$ALL$", u"Orders", T, T, T);
  for (const TRightsCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // All cases share one table and nothing is removed between them. That works because each case
    // has a user name of its own, and user names are unique ignoring case.
    const TzvSecurityUserIdentity user = users.AddUser(k.UserName, u"pw", k.Admin, k.UserRead, k.UserWrite);
    for (const TRightsRecord& r : k.Records)
      users.AddRights(user, r.Alias, r.Table, r.Read, r.Write, r.Admin);
    EXPECT_EQ(SecurityTokensText(c.GetEffectiveAccessTokens(user, k.Alias, k.Table)), SecurityTokensText(k.Expected));
  }
}

// GetTableAccessTokens reads one stored record and never falls back to a wider one. ("Sales",
// "Lines") is not found although ($ALL$, Lines) and (Sales, $ALL$) both exist. One empty name
// stands for "$ALL$", but two empty names are refused.
TEST_F(SecurityUsers, TheStoredPairIsExactAndRefusesBadNames) {
  const TzvVariant T(true), F(false), N = TzvVariant::Null();
  TzvSecurityConfigAccessContainer c(true);
  TzvSecurityTestUsers users(c);
  const TzvSecurityUserIdentity u = users.AddUser(u"Ann", u"pw");
  users.AddRights(u, u"Sales", u"Orders", T, T, T);
  users.AddRights(u, u"$ALL$", u"Lines", T, N, F);
  users.AddRights(u, u"Sales", u"$ALL$", N, T, F);
  struct TCase {
    const char16_t* Alias;
    const char16_t* Table;
    TzvResult Result;
    TTokens Tokens;
  } cases[] = {
      {u"Sales", u"Orders", 0, {TokA}},   // AdminAccess alone here
      {u"", u"Lines", 0, {TokR}},         // an empty name is "$ALL$"
      {u"Sales", u"", 0, {TokW}},
      {u"Sales", u"Lines", zvrcObjectNotFound, {}},
      {u"", u"", zvrcInvalidParameter, {}},
      {u"Sa les ", u"Orders", zvrcInvalidParameter, {}},
      {u"Sales", u"Or/ders", zvrcInvalidParameter, {}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(k.Alias) + u"," + k.Table));
    // The set starts with a token in it, so the cases that return an error also prove that the
    // output is cleared and that a caller cannot pick up old rights.
    TTokens tokens{TokR};
    EXPECT_EQ(c.GetTableAccessTokens(u, k.Alias, k.Table, tokens), k.Result);
    EXPECT_EQ(SecurityTokensText(tokens), SecurityTokensText(k.Tokens));
  }
}

TEST_F(SecurityUsers, TablePasswordsComeInTheFourRangesInOrder) {
  TzvSecurityConfigAccessContainer c(true);
  TzvSecurityTestUsers users(c);
  const TzvSecurityUserIdentity u = users.AddUser(u"Ann", u"pw");
  const TzvSecurityUserIdentity other = users.AddUser(u"Bob", u"pw");
  // The passwords are stored from the widest range to the narrowest, the reverse of the expected
  // result, so a list in insertion order would not pass.
  users.AddTablePassword(u, u"$ALL$", u"$ALL$", u"p-all-all");
  users.AddTablePassword(u, u"$ALL$", u"Orders", u"p-all-orders");
  users.AddTablePassword(u, u"Sales", u"$ALL$", u"p-sales-all");
  users.AddTablePassword(u, u"Sales", u"Orders", u"p-sales-orders");
  users.AddTablePassword(u, u"Sales", u"Orders", u"p-sales-orders");
  users.AddTablePassword(u, u"Sales", u"Lines", u"p-sales-lines");
  users.AddTablePassword(other, u"Sales", u"Orders", u"p-bob");
  std::vector<TzvString> list;
  // The order is (Sales, Orders), (Sales, $ALL$), ($ALL$, Orders), ($ALL$, $ALL$). It differs from
  // the effective rights, where ($ALL$, Orders) comes before (Sales, $ALL$). Equal passwords are
  // not merged, so the one stored twice appears twice, and Bob's does not appear.
  EXPECT_EQ(c.BuildPasswords(u, u"Sales", u"Orders", list), 0);
  EXPECT_EQ(list, (std::vector<TzvString>{u"p-sales-orders", u"p-sales-orders", u"p-sales-all", u"p-all-orders",
                                          u"p-all-all"}));
  // ("$ALL$", "$ALL$") is offered for every table; empty names are looked up as they are, not as "$ALL$".
  list.clear();
  EXPECT_EQ(c.BuildPasswords(u, u"Other", u"Thing", list), 0);
  EXPECT_EQ(list, std::vector<TzvString>{u"p-all-all"});
  list.clear();
  // No record has an empty alias, so only the two "$ALL$" ranges for the alias contribute.
  // GetTableAccessTokens differs here, since it reads an empty name as "$ALL$".
  EXPECT_EQ(c.BuildPasswords(u, u"", u"Orders", list), 0);
  EXPECT_EQ(list, (std::vector<TzvString>{u"p-all-orders", u"p-all-all"}));
  list.clear();
  EXPECT_EQ(c.BuildPasswords(u, u"Sa/les", u"Orders", list), zvrcInvalidParameter);
  EXPECT_TRUE(list.empty());
  // The engine's own "$" tables (a restructure's new table) open in the user's session: only the passwords stored
  // for all tables are offered, nothing is refused.
  EXPECT_EQ(c.BuildPasswords(u, u"Sales", u"$REST1", list), 0);
  EXPECT_EQ(list, (std::vector<TzvString>{u"p-sales-all", u"p-all-all"}));
  list.clear();
  // Without a user record nothing is collected; a wrong user key decrypts nothing.
  TzvSecurityUserIdentity ghost = u;
  // The copy keeps its valid user key, so it is the missing user record alone that makes the list
  // stay empty.
  ghost.HasUserRecord = false;
  EXPECT_EQ(c.BuildPasswords(ghost, u"Sales", u"Orders", list), 0);
  EXPECT_TRUE(list.empty());
  TzvSecurityUserIdentity wrongKey = u;
  wrongKey.UserKey = zvNewSecurityKey();
  // Records that do not decrypt are passed over and the call still returns 0, so a wrong key looks
  // the same to the caller as having no stored passwords.
  EXPECT_EQ(c.BuildPasswords(wrongKey, u"Sales", u"Orders", list), 0);
  EXPECT_TRUE(list.empty());
}

// ---- the layout upgrade --------------------------------------------------------------------------------------------

TEST_F(SecurityUsers, AnOlderLayoutIsRestructuredAndATableOfThisBuildNeverIs) {
  {
    // The layout of an older build: no "TableAccessRights".
    InitUsersDictionary();
    // Works on a copy because the users dictionary is built once and shared. Removing parts from
    // the original would also change the layout that the stored table is later compared with.
    TzvDataDictionary* older = zvUsersDictionary()->Duplicate();
    struct TFree {
      TzvDataDictionary* D;
      ~TFree() { D->Free(); }
    } freeOlder{older};
    // The users layout has two references, so index 1 is the last one. It is taken out together
    // with the nested table, leaving no reference to a table that is gone.
    GetRefIntegrityDescriptor(older)->RemoveReference(1);
    older->TablesDescriptor()->RemoveTable(TzvString(u"TableAccessRights"));
    // Declared after the guard, so at the end of the block the database closes before the older
    // dictionary is freed, and both are gone before the container below opens the table.
    std::unique_ptr<TzvSystemDatabase> db;
    ASSERT_TRUE(zvGetSystemDatabaseEx(db));
    EXPECT_TRUE(db->EnsureTable(zvcUsersTableName, older));
    // Makes sure that the stored table really counts as different. Without this the container
    // below might simply open it, and the test would pass with no restructure.
    EXPECT_TRUE(zvUsersLayoutDiffers(db->GetTable(zvcUsersTableName)->Cursor()->Dictionary()));
  }
  // The first container restructures the table through the restructure task: afterwards it has this build's layout,
  // the nested "TableAccessRights" included.
  {
    TzvSecurityConfigAccessContainer c(true);
    EXPECT_NE(c.scacTableAccessRights, nullptr);
  }
  // The layout is read through a newly opened database after the container has closed, so the
  // check sees what was stored.
  std::unique_ptr<TzvSystemDatabase> db;
  ASSERT_TRUE(zvGetSystemDatabaseEx(db));
  EXPECT_FALSE(zvUsersLayoutDiffers(db->GetTable(zvcUsersTableName)->Cursor()->Dictionary()));
}

TEST_F(SecurityUsers, AFirstContainerOnATableOfThisBuildOnlyOpensIt) {
  { TzvSecurityConfigAccessContainer c(true); }
  // A second start only opens the table: nothing was restructured.
  TzvSecurityConfigAccessContainer again(true);
  EXPECT_NE(again.scacTableAccessRights, nullptr);
}

// ---- the restructure wait ------------------------------------------------------------------------------------------

// A task whose status answers follow a script.
class TzvSecurityTestTask : public TzvAbstractTaskInfo {
public:
  // Question is the result of asking for the status, Error the outcome of the task itself. They
  // are separate because the wait must end on either, but only a task that failed has a message to
  // pass on.
  struct TStep {
    TzvResult Question;
    bool Finished;
    uint32_t Error;
    const char16_t* Message;
  };
  // The script needs at least one step, because GetStatus always answers from one.
  TzvSecurityTestTask(std::vector<TStep> aSteps) : TzvAbstractTaskInfo(nullptr), fSteps(std::move(aSteps)) {}
  TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) override {
    // Once the script has run out its last step repeats, while Asked goes on counting. With a
    // single unfinished step, the eleventh question still reads index 0, which gives a task that
    // never ends.
    const TStep& s = fSteps[std::min(Asked++, fSteps.size() - 1)];
    aCompleted = s.Finished;
    aStatus.tsFinished = s.Finished;
    aStatus.tsErrorCode = s.Error;
    aStatus.tsErrorMessage = s.Message;
    return s.Question;
  }
  // Only counts the call. The status script goes on unchanged, so a cancelled task does not report
  // that it has finished.
  TzvResult Cancel() override {
    ++Cancelled;
    return 0;
  }
  size_t Asked = 0;
  int Cancelled = 0;

private:
  std::vector<TStep> fSteps;
};

TEST(SecurityUsersWait, ThePollEndsOnTheTasksOutcomeOrAfterItsDeadline) {
  struct TCase {
    const char* Name;
    std::vector<TzvSecurityTestTask::TStep> Steps;
    TzvResult Result;
    const char16_t* Message;
    size_t Asked;
  } cases[] = {
      {"finishes after two polls", {{0, false, 0, u""}, {0, false, 0, u""}, {0, true, 0, u""}}, 0, u"", 3},
      {"a failed question gives its own code", {{0, false, 0, u""}, {8712, false, 0, u""}}, 8712, u"", 2},
      {"a failed task gives its code and message", {{0, false, 0, u""}, {0, true, 9986, u"bad field"}}, 9986,
       u"bad field", 2},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvSecurityTestTask task(k.Steps);
    int sleeps = 0;
    TzvString message;
    // The wait function is passed in, so no real time goes by. Each pause must be 100 ms, and the
    // deadline of 600000 ms is far beyond the two or three polls of these cases.
    EXPECT_EQ(zvWaitForSecurityTask(&task, message, 600000, [&](uint32_t aMs) {
                EXPECT_EQ(aMs, 100u);
                ++sleeps;
              }),
              k.Result);
    EXPECT_EQ(message, k.Message);
    EXPECT_EQ(task.Asked, k.Asked);
    // A task that ends by itself, or whose status question fails, must not be cancelled;
    // cancelling belongs to the deadline alone.
    EXPECT_EQ(task.Cancelled, 0);
  }
  // A task that never ends is cancelled at the deadline.
  TzvSecurityTestTask endless({{0, false, 0, u""}});
  TzvString message;
  EXPECT_EQ(zvWaitForSecurityTask(&endless, message, 1000, [](uint32_t) {}), zvrcUpdateAborted);
  EXPECT_EQ(endless.Cancelled, 1);
  // 1000 ms in steps of 100 ms makes 10 pauses, and the status is asked once before the first
  // pause and once after each: 1 + 10 = 11.
  EXPECT_EQ(endless.Asked, 11u);
}

// ---- the token container -------------------------------------------------------------------------------------------

TzvBytes SecurityTokenStream(const std::function<void(TzvWriter&)>& aWrite) {
  TzvBytesStream stream;
  {
    // The writer has a block of its own, so anything it still puts out on destruction is in the
    // stream before the bytes are taken.
    TzvWriter w(stream);
    aWrite(w);
  }
  return stream.Bytes();
}

TEST(SecurityTokenContainer, TheStreamFormIsByteExactAndReadsBack) {
  // The tokens are given as write, admin but expected in the stream as "stAdmin", "stWrite": the
  // order written does not depend on the order given.
  TzvRef<TzvSecurityTokenContainer> c = zvNew<TzvSecurityTokenContainer>(u"Ann", u"pw", TTokens{TokW, TokA});
  const TzvGuid sid = c->GetSID();
  EXPECT_FALSE(sid.IsEmpty());
  const TzvBytes bytes = SecurityTokenStream([&](TzvWriter& w) { c->SaveToWriter(w); });
  uint8_t sidBytes[16];
  // The constructor makes up the SID, so the expected bytes are built from the value read back.
  // The GUID goes into the stream as 16 raw bytes with no type tag before them.
  zvWriteGuidLE(sidBytes, sid);
  const TzvBytes expected = SecurityTokenStream([&](TzvWriter& w) {
    w.WriteInteger(int32_t{1});
    w.Write(sidBytes, 16);
    w.WriteString(u"Ann");
    w.WriteString(u"pw");
    w.WriteListBegin();
    w.WriteString(u"stAdmin");
    w.WriteString(u"stWrite");
    w.WriteListEnd();
  });
  EXPECT_EQ(bytes, expected);
  // The tags: the integer 1 as the smallest integer form, the list markers single bytes 1 and 0.
  ASSERT_GE(bytes.size(), 2u + 16u);
  EXPECT_EQ(bytes[0], 2); // vaInt8
  EXPECT_EQ(bytes[1], 1);
  EXPECT_TRUE(std::equal(sidBytes, sidBytes + 16, bytes.begin() + 2));
  EXPECT_EQ(bytes.back(), 0);
  TzvBytesStream in(bytes);
  TzvReader reader(in);
  TzvRef<TzvSecurityTokenContainer> back = TzvSecurityTokenContainer::CreateFromReader(reader);
  EXPECT_EQ(back->GetSID(), sid);
  EXPECT_EQ(back->GetUserName(), u"Ann");
  EXPECT_TRUE(back->CheckPassword(u"pw"));
  EXPECT_FALSE(back->CheckPassword(u"pW"));
  // The password is compared exactly, including case and trailing blanks.
  EXPECT_FALSE(back->CheckPassword(u"pw "));
  EXPECT_TRUE(back->HasToken(TokA));
  EXPECT_FALSE(back->HasToken(TokR));
  EXPECT_TRUE(back->HasToken(TokW));
  // A number outside the enumeration has to read as not held, without an error.
  EXPECT_FALSE(back->HasToken(static_cast<TzvSecurityToken>(7)));
}

TEST(SecurityTokenContainer, GoldenBytesReadAndWriteBackUnchanged) {
  // Version 1 (vaInt8), the GUID's 16 bytes without a tag, name and password (vaString), the list marker 1,
  // "stRead" and "stWrite", the end-of-list marker 0.
  const TzvBytes golden = {0x02, 0x01, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
                           0xCC, 0xDD, 0xEE, 0xFF, 0x06, 0x03, 'A',  'n',  'n',  0x06, 0x02, 'p',  'w',  0x01,
                           0x06, 0x06, 's',  't',  'R',  'e',  'a',  'd',  0x06, 0x07, 's',  't',  'W',  'r',
                           'i',  't',  'e',  0x00};
  TzvBytesStream in(golden);
  TzvReader reader(in);
  TzvRef<TzvSecurityTokenContainer> c = TzvSecurityTokenContainer::CreateFromReader(reader);
  // The first three groups of the GUID are stored low byte first and the last eight bytes in the
  // order they are printed, so reading them straight through would give another text.
  EXPECT_EQ(zvGuidToString(c->GetSID()), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(c->GetUserName(), u"Ann");
  EXPECT_TRUE(c->CheckPassword(u"pw"));
  EXPECT_EQ(c->Tokens(), (TTokens{TokR, TokW}));
  // The fixed bytes guard against a change that alters reader and writer alike. The test before
  // this one would miss it, because it builds its expected bytes with the same writer.
  EXPECT_EQ(SecurityTokenStream([&](TzvWriter& w) { c->SaveToWriter(w); }), golden);
}

TEST(SecurityTokenContainer, UnknownNamesAreSkippedEmptyListsStayEmptyAndOtherVersionsAreRefused) {
  const TzvGuid sid = zvCreateGuid();
  uint8_t sidBytes[16];
  zvWriteGuidLE(sidBytes, sid);
  // Writes a stream by hand, so that a version and token names can be used that the container
  // itself would not write.
  auto stream = [&](int32_t aVersion, std::vector<const char16_t*> aNames) {
    return SecurityTokenStream([&](TzvWriter& w) {
      w.WriteInteger(aVersion);
      w.Write(sidBytes, 16);
      w.WriteString(u"Bob");
      w.WriteString(u"");
      w.WriteListBegin();
      for (const char16_t* n : aNames)
        w.WriteString(n);
      w.WriteListEnd();
    });
  };
  {
    TzvBytesStream in(stream(1, {u"stRead", u"stOwner", u"stWrite"}));
    TzvReader reader(in);
    TzvRef<TzvSecurityTokenContainer> c = TzvSecurityTokenContainer::CreateFromReader(reader);
    EXPECT_EQ(c->Tokens(), (TTokens{TokR, TokW}));
    // The reader must have consumed the unknown name and the end marker too, so that data
    // following the container in a larger stream would be read from the right place.
    EXPECT_EQ(in.Position(), in.Size());
  }
  {
    TzvBytesStream in(stream(1, {}));
    TzvReader reader(in);
    EXPECT_TRUE(TzvSecurityTokenContainer::CreateFromReader(reader)->Tokens().Empty());
  }
  // Apart from the version number this stream is well formed, so the refusal can only come from
  // the version check.
  TzvBytesStream in(stream(2, {u"stRead"}));
  TzvReader reader(in);
  try {
    TzvSecurityTokenContainer::CreateFromReader(reader);
    FAIL() << "version 2 was read";
  } catch (const EzvSecurityTokenContainerException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
    // The exception has to belong to both families, so that handlers for security errors and
    // handlers for server errors each catch it. Catching by reference keeps the full type for
    // these casts.
    EXPECT_NE(dynamic_cast<const EzvSecurityException*>(&e), nullptr);
    EXPECT_NE(dynamic_cast<const EzvServerException*>(&e), nullptr);
  }
}

} // namespace
