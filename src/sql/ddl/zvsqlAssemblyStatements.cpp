// Running CREATE ASSEMBLY and DROP ASSEMBLY. Both work on the server-wide function hub: CREATE makes a resolver of
// the class registered as "TzvAssemblyResolver_" + type, lets it load its functions and lists it; DROP frees the
// assembly resolver of the name, which takes its functions out of every hub. Loading code into the server is an
// administrator's act when a security monitor runs; where the code may come from is the resolver's rule.
#include "zvllClassInfo.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStream.h"

namespace {

bool AssemblySameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// The refusals both statements share, then the statement database's dictionary lock, held while the guard lives.
class TzvAssemblyStatementGuard {
public:
  TzvAssemblyStatementGuard(TzvSqlRootNode& aNode, TzvSqlContext* aContext, const char16_t* aStatement) {
    if (zvSqlNoProcessingCounter() > 0)
      throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
    zvsqlRequireAdministratorWhenSecured(aNode, aContext);
    TzvSqlDatabaseProxy* proxy = aNode.Database() != nullptr ? aNode.Database()
                                 : aContext != nullptr       ? aContext->DatabaseProxy()
                                                             : nullptr;
    fProxy = proxy;
    fDictionary = proxy != nullptr ? proxy->PsmDictionary() : nullptr;
    if (fDictionary != nullptr) fDictionary->Lock();
  }
  ~TzvAssemblyStatementGuard() {
    if (fDictionary != nullptr) fDictionary->Unlock();
  }
  TzvAssemblyStatementGuard(const TzvAssemblyStatementGuard&) = delete;
  TzvAssemblyStatementGuard& operator=(const TzvAssemblyStatementGuard&) = delete;
  TzvSqlDatabaseProxy* Proxy() const noexcept { return fProxy; }

private:
  TzvSqlDatabaseProxy* fProxy = nullptr;
  TzvSqlPSMDictionary* fDictionary = nullptr;
};

// A resolver DROP ASSEMBLY may free: one of an assembly (a .NET or script resolver that may be removed), never a hub
// or the built-in functions.
bool IsAssemblyResolver(TzvBaseSqlFunctionResolver* aResolver) {
  const TzvSqlFunctionType type = aResolver->FunctionType();
  return aResolver->CanRemove() && dynamic_cast<TzvBaseResolverHub*>(aResolver) == nullptr &&
         (type == TzvSqlFunctionType::zvsft_NET || type == TzvSqlFunctionType::zvsft_Script);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// CREATE ASSEMBLY

TzvString TzvsqlCREATEASSEMBLY::AssemblyPathStr() const {
  return fAssemblyPath != nullptr ? zvsqlLiteralText(fAssemblyPath) : fAssemblyPathStr;
}

void TzvsqlCREATEASSEMBLY::SetAssemblyPathStr(const TzvString& aValue) {
  fAssemblyPath = nullptr;
  fAssemblyPathStr = aValue;
}

TzvString TzvsqlCREATEASSEMBLY::ToString() const {
  TzvString path;
  for (const char16_t c : AssemblyPathStr()) {
    path += c;
    if (c == u'\'') path += c;
  }
  return u"CREATE " + fAssemblyType + u" ASSEMBLY " + AssemblyNameStr() + u" FROM '" + path + u"'";
}

void TzvsqlCREATEASSEMBLY::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

void TzvsqlCREATEASSEMBLY::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvsqlCREATEASSEMBLY>(*this, aSource);
  fAssemblyType = source.fAssemblyType;
  SetAssemblyNameStr(source.AssemblyNameStr());
  SetAssemblyPathStr(source.AssemblyPathStr());
}

bool TzvsqlCREATEASSEMBLY::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvsqlCREATEASSEMBLY>(*this, aNode);
  return other != nullptr && AssemblyNameStr() == other->AssemblyNameStr();
}

void TzvsqlCREATEASSEMBLY::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteWString(fAssemblyType);
  aStream.WriteWString(AssemblyNameStr());
  aStream.WriteWString(AssemblyPathStr());
}

void TzvsqlCREATEASSEMBLY::LoadFromStream(TzvSqlPSMReader& aStream) {
  fAssemblyType = aStream.ReadWString();
  SetAssemblyNameStr(aStream.ReadWString());
  SetAssemblyPathStr(aStream.ReadWString());
}

int32_t TzvsqlCREATEASSEMBLY::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvAssemblyStatementGuard guard(*this, aContext, u"CREATE ASSEMBLY");
  const TzvString name = AssemblyNameStr();
  fNameExists = false;
  sServerFunctionsHub()->IterateResolvers([&](TzvBaseSqlFunctionResolver* aResolver) {
    if (AssemblySameName(aResolver->SqlName(), name)) fNameExists = true;
  });
  if (fNameExists)
    throw EzvInternalSQLException(zvFormat(u"An ASSEMBLY with this name [%s] is already loaded.", {name}));
  TzvClassRef cls = zvFindClassInfo(u"TzvAssemblyResolver_" + fAssemblyType);
  TzvObject* made = cls != nullptr ? cls->CreateInstance(nullptr) : nullptr;
  auto* resolver = dynamic_cast<TzvBaseSqlFunctionResolver*>(made);
  if (resolver == nullptr) {
    if (made != nullptr) made->Free();
    throw EzvInternalSQLException(zvFormat(u"The ASSEMBLY type [%s] not supported.", {fAssemblyType}));
  }
  try {
    resolver->SetSqlName(name);
    resolver->SetStorageInfo(AssemblyPathStr());
    resolver->LoadAllFunctions(guard.Proxy());
  } catch (...) {
    // A resolver that did not load is freed, never listed.
    resolver->Free();
    throw;
  }
  sServerFunctionsHub()->AddResolver(resolver);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// DROP ASSEMBLY

TzvString TzvsqlDROPASSEMBLY::ToString() const {
  return TzvString(u"DROP ASSEMBLY ") + (fCheckExists ? u" IF EXISTS " : u"") + AssemblyNameStr();
}

void TzvsqlDROPASSEMBLY::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

void TzvsqlDROPASSEMBLY::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvsqlDROPASSEMBLY>(*this, aSource);
  SetAssemblyNameStr(source.AssemblyNameStr());
}

bool TzvsqlDROPASSEMBLY::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvsqlDROPASSEMBLY>(*this, aNode);
  return other != nullptr && AssemblyNameStr() == other->AssemblyNameStr();
}

void TzvsqlDROPASSEMBLY::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteWString(AssemblyNameStr());
}

void TzvsqlDROPASSEMBLY::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetAssemblyNameStr(aStream.ReadWString());
}

int32_t TzvsqlDROPASSEMBLY::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  TzvAssemblyStatementGuard guard(*this, aContext, u"DROP ASSEMBLY");
  const TzvString name = AssemblyNameStr();
  TzvBaseSqlFunctionResolver* found = nullptr;
  sServerFunctionsHub()->IterateResolvers([&](TzvBaseSqlFunctionResolver* aResolver) {
    // Kept alive past the walk, which holds the hubs' locks.
    if (found == nullptr && IsAssemblyResolver(aResolver) && AssemblySameName(aResolver->SqlName(), name) &&
        aResolver->TryAddReference())
      found = aResolver;
  });
  if (found == nullptr) {
    if (fCheckExists) return 0;
    throw EzvInternalSQLException(zvFormat(u"An ASSEMBLY with this name [%s] is not loaded.", {name}));
  }
  struct TRelease {
    TzvBaseSqlFunctionResolver* R;
    ~TRelease() noexcept(false) { R->ReleaseReference(); }
  } release{found};
  found->Free();
  return 0;
}
