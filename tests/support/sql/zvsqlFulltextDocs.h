// A document table with a full-text index for the CONTAINS tests and benchmarks (header only, no test framework):
// an ID column of Word32 (the words' location, index "By" + the column's name), a WideString(80) text column, and
// index "Tokens" holding one key per word and record of the text.
#pragma once

#include "zvsdFulltextDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsrServerDataDict.h"

inline void zvSqlFulltextDocsDict(TzvServerDataDict& aDict, const TzvString& aIdColumn,
                                  const TzvString& aTextColumn) {
  aDict.FieldsDescriptor()->AddField(aIdColumn, u"", TzvFieldType::zvtWord32, 0, 0, false);
  aDict.FieldsDescriptor()->AddField(aTextColumn, u"", TzvFieldType::zvtWideString, 80, 0, false);
  aDict.RecordDescriptor()->SetRecordEngine(u"Static");
  static_cast<TzvCompKeyDescriptor*>(
      aDict.EnsureIndicesDescriptor()->AddIndex(u"By" + aIdColumn, 0, false)->KeyDescriptor())
      ->Add(0);
  aDict.IndicesDescriptor()->AddIndex(u"Tokens", 0, TzvIndexDups::idAll, TzvString(),
                                      &TzvMainIndexTokenKeyDescriptor::zvClassInfo);
  const int32_t tokens = aDict.IndicesDescriptor()->IndexCount() - 1;
  auto* fulltext = static_cast<TzvFulltextDescriptor*>(
      aDict.CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo));
  TzvFulltextIndexDescriptor* words = fulltext->AddFulltextIndex(u"Words", nullptr, 1);
  words->AddFieldTokenExtractor(1);
  words->AddTokenFilter(u"Blank");
  static_cast<TzvMainIndexTokenIndexDescriptor*>(
      words->AddTokenIndex(u"Main", &TzvMainIndexTokenIndexDescriptor::zvClassInfo))
      ->SetMainIndexNumber(aDict.IndicesDescriptor()->IndexDescriptor(tokens)->Number());
}
