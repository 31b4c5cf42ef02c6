// Arbitrary records through the full-text extractors and every filter kind. A layout of a ShortString, a NullString
// and a WideString field (the first with code page 1250), one field extractor each, then the index's filters: a blank
// separator, a category separator, lower, upper and custom case mapping, pre-compose, decompose and custom folding,
// and a string replace. The record's bytes come from the input (its NULL flags included): length bytes beyond a
// field and strings without their terminator must be read only up to the field's end. Any exception is a failure
// (nothing in a record can make these engines refuse), and every token must be well formed.
//
// Input: the record buffer's bytes (the rest zero), then any further bytes are ignored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvseAllEngines.h"
#include "zvseFulltextCursorEngine.h"

namespace {

[[noreturn]] void zvFuzzFulltextTokensFail(const char* aWhat) {
  std::fprintf(stderr, "full-text tokens fuzz failure: %s\n", aWhat);
  std::abort();
}

struct TzvFuzzFulltextSetup {
  TzvDataDictionary Dict;
  TzvFieldsDescriptor* Fields = nullptr;
  TzvBaseFulltextTableEngine* Table = nullptr;
  TzvBaseFulltextCursorEngine* Cursor = nullptr;
};

TzvFuzzFulltextSetup& zvFuzzFulltextSetup() {
  static TzvFuzzFulltextSetup* setup = [] {
    zvseRegisterAllEngines();
    auto* s = new TzvFuzzFulltextSetup();
    s->Fields = s->Dict.FieldsDescriptor();
    s->Fields->AddField(u"ID", u"", TzvFieldType::zvtWord32, 0, 0, false);
    s->Fields->AddField(u"Short", u"", TzvFieldType::zvtShortString, 12, 0, false)
        ->AddLocaleDescriptor()
        ->SetOverrideStorageCodepage(1250);
    s->Fields->AddField(u"Nul", u"", TzvFieldType::zvtNullString, 12, 0, false);
    s->Fields->AddField(u"Wide", u"", TzvFieldType::zvtWideString, 12, 0, false);
    s->Fields->UpdateSetupAndOffsets();
    static_cast<TzvCompKeyDescriptor*>(s->Dict.IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    auto* fulltext = static_cast<TzvFulltextDescriptor*>(
        s->Dict.CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo));
    TzvFulltextIndexDescriptor* index = fulltext->AddFulltextIndex(u"Words");
    for (int32_t field = 1; field <= 3; ++field) index->AddFieldTokenExtractor(field);
    TzvTokenFilterHubDescriptor* hub = index->TokenFilterHub();
    hub->AddTokenFilter(u"Blank");
    hub->AddTokenFilter(u"Categories", &TzvCategorySeparatorTokenFilterDescriptor::zvClassInfo);
    hub->AddTokenFilter(u"Lower", &TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo)
        ->AddLocaleDescriptor()
        ->SetLocale(0x041F);
    hub->AddTokenFilter(u"Upper", &TzvUppercaseLocaleMappingTokenFilterDescriptor::zvClassInfo);
    static_cast<TzvCustomLocaleMappingTokenFilterDescriptor*>(
        hub->AddTokenFilter(u"Custom", &TzvCustomLocaleMappingTokenFilterDescriptor::zvClassInfo))
        ->SetFlags(0x100);
    hub->AddTokenFilter(u"Compose", &TzvPreComposeFoldStringTokenFilterDescriptor::zvClassInfo);
    hub->AddTokenFilter(u"Decompose", &TzvDecomposeFoldStringTokenFilterDescriptor::zvClassInfo);
    static_cast<TzvCustomFoldStringTokenFilterDescriptor*>(
        hub->AddTokenFilter(u"Fold", &TzvCustomFoldStringTokenFilterDescriptor::zvClassInfo))
        ->SetFlags(0x20);
    auto* replace = static_cast<TzvStringReplaceTokenFilterDescriptor*>(
        hub->AddTokenFilter(u"Replace", &TzvStringReplaceTokenFilterDescriptor::zvClassInfo));
    replace->AddItem(u"A", u"", TzvStringReplaceKind::srkAll, true);
    replace->AddItem(u"B", u"bb", TzvStringReplaceKind::srkOne, false);
    replace->AddItem(u"CC", u"c", TzvStringReplaceKind::srkWhole, true);
    s->Table = TzvBaseFulltextTableEngine::CreateFor(fulltext, {}, nullptr, nullptr);
    s->Cursor = TzvBaseFulltextCursorEngine::CreateFor(s->Table, nullptr);
    return s;
  }();
  return *setup;
}

} // namespace

ZV_FUZZ_TARGET(FulltextTokens) {
  TzvFuzzFulltextSetup& s = zvFuzzFulltextSetup();
  const auto length = static_cast<size_t>(s.Fields->RecordLength());
  // Exactly the record buffer, so that the address sanitizer sees any read past it.
  std::vector<uint8_t> record(length, 0);
  std::memcpy(record.data(), aData, std::min(length, aSize));
  TzvFulltextIndexCursorEngine* index = static_cast<TzvFulltextCursorEngine*>(s.Cursor)->FulltextIndex(0);
  index->TokenExtractorNew(-1)->Initialize(record.data(), TzvRecID{1, 1}, false);
  try {
    for (int pass = 0; pass < 2; ++pass) {
      TzvBaseTokenSourceCursorEngine* source = index->TokenFilterNew(-1);
      source->Reset();
      size_t count = 0;
      while (TzvTokenRef token = source->NextToken()) {
        if (token->GetField() < 0 || token->GetField() > 2) zvFuzzFulltextTokensFail("a token of no extractor");
        if (token->GetDistance() < 0) zvFuzzFulltextTokensFail("a negative distance");
        if (++count > 100000) zvFuzzFulltextTokensFail("no end of tokens");
      }
    }
  } catch (...) {
    zvFuzzFulltextTokensFail("an exception from a record's bytes");
  }
}
