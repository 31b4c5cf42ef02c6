/*
 * Checks a text cache that collects written variants, saves them as UTF-8 with a byte order mark
 * and CR LF line ends, and hands the text to an event on Flush. Saving keeps the collected text,
 * while Flush empties the cache whether or not an event is set.
 */
#include "zvllOutputCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// The cache is released through its Free method, so the smart pointer needs this deleter in place
// of a plain delete.
struct TFreeCache {
  void operator()(TzvSimpleOutputCache* p) const { p->Free(); }
};
using TCache = std::unique_ptr<TzvSimpleOutputCache, TFreeCache>;

std::string SavedBytes(TzvSimpleOutputCache& aCache) {
  // The process id keeps test processes running side by side from writing the same file.
  const fs::path file = fs::temp_directory_path() / ("zvOutputCache_" + std::to_string(::getpid()) + ".txt");
  aCache.SaveToFile(zvUtf8ToString(file.string()));
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  return bytes;
}

TEST(TzvSimpleOutputCacheTest, SaveToFileWritesUtf8LinesEndedByCrLf) {
  struct TCase {
    const char16_t* Text;
    std::string Bytes;
  };
  // A CR, an LF or a CR LF pair each end one line, and an unfinished last line gets an end too;
  // empty text yields the mark alone.
  const TCase cases[] = {
      {u"x\r\n", "\xEF\xBB\xBF" "x\r\n"},
      {u"a\rb\nc\r\nd", "\xEF\xBB\xBF" "a\r\nb\r\nc\r\nd\r\n"},
      {u"\n\n", "\xEF\xBB\xBF" "\r\n\r\n"},
      {u"\u00e9", "\xEF\xBB\xBF" "\xC3\xA9\r\n"},
      {u"", "\xEF\xBB\xBF"},
  };
  for (const TCase& tc : cases) {
    TCache cache(new TzvSimpleOutputCache);
    cache->Write(TzvVariant(tc.Text));
    EXPECT_EQ(SavedBytes(*cache), tc.Bytes) << zvStringToUtf8(tc.Text);
    EXPECT_EQ(cache->Text(), tc.Text); // kept
  }
  TCache cache(new TzvSimpleOutputCache);
  // WriteLn has already ended the line, so saving must not add a second line end.
  cache->WriteLn(TzvVariant(u"x"));
  EXPECT_EQ(SavedBytes(*cache), "\xEF\xBB\xBF" "x\r\n");
}

TEST(TzvSimpleOutputCacheTest, WriteConvertsVariantsAndFlushHandsOnTheText) {
  TCache cache(new TzvSimpleOutputCache);
  cache->Write(TzvVariant(int32_t(5)));
  cache->Write(TzvVariant::Null());
  cache->Write(TzvVariant());
  cache->Write(TzvVariant(true));
  // Null and the empty variant add nothing, which leaves "5" and "True".
  EXPECT_EQ(cache->Text(), u"5True");

  cache->Flush(); // no event: the text is discarded
  EXPECT_EQ(cache->Text(), u"");

  TzvString got;
  TzvSimpleOutputCache* sender = nullptr;
  cache->OnFlush() = [&](TzvSimpleOutputCache* s, const TzvString& t) {
    sender = s;
    got = t;
  };
  cache->WriteLn(TzvVariant(u"line"));
  cache->Flush();
  EXPECT_EQ(got, u"line\r\n");
  EXPECT_EQ(sender, cache.get());
  EXPECT_EQ(cache->Text(), u"");
  cache->Write(TzvVariant(u"y"));
  cache->Clear();
  EXPECT_EQ(cache->Text(), u"");
}

} // namespace
