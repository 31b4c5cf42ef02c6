/*
 * Keeps a mode and an optional list of passwords and applies them along two paths: ExecuteDirect
 * works on the session, Bind passes the same change to the database proxy. The list is created by
 * the first AddPassword and dropped by Clear, so a nil list means that no password was named, and
 * the code reading it has to test for that. Assign and the stream methods carry mode and entries
 * to another node, while ToString shows only masks.
 */
#include "zvsqlSetPasswords.h"

#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlParserBase.h"
#include "zvsqlStream.h"

TzvSqlSetPasswords::~TzvSqlSetPasswords() {
  Clear();
}

void TzvSqlSetPasswords::AddPasswordToken(const void* aToken) {
  AddPassword(TokenToStrStripQ(static_cast<PTokenRecord>(aToken)));
}

void TzvSqlSetPasswords::AddPassword(const TzvString& aPassword) {
  if (!FPasswordList) FPasswordList = std::make_unique<TzvFastStringListIC>();
  FPasswordList->Add(aPassword);
}

void TzvSqlSetPasswords::Clear() {
  FPasswordList.reset();
}

TzvResult TzvSqlSetPasswords::ExecuteDirect(TzvAbstractDatabase* aDatabase) {
  TzvAbstractSession* session = aDatabase != nullptr ? aDatabase->Session() : nullptr;
  // Raised for a nil database as well as for one that has no session.
  if (session == nullptr) throw EAssertionFailed(u"SET PASSWORDS without a session");
  // The member pointer lets one loop serve both adding and removing. Nothing is undone here: if
  // the call for the third entry raises, the first two stay applied.
  const auto each = [&](TzvResult (TzvAbstractSession::*aOperation)(const TzvString&)) {
    if (!FPasswordList) return;
    for (int32_t i = 0; i < FPasswordList->Count(); ++i)
      zvCheck((session->*aOperation)(FPasswordList->Get(i)));
  };
  switch (FMode) {
  case TzvSqlSetPasswordsMode::spRemoveAll:
    zvCheck(session->PasswordRemoveAll());
    break;
  case TzvSqlSetPasswordsMode::spAddList:
    each(&TzvAbstractSession::PasswordAdd);
    break;
  case TzvSqlSetPasswordsMode::spRemoveList:
    each(&TzvAbstractSession::PasswordRemove);
    break;
  case TzvSqlSetPasswordsMode::spReplaceWithList:
    // Removing first makes the list the complete new set. With a nil list the second step does
    // nothing, and the mode ends up like spRemoveAll.
    zvCheck(session->PasswordRemoveAll());
    each(&TzvAbstractSession::PasswordAdd);
    break;
  }
  return 0;
}

void TzvSqlSetPasswords::Bind(bool, TzvSqlContext*) {
  TzvSqlDatabaseProxy* proxy = Database();
  // Without a proxy binding changes nothing, whereas ExecuteDirect raises without a session.
  if (proxy == nullptr) return;
  // An empty list stands in for a nil one, so the calls below can take a reference without
  // testing.
  static const TzvFastStringListIC cNone;
  const TzvStringList& list = FPasswordList ? *FPasswordList : cNone;
  switch (FMode) {
  case TzvSqlSetPasswordsMode::spRemoveAll:
    proxy->RemoveAllPasswords();
    break;
  case TzvSqlSetPasswordsMode::spAddList:
    proxy->AddPasswords(list);
    break;
  case TzvSqlSetPasswordsMode::spRemoveList:
    proxy->RemovePasswords(list);
    break;
  case TzvSqlSetPasswordsMode::spReplaceWithList:
    proxy->RemoveAllPasswords();
    proxy->AddPasswords(list);
    break;
  }
}

void TzvSqlSetPasswords::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlSetPasswords*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Must stop before Clear, which would destroy the very list that is to be copied.
  if (source == this) return;
  TzvSqlRootNode::Assign(aSource);
  Clear();
  FMode = source->FMode;
  // The entries are copied into a new list because each node owns its own; a nil list stays nil.
  if (source->FPasswordList) {
    FPasswordList = std::make_unique<TzvFastStringListIC>();
    for (int32_t i = 0; i < source->FPasswordList->Count(); ++i)
      FPasswordList->Add(source->FPasswordList->Get(i));
  }
}

bool TzvSqlSetPasswords::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlSetPasswords*>(aNode);
  if (other == nullptr) return false;
  if (!FPasswordList && !other->FPasswordList) return FMode == other->FMode;
  if (!FPasswordList || !other->FPasswordList) return false;
  if (FPasswordList->Count() != other->FPasswordList->Count()) return false;
  for (int32_t i = 0; i < FPasswordList->Count(); ++i)
    if (FPasswordList->Get(i) != other->FPasswordList->Get(i)) return false;
  return true;
}

void TzvSqlSetPasswords::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FMode));
  // A nil list is written as count 0. Loading then adds nothing after its Clear, so the list is
  // nil again.
  const int32_t count = FPasswordList ? FPasswordList->Count() : 0;
  aStream.WriteInt(count);
  for (int32_t i = 0; i < count; ++i)
    aStream.WriteLString(FPasswordList->Get(i));
}

void TzvSqlSetPasswords::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t mode = aStream.ReadInt();
  // Checked before the cast: a mode such as 4 would match no case in ExecuteDirect or Bind.
  if (mode < 0 || mode > 3) throw EzvInternalSQLException(zvFormat(u"Invalid node stream: %s", {u"password mode"}));
  FMode = static_cast<TzvSqlSetPasswordsMode>(mode);
  const int32_t count = aStream.ReadInt();
  for (int32_t i = 0; i < count; ++i)
    AddPassword(aStream.ReadLString());
}

namespace {
TzvString zvSqlPasswordsHead(TzvSqlSetPasswordsMode aMode) {
  TzvString text = u"SET PASSWORDS";
  // spRemoveAll and spReplaceWithList both keep the bare head.
  if (aMode == TzvSqlSetPasswordsMode::spAddList) text += u" ADD";
  if (aMode == TzvSqlSetPasswordsMode::spRemoveList) text += u" REMOVE";
  return text;
}
} // namespace

TzvString TzvSqlSetPasswords::QuotedPasswords() const {
  TzvString text;
  if (!FPasswordList) return text;
  for (int32_t i = 0; i < FPasswordList->Count(); ++i) {
    if (i > 0) text += u", ";
    text += u'\'';
    for (char16_t c : FPasswordList->Get(i)) {
      text += c;
      // Doubles an inner quote: the entries a and b'c give 'a', 'b''c'.
      if (c == u'\'') text += c;
    }
    text += u'\'';
  }
  return text;
}

TzvString TzvSqlSetPasswords::ToString() const {
  if (!FPasswordList || FPasswordList->Count() == 0) return u"SET PASSWORDS";
  TzvString text = zvSqlPasswordsHead(FMode);
  // The mask has a fixed width, so the text tells how many passwords there are but not how long
  // they are.
  for (int32_t i = 0; i < FPasswordList->Count(); ++i)
    text += i == 0 ? u"'***'" : u", '***'";
  return text;
}
