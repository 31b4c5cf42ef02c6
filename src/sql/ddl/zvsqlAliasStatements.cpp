// Running the alias statements: CREATE ALIAS, ALTER ALIAS and DROP ALIAS. Each calls the alias operation of the
// session that owns the statement's database and returns its result code as the statement's result, so the session
// layer's data-folder confinement and the security monitor's administrator veto apply unchanged; the statements add
// no path handling of their own.
#include <atomic>

#include "zvllTickCount.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlProcStatements.h"
#include "zvsqlStream.h"

namespace {

// The one AliasDelete result that DROP ALIAS IF EXISTS turns into success; its Execute passes
// every other code on unchanged.
inline constexpr TzvResult cAliasUnknownDatabase = 10014;

// Equals uses this for names and paths alike, so both follow the same comparison rule.
bool AliasSameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// The no-processing refusal, then the session that owns the statement's database.
TzvAbstractSession* AliasSession(TzvSqlRootNode& aNode, TzvSqlContext* aContext, const char16_t* aStatement) {
  // Tested before any database is looked up, so a refused statement never reaches a session.
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
  // The node's own database wins over the context's. Each link of the chain (proxy, engine
  // database, session) has its own assertion, so the message tells which one was absent.
  TzvSqlDatabaseProxy* proxy = aNode.Database() != nullptr ? aNode.Database() : aContext->DatabaseProxy();
  if (proxy == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a database");
  TzvSqlAbstractDatabase* database = proxy->ServerDatabase();
  if (database == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without an engine database");
  if (database->Session() == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a session");
  return database->Session();
}

// A folder an alias statement may enforce: not empty and not an in-memory name.
bool MayEnforce(const TzvString& aFolder) {
  // The empty test has to stay first, because front() on an empty string is undefined. "/data/a"
  // answers true; "#memorydb17" answers false, so its ENFORCE is dropped without an error.
  return !aFolder.empty() && aFolder.front() != u'#';
}

// "#memorydb" and a number: the millisecond tick count, raised past the last number handed out in this process, so
// that two creations in one millisecond still get two databases.
TzvString NewMemoryFolder() {
  // Shared by all threads that run CREATE ALIAS, hence atomic; it holds the highest number handed
  // out so far.
  static std::atomic<uint64_t> last{0};
  uint64_t number = zvGetTickCount64();
  uint64_t previous = last.load();
  do {
    // With last at 5000 and a tick count of 5000 the number becomes 5001. If another thread stores
    // 5001 first, the failed exchange reloads previous with 5001 and this test raises the number
    // to 5002. After a spurious failure previous is unchanged, the number is already larger and
    // the exchange is simply tried again.
    if (number <= previous) number = previous + 1;
  } while (!last.compare_exchange_weak(previous, number));
  return u"#memorydb" + zvUtf8ToString(std::to_string(number));
}

} // namespace

// Turns a literal token into its value by folding each doubled single quote into one: a''b gives
// a'b. A run of three quotes gives two, since the pair folds and the third is copied alone.
TzvString zvsqlLiteralText(PTokenRecord aToken) {
  const TzvString text = TokenToStrStripQW(aToken);
  TzvString value;
  for (size_t i = 0; i < text.size(); ++i) {
    value += text[i];
    // The first quote is already copied, so only its partner is skipped; the bounds test keeps a
    // quote at the very end from looking past the text.
    if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------------------------
// CREATE ALIAS

TzvString TzvSqlCREATEALIAS::AliasPathStr() const {
  // The path has two sources: the parsed token while there is one, otherwise the stored string.
  // Callers go through this getter so that parsed, assigned and loaded nodes behave alike.
  return FAliasPath != nullptr ? zvsqlLiteralText(FAliasPath) : FAliasPathStr;
}

void TzvSqlCREATEALIAS::SetAliasPathStr(const TzvString& aValue) {
  // Without clearing the token the getter would go on answering the parsed text and ignore the new
  // value.
  FAliasPath = nullptr;
  FAliasPathStr = aValue;
}

TzvString TzvSqlCREATEALIAS::ToString() const {
  return u"CREATE ALIAS " + AliasNameStr() + u" FROM " + (FInMemory ? TzvString(u"MEMORY") : AliasPathStr()) +
         (FEnforce ? u" ENFORCE" : u"");
}

// Copying through the getters resolves the source's tokens into text, so the copy holds strings of
// its own and no token of the source.
void TzvSqlCREATEALIAS::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlCREATEALIAS>(*this, aSource);
  SetAliasNameStr(source.AliasNameStr());
  SetAliasPathStr(source.AliasPathStr());
  FEnforce = source.FEnforce;
  FInMemory = source.FInMemory;
}

// Compares resolved texts, so a parsed node can equal one loaded from a stream. A nil from the
// class test answers false.
bool TzvSqlCREATEALIAS::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlCREATEALIAS>(*this, aNode);
  return other != nullptr && AliasSameName(AliasNameStr(), other->AliasNameStr()) &&
         AliasSameName(AliasPathStr(), other->AliasPathStr()) && FEnforce == other->FEnforce &&
         FInMemory == other->FInMemory;
}

// The order written here is the stream format; LoadFromStream reads the values back by position,
// so both must change together.
void TzvSqlCREATEALIAS::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(AliasNameStr());
  aStream.WriteLString(AliasPathStr());
  aStream.WriteBool(FEnforce);
  aStream.WriteBool(FInMemory);
}

void TzvSqlCREATEALIAS::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetAliasNameStr(aStream.ReadLString());
  SetAliasPathStr(aStream.ReadLString());
  FEnforce = aStream.ReadBool();
  // The version test must come first: an older stream has no such flag, and reading one anyway
  // would consume a value that belongs to whatever follows.
  FInMemory = aStream.Version() >= 2 && aStream.ReadBool();
}

int32_t TzvSqlCREATEALIAS::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvAbstractSession* session = AliasSession(*this, aContext, u"CREATE ALIAS");
  // Taken once into a local because each NewMemoryFolder call gives a new name; the ENFORCE test
  // and AliasAdd must see the same folder.
  const TzvString folder = FInMemory ? NewMemoryFolder() : AliasPathStr();
  return session->AliasAdd(AliasNameStr(), folder, FEnforce && MayEnforce(folder));
}

// ---------------------------------------------------------------------------------------------------------------
// ALTER ALIAS

TzvString TzvSqlALTERALIAS::AliasPathStr() const {
  return FAliasPath != nullptr ? zvsqlLiteralText(FAliasPath) : FAliasPathStr;
}

// Drops the token for the same reason as in CREATE ALIAS: the getter prefers it to the string.
void TzvSqlALTERALIAS::SetAliasPathStr(const TzvString& aValue) {
  FAliasPath = nullptr;
  FAliasPathStr = aValue;
}

TzvString TzvSqlALTERALIAS::ToString() const {
  TzvString text = u"ALTER ALIAS " + AliasNameStr() + u" SET ";
  const TzvString path = AliasPathStr();
  // One clause is printed, and a path that is not empty takes precedence over the memory form and
  // the new name.
  if (!path.empty()) return text + u"PATH TO " + path + (FEnforce ? u" ENFORCE" : u"");
  if (FPathToMemory) return text + u"PATH TO MEMORY";
  return text + u"NAME TO " + AliasNewNameStr();
}

void TzvSqlALTERALIAS::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlALTERALIAS>(*this, aSource);
  SetAliasNameStr(source.AliasNameStr());
  SetAliasNewNameStr(source.AliasNewNameStr());
  SetAliasPathStr(source.AliasPathStr());
  FEnforce = source.FEnforce;
  FPathToMemory = source.FPathToMemory;
}

bool TzvSqlALTERALIAS::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlALTERALIAS>(*this, aNode);
  return other != nullptr && AliasSameName(AliasNameStr(), other->AliasNameStr()) &&
         AliasSameName(AliasNewNameStr(), other->AliasNewNameStr()) &&
         AliasSameName(AliasPathStr(), other->AliasPathStr()) && FEnforce == other->FEnforce;
}

void TzvSqlALTERALIAS::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(AliasNameStr());
  aStream.WriteLString(AliasNewNameStr());
  aStream.WriteLString(AliasPathStr());
  aStream.WriteBool(FEnforce);
}

void TzvSqlALTERALIAS::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetAliasNameStr(aStream.ReadLString());
  SetAliasNewNameStr(aStream.ReadLString());
  SetAliasPathStr(aStream.ReadLString());
  FEnforce = aStream.ReadBool();
  FPathToMemory = false;
}

int32_t TzvSqlALTERALIAS::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvAbstractSession* session = AliasSession(*this, aContext, u"ALTER ALIAS");
  const TzvString name = AliasNameStr();
  TzvString folder = AliasPathStr();
  // AliasModify takes name and path together, so a rename, which has no path of its own, first
  // fetches the current one. A failed lookup ends the statement with its code before anything is
  // modified.
  if (folder.empty())
    if (const TzvResult result = session->AliasGetPath(name, folder); result != 0) return result;
  const TzvString newName = AliasNewNameStr();
  // An empty new name keeps the old one. Renaming a to b passes a, b and the path of a; PATH TO
  // '/x' ENFORCE on a passes a, a, '/x' and true.
  return session->AliasModify(name, newName.empty() ? name : newName, folder, FEnforce && MayEnforce(folder));
}

// ---------------------------------------------------------------------------------------------------------------
// DROP ALIAS

TzvString TzvSqlDROPALIAS::ToString() const {
  return TzvString(u"DROP ALIAS ") + (fCheckExists ? u"IF EXISTS " : u"") + AliasNameStr();
}

void TzvSqlDROPALIAS::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlDROPALIAS>(*this, aSource);
  SetAliasNameStr(source.AliasNameStr());
  fCheckExists = source.fCheckExists;
}

bool TzvSqlDROPALIAS::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlDROPALIAS>(*this, aNode);
  return other != nullptr && AliasSameName(AliasNameStr(), other->AliasNameStr()) &&
         fCheckExists == other->fCheckExists;
}

void TzvSqlDROPALIAS::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(AliasNameStr());
  aStream.WriteBool(fCheckExists);
}

void TzvSqlDROPALIAS::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetAliasNameStr(aStream.ReadLString());
  // Streams before version 2 carry no IF EXISTS flag and load as a plain DROP ALIAS.
  fCheckExists = aStream.Version() >= 2 && aStream.ReadBool();
}

int32_t TzvSqlDROPALIAS::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvAbstractSession* session = AliasSession(*this, aContext, u"DROP ALIAS");
  const TzvResult result = session->AliasDelete(AliasNameStr());
  // The alias is not looked up beforehand; the delete is tried and its code judged. With IF EXISTS
  // 10014 becomes 0, without it 10014 is returned, and other failures are reported either way.
  return fCheckExists && result == cAliasUnknownDatabase ? 0 : result;
}

// ---------------------------------------------------------------------------------------------------------------
// USE

TzvString TzvSqlUseAlias::AliasNameStr() const {
  // Only TokenToStrStripQW is applied here; the quote folding of zvsqlLiteralText is kept for
  // paths.
  return FAlias != nullptr ? TokenToStrStripQW(FAlias) : fAliasNameStr;
}

void TzvSqlUseAlias::SetAliasNameStr(const TzvString& aValue) {
  FAlias = nullptr;
  fAliasNameStr = aValue;
}

void TzvSqlUseAlias::Assign(const TzvSqlNode& aSource) {
  SetAliasNameStr(zvsqlSameClass<TzvSqlUseAlias>(*this, aSource).AliasNameStr());
}

void TzvSqlUseAlias::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(AliasNameStr());
}

void TzvSqlUseAlias::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetAliasNameStr(aStream.ReadLString());
}

// Changes the default database as early as binding and does not check here that the alias exists.
// The flag argument has no influence.
void TzvSqlUseAlias::Bind(bool, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* proxy = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (proxy == nullptr) throw EAssertionFailed(u"USE without a database");
  proxy->SetDefaultDatabaseStr(AliasNameStr());
}

int32_t TzvSqlUseAlias::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  // Repeats the binding step, so running an already bound USE again restores its database as the
  // default even if another USE changed it meanwhile.
  Bind(false, aContext);
  return 0;
}
