// The swap record: its encoding round trip, the checks a record read from a folder must pass (each refused with
// 9992 naming the record), what the recovery does for each state of an interrupted swap on plain files, that a named
// link is never followed, and that a database open fails on a bad record and keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvsrServerSwapRecord.h"

namespace fs = std::filesystem;

namespace {

// Builds a record that passes the decoder, so a test can spoil one thing at a time. Backup is
// filled for ssSwapping alone, because a copying record that names a backup is itself refused.
TzvSwapRecord SrRecord(TzvSwapState aState) {
  TzvSwapRecord r;
  r.State = aState;
  r.Source = u"Road";
  r.Work = u"$PACK";
  if (aState == TzvSwapState::ssSwapping) r.Backup = u"$Road_Backup";
  r.SourceFiles = {u"Road.zv1", u"Road.zv2"};
  r.WorkFiles = {u"$PACK.zv1", u"$PACK.zv2"};
  return r;
}

// Rewrites the check sum after a change, so that the check behind it is reached.
void SrReseal(std::vector<uint8_t>& aBytes) {
  // With 16 bytes or more, the size word at 8..11 and the check sum in the last four bytes cannot
  // overlap. The emptied record falls out here.
  if (aBytes.size() < 16) return;
  // The size goes in before the hashing because the hash covers it. A record that was cut or
  // lengthened thus has a matching size again.
  zvWriteUInt32LE(aBytes.data() + 8, uint32_t(aBytes.size()));
  // 32-bit FNV-1a with its standard start value and prime. It has to agree with the encoder's sum,
  // or resealed records would be refused at the check sum and never reach the check their case is
  // about.
  uint32_t h = 2166136261u;
  // Written as i + 4 < size so that nothing is subtracted from an unsigned value. For 16 bytes it
  // hashes 0 to 11 and leaves out the sum itself.
  for (size_t i = 0; i + 4 < aBytes.size(); ++i) {
    h ^= aBytes[i];
    h *= 16777619u;
  }
  zvWriteUInt32LE(aBytes.data() + aBytes.size() - 4, h);
}

// The stream is a temporary, destroyed at the end of its statement, so the file is closed before
// the function returns and the next step sees the full text.
std::string SrWrite(const std::string& aPath, const std::string& aText) {
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
  return aText;
}

// A file that cannot be opened reads as an empty string, so comparing with a known text also
// catches a deleted file.
std::string SrRead(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(SwapRecordTest, ARecordEncodesAndDecodesBack) {
  for (TzvSwapState state : {TzvSwapState::ssCopying, TzvSwapState::ssSwapping}) {
    const TzvSwapRecord r = SrRecord(state);
    const std::vector<uint8_t> bytes = zvSwapRecordEncode(r);
    const TzvSwapRecord back = zvSwapRecordDecode(bytes.data(), bytes.size(), u"zv1", "$PACK.zvswap");
    EXPECT_EQ(r.State, back.State);
    EXPECT_EQ(r.Source, back.Source);
    EXPECT_EQ(r.Work, back.Work);
    EXPECT_EQ(r.Backup, back.Backup);
    EXPECT_EQ(r.SourceFiles, back.SourceFiles);
    EXPECT_EQ(r.WorkFiles, back.WorkFiles);
    // Encoding the decoded record must give the same bytes, which also covers whatever the field
    // comparisons above do not look at.
    EXPECT_EQ(bytes, zvSwapRecordEncode(back));
  }
}

TEST(SwapRecordTest, AHostileRecordIsRefusedNamingIt) {
  struct TCase {
    const char* Name;
    std::function<void(TzvSwapRecord&)> Change; // on the record before encoding
    std::function<void(std::vector<uint8_t>&)> Damage; // on the bytes, resealed after
    // False where the check sum or size word is the damage under test, since resealing would
    // repair it.
    bool Reseal;
  };
  // Each row breaks one rule. "ROAD" against "Road" shows that names differing in case alone count
  // as one table. The cut takes 9 bytes and the two zeros go in before the 4-byte sum; resealing
  // then leaves just the names to give them away. The length 900 written at offset 16 is more than
  // the whole record holds.
  const std::vector<TCase> cases = {
      {"a file in another folder", [](TzvSwapRecord& r) { r.WorkFiles[1] = u"$PACK.zv2/../../x"; }, nullptr, true},
      {"a file of another table", [](TzvSwapRecord& r) { r.SourceFiles[1] = u"Other.zv2"; }, nullptr, true},
      {"a main file without the table extension", [](TzvSwapRecord& r) { r.SourceFiles[0] = u"Road.txt"; }, nullptr,
       true},
      {"a table name with a slash", [](TzvSwapRecord& r) { r.Source = u"../Road"; r.SourceFiles = {u"../Road.zv1"}; },
       nullptr, true},
      {"a dot table", [](TzvSwapRecord& r) { r.Source = u".."; r.SourceFiles = {u"...zv1"}; }, nullptr, true},
      {"a backup while copying", [](TzvSwapRecord& r) { r.Backup = u"$B"; }, nullptr, true},
      {"one table twice", [](TzvSwapRecord& r) { r.State = TzvSwapState::ssSwapping; r.Backup = u"ROAD"; }, nullptr,
       true},
      {"no files", [](TzvSwapRecord& r) { r.WorkFiles.clear(); }, nullptr, true},
      {"a wrong signature", nullptr, [](std::vector<uint8_t>& b) { b[0] = 'X'; }, true},
      {"an unknown state", nullptr, [](std::vector<uint8_t>& b) { b[12] = 7; }, true},
      {"a wrong check sum", nullptr, [](std::vector<uint8_t>& b) { b[20] ^= 1; }, false},
      {"a wrong size word", nullptr, [](std::vector<uint8_t>& b) { b[8] += 1; }, false},
      {"cut short", nullptr, [](std::vector<uint8_t>& b) { b.resize(b.size() - 9); }, true},
      {"bytes after the names", nullptr, [](std::vector<uint8_t>& b) { b.insert(b.end() - 4, {0, 0}); }, true},
      {"a name longer than the record", nullptr, [](std::vector<uint8_t>& b) { zvWriteUInt16LE(b.data() + 16, 900); },
       true},
      {"empty", nullptr, [](std::vector<uint8_t>& b) { b.clear(); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvSwapRecord r = SrRecord(TzvSwapState::ssCopying);
    if (c.Change) c.Change(r);
    // Outside the try block on purpose: the encoder must write a bad record without complaint, as
    // the refusal is expected from the decoder.
    std::vector<uint8_t> bytes = zvSwapRecordEncode(r);
    if (c.Damage) c.Damage(bytes);
    if (c.Reseal) SrReseal(bytes);
    try {
      zvSwapRecordDecode(bytes.data(), bytes.size(), u"zv1", "$PACK.zvswap");
      // ADD_FAILURE does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(zvrcCannotOpenFile, e.ErrorCode());
      EXPECT_NE(std::string::npos, zvStringToUtf8(e.Message()).find("$PACK.zvswap"));
    }
  }
  // A record under another work table's name.
  const std::vector<uint8_t> bytes = zvSwapRecordEncode(SrRecord(TzvSwapState::ssCopying));
  // The same record is accepted as "$PACK.zvswap" in the round trip; here the file name no longer
  // fits its Work name.
  EXPECT_THROW(zvSwapRecordDecode(bytes.data(), bytes.size(), u"zv1", "$REST.zvswap"), EzvBaseException);
}

TEST(SwapRecordTest, TheRecoveryFinishesOrUndoesEachStateOfAnInterruptedSwap) {
  TzvTestTempFolder temp("zvsrSwapRecord");
  const std::string f = temp.Path();
  struct TCase {
    const char* Name;
    TzvSwapState State;
    std::vector<std::pair<std::string, std::string>> Files; // name, content
    // Sorted by name, as the folder's content is sorted before the comparison.
    std::vector<std::pair<std::string, std::string>> Expected;
  };
  // The contents tell which way the recovery went. While a $PACK file is left, the swap is undone:
  // with half the copy renamed, Road.zv1 already holds "new1" and must return to "old1". Once both
  // new files bear the Road names it is finished, and it has to be, because with $Road_Backup.zv1
  // deleted the old table can no longer be restored.
  const std::vector<TCase> cases = {
      {"copying: the work table goes",
       TzvSwapState::ssCopying,
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}, {"$PACK.zv1", "new1"}},
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}}},
      {"swapping, nothing renamed yet",
       TzvSwapState::ssSwapping,
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}, {"$PACK.zv1", "new1"}, {"$PACK.zv2", "new2"}},
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}}},
      {"swapping, half the source renamed",
       TzvSwapState::ssSwapping,
       {{"$Road_Backup.zv1", "old1"}, {"Road.zv2", "old2"}, {"$PACK.zv1", "new1"}, {"$PACK.zv2", "new2"}},
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}}},
      {"swapping, half the copy renamed",
       TzvSwapState::ssSwapping,
       {{"$Road_Backup.zv1", "old1"}, {"$Road_Backup.zv2", "old2"}, {"Road.zv1", "new1"}, {"$PACK.zv2", "new2"}},
       {{"Road.zv1", "old1"}, {"Road.zv2", "old2"}}},
      {"swapping, every rename done",
       TzvSwapState::ssSwapping,
       {{"$Road_Backup.zv1", "old1"}, {"$Road_Backup.zv2", "old2"}, {"Road.zv1", "new1"}, {"Road.zv2", "new2"}},
       {{"Road.zv1", "new1"}, {"Road.zv2", "new2"}}},
      {"swapping, the backup half deleted",
       TzvSwapState::ssSwapping,
       {{"$Road_Backup.zv2", "old2"}, {"Road.zv1", "new1"}, {"Road.zv2", "new2"}},
       {{"Road.zv1", "new1"}, {"Road.zv2", "new2"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The rows share one folder, and a leftover of the row before would show up in the comparison.
    for (const auto& e : fs::directory_iterator(f)) fs::remove_all(e.path());
    for (const auto& [name, text] : c.Files) SrWrite(f + name, text);
    zvSwapRecordWrite(f, SrRecord(c.State));
    zvSwapRecordsRecover(f, u"zv1");
    std::vector<std::pair<std::string, std::string>> found;
    // Lists the whole folder, so a record, work file or backup left behind fails the row too.
    for (const auto& e : fs::directory_iterator(f)) found.emplace_back(e.path().filename(), SrRead(e.path()));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(c.Expected, found);
  }
  // A power cut after the record's removal persisted but not the backup's deletion: no record names the backup,
  // and the open removes it. A "$..._Backup" file without its table beside it is not a swap's.
  for (const auto& e : fs::directory_iterator(f)) fs::remove_all(e.path());
  // Each file holds its own name. The numbered "$Road_Backup2" must go as well, since Road.zv1 is
  // there, while no Gone.zv1 stands beside "$Gone_Backup.zv1".
  for (const char* name : {"Road.zv1", "Road.zv2", "$Road_Backup.zv1", "$Road_Backup2.zv2", "$Gone_Backup.zv1"})
    SrWrite(f + name, name);
  zvSwapRecordsRecover(f, u"zv1");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"$Gone_Backup.zv1", "Road.zv1", "Road.zv2"}), left);
}

TEST(SwapRecordTest, ALinkNamedByARecordStopsTheOpenAndTheRecordIsKept) {
  zvRoadProcessStart();
  TzvTestTempFolder temp("zvsrSwapRecordLink");
  TzvTestTempFolder outside("zvsrSwapRecordOutside");
  const std::string f = temp.Path();
  {
    // The block ends this road before the folder is changed by hand; the later roads open the
    // folder anew.
    TzvStorageRoad road(f);
    road.CreateTable();
  }
  SrWrite(outside.Path() + "victim", "keep");
  // The work table's main file is a link to a file elsewhere: the recovery of a copy would delete it.
  fs::create_symlink(outside.Path() + "victim", f + "$PACK.zv1");
  TzvSwapRecord r = SrRecord(TzvSwapState::ssCopying);
  r.SourceFiles = {u"Road.zv1"};
  // The link is the one work file named, so the refusal comes from it.
  r.WorkFiles = {u"$PACK.zv1"};
  zvSwapRecordWrite(f, r);
  try {
    TzvStorageRoad road(f);
    ADD_FAILURE() << "the database opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("$PACK.zvswap")) << e.what();
  }
  EXPECT_TRUE(fs::exists(f + "$PACK.zvswap"));
  // is_symlink looks at the link itself, whereas exists would follow it to the victim.
  EXPECT_TRUE(fs::is_symlink(f + "$PACK.zv1"));
  EXPECT_EQ("keep", SrRead(outside.Path() + "victim"));
  // A damaged record stops the open too, and is kept.
  fs::remove(f + "$PACK.zv1");
  SrWrite(f + "$PACK.zvswap", "ZVSWAPR garbage");
  // The variable name is needed: "TzvStorageRoad(f);" would declare a new variable f instead of
  // opening the folder.
  EXPECT_ANY_THROW(TzvStorageRoad road(f));
  EXPECT_TRUE(fs::exists(f + "$PACK.zvswap"));
  // Once the record is good, the open goes on and finishes it.
  fs::remove(f + "$PACK.zvswap");
  // The very record refused above. With the link removed its work file is simply missing, which
  // the recovery must accept.
  zvSwapRecordWrite(f, r);
  TzvStorageRoad road(f);
  road.OpenTable();
  EXPECT_FALSE(fs::exists(f + "$PACK.zvswap"));
}
