// Table descriptors: paths to nested tables, key and bookmark sizes, nested table and custom descriptor lists,
// constraint names, related descriptors, the copy of the fields, and the conversions into a cacheable table and its
// client cache.
#include <gtest/gtest.h>

#include <functional>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

namespace {

// Runs aAction and answers the result code of the dictionary exception it raised (0 when none).
TzvResult CodeOf(const std::function<void()>& aAction, TzvString* aMessage = nullptr) {
  try {
    aAction();
  } catch (const EzvBaseException& e) {
    if (aMessage != nullptr) *aMessage = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

// Messages carry the product prefix and the code after the text.
bool HasText(const TzvString& aMessage, const TzvString& aText) {
  return aMessage.find(aText) != TzvString::npos;
}

TzvFieldDescriptor* AddField(TzvBaseTableDescriptor& aTable, const TzvString& aName, TzvFieldType aType,
                             int32_t aUnits = 0, bool aRequired = false) {
  return aTable.FieldsDescriptor()->AddField(aName, TzvString(), aType, aUnits, 0, aRequired);
}

} // namespace

TEST(TableDescriptorPaths, GetChildWalksNestedTables) {
  TzvDataDictionary dd;
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Child");
  TzvNestedTableDescriptor* grand = child->TablesDescriptor()->AddTable(u"Grand");

  struct TCase {
    TzvBaseTableDescriptor* from;
    const char16_t* path;
    TzvBaseTableDescriptor* expected;
  } cases[] = {
      {&dd, u"", &dd},
      {&dd, u".", &dd},
      {&dd, u".:Child", child},
      {&dd, u"child", child},
      {&dd, u"Child:Grand", grand},
      {grand, u"..", child},
      {grand, u"..:..", &dd},
      {grand, u"..:..:Child:.:Grand", grand},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(c.from->GetChild(c.path), c.expected) << zvStringToUtf8(c.path);

  TzvString message;
  EXPECT_EQ(CodeOf([&] { dd.GetChild(u".."); }, &message), zvrcTableNotFound);
  EXPECT_TRUE(HasText(message, u"Table does not exist.")) << zvStringToUtf8(message);
  EXPECT_EQ(CodeOf([&] { dd.GetChild(u"Child:Missing"); }), zvrcTableNotFound);
  EXPECT_EQ(CodeOf([&] { grand->GetChild(u"..:..:.."); }), zvrcTableNotFound);

  // A path from outside may be long; it is walked without recursion.
  TzvString longPath;
  for (int i = 0; i < 200000; ++i)
    longPath += u".:";
  longPath += u"Child";
  EXPECT_EQ(dd.GetChild(longPath), child);
}

TEST(TableDescriptorPaths, FullNames) {
  TzvDataDictionary dd;
  dd.SetBaseName(u"Orders");
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Lines");
  TzvNestedTableDescriptor* grand = child->TablesDescriptor()->AddTable(u"Notes");
  EXPECT_EQ(dd.btdFullName(), u"Orders");
  EXPECT_EQ(grand->btdFullName(), u"Orders:Lines:Notes");
  TzvNestedTableDescriptor loose(nullptr, u"Alone");
  EXPECT_EQ(loose.btdFullName(), u"Alone");
}

TEST(TableDescriptorKeys, KeyAndBookmarkSizes) {
  TzvDataDictionary dd;
  // The default index is on the 8-byte reference key.
  EXPECT_EQ(dd.tdGetKeyLen(0), 8u);
  EXPECT_EQ(dd.tdGetBookmarkSize(0), 32u);
  EXPECT_EQ(dd.MaxBookmarkSize(), 32u);

  TzvString message;
  EXPECT_EQ(CodeOf([&] { dd.tdGetKeyLen(1); }, &message), zvrcInvalidDescriptorNumber);
  EXPECT_TRUE(HasText(message, u"Index out of bounds: 1")) << zvStringToUtf8(message);
  EXPECT_EQ(CodeOf([&] { dd.tdGetBookmarkSize(-1); }), zvrcInvalidDescriptorNumber);

  AddField(dd, u"Name", TzvFieldType::zvtWideString, 10);
  auto* key = static_cast<TzvCompKeyDescriptor*>(
      dd.IndicesDescriptor()->AddIndex(u"ByName", 0, TzvIndexDups::idAll)->KeyDescriptor());
  key->Add(0);
  EXPECT_EQ(dd.MaxKeyLen(), key->KeyLen());
  EXPECT_GT(dd.MaxKeyLen(), 8u);

  // While the cache is active the largest key length is the one computed on activation.
  dd.MakeReadOnly();
  EXPECT_EQ(dd.MaxKeyLen(), key->KeyLen());

  TzvDataDictionary none;
  none.RemoveIndicesDescriptor();
  EXPECT_EQ(none.tdGetBookmarkSize(0), 24u);
  EXPECT_EQ(none.tdGetBookmarkSize(7), 24u);
  EXPECT_EQ(none.MaxKeyLen(), 0u);
  EXPECT_EQ(CodeOf([&] { none.tdGetKeyLen(0); }), zvrcInvalidDescriptorNumber);
  EXPECT_EQ(none.GetIndexFromName(TzvString(zvcSequentialAccessIndexName)), -1);
}

TEST(TableDescriptorLists, NestedTables) {
  TzvDataDictionary dd;
  TzvTablesDescriptor* tables = dd.TablesDescriptor();
  TzvNestedTableDescriptor* child = tables->AddTable(u"Child");

  TzvString message;
  EXPECT_EQ(CodeOf([&] { tables->AddTable(u"CHILD"); }, &message), zvrcNameNotUnique);
  EXPECT_TRUE(HasText(message, u"Duplicated table name: CHILD")) << zvStringToUtf8(message);
  EXPECT_EQ(CodeOf([&] { tables->AddTable(u"bad name "); }), zvrcInvalidTableName);
  EXPECT_EQ(CodeOf([&] { TzvNestedTableDescriptor t(nullptr, u""); }), zvrcInvalidTableName);
  EXPECT_EQ(tables->TableCount(), 1);

  // Renaming to the identical name does nothing; to the same name in other case the duplicate check (which
  // ignores case) finds the table itself.
  tables->RenameTable(u"Child", u"Child");
  EXPECT_EQ(CodeOf([&] { tables->RenameTable(u"Child", u"CHILD"); }), zvrcNameNotUnique);
  EXPECT_EQ(CodeOf([&] { tables->RenameTable(u"Missing", u"Other"); }), zvrcTableNotFound);
  EXPECT_EQ(CodeOf([&] { tables->RenameTable(u"Child", u" x"); }), zvrcInvalidTableName);
  tables->RenameTable(u"child", u"Renamed");
  EXPECT_EQ(child->Name(), u"Renamed");
  EXPECT_EQ(tables->GetTableIndexFromName(u"RENAMED"), 0);

  tables->AddTable(u"Second");
  TzvStringList names;
  tables->GetTables(names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Get(1), u"Second");

  // Unknown positions and names are ignored.
  tables->RemoveTable(5);
  tables->RemoveTable(u"Missing");
  tables->RemoveTable(u"renamed");
  ASSERT_EQ(tables->TableCount(), 1);
  EXPECT_EQ(tables->TableDescriptor(0)->Name(), u"Second");
}

TEST(TableDescriptorLists, CustomDescriptors) {
  TzvDataDictionary dd;
  TzvCustomDescsDescriptor* customs = dd.CustomDescsDescriptor();
  customs->AddCustom(u"Audit");
  TzvString message;
  EXPECT_EQ(CodeOf([&] { customs->AddCustom(u"AUDIT"); }, &message), zvrcNameNotUnique);
  EXPECT_TRUE(HasText(message, u"Duplicated custom descriptor name: AUDIT")) << zvStringToUtf8(message);
  EXPECT_EQ(CodeOf([&] { customs->AddCustom(u"bad name "); }), zvrcInvalidName);
  EXPECT_EQ(customs->CustomCount(), 1);
  EXPECT_EQ(customs->GetCustomDescriptorFromName(u"audit"), 0);
  EXPECT_EQ(customs->GetCustomDescriptorFromName(u"Other"), -1);
  customs->RemoveCustom(u"Audit");
  EXPECT_EQ(customs->CustomCount(), 0);
}

TEST(TableDescriptorConstraints, NamesAreUniquePerTable) {
  TzvDataDictionary dd;
  TzvFieldDescriptor* a = AddField(dd, u"A", TzvFieldType::zvtInt32);
  TzvFieldDescriptor* b = AddField(dd, u"B", TzvFieldType::zvtInt32);
  a->SetConstraintName(u"PK_A");
  EXPECT_EQ(dd.GetConstraintByName(u"PK_A"), a);

  TzvString message;
  EXPECT_EQ(CodeOf([&] { b->SetConstraintName(u"PK_A"); }, &message), zvrcNameNotUnique);
  EXPECT_TRUE(HasText(message, u"Constraint name already in use: \"PK_A\"")) << zvStringToUtf8(message);
  EXPECT_TRUE(b->ConstraintName().empty());
  EXPECT_FALSE(dd.IsFieldDescValid(nullptr));
  EXPECT_TRUE(dd.IsFieldDescValid(a));

  // A nested table keeps its own names.
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Child");
  AddField(*child, u"C", TzvFieldType::zvtInt32)->SetConstraintName(u"PK_A");
  EXPECT_EQ(child->GetConstraintByName(u"PK_A"), child->FieldsDescriptor()->FieldDescriptor(0));

  b->SetConstraintName(u"UQ_B");
  TzvStringList names;
  names.Add(u"stale");
  dd.GetConstraints(names);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Get(0), u"PK_A");
  EXPECT_EQ(names.Get(1), u"UQ_B");

  // Renaming frees the old name; removing the field frees its name.
  a->SetConstraintName(u"PK_X");
  EXPECT_EQ(dd.GetConstraintByName(u"PK_A"), nullptr);
  dd.FieldsDescriptor()->RemoveField(1);
  EXPECT_EQ(dd.GetConstraintByName(u"UQ_B"), nullptr);
  dd.GetConstraints(names);
  EXPECT_EQ(names.Count(), 1);
}

TEST(TableDescriptorConstraints, RemovingAnItemDropsOnlyItsOwnRegistration) {
  // A nested table named like a constraint of the enclosing table: the table keeps its name to itself, and its
  // removal reaches the enclosing table through the parent chain.
  struct TCase {
    const char* what;
    std::function<void(TzvDataDictionary&)> remove;
  } cases[] = {
      {"remove the table", [](TzvDataDictionary& dd) { dd.TablesDescriptor()->RemoveTable(u"Lines"); }},
      {"clear the tables", [](TzvDataDictionary& dd) { dd.TablesDescriptor()->Clear(false); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TzvDataDictionary dd;
    TzvFieldDescriptor* id = AddField(dd, u"Id", TzvFieldType::zvtInt32);
    id->SetConstraintName(u"PK");
    TzvNestedTableDescriptor* lines = dd.TablesDescriptor()->AddTable(u"Lines");
    lines->SetConstraintName(u"PK");
    c.remove(dd);
    EXPECT_EQ(dd.GetConstraintByName(u"PK"), id);
    EXPECT_EQ(CodeOf([&] { AddField(dd, u"Other", TzvFieldType::zvtInt32)->SetConstraintName(u"PK"); }),
              zvrcNameNotUnique);
  }
}

TEST(TableDescriptorRelated, ChildrenAnswerEvenWhenAbsent) {
  TzvDataDictionary dd;
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Child");
  TzvFieldDescriptor* field = AddField(*child, u"F", TzvFieldType::zvtInt32);

  TzvDictionaryItem* found = nullptr;
  // An absent child is answered as nil: the search ends at the table.
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvBaseBlobDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvHeapBlobDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, nullptr);
  // The nested table answers its own fields; the files and the stream engine belong to the dictionary.
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, child->FieldsDescriptor());
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvFilesDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, dd.FilesDescriptor());
  EXPECT_TRUE(child->FindRelatedDescriptorOfType(&TzvBaseStreamDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, dd.StreamDescriptor());
  EXPECT_TRUE(dd.FindRelatedDescriptorOfType(&TzvMainIndicesDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, dd.IndicesDescriptor());
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvBaseTableDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, child);
}

TEST(TableDescriptorCopy, AssignOnlyFieldsCopiesFieldsAndNestedTables) {
  TzvDataDictionary source;
  AddField(source, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(source, u"Name", TzvFieldType::zvtWideString, 30, true)->AddLocaleDescriptor()->SetLocale(1031);
  source.AddBlobDescriptor();
  source.CustomDescsDescriptor()->AddCustom(u"Audit");
  TzvNestedTableDescriptor* child = source.TablesDescriptor()->AddTable(u"Child");
  AddField(*child, u"Note", TzvFieldType::zvtInt64);

  TzvDataDictionary target;
  target.AssignOnlyFields(&source);
  TzvFieldsDescriptor* fields = target.FieldsDescriptor();
  ASSERT_EQ(fields->FieldCount(), 2);
  EXPECT_EQ(fields->FieldDescriptor(1)->Name(), u"Name");
  EXPECT_EQ(fields->FieldDescriptor(1)->Units(), 30);
  EXPECT_FALSE(fields->FieldDescriptor(0)->Required());
  ASSERT_NE(fields->FieldDescriptor(1)->LocaleDescriptor(), nullptr);
  EXPECT_EQ(fields->FieldDescriptor(1)->LocaleDescriptor()->Locale(), 1031u);
  EXPECT_EQ(target.IndicesDescriptor(), nullptr);
  EXPECT_EQ(target.BlobDescriptor(), nullptr);
  EXPECT_EQ(target.CustomDescsDescriptor()->CustomCount(), 0);
  auto* record = dynamic_cast<TzvHeapRecordDescriptor*>(target.RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), u"Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
  ASSERT_EQ(target.TablesDescriptor()->TableCount(), 1);
  TzvNestedTableDescriptor* copy = target.TablesDescriptor()->TableDescriptor(0);
  EXPECT_EQ(copy->FieldsDescriptor()->FieldCount(), 1);
  // A nested table keeps its (empty) main indices: only the dictionary drops them.
  EXPECT_EQ(copy->IndicesDescriptor(), nullptr);
  EXPECT_NE(dynamic_cast<TzvHeapRecordDescriptor*>(copy->RecordDescriptor()), nullptr);
}

TEST(TableDescriptorCaching, HasCachingSupportLooksIntoNestedTables) {
  TzvDataDictionary dd;
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Child");
  EXPECT_FALSE(dd.HasCachingSupport(TzvTableCachingState::tcsNone));
  AddField(*child, u"Id", TzvFieldType::zvtInt32, 0, true);
  child->AddRecordDescriptor();
  child->MakeCacheable(true);
  child->tdMakeIsCache(false);
  ASSERT_EQ(child->CachingState(), TzvTableCachingState::tcsIsCache);
  EXPECT_EQ(dd.CachingState(), TzvTableCachingState::tcsNone);
  EXPECT_TRUE(dd.HasCachingSupport(TzvTableCachingState::tcsIsCache));
  EXPECT_TRUE(dd.HasCachingSupport(TzvTableCachingState::tcsNone));
  EXPECT_FALSE(dd.HasCachingSupport(TzvTableCachingState::tcsCacheable));
}

TEST(TableDescriptorCaching, MakeCacheableAddsTheImplicitItems) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(dd, u"Doc", TzvFieldType::zvtBlob);
  PzvCacheableInfo info = nullptr;
  EXPECT_FALSE(dd.IsCacheable(info, TzvTableCachingState::tcsNone, false));
  ciFree(info);

  dd.MakeCacheable(true);
  EXPECT_EQ(dd.CachingState(), TzvTableCachingState::tcsCacheable);

  TzvFieldsDescriptor* fields = dd.FieldsDescriptor();
  for (const char16_t* name : {u"$ModifyLSN", u"$InsertLSN", u"$RefNr"}) {
    const int32_t number = fields->GetFieldFromName(name);
    ASSERT_GE(number, 0) << zvStringToUtf8(name);
    TzvFieldDescriptor* field = fields->FieldDescriptor(number);
    EXPECT_EQ(field->CustomStrings().Values(u"$Implicit"), u"$Cacheable");
    EXPECT_EQ(field->Units(), 20);
  }
  int32_t modify = -1, insert = -1;
  ASSERT_TRUE(fields->HasModifyLSNField(modify));
  ASSERT_TRUE(fields->HasInsertLSNField(insert));
  EXPECT_EQ(fields->FieldDescriptor(modify)->Name(), u"$ModifyLSN");
  EXPECT_EQ(fields->FieldDescriptor(insert)->Name(), u"$InsertLSN");
  EXPECT_EQ(fields->FieldDescriptor(fields->GetFieldFromName(u"$RefNr"))->FieldType(), TzvFieldType::zvtRefNr);

  TzvIndexDescriptor* index = dd.IndicesDescriptor()->GetDescriptorFromName(u"$ModifyLSN");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Dups(), TzvIndexDups::idNone);
  EXPECT_EQ(index->FileNumber(), 0);
  EXPECT_EQ(index->KeyDescriptor()->ClassName(), u"TzvNoNullCompKeyDescriptor");
  EXPECT_EQ(index->CustomStrings().Values(u"$Implicit"), u"$Cacheable");
  TzvInternalIndicesDescriptor* internal = dd.InternalIndicesDescriptor();
  ASSERT_NE(internal, nullptr);
  for (const char16_t* name : {u"$GraveyardLSN", u"$GraveyardRefNr", u"$BlobNrCounter"}) {
    TzvIndexDescriptor* i = internal->GetDescriptorFromName(name);
    ASSERT_NE(i, nullptr) << zvStringToUtf8(name);
    EXPECT_EQ(i->KeyDescriptor()->ClassName(), u"TzvInt64KeyDescriptor");
    EXPECT_EQ(i->CustomStrings().Values(u"$Implicit"), u"$Cacheable");
  }
  ASSERT_TRUE(dd.IsCacheable(info, TzvTableCachingState::tcsCacheable, false));
  EXPECT_EQ(info->ciModifyLSNIndex, dd.GetIndexFromName(u"$ModifyLSN"));
  EXPECT_EQ(info->ciCachedBlobsIndex, -1);
  ciFree(info);

  // Nothing more is added the second time.
  const int32_t fieldCount = fields->FieldCount();
  dd.MakeCacheable(true);
  EXPECT_EQ(fields->FieldCount(), fieldCount);
  dd.CheckValid(true);
  EXPECT_EQ(dd.Version(), 5);
}

TEST(TableDescriptorCaching, MakeCacheableRefusals) {
  TzvDataDictionary plain;
  AddField(plain, u"Id", TzvFieldType::zvtInt32, 0, true);
  TzvString message;
  EXPECT_EQ(CodeOf([&] { plain.MakeCacheable(false); }, &message), zvrcCapabilityNotSupported);
  EXPECT_TRUE(HasText(message, u"Failed to make table cachable")) << zvStringToUtf8(message);
  EXPECT_EQ(plain.CachingState(), TzvTableCachingState::tcsNone);

  EXPECT_EQ(CodeOf([&] { plain.tdMakeIsCache(false); }, &message), zvrcCapabilityNotSupported);
  EXPECT_TRUE(HasText(message, u"Only Cachable tables can be marked as InCache")) << zvStringToUtf8(message);

  TzvDataDictionary cache;
  AddField(cache, u"Id", TzvFieldType::zvtInt32, 0, true);
  cache.MakeCacheable(true);
  cache.MakeCache(false);
  ASSERT_EQ(cache.CachingState(), TzvTableCachingState::tcsIsCache);
  EXPECT_EQ(CodeOf([&] { cache.MakeCacheable(true); }, &message), zvrcCapabilityNotSupported);
  EXPECT_TRUE(HasText(message, u"Can't make a InCache table Cachable")) << zvStringToUtf8(message);
}

TEST(TableDescriptorCaching, MakeCacheGivesTheInCacheForm) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(dd, u"Doc", TzvFieldType::zvtBlob);
  auto* key = static_cast<TzvCompKeyDescriptor*>(
      dd.IndicesDescriptor()->AddIndex(u"ById", 0, TzvIndexDups::idNone)->KeyDescriptor());
  key->Add(0);
  dd.CustomDescsDescriptor()->AddCustom(u"Audit");
  dd.SetEncryptionEngine(u"Blowfish");
  TzvNestedTableDescriptor* plainChild = dd.TablesDescriptor()->AddTable(u"Plain");
  AddField(*plainChild, u"X", TzvFieldType::zvtInt32);
  plainChild->AddRecordDescriptor();
  dd.MakeCacheable(true);
  dd.SetCurrentID(dd.CurrentID() + 10);
  const TzvGuid guid = dd.Guid();
  const int32_t currentID = dd.CurrentID();

  dd.MakeCache(false);
  EXPECT_EQ(dd.CachingState(), TzvTableCachingState::tcsIsCache);
  EXPECT_TRUE(dd.EncryptionEngine().empty());
  EXPECT_EQ(dd.CacheGuid(), guid);
  EXPECT_EQ(dd.CacheCurrentID(), currentID);
  // Nested tables that cannot be cached are dropped, custom descriptors removed.
  EXPECT_EQ(dd.TablesDescriptor()->TableCount(), 0);
  EXPECT_EQ(dd.CustomDescsDescriptor()->CustomCount(), 0);

  TzvMainIndicesDescriptor* indices = dd.IndicesDescriptor();
  TzvIndexDescriptor* sequential = indices->GetDescriptorFromName(TzvString(zvcSequentialAccessIndexName));
  ASSERT_NE(sequential, nullptr);
  EXPECT_EQ(sequential->Dups(), TzvIndexDups::idNone);
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    if (indices->IndexDescriptor(i) == sequential) continue;
    EXPECT_EQ(indices->IndexDescriptor(i)->IndexEngine(), u"CacheKeylessBStarTree");
    EXPECT_EQ(indices->IndexDescriptor(i)->Dups(), TzvIndexDups::idAll);
  }
  auto* record = dynamic_cast<TzvHeapRecordDescriptor*>(dd.RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), u"Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Compressor");
  EXPECT_EQ(record->RecordCompressionDescriptor()->CompressType(), 11);
  TzvInternalIndicesDescriptor* internal = dd.InternalIndicesDescriptor();
  ASSERT_NE(internal, nullptr);
  ASSERT_EQ(internal->IndexCount(), 1);
  EXPECT_EQ(internal->IndexDescriptor(0)->Name(), u"$CachedBlobs");
  EXPECT_EQ(internal->IndexDescriptor(0)->KeyDescriptor()->ClassName(), u"TzvBlobCacheKeyDescriptor");
  dd.CheckValid(true);

  // A second call changes nothing.
  dd.MakeCache(false);
  EXPECT_EQ(dd.CacheGuid(), guid);
}

TEST(TableDescriptorCaching, SilentMakeCacheOfAPlainTable) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  dd.SetEncryptionEngine(u"Blowfish");
  dd.MakeCache(true);
  EXPECT_EQ(dd.CachingState(), TzvTableCachingState::tcsNone);
  EXPECT_EQ(dd.CacheCurrentID(), 0);
  EXPECT_TRUE(dd.CacheGuid().IsEmpty());
  EXPECT_TRUE(dd.EncryptionEngine().empty());
}
