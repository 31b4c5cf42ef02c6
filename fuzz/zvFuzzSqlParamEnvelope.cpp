// A BLOB statement parameter whose bytes come from a client: any bytes as the value of a parameter declared BLOB,
// through the parameter factor's type, value, size and printing. The typed envelope inside is checked against the
// bytes; a value that is no complete envelope must stay the BLOB it was.
#include "zvFuzzTarget.h"
#include "zvsqlBlock.h"
#include "zvsqlFactors.h"
#include "zvsqlStartup.h"

namespace {

// The statement that holds the parameter.
class TzvFuzzParamStatement : public TzvSqlRootNode {
public:
  explicit TzvFuzzParamStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
};

} // namespace

ZV_FUZZ_TARGET(SqlParamEnvelope) {
  zvsqlInitialize();
  TzvSqlBlock script;
  auto* statement = new TzvFuzzParamStatement(&script);
  script.AddStatement(statement);
  TzvSqlFacParm parm(statement);
  const TzvBytes bytes(aData, aData + aSize);
  script.SetParameter(0, TzvVariant(bytes), nullptr, TzvFieldType::zvtBlob);
  const TzvFieldType type = parm.GetType(nullptr);
  TzvVariant value;
  parm.GetValue(nullptr, value);
  parm.GetSize(nullptr);
  parm.ToString();
  if (type == TzvFieldType::zvtBlob && value != TzvVariant(bytes)) __builtin_trap();
  if (type == TzvFieldType::zvtShortString && value.VarType() != zvVarString) __builtin_trap();
}
