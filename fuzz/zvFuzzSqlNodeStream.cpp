// A stored SQL node tree (stored procedures, functions, triggers and views): any bytes through the node reader over
// every registered node class. The first byte chooses the reader's caller: even reads a tree root without a parent,
// odd a statement under a script. A tree that is accepted must write itself again, read back equal, and write the
// same bytes the second time.
#include <algorithm>

#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsqlBlock.h"
#include "zvsqlExceptions.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"

namespace {

TzvSqlNode* zvFuzzReadTree(TzvStream& aStream, TzvSqlBlock& aScript, bool aAsStatement) {
  TzvSqlPSMReader reader(aStream);
  return aAsStatement ? reader.ReadNodeAs<TzvSqlRootNode>(&aScript) : reader.ReadNode(nullptr);
}

TzvBytes zvFuzzWriteTree(const TzvSqlNode& aNode) {
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  writer.WriteNode(aNode);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return TzvBytes(data, data + stream.Size());
}

// Both ways equal; a tree holding nodes that are never compared (procedures, CALL, LOG) counts as equal here and is
// checked by its written bytes alone.
bool zvFuzzTreesEqual(const TzvSqlNode& aFirst, const TzvSqlNode& aSecond) {
  try {
    return aSecond.Equals(&aFirst) && aFirst.Equals(&aSecond);
  } catch (const EzvInternalSQLException& e) {
    if (zvStringToUtf8(e.Message()).find("Method not implemented:") == std::string::npos) throw;
    return true;
  }
}

struct TzvFuzzNodeGuard {
  TzvSqlNode* Node = nullptr;
  ~TzvFuzzNodeGuard() { zvFreeAndNil(Node); }
};

} // namespace

ZV_FUZZ_TARGET(SqlNodeStream) {
  zvsqlInitialize();
  TzvFuzzInput input(aData, aSize);
  const bool asStatement = (input.Byte() & 1) != 0;
  TzvSqlBlock script;
  TzvFuzzNodeGuard first, second;
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(input.Data()), static_cast<int32_t>(input.Size()));
  first.Node = zvFuzzReadTree(stream, script, asStatement);

  TzvBytes written = zvFuzzWriteTree(*first.Node);
  TzvStaticMemoryStream copy(written.data(), static_cast<int32_t>(written.size()));
  second.Node = zvFuzzReadTree(copy, script, asStatement);
  // A USE never compares equal (each acts where it stands): a tree holding one is judged by its bytes alone.
  static const TzvBytes cUseClass = {'T', 'z', 'v', 'S', 'q', 'l', 'U', 's', 'e', 'A', 'l', 'i', 'a', 's'};
  const bool holdsUse = std::search(written.begin(), written.end(), cUseClass.begin(), cUseClass.end()) != written.end();
  if (!holdsUse && !zvFuzzTreesEqual(*first.Node, *second.Node)) __builtin_trap();
  if (zvFuzzWriteTree(*second.Node) != written) __builtin_trap();
}
