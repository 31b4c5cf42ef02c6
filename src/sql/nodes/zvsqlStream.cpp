/*
 * Turns a tree of SQL nodes into bytes and back. The writer puts a marker, the node's version and
 * its class name before the node's own data. The reader takes that head, finds the factory in the
 * registry and lets the new node load itself, which comes back to the same reader for child nodes.
 * A class must therefore be registered before its nodes are read, and a node has to read its
 * fields in the order it wrote them.
 */
#include "zvsqlStream.h"

#include <algorithm>
#include <map>

#include "zvllEndian.h"

namespace {

// The registry: lower-cased (ASCII) name to the registered name and factory. Filled while the units start, read-only
// afterwards.
struct TzvSqlNodeTypeEntry {
  // The spelling given at registration, kept because the map key has its case folded.
  TzvString Name;
  TzvSqlNodeFactory Factory;
};

std::map<TzvString, TzvSqlNodeTypeEntry>& zvSqlNodeRegistry() {
  // Built on the first call, so registering does not depend on the order in which static objects
  // are initialized.
  static std::map<TzvString, TzvSqlNodeTypeEntry> registry;
  return registry;
}

// Registration and lookup both go through this key, which makes class names match regardless of
// ASCII case.
TzvString zvSqlRegistryKey(std::u16string_view aName) {
  TzvString key(aName);
  for (char16_t& c : key)
    c = zvUpCaseAscii(c);
  return key;
}

template <class T> void zvSqlWriteLE(TzvStream& aStream, T aValue) {
  uint8_t bytes[sizeof(T)];
  // Shifting puts the lowest byte first on any host: 0x01020304 is written as 04 03 02 01.
  for (size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * i));
  aStream.WriteBuffer(bytes, sizeof(T));
}

template <class T> T zvSqlReadLE(TzvStream& aStream) {
  uint8_t bytes[sizeof(T)];
  aStream.ReadBuffer(bytes, sizeof(T));
  // Collected unsigned and cast at the end, so the int32 bytes FE FF FF FF come back as -2.
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(v);
}

} // namespace

bool zvSqlFitsAnsi(const TzvString& aText) {
  // Pure ASCII needs no conversion. The first other character decides by converting the whole text
  // there and back: a euro sign survives Windows-1252, a Greek alpha does not.
  for (char16_t c : aText)
    if (c >= 0x80) return zvWin1252ToString(zvStringToWin1252(aText)) == aText;
  return true;
}

int32_t zvSqlTextVersion(std::initializer_list<const TzvString*> aTexts) {
  // One text that does not fit raises the result to 2 for all of them, because ReadText picks the
  // encoding by node and not by text. Nil entries are skipped.
  for (const TzvString* text : aTexts)
    if (text != nullptr && !zvSqlFitsAnsi(*text)) return 2;
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Registry.

void RegisterNodeType(const char16_t* aClassName, TzvSqlNodeFactory aFactory) {
  auto& registry = zvSqlNodeRegistry();
  TzvString key = zvSqlRegistryKey(aClassName);
  // Names that differ only in ASCII case count as the same class; the registry is unchanged when
  // this raises.
  if (registry.count(key) != 0) throw EzvInternalSQLException(TzvString(u"Class already registered"));
  registry.emplace(std::move(key), TzvSqlNodeTypeEntry{aClassName, aFactory});
}

bool UnregisterNodeType(const char16_t* aClassName) {
  return zvSqlNodeRegistry().erase(zvSqlRegistryKey(aClassName)) != 0;
}

bool IsNodeTypeRegistered(const TzvString& aClassName) {
  return zvSqlNodeRegistry().count(zvSqlRegistryKey(aClassName)) != 0;
}

std::vector<TzvString> RegisteredNodeTypes() {
  // The names come out in the order of the folded keys, not in the order of registration.
  std::vector<TzvString> names;
  for (const auto& [key, entry] : zvSqlNodeRegistry())
    names.push_back(entry.Name);
  return names;
}

TzvSqlNode* NodeFromString(const TzvString& aClassName, TzvSqlNode* aOwner) {
  // An empty name gives nil, while an unknown one raises.
  if (aClassName.empty()) return nullptr;
  const auto& registry = zvSqlNodeRegistry();
  const auto it = registry.find(zvSqlRegistryKey(aClassName));
  if (it == registry.end())
    throw EzvInternalSQLException(zvFormat(u"Type %s is not registered with the PSM streaming system", {aClassName}));
  return it->second.Factory(aOwner);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlPSMWriter

void TzvSqlPSMWriter::WriteNode(const TzvSqlNode& aNode) {
  // ReadNode recognizes a head that carries a version by this byte.
  WriteByte(0xFF);
  WriteInt(aNode.GetVersion());
  WritePString(aNode.ClassName());
  aNode.SaveToStream(*this);
}

void TzvSqlPSMWriter::WriteNodeOpt(const TzvSqlNode* aNode) {
  WriteBool(aNode != nullptr);
  if (aNode != nullptr) WriteNode(*aNode);
}

void TzvSqlPSMWriter::WriteBool(bool aValue) {
  WriteByte(aValue ? 1 : 0);
}

void TzvSqlPSMWriter::WriteByte(uint8_t aValue) {
  FTargetStream.WriteBuffer(&aValue, 1);
}

void TzvSqlPSMWriter::WriteInt(int32_t aValue) {
  zvSqlWriteLE<int32_t>(FTargetStream, aValue);
}

void TzvSqlPSMWriter::WriteInt64(int64_t aValue) {
  zvSqlWriteLE<int64_t>(FTargetStream, aValue);
}

void TzvSqlPSMWriter::WriteLString(const TzvString& aValue) {
  // The length written is that of the converted bytes, which is what ReadLString reads back.
  const TzvAnsiString bytes = zvStringToWin1252(aValue);
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw EWriteError(u"Stream write error");
  WriteInt(static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) FTargetStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TzvSqlPSMWriter::WritePString(const TzvString& aValue) {
  TzvAnsiString bytes = zvStringToWin1252(aValue);
  // The length has a single byte. Without the cut, 300 would be stored as 44 and the reader would
  // take the remaining bytes for the next field.
  if (bytes.size() > 255) bytes.resize(255);
  WriteByte(static_cast<uint8_t>(bytes.size()));
  if (!bytes.empty()) FTargetStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TzvSqlPSMWriter::WriteWString(const TzvString& aValue) {
  // Halved because each char16_t takes two bytes and the byte size is passed on as an int32_t. The
  // length written counts char16_t units, so a surrogate pair counts as two.
  if (aValue.size() > static_cast<size_t>(INT32_MAX / 2)) throw EWriteError(u"Stream write error");
  WriteInt(static_cast<int32_t>(aValue.size()));
  TzvBytes bytes(aValue.size() * 2);
  for (size_t i = 0; i < aValue.size(); ++i) {
    // Low byte first: U+20AC becomes AC 20.
    bytes[2 * i] = static_cast<uint8_t>(aValue[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(aValue[i] >> 8);
  }
  if (!bytes.empty()) FTargetStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TzvSqlPSMWriter::WriteText(const TzvString& aValue, int32_t aNodeVersion) {
  // aNodeVersion has to equal the version in the node's head, since ReadText chooses by that one.
  if (aNodeVersion >= 2)
    WriteWString(aValue);
  else
    WriteLString(aValue);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlPSMReader

TzvString TzvSqlPSMReader::ReadText() {
  // FVersion belongs to the node being loaded; ReadNode sets it around LoadFromStream.
  return FVersion >= 2 ? ReadWString() : ReadLString();
}

void TzvSqlPSMReader::RaiseInvalid(const TzvString& aWhat) {
  throw EzvInternalSQLException(zvFormat(u"Invalid node stream: %s", {aWhat}));
}

int64_t TzvSqlPSMReader::BytesLeft() {
  const int64_t left = FSourceStream.Size() - FSourceStream.Position();
  return left < 0 ? 0 : left;
}

bool TzvSqlPSMReader::ReadBool() {
  return ReadByte() != 0;
}

uint8_t TzvSqlPSMReader::ReadByte() {
  uint8_t b;
  FSourceStream.ReadBuffer(&b, 1);
  return b;
}

int32_t TzvSqlPSMReader::ReadInt() {
  return zvSqlReadLE<int32_t>(FSourceStream);
}

int64_t TzvSqlPSMReader::ReadInt64() {
  return zvSqlReadLE<int64_t>(FSourceStream);
}

int32_t TzvSqlPSMReader::ReadCount(int32_t aMinItemBytes) {
  const int32_t count = ReadInt();
  if (count < 0) RaiseInvalid(zvFormat(u"negative count %d", {count}));
  // Multiplied in 64 bits so that a large count cannot overflow. With aMinItemBytes 4, a count of
  // 1000 needs 4000 bytes left; a minimum below 1 is taken as 1, which keeps the test effective.
  if (static_cast<int64_t>(count) * std::max(aMinItemBytes, 1) > BytesLeft())
    RaiseInvalid(zvFormat(u"count %d beyond the end of the stream", {count}));
  return count;
}

TzvString TzvSqlPSMReader::ReadLString() {
  const int32_t n = ReadInt();
  if (n < 0) RaiseInvalid(zvFormat(u"negative text length %d", {n}));
  if (n == 0) return {};
  // Tested before the buffer is allocated, so a damaged length does not reserve up to 2 GB.
  if (n > BytesLeft()) throw EReadError(zvSReadError);
  TzvAnsiString bytes(static_cast<size_t>(n), '\0');
  FSourceStream.ReadBuffer(bytes.data(), n);
  return zvWin1252ToString(bytes);
}

TzvString TzvSqlPSMReader::ReadPString() {
  const uint8_t n = ReadByte();
  if (n == 0) return {};
  TzvAnsiString bytes(n, '\0');
  FSourceStream.ReadBuffer(bytes.data(), n);
  return zvWin1252ToString(bytes);
}

TzvString TzvSqlPSMReader::ReadWString() {
  const int32_t n = ReadInt();
  if (n < 0) RaiseInvalid(zvFormat(u"negative text length %d", {n}));
  if (n == 0) return {};
  // n counts char16_t units, so twice as many bytes must be left; the product is formed in 64
  // bits.
  if (static_cast<int64_t>(n) * 2 > BytesLeft()) throw EReadError(zvSReadError);
  TzvBytes bytes(static_cast<size_t>(n) * 2);
  FSourceStream.ReadBuffer(bytes.data(), n * 2);
  TzvString text(static_cast<size_t>(n), u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

TzvSqlNode* TzvSqlPSMReader::ReadNode(TzvSqlNode* aOwner) {
  int32_t version = 1;
  // This byte is either the marker or already the length of the class name in a head without a
  // version. In the latter case it is put back for ReadPString and the version stays 1.
  const uint8_t first = ReadByte();
  if (first == 0xFF)
    version = ReadInt();
  else
    FSourceStream.Seek(-1, TzvSeekOrigin::soCurrent);
  TzvString name = ReadPString();
  // One empty string before the class name is passed over; a second one is an error.
  if (name.empty()) {
    name = ReadPString();
    if (name.empty()) RaiseInvalid(u"empty class name");
  }
  if (!IsNodeTypeRegistered(name))
    throw EzvInternalSQLException(zvFormat(u"Type %s is not registered with the PSM streaming system", {name}));
  // Each nested node adds a level of recursion through LoadFromStream, so the depth is limited to
  // protect the call stack. The test runs before the node is created, leaving nothing to free.
  if (FDepth >= zvSqlMaxStreamNesting) RaiseInvalid(u"nodes nested too deeply");
  if (aOwner != nullptr && !aOwner->IsRootNode() && aOwner->Owner() == nullptr)
    RaiseInvalid(zvFormat(u"%s under a node without a statement", {name}));

  TzvSqlNode* node = NodeFromString(name, aOwner);
  // A child may have another version than its parent. After a version 1 child, a version 2 parent
  // must go on reading its own texts as UTF-16.
  const int32_t savedVersion = FVersion;
  FVersion = version;
  ++FDepth;
  try {
    node->LoadFromStream(*this);
  } catch (...) {
    // Depth and version are restored on failure too, and the half-loaded node is freed because the
    // caller never receives it.
    --FDepth;
    FVersion = savedVersion;
    node->Free();
    throw;
  }
  --FDepth;
  FVersion = savedVersion;
  return node;
}

TzvSqlNode* TzvSqlPSMReader::ReadNodeOpt(TzvSqlNode* aOwner) {
  return ReadBool() ? ReadNode(aOwner) : nullptr;
}

// Takes over aNode: it is either returned or freed before the error is raised. The class name is
// fetched first, as the message needs it after the node is gone.
TzvSqlNode* TzvSqlPSMReader::Checked(TzvSqlNode* aNode, bool (*aTest)(const TzvSqlNode*)) {
  if (aTest(aNode)) return aNode;
  const TzvString name = aNode->ClassName();
  aNode->Free();
  RaiseInvalid(zvFormat(u"unexpected node class %s", {name}));
}

// ---------------------------------------------------------------------------------------------------------------
// Node data of the node list: Int count, then the items (parent: the list).

void TzvSqlNodeList::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(Count());
  for (const TzvSqlNode* item : FList)
    aStream.WriteNode(*item);
}

void TzvSqlNodeList::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Loading replaces the present items instead of appending to them.
  Clear();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    Add(aStream.ReadNode(this));
}
