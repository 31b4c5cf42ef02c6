// The node stream: compiled node trees stored as bytes (stored procedures, functions, triggers and views), and the
// process-wide registry that maps the class name written in the stream to the node class the reader creates.
//
// Every integer is little-endian. A node is its envelope (0xFF, Int version, PString class name) and then the data
// its SaveToStream writes. The stream is stored data read back from tables, so the reader trusts nothing: counts,
// lengths and nesting are checked before use, and a refused stream leaves no partial tree behind.
//
// 8-bit texts (LString, PString) are in the process's fixed code page, Windows-1252. A text that does not survive
// 1252 is written as a WString by the node that owns it (that node then answers GetVersion 2).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "zvllStreams.h"
#include "zvsqlBase.h"

// Deepest node nesting the reader accepts.
inline constexpr int32_t zvSqlMaxStreamNesting = 256;

class TzvSqlPSMWriter {
public:
  // The target stream is not owned.
  explicit TzvSqlPSMWriter(TzvStream& aTargetStream) noexcept : FTargetStream(aTargetStream) {}

  // The envelope of aNode, then its SaveToStream.
  void WriteNode(const TzvSqlNode& aNode);
  // Bool false for a missing node, else Bool true and WriteNode.
  void WriteNodeOpt(const TzvSqlNode* aNode);

  void WriteBool(bool aValue);
  void WriteByte(uint8_t aValue);
  void WriteInt(int32_t aValue);
  void WriteInt64(int64_t aValue);
  // Int byte count, then the text in Windows-1252.
  void WriteLString(const TzvString& aValue);
  // Length byte, then at most 255 characters in Windows-1252.
  void WritePString(const TzvString& aValue);
  // Int count of UTF-16 code units, then the units little-endian.
  void WriteWString(const TzvString& aValue);
  // A node's text: an LString in a node of version 1, a WString from version 2 on (zvSqlTextVersion).
  void WriteText(const TzvString& aValue, int32_t aNodeVersion);

  TzvStream& Stream() noexcept { return FTargetStream; }

private:
  TzvStream& FTargetStream;
};

class TzvSqlPSMReader {
public:
  // The source stream is not owned; Version starts at 1.
  explicit TzvSqlPSMReader(TzvStream& aSourceStream) noexcept : FSourceStream(aSourceStream) {}

  // The version written in the envelope of the node whose LoadFromStream runs.
  int32_t Version() const noexcept { return FVersion; }

  // The node read, created under aOwner (nil for the root of a stored tree). An empty class name twice, nesting
  // deeper than zvSqlMaxStreamNesting or a child under a node without a statement raise "Invalid node stream: %s";
  // an unknown class "Type %s is not registered with the PSM streaming system".
  TzvSqlNode* ReadNode(TzvSqlNode* aOwner);
  // The node, or nil when the Bool read first is false.
  TzvSqlNode* ReadNodeOpt(TzvSqlNode* aOwner);
  // ReadNode of a node that must be a T (a class the caller cannot take raises "Invalid node stream: %s").
  template <class T> T* ReadNodeAs(TzvSqlNode* aOwner) { return static_cast<T*>(Checked(ReadNode(aOwner), IsA<T>)); }
  template <class T> T* ReadNodeOptAs(TzvSqlNode* aOwner) {
    TzvSqlNode* node = ReadNodeOpt(aOwner);
    return node == nullptr ? nullptr : static_cast<T*>(Checked(node, IsA<T>));
  }

  bool ReadBool();
  uint8_t ReadByte();
  int32_t ReadInt();
  int64_t ReadInt64();
  TzvString ReadLString();
  TzvString ReadPString();
  TzvString ReadWString();
  // The counterpart of WriteText under the version of the node being read.
  TzvString ReadText();
  // A count of items that take at least aMinItemBytes each: a negative count or one the bytes left cannot hold
  // raises "Invalid node stream: %s".
  int32_t ReadCount(int32_t aMinItemBytes = 1);

  TzvStream& Stream() noexcept { return FSourceStream; }

  [[noreturn]] static void RaiseInvalid(const TzvString& aWhat);

private:
  template <class T> static bool IsA(const TzvSqlNode* aNode) { return dynamic_cast<const T*>(aNode) != nullptr; }
  // Frees aNode and raises unless aTest accepts it.
  TzvSqlNode* Checked(TzvSqlNode* aNode, bool (*aTest)(const TzvSqlNode*));
  int64_t BytesLeft();

  TzvStream& FSourceStream;
  int32_t FVersion = 1;
  int32_t FDepth = 0;
};

// ---- registry ----

// Adds a node class under its own name; a name already there raises "Class already registered".
void RegisterNodeType(const char16_t* aClassName, TzvSqlNodeFactory aFactory);
template <class T> void RegisterNodeType() {
  RegisterNodeType(T::NodeClassName, &T::NodeCreate);
}
// Removes a class (tests and unit shutdown); false when it was not registered.
bool UnregisterNodeType(const char16_t* aClassName);
// A new node of the registered class under aOwner; nil for an empty name; an unknown name raises
// "Type %s is not registered with the PSM streaming system". Names compare without regard to case.
TzvSqlNode* NodeFromString(const TzvString& aClassName, TzvSqlNode* aOwner);
// True when a class of that name is registered.
bool IsNodeTypeRegistered(const TzvString& aClassName);
// The registered names in sorted order (the fuzz target and the tests walk them).
std::vector<TzvString> RegisteredNodeTypes();

// True when the text survives Windows-1252 unchanged (an LString keeps it).
bool zvSqlFitsAnsi(const TzvString& aText);
// The stream version of a node whose texts are these: 1 when all survive Windows-1252, else 2.
int32_t zvSqlTextVersion(std::initializer_list<const TzvString*> aTexts);
