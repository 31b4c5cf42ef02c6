// Restructure descriptions: mapping by name and position, the sorted field-mapping list, the byte-exact stream forms
// and their refusals (unknown classes, versions, repeated targets, bounds of a client's stream), table mappings and
// deep copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFieldsTestDictionary.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrFieldMapperEngine.h"

namespace {

using A = TzvDataLossAction;
using TzvRdBytes = std::vector<uint8_t>;

// Golden stream pieces, written by hand from the typed value stream's encoding.
struct TzvRdGolden {
  // The pieces append here and return the builder, so a whole stream reads as one chain. Ending
  // the chain with .B copies the bytes out before the temporary builder dies.
  TzvRdBytes B;
  // An identifier is tag 7, one length byte and the characters, so the helper can express names of
  // at most 255 bytes.
  TzvRdGolden& Ident(const std::string& a) {
    B.push_back(7);
    B.push_back(static_cast<uint8_t>(a.size()));
    B.insert(B.end(), a.begin(), a.end());
    return *this;
  }
  // The empty text has its own form, tag 18 with a four-byte zero count. Other texts take tag 6
  // and one length byte: "Src" becomes 6, 3, 'S', 'r', 'c'.
  TzvRdGolden& Str(const std::string& a) {
    if (a.empty()) {
      B.insert(B.end(), {18, 0, 0, 0, 0});
      return *this;
    }
    B.push_back(6);
    B.push_back(static_cast<uint8_t>(a.size()));
    B.insert(B.end(), a.begin(), a.end());
    return *this;
  }
  // Tag 2 carries a single signed byte, so -1 is stored as 2, 0xFF. The int8_t parameter keeps
  // larger values, which this form cannot hold, out of the expected bytes.
  TzvRdGolden& Int(int8_t a) {
    B.push_back(2);
    B.push_back(static_cast<uint8_t>(a));
    return *this;
  }
  // A boolean has no payload; the tag itself is the value, 9 for true and 8 for false.
  TzvRdGolden& Bool(bool a) {
    B.push_back(a ? 9 : 8);
    return *this;
  }
  TzvRdGolden& ListBegin() {
    B.push_back(1);
    return *this;
  }
  TzvRdGolden& ListEnd() {
    B.push_back(0);
    return *this;
  }
  // In a field mapping the version number 1 follows the three texts, whereas record and table
  // mappings carry theirs directly after the class name. The action is stored by name, not by
  // ordinal.
  TzvRdGolden& Field(const std::string& aSource, const std::string& aTarget, const std::string& aAction,
                     bool aApplyDefault) {
    return Ident("TzvFieldMapperDescriptor").Str(aSource).Str(aTarget).Str(aAction).Int(1).Bool(aApplyDefault);
  }
};

// The inner scope destroys the writer before the stream's memory is read, so whatever the writer
// does on destruction is already in the bytes. The copy is needed because the stream dies with
// this function.
template <class T> TzvRdBytes zvRdWrite(T& aObject) {
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    aObject.WriteToWriter(writer, 47500);
  }
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return TzvRdBytes(p, p + stream.Size());
}

// Writing leaves the position at the end, so it is set back to 0 before the reader starts. T may
// be a base class: the object created then depends on the class name in the stream, and the caller
// owns it through the returned pointer.
template <class T> TzvDescriptorPtr<T> zvRdRead(const TzvRdBytes& aBytes) {
  TzvMemoryStream stream;
  stream.Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  TzvReader reader(stream);
  return TzvDescriptorPtr<T>(T::CreateFromReader(reader));
}

// The code and message of what aCall raises.
template <class F> std::pair<TzvResult, std::string> zvRdRaised(F&& aCall) {
  // An EzvBaseException is caught first so that its own code is reported. Other exceptions derived
  // from Exception get -1, and 0 with an empty text means the call raised nothing.
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return {e.ErrorCode(), zvStringToUtf8(e.Message())};
  } catch (const Exception& e) {
    return {-1, zvStringToUtf8(e.Message())};
  }
  return {0, ""};
}

// Each entry becomes "source>target" in list order, so one comparison checks the pairs, the
// spelling of the names and the sorting together.
std::vector<std::string> zvRdTargets(const TzvRecordMapperDescriptor& aMapper) {
  std::vector<std::string> result;
  for (int32_t i = 0; i < aMapper.FieldMapperCount(); ++i)
    result.push_back(zvStringToUtf8(aMapper.FieldMapper(i)->SourceName()) + ">" +
                     zvStringToUtf8(aMapper.FieldMapper(i)->TargetName()));
  return result;
}

class RestructureDescriptors : public ::testing::Test {
protected:
  void SetUp() override {
    Dict = new TzvTestDictionary();
    Old = new TzvFieldsDescriptor(Dict);
    New = new TzvFieldsDescriptor(Dict);
  }
  // Both layouts were constructed on the dictionary, so they are released before it.
  void TearDown() override {
    zvFreeAndNil(Old);
    zvFreeAndNil(New);
    zvFreeAndNil(Dict);
  }
  // The added fields are plain Int32 ones that differ in name and position alone, which leaves the
  // mapping result dependent on nothing else.
  static void Add(TzvFieldsDescriptor* aFields, std::initializer_list<const char16_t*> aNames) {
    for (const char16_t* name : aNames) aFields->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
  }

  TzvTestDictionary* Dict = nullptr;
  TzvFieldsDescriptor* Old = nullptr;
  TzvFieldsDescriptor* New = nullptr;
};

} // namespace

TEST_F(RestructureDescriptors, ByNameMapsCommonNamesWithoutRegardToCaseAndByPositionThePairsUpToTheShorterLayout) {
  Add(Old, {u"ID", u"Name", u"Extra"});
  Add(New, {u"id", u"NAME", u"Added"});
  TzvRecordMapperDescriptor byName;
  byName.MapAllFieldsByName(Old, New, A::dlaNull);
  // Extra and Added have no partner and stay unmapped. Each entry keeps the spelling of its own
  // side: the source from the old layout, the target from the new one.
  EXPECT_EQ(zvRdTargets(byName), (std::vector<std::string>{"ID>id", "Name>NAME"}));
  EXPECT_EQ(byName.FieldMapper(0)->DataLossAction(), A::dlaNull);
  EXPECT_TRUE(byName.ApplyDefaultForUnmapped());

  // The new layout now has five fields against three old ones, so mapping by position must stop
  // after the third pair and leave Four and Five out.
  New->AddField(u"Four", u"", TzvFieldType::zvtInt32, 0, 0, false);
  New->AddField(u"Five", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvRecordMapperDescriptor byPosition;
  byPosition.MapAllFieldsByPosition(Old, New, A::dlaFail);
  // Listed by target name: Added, id, NAME.
  EXPECT_EQ(zvRdTargets(byPosition), (std::vector<std::string>{"Extra>Added", "ID>id", "Name>NAME"}));
}

TEST_F(RestructureDescriptors, TheListStaysSortedByTargetRefusesRepeatsAndReFilesOnlyOnARealRename) {
  TzvRecordMapperDescriptor m;
  m.AddMapping(u"c", u"Charlie", A::dlaFail);
  m.AddMapping(u"a", u"alpha", A::dlaFail);
  m.AddMapping(u"b", u"Bravo", A::dlaFail);
  EXPECT_EQ(zvRdTargets(m), (std::vector<std::string>{"a>alpha", "b>Bravo", "c>Charlie"}));
  // BRAVO equals the stored Bravo when case is ignored. The -1 shows that the refusal is not an
  // engine exception, and the count below shows that the rejected entry was not left in the list.
  EXPECT_EQ(zvRdRaised([&] { m.AddMapping(u"x", u"BRAVO", A::dlaFail); }).first, -1);
  EXPECT_EQ(m.FieldMapperCount(), 3);

  // Same name in other case: same position, only the stored name changes.
  TzvFieldMapperDescriptor* bravo = m.UpdateTargetName(u"bravo", u"BRAVO");
  // The lookup ignores case too, and the entry keeps both its index and its object, so pointers
  // held by callers stay valid across the rename.
  EXPECT_EQ(m.FieldMapperIndexOf(u"Bravo"), 1);
  EXPECT_EQ(m.FieldMapper(1), bravo);
  EXPECT_EQ(bravo->TargetName(), u"BRAVO");
  // Another name: re-filed at its sorted place.
  EXPECT_EQ(m.UpdateTargetName(u"Bravo", u"Zulu"), bravo);
  // Zulu sorts after Charlie, so the entry moves from index 1 to 2 while its source b travels with
  // it.
  EXPECT_EQ(zvRdTargets(m), (std::vector<std::string>{"a>alpha", "c>Charlie", "b>Zulu"}));
  // A name taken by another mapping is refused and nothing moves.
  EXPECT_EQ(zvRdRaised([&] { m.UpdateTargetName(u"Zulu", u"ALPHA"); }).first, -1);
  EXPECT_EQ(zvRdTargets(m), (std::vector<std::string>{"a>alpha", "c>Charlie", "b>Zulu"}));

  // Entries are found by target name even when the source is being changed. The source is no sort
  // key, so the entry stays where it is.
  EXPECT_EQ(m.UpdateSourceName(u"zulu", u"bb")->SourceName(), u"bb");
  m.DeleteMapping(u"CHARLIE");
  EXPECT_EQ(zvRdTargets(m), (std::vector<std::string>{"a>alpha", "bb>Zulu"}));
  // A failed search yields index -1, and the calls go on to use it, so an unknown target name
  // surfaces as the list's own bounds error and not as a message about mappings.
  for (auto call : std::vector<std::function<void()>>{[&] { m.DeleteMapping(u"none"); },
                                                      [&] { m.UpdateSourceName(u"none", u"x"); },
                                                      [&] { m.UpdateTargetName(u"none", u"x"); }})
    EXPECT_EQ(zvRdRaised(call).second, "List index out of bounds (-1)");
}

// The expected bytes are built by hand and not by the writer, so a change of the stored format
// fails here even if reader and writer change together.
TEST_F(RestructureDescriptors, StreamFormsAreByteExact) {
  TzvFieldMapperDescriptor field(u"Src", u"Dst", A::dlaBestFit);
  field.SetApplyDefault(true);
  EXPECT_EQ(zvRdWrite(field), TzvRdGolden().Field("Src", "Dst", "dlaBestFit", true).B);

  TzvRecordMapperDescriptor record;
  record.AddMapping(u"b", u"B", A::dlaNull);
  // This mapping is added last but must be written first, because "a" sorts before "B". Its empty
  // source also exercises the tag 18 form inside a record.
  record.AddMapping(u"", u"a", A::dlaFail);
  record.SetApplyDefaultForUnmapped(false);
  const TzvRdBytes recordBytes = TzvRdGolden()
                                     .Ident("TzvRecordMapperDescriptor")
                                     .Int(1)
                                     .ListBegin()
                                     .Field("", "a", "dlaFail", false)
                                     .Field("b", "B", "dlaNull", false)
                                     .ListEnd()
                                     .Bool(false)
                                     .B;
  EXPECT_EQ(zvRdWrite(record), recordBytes);

  TzvTableMapperDescriptor table;
  // AddRecordMapper takes the class to create and returns the base type, so the cast is valid
  // because exactly that class was passed.
  static_cast<TzvRecordMapperDescriptor*>(table.AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo))
      ->AddMapping(u"x", u"y", A::dlaFail);
  table.AddTable(u"Lines")->SetMapTo(u"Rows");
  TzvRdGolden expected;
  // The head holds the class name, version 1, name, map-to name and a flag that says whether a
  // record mapping follows. An unnamed mapping has "." for both names.
  expected.Ident("TzvTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(true);
  expected.Ident("TzvRecordMapperDescriptor").Int(1).ListBegin().Field("x", "y", "dlaFail", false).ListEnd().Bool(true);
  // This is the number of nested table mappings, which follow directly. The nested one has no
  // record mapping and no children, hence false and 0 at its end.
  expected.Int(1);
  expected.Ident("TzvBaseTableMapperDescriptor").Int(1).Str("Lines").Str("Rows").Bool(false).Int(0);
  // The derived class closes with a version number of its own after the nested mappings.
  // TzvBaseTableMapperDescriptor writes nothing there, as the nested entry shows.
  expected.Int(1);
  EXPECT_EQ(zvRdWrite(table), expected.B);

  // Read back, the same bytes come out again.
  auto readTable = zvRdRead<TzvBaseTableMapperDescriptor>(expected.B);
  // Reading through the base type still gives the derived class, because the class name in the
  // stream decides what is created. Parent links are not part of the bytes and must be set while
  // reading.
  EXPECT_EQ(readTable->ClassType().Name(), u"TzvTableMapperDescriptor");
  EXPECT_EQ(readTable->TableDescriptor(0)->Parent(), readTable.get());
  EXPECT_EQ(zvRdWrite(*readTable), expected.B);
  auto readRecord = zvRdRead<TzvBaseRecordMapperDescriptor>(recordBytes);
  EXPECT_EQ(zvRdWrite(*readRecord), recordBytes);
}

TEST_F(RestructureDescriptors, AMappingReadBackListsItsEntriesInTargetOrderWhateverTheOrderWritten) {
  // Written out of order by hand: the reader files them by target name.
  const TzvRdBytes bytes = TzvRdGolden()
                               .Ident("TzvRecordMapperDescriptor")
                               .Int(1)
                               .ListBegin()
                               .Field("z", "Zed", "dlaFail", false)
                               .Field("a", "alpha", "dlaNull", true)
                               .Field("m", "Mike", "dlaSomethingElse", false)
                               .ListEnd()
                               .Bool(true)
                               .B;
  auto read = zvRdRead<TzvBaseRecordMapperDescriptor>(bytes);
  auto* m = static_cast<TzvRecordMapperDescriptor*>(read.get());
  // The stream order z, a, m comes out as alpha, Mike, Zed, so a reader does not depend on the
  // writer having sorted the entries.
  EXPECT_EQ(zvRdTargets(*m), (std::vector<std::string>{"a>alpha", "m>Mike", "z>Zed"}));
  EXPECT_TRUE(m->FieldMapper(0)->ApplyDefault());
  // An unknown action name behaves as dlaFail.
  EXPECT_EQ(m->FieldMapper(1)->DataLossAction(), A::dlaFail);
}

TEST_F(RestructureDescriptors, ReadingRefusesUnknownClassesVersionsRepeatsAndOversizedCounts) {
  struct TCase {
    const char* What;
    TzvRdBytes Bytes;
    // Family picks the type whose CreateFromReader is called, since the set of accepted class
    // names differs between the three.
    int Family;  // 0 field, 1 record, 2 table
    TzvResult Code;
    std::string Message;
  };
  // The head ends right after the nested count, so no count other than 0 can be satisfied by the
  // bytes that follow.
  auto tableHead = [](int8_t aCount) {
    return TzvRdGolden().Ident("TzvBaseTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(false).Int(aCount);
  };
  // Code 15499 stands for a class name that the family does not accept, even when the name is
  // known to another family, as with a record mapping read as a table. Code 15498 covers wrong
  // versions and impossible counts. The table version case puts its 3 in the derived class's
  // closing number, so both version checks are reached.
  const std::vector<TCase> cases = {
      {"field class", TzvRdGolden().Ident("TzvNoSuchMapper").Str("a").Str("b").Str("dlaFail").Int(1).Bool(false).B, 0,
       15499, "FieldMapperDescriptor class is not supported: TzvNoSuchMapper"},
      {"record class", TzvRdGolden().Ident("TzvBaseRecordMapperDescriptor").Int(1).B, 1, 15499,
       "RecordMapperDescriptor class is not supported: TzvBaseRecordMapperDescriptor"},
      {"table class", TzvRdGolden().Ident("TzvRecordMapperDescriptor").Int(1).B, 2, 15499,
       "TableMapperDescriptor class is not supported: TzvRecordMapperDescriptor"},
      {"field version", TzvRdGolden().Ident("TzvFieldMapperDescriptor").Str("a").Str("b").Str("dlaNull").Int(2).Bool(false).B,
       0, 15498, ""},
      {"record version", TzvRdGolden().Ident("TzvRecordMapperDescriptor").Int(0).B, 1, 15498, ""},
      {"table version", TzvRdGolden().Ident("TzvTableMapperDescriptor").Int(1).Str(".").Str(".").Bool(false).Int(0).Int(3).B,
       2, 15498, ""},
      {"negative count", tableHead(-1).B, 2, 15498, ""},
      {"count beyond the bytes", tableHead(100).B, 2, 15498, ""},
  };
  for (const TCase& c : cases) {
    auto raised = zvRdRaised([&] {
      if (c.Family == 0) zvRdRead<TzvFieldMapperDescriptor>(c.Bytes);
      if (c.Family == 1) zvRdRead<TzvBaseRecordMapperDescriptor>(c.Bytes);
      if (c.Family == 2) zvRdRead<TzvBaseTableMapperDescriptor>(c.Bytes);
    });
    EXPECT_EQ(raised.first, c.Code) << c.What;
    // An empty Message means that the case settles for the code; otherwise the text has to occur
    // somewhere in the raised message.
    if (!c.Message.empty()) {
      EXPECT_NE(raised.second.find(c.Message), std::string::npos) << c.What << ": " << raised.second;
    }
  }

  // A repeated target fails the read (what was read is freed: the sanitizer build sees any leak).
  const TzvRdBytes repeated = TzvRdGolden()
                                  .Ident("TzvRecordMapperDescriptor")
                                  .Int(1)
                                  .ListBegin()
                                  .Field("a", "T", "dlaFail", false)
                                  .Field("b", "t", "dlaFail", false)
                                  .ListEnd()
                                  .Bool(true)
                                  .B;
  // "T" and "t" are the same target without regard to case. The sorted list itself raises the
  // error, so the text speaks of a string list.
  EXPECT_EQ(zvRdRaised([&] { zvRdRead<TzvBaseRecordMapperDescriptor>(repeated); }).second,
            "String list does not allow duplicates");
}

TEST_F(RestructureDescriptors, NestingDeeperThanTheReaderLimitIsRefusedAndShallowerIsRead) {
  // Each level: a table mapping with one nested mapping; the innermost has none.
  auto nested = [](int aDepth) {
    // The heads can simply be written one after another, because a TzvBaseTableMapperDescriptor
    // stores nothing after its children and needs no closing bytes. A depth of 2 gives three
    // mappings: two with a count of 1 and the innermost with 0.
    TzvRdGolden g;
    for (int i = 0; i < aDepth; ++i) g.Ident("TzvBaseTableMapperDescriptor").Int(1).Str("t").Str(".").Bool(false).Int(1);
    g.Ident("TzvBaseTableMapperDescriptor").Int(1).Str("t").Str(".").Bool(false).Int(0);
    return g.B;
  };
  auto ok = zvRdRead<TzvBaseTableMapperDescriptor>(nested(zvReaderMaxNesting));
  int depth = 0;
  // Following the first child counts the levels below the outermost mapping, which matches the
  // meaning of aDepth above.
  for (TzvBaseTableMapperDescriptor* t = ok.get(); t->TableCount() > 0; t = t->TableDescriptor(0)) ++depth;
  EXPECT_EQ(depth, zvReaderMaxNesting);
  // One level more than the limit must fail, so together with the read above both sides of the
  // boundary are pinned.
  EXPECT_EQ(zvRdRaised([&] { zvRdRead<TzvBaseTableMapperDescriptor>(nested(zvReaderMaxNesting + 1)); }).first, 15498);
}

TEST_F(RestructureDescriptors, TableMappingsRefuseRepeatedNamesLookUpByNameAndRemoveInRange) {
  TzvTableMapperDescriptor root;
  EXPECT_EQ(root.Name(), u".");
  EXPECT_EQ(root.MapTo(), u".");
  root.AddTable(u"A");
  root.AddTable(u"B", &TzvTableMapperDescriptor::zvClassInfo);
  // The clash is found without regard to case, and the message quotes the name as it was passed,
  // not as it is stored.
  auto dup = zvRdRaised([&] { root.AddTable(u"a"); });
  EXPECT_EQ(dup.first, 10009);
  EXPECT_NE(dup.second.find("Duplicated table name: a"), std::string::npos);
  // Looking up a missing name raises an error, unlike RemoveTable below, which accepts one
  // silently.
  EXPECT_EQ(zvRdRaised([&] { root.GetTableDescriptorFromName(u"C"); }).first, 10024);
  EXPECT_EQ(root.GetTableDescriptorFromName(u"b")->ClassType().Name(), u"TzvTableMapperDescriptor");
  // An index below zero, an index equal to the count and an unknown name each leave the list
  // untouched and raise nothing.
  root.RemoveTable(-1);
  root.RemoveTable(root.TableCount());
  root.RemoveTable(u"none");
  EXPECT_EQ(root.TableCount(), 2);
  root.RemoveTable(0);
  ASSERT_EQ(root.TableCount(), 1);
  EXPECT_EQ(root.TableDescriptor(0)->Name(), u"B");
}

TEST_F(RestructureDescriptors, DuplicateGivesAnIndependentTreeWhoseNestedMappingsHaveTheCopyAsParent) {
  TzvTableMapperDescriptor root;
  static_cast<TzvRecordMapperDescriptor*>(root.AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo))
      ->AddMapping(u"a", u"A", A::dlaBestFit);
  root.AddTable(u"A", &TzvTableMapperDescriptor::zvClassInfo);
  root.AddTable(u"B");
  // The copy is a root of its own: it has no parent, and the caller owns it through this pointer.
  TzvDescriptorPtr<TzvBaseTableMapperDescriptor> copy(root.Duplicate());
  EXPECT_EQ(copy->ClassType().Name(), u"TzvTableMapperDescriptor");
  EXPECT_EQ(copy->Parent(), nullptr);
  ASSERT_EQ(copy->TableCount(), 2);
  for (int32_t i = 0; i < 2; ++i) {
    // Nested mappings must point to the copy. A link left on the original would tie the new tree
    // to an object with another lifetime.
    EXPECT_EQ(copy->TableDescriptor(i)->Parent(), copy.get());
    EXPECT_NE(copy->TableDescriptor(i), root.TableDescriptor(i));
  }
  EXPECT_EQ(copy->TableDescriptor(0)->ClassType().Name(), u"TzvTableMapperDescriptor");
  // Equal stream bytes compare the whole tree at once, including record mappings, names and
  // classes.
  EXPECT_EQ(zvRdWrite(*copy), zvRdWrite(root));
  // Changing the copy leaves the original alone.
  auto* copiedRecords = static_cast<TzvRecordMapperDescriptor*>(copy->RecordMapper());
  // The copy loses a field mapping and a nested table. The original's counts of 1 and 2 prove that
  // neither list is shared between the trees.
  copiedRecords->DeleteMapping(u"A");
  copy->RemoveTable(u"A");
  EXPECT_EQ(static_cast<TzvRecordMapperDescriptor*>(root.RecordMapper())->FieldMapperCount(), 1);
  EXPECT_EQ(root.TableCount(), 2);

  TzvRecordMapperDescriptor record;
  record.AddMapping(u"x", u"y", A::dlaNull);
  TzvDescriptorPtr<TzvBaseRecordMapperDescriptor> recordCopy(record.Duplicate());
  EXPECT_EQ(zvRdWrite(*recordCopy), zvRdWrite(record));
}

TEST_F(RestructureDescriptors, MapAllTablesAndFieldsByNameMapsNestedTablesPresentOnBothSidesOnly) {
  TzvDataDictionary oldTable, newTable;
  // The helper accepts the base table type, so it serves both the dictionaries and their nested
  // tables.
  auto field = [](TzvBaseTableDescriptor* aTable, const char16_t* aName) {
    aTable->FieldsDescriptor()->AddField(aName, u"", TzvFieldType::zvtInt32, 0, 0, false);
  };
  field(&oldTable, u"Id");
  field(&oldTable, u"Gone");
  field(&newTable, u"ID");
  // Lines and LINES match without regard to case; Notes exists on the old side alone and Extra on
  // the new side alone, so one nested mapping is expected.
  for (const char16_t* name : {u"Lines", u"Notes"}) field(oldTable.TablesDescriptor()->AddTable(name), u"Qty");
  for (const char16_t* name : {u"LINES", u"Extra"}) field(newTable.TablesDescriptor()->AddTable(name), u"qty");

  TzvTableMapperDescriptor root;
  root.MapAllTablesAndFieldsByName(&oldTable, &newTable, A::dlaFail);
  EXPECT_EQ(zvRdTargets(*static_cast<TzvRecordMapperDescriptor*>(root.RecordMapper())),
            (std::vector<std::string>{"Id>ID"}));
  ASSERT_EQ(root.TableCount(), 1);
  TzvBaseTableMapperDescriptor* lines = root.TableDescriptor(0);
  // The nested mapping carries the old table's spelling as its name, and it is created with the
  // same class as the root so that it can hold field mappings of its own.
  EXPECT_EQ(lines->Name(), u"Lines");
  EXPECT_EQ(lines->ClassType().Name(), u"TzvTableMapperDescriptor");
  EXPECT_EQ(lines->Parent(), &root);
  EXPECT_EQ(zvRdTargets(*static_cast<TzvRecordMapperDescriptor*>(lines->RecordMapper())),
            (std::vector<std::string>{"Qty>qty"}));
}

TEST_F(RestructureDescriptors, SourceValuesInMessagesAreQuotedNamedOrCut) {
  New->AddField(u"N", u"", TzvFieldType::zvtInt32, 0, 0, false);
  // The field takes 400 characters so that the last value below can be stored whole; the
  // shortening must then come from the message text and not from the field.
  New->AddField(u"T", u"", TzvFieldType::zvtWideString, 400, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(New->RecordLength()) + 8);
  New->InitRecord(record.data());
  // A freshly initialised record has no value in field 0, which is shown as the bare word NULL
  // without quotes.
  EXPECT_EQ(zvMapperSourceValueText(New, record.data(), 0), u"NULL");
  New->fsdSetFieldByIndexAsVariant(record.data(), 0, TzvVariant(int32_t(-12)));
  EXPECT_EQ(zvMapperSourceValueText(New, record.data(), 0), u"-12");
  New->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(TzvString(u"O'Neil")));
  // Strings are put in single quotes and an inner quote is doubled, while the number above appears
  // without quotes.
  EXPECT_EQ(zvMapperSourceValueText(New, record.data(), 1), u"'O''Neil'");
  New->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(TzvString(400, u'q')));
  // A long text is cut after 255 characters of the value. The opening quote stays, but three dots
  // take the place of the closing one.
  EXPECT_EQ(zvMapperSourceValueText(New, record.data(), 1), u"'" + TzvString(255, u'q') + u"...");
}
