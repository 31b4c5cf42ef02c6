/*
 * Checks the binary form of SQL node trees: exact bytes, round trips, versions, lookup of node
 * classes by name and refusal of damaged input. Trees are built by hand, turned into bytes by
 * zvSqlWriteBytes and read back by zvSqlReadBytes, or through a local reader where its state after
 * the call matters. Expected failures run through zvSqlRaised, which turns an exception into
 * comparable text. Reading needs the class registry, which the test environment fills before the
 * tests run. Nodes returned by a read or a clone are freed by the test.
 */
#include "zvsqlStream.h"

#include <gtest/gtest.h>

#include <memory>

#include "zvsqlBlock.h"
#include "zvsqlTestNodes.h"

namespace {

// Returns a copy of the written bytes, because the memory belongs to the local stream and ends
// with it.
TzvBytes zvSqlStreamBytes(const std::function<void(TzvSqlPSMWriter&)>& aWrite) {
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  aWrite(writer);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return TzvBytes(data, data + stream.Size());
}

// Takes ints so that numbers and character literals mix in one list; each value is cut to its low
// byte.
TzvBytes zvSqlHex(std::initializer_list<int> aBytes) {
  TzvBytes b;
  for (int v : aBytes)
    b.push_back(static_cast<uint8_t>(v));
  return b;
}

// A script of one statement holding a list of two expressions, the second with a nested expression.
std::unique_ptr<TzvSqlBlock, void (*)(TzvSqlBlock*)> zvSqlSampleTree() {
  // Each node gets its parent in the constructor but must also be attached through AddStatement,
  // Add or Child. The script then holds the whole tree, and the deleter's Free on it releases
  // everything.
  auto* script = new TzvSqlBlock();
  auto* s = new TzvSqlTestStatement(script);
  script->AddStatement(s);
  s->Text = u"stmt";
  auto* list = new TzvSqlNodeList(s);
  s->Child = list;
  auto* a = new TzvSqlTestExpr(list);
  a->Text = u"a";
  list->Add(a);
  auto* b = new TzvSqlTestExpr(list);
  b->Text = u"b";
  auto* c = new TzvSqlTestExpr(b);
  c->Text = u"c";
  b->Child = c;
  list->Add(b);
  script->SetAtomic(true);
  return {script, [](TzvSqlBlock* p) { p->Free(); }};
}

// ---- bytes ----

TEST(SqlStream, PrimitiveAndEnvelopeBytes) {
  EXPECT_EQ(zvSqlStreamBytes([](TzvSqlPSMWriter& w) { w.WriteNodeOpt(nullptr); }), zvSqlHex({0x00}));
  EXPECT_EQ(zvSqlStreamBytes([](TzvSqlPSMWriter& w) { w.WriteLString(u""); }), zvSqlHex({0, 0, 0, 0}));
  // The length prefix counts UTF-16 units, not bytes: 3 for six bytes of text.
  EXPECT_EQ(zvSqlStreamBytes([](TzvSqlPSMWriter& w) { w.WriteWString(u"abc"); }),
            zvSqlHex({3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}));
  // One byte per character in this form: the euro sign U+20AC becomes 0x80, so the length is 2.
  EXPECT_EQ(zvSqlStreamBytes([](TzvSqlPSMWriter& w) { w.WriteLString(u"\u00e9\u20ac"); }),
            zvSqlHex({2, 0, 0, 0, 0xE9, 0x80}))
      << "Windows-1252";
  // Integers go low byte first, so -2 is FE FF FF FF. A PString has a length of one byte instead
  // of four.
  EXPECT_EQ(zvSqlStreamBytes([](TzvSqlPSMWriter& w) {
              w.WriteBool(true);
              w.WriteByte(0xAB);
              w.WriteInt(-2);
              w.WriteInt64(0x0102030405060708);
              w.WritePString(u"Ab");
            }),
            zvSqlHex({1, 0xAB, 0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0x41, 0x62}));

  TzvSqlBlock script;
  TzvSqlNodeList list(&script);
  // The envelope of a node is the marker 0xFF, a four-byte version, the name's length (14) and the
  // name. The last four zeros are the list's own body, a count of 0.
  EXPECT_EQ(zvSqlWriteBytes(list), zvSqlHex({0xFF, 1,   0,   0,   0,   14,  'T', 'z', 'v', 'S', 'q', 'l',
                                             'N',  'o', 'd', 'e', 'L', 'i', 's', 't', 0,   0,   0,   0}));

  // Reading: any non-zero byte is true; an empty WString reads as empty.
  TzvBytes bytes = zvSqlHex({7, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  // The nine bytes split into 7 for the Bool, four zeros for the string's length and four 0xFF for
  // the Int, so the reads below must keep this order.
  TzvStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  TzvSqlPSMReader reader(stream);
  EXPECT_TRUE(reader.ReadBool());
  EXPECT_EQ(reader.ReadWString(), u"");
  EXPECT_EQ(reader.ReadInt(), -1);
}

TEST(SqlStream, TreesRoundTrip) {
  auto tree = zvSqlSampleTree();
  const TzvBytes bytes = zvSqlWriteBytes(*tree);
  TzvSqlNode* read = zvSqlReadBytes(bytes);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(TzvString(read->ClassName()).c_str()),
               reinterpret_cast<const char*>(TzvString(u"TzvSqlBlock").c_str()));
  EXPECT_TRUE(read->Equals(tree.get()));
  auto* block = static_cast<TzvSqlBlock*>(read);
  EXPECT_TRUE(block->Atomic());
  auto* s = static_cast<TzvSqlTestStatement*>(block->Statement(0));
  EXPECT_EQ(s->Owner(), block);
  auto* list = static_cast<TzvSqlNodeList*>(s->Child);
  ASSERT_EQ(list->Count(), 2);
  // Parent is the direct container, the list, while Owner is the enclosing statement.
  EXPECT_EQ(list->GetItem(1)->Parent(), list);
  EXPECT_EQ(list->GetItem(1)->Owner(), s);
  // Each expression prints a space before its text and the list joins with a comma and a space,
  // hence two spaces before b. The nested c is missing because TzvSqlTestExpr does not print its
  // Child.
  EXPECT_EQ(list->ToString(), u" a,  b");
  EXPECT_EQ(zvSqlWriteBytes(*read), bytes) << "written again byte for byte";
  read->Free();

  // Clone and Assign of lists and blocks.
  TzvSqlNode* copy = tree->Clone(nullptr);
  EXPECT_TRUE(copy->Equals(tree.get()));
  // Changing one item deep in the copy must make the trees differ. If the clone shared that item
  // with the source, both would change and still compare equal.
  static_cast<TzvSqlTestExpr*>(
      static_cast<TzvSqlNodeList*>(
          static_cast<TzvSqlTestStatement*>(static_cast<TzvSqlBlock*>(copy)->Statement(0))->Child)
          ->GetItem(0))
      ->Text = u"z";
  EXPECT_FALSE(copy->Equals(tree.get()));
  copy->Free();
}

TEST(SqlStream, TextsOutsideTheCodePageGoAsWideStrings) {
  TzvSqlBlock script;
  auto* s = new TzvSqlTestStatement(&script);
  script.AddStatement(s);
  s->Text = u"caf\u00e9";
  EXPECT_EQ(s->GetVersion(), 1) << "1252 keeps it: the specified layout";
  TzvBytes bytes = zvSqlWriteBytes(*s);
  // Byte 0 is the marker, so byte 1 is the low byte of the version.
  EXPECT_EQ(bytes[1], 1);
  s->Text = u"\u0416\u4e2d";
  EXPECT_EQ(s->GetVersion(), 2);
  bytes = zvSqlWriteBytes(*s);
  EXPECT_EQ(bytes[1], 2);
  TzvSqlNode* read = nullptr;
  {
    TzvStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
    TzvSqlPSMReader reader(stream);
    // The script is given as parent, but the node is not added to its statements, so the test
    // frees it.
    read = reader.ReadNode(&script);
  }
  EXPECT_EQ(static_cast<TzvSqlTestStatement*>(read)->Text, u"\u0416\u4e2d");
  read->Free();
}

TEST(SqlStream, VersionsOfNestedNodes) {
  TzvSqlBlock script;
  auto* s = new TzvSqlTestStatement(&script);
  script.AddStatement(s);
  auto* outer = new TzvSqlTestProbe(s);
  s->Child = outer;
  auto* inner = new TzvSqlTestProbe(outer);
  // The probe's GetVersion returns Level, so the outer envelope says 1 and the inner one 2. The
  // outer probe sees 1 again after its child only if the reader restores the version.
  inner->Level = 2;
  outer->Child = inner;
  const TzvBytes bytes = zvSqlWriteBytes(*s);
  TzvSqlNode* read = zvSqlReadBytes(bytes);
  auto* readOuter = static_cast<TzvSqlTestProbe*>(static_cast<TzvSqlTestStatement*>(read)->Child);
  auto* readInner = static_cast<TzvSqlTestProbe*>(readOuter->Child);
  EXPECT_EQ(readOuter->Seen, (std::vector<int32_t>{1, 1})) << "before and after the inner node";
  EXPECT_EQ(readInner->Seen, (std::vector<int32_t>{2, 2}));
  read->Free();

  // Without the marker: version 1.
  TzvBytes old = zvSqlHex({15});
  for (char c : std::string("TzvSqlTestProbe"))
    old.push_back(static_cast<uint8_t>(c));
  for (int b : {5, 0, 0, 0, 0})
    old.push_back(static_cast<uint8_t>(b));
  TzvSqlNode* legacy = nullptr;
  {
    TzvStaticMemoryStream stream(old.data(), static_cast<int32_t>(old.size()));
    TzvSqlPSMReader reader(stream);
    legacy = reader.ReadNode(nullptr);
    EXPECT_EQ(reader.Version(), 1);
  }
  EXPECT_EQ(static_cast<TzvSqlTestProbe*>(legacy)->Seen, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(static_cast<TzvSqlTestProbe*>(legacy)->Level, 5);
  legacy->Free();

  // An empty name, then the name.
  TzvBytes twice = zvSqlHex({0xFF, 3, 0, 0, 0, 0, 15});
  for (char c : std::string("TzvSqlTestProbe"))
    twice.push_back(static_cast<uint8_t>(c));
  for (int b : {1, 0, 0, 0, 0})
    twice.push_back(static_cast<uint8_t>(b));
  TzvSqlNode* named = zvSqlReadBytes(twice);
  EXPECT_EQ(static_cast<TzvSqlTestProbe*>(named)->Seen, (std::vector<int32_t>{3, 3}));
  named->Free();

  // The version is restored also when the inner node fails.
  auto* failing = new TzvSqlTestProbe(s);
  // A negative Level makes LoadFromStream raise after both reads of the version. The envelope
  // carries -7 as well, which must not stay behind in the reader.
  failing->Level = -7;
  const TzvBytes bad = zvSqlWriteBytes(*failing);
  failing->Free();
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(bad.data()), static_cast<int32_t>(bad.size()));
  TzvSqlPSMReader reader(stream);
  EXPECT_NE(zvSqlRaised([&] { reader.ReadNode(s); }).find(u"probe refused"), TzvString::npos);
  EXPECT_EQ(reader.Version(), 1);
}

TEST(SqlStream, Registry) {
  // The class was registered at startup, so a second registration has to raise.
  EXPECT_EQ(zvSqlRaised([] { RegisterNodeType<TzvSqlNodeList>(); }),
            u"EzvInternalSQLException: Class already registered");
  TzvSqlBlock script;
  // The lookup ignores case, and the node reports its name in the declared spelling.
  TzvSqlNode* node = NodeFromString(u"tzvsqlnodelist", &script);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(TzvString(node->ClassName()), u"TzvSqlNodeList");
  EXPECT_EQ(node->Parent(), &script);
  node->Free();
  // An empty name gives null, while an unknown name raises.
  EXPECT_EQ(NodeFromString(u"", &script), nullptr);
  EXPECT_EQ(zvSqlRaised([&] { NodeFromString(u"TzvSqlNope", &script); }),
            u"EzvInternalSQLException: Type TzvSqlNope is not registered with the PSM streaming system");
  const std::vector<TzvString> names = RegisteredNodeTypes();
  EXPECT_NE(std::find(names.begin(), names.end(), u"TzvSqlStatementBlock"), names.end());
}

// ---- hostile streams ----

TEST(SqlStream, HostileStreamsAreRefusedWithoutLeaks) {
  auto tree = zvSqlSampleTree();
  const TzvBytes good = zvSqlWriteBytes(*tree);

  // Every truncation fails with the stream's read error or an invalid-stream error, and frees the partial tree (the
  // leak check of the sanitizer build sees what would stay behind).
  for (size_t n = 0; n < good.size(); ++n) {
    const TzvBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    // If a shortened stream were read after all, Free would release the tree and the empty result
    // would fail the check below.
    const TzvString raised = zvSqlRaised([&] { zvSqlReadBytes(cut)->Free(); });
    EXPECT_TRUE(raised == u"EReadError: Stream read error" ||
                raised.find(u"EzvInternalSQLException: Invalid node stream: ") == 0)
        << n << " " << zvStringToUtf8(raised);
  }

  struct Case {
    TzvBytes Bytes;
    const char16_t* Text;
  };
  // Joins head, name and tail and computes the name's length byte, so the cases need not count
  // letters.
  auto withName = [](std::initializer_list<int> aHead, const char* aName, std::initializer_list<int> aTail) {
    TzvBytes b = zvSqlHex(aHead);
    b.push_back(static_cast<uint8_t>(std::strlen(aName)));
    for (const char* p = aName; *p != 0; ++p)
      b.push_back(static_cast<uint8_t>(*p));
    for (int v : aTail)
      b.push_back(static_cast<uint8_t>(v));
    return b;
  };
  // The tail is the body of the named class. In the second case a count of 16 faces one remaining
  // byte and is refused. A text length of FF FF FF 7F is 2147483647, positive, so it ends as a
  // read error; F0 FF FF FF is -16 and is refused as negative.
  std::vector<Case> cases = {
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlStatementBlock", {0xFF, 0xFF, 0xFF, 0xFF}),
       u"Invalid node stream: negative count -1"},
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlStatementBlock", {0x10, 0, 0, 0, 0}),
       u"Invalid node stream: count 16 beyond the end of the stream"},
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlTestStatement", {0xFF, 0xFF, 0xFF, 0x7F}), u"Stream read error"},
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlTestStatement", {0xF0, 0xFF, 0xFF, 0xFF}),
       u"Invalid node stream: negative text length"},
      {zvSqlHex({0xFF, 1, 0, 0, 0, 0, 0}), u"Invalid node stream: empty class name"},
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlMissing", {}),
       u"Type TzvSqlMissing is not registered with the PSM streaming system"},
      // A block whose statement is an expression: not a statement.
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlBlock",
                {1,   0,   0,   0,   0xFF, 1,   0,   0,   0,   14, 'T', 'z', 'v', 'S', 'q',
                 'l', 'T', 'e', 's', 't',  'E', 'x', 'p', 'r', 0,  0,   0,   0,   0,   0}),
       u"Invalid node stream: unexpected node class TzvSqlTestExpr"},
      // A list at the top holds an item: no statement to own it.
      {withName({0xFF, 1, 0, 0, 0}, "TzvSqlNodeList",
                {1,   0,   0,   0,   0xFF, 1,   0,   0,   0,   14, 'T', 'z', 'v', 'S', 'q',
                 'l', 'T', 'e', 's', 't',  'E', 'x', 'p', 'r', 0,  0,   0,   0,   0}),
       u"Invalid node stream: TzvSqlTestExpr under a node without a statement"},
  };
  // Nesting: 300 statements, each the child of the one before.
  TzvBytes deep;
  for (int i = 0; i < 300; ++i) {
    // Four zeros are an empty text and the 1 announces a child, which the next round supplies. The
    // last child is absent, but the depth limit must stop the read before that point.
    const TzvBytes head = withName({0xFF, 1, 0, 0, 0}, "TzvSqlTestStatement", {0, 0, 0, 0, 1});
    deep.insert(deep.end(), head.begin(), head.end());
  }
  cases.push_back({deep, u"Invalid node stream: nodes nested too deeply"});
  for (const Case& c : cases) {
    // The raised text starts with the exception class, so the expected text is searched for within
    // it.
    const TzvString raised = zvSqlRaised([&] { zvSqlReadBytes(c.Bytes)->Free(); });
    EXPECT_NE(raised.find(c.Text), TzvString::npos) << zvStringToUtf8(raised);
  }

  // 256 levels are still read.
  TzvBytes allowed;
  for (int i = 0; i < zvSqlMaxStreamNesting; ++i) {
    const TzvBytes head = withName({0xFF, 1, 0, 0, 0}, "TzvSqlTestStatement", {0, 0, 0, 0, 1});
    allowed.insert(allowed.end(), head.begin(), head.end());
  }
  // Turns the innermost announcement of a child into none, so the stream is complete at exactly
  // the permitted depth.
  allowed.back() = 0;
  TzvSqlNode* read = zvSqlReadBytes(allowed);
  read->Free();
}

} // namespace
