/*
 * Checks the text lookup for result codes and the protocol version kept for each thread. The
 * lookup is compared with a table written out by number, then tried with composite codes, codes
 * without a text and values outside 16 bits, which end in a fallback text. The version tests set,
 * read and reset the value on threads of their own, so they neither see nor leave a setting on the
 * thread that runs the other tests.
 */
#include "zvllConst.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

// One expected pair of code and text. Text points to a string literal, so the table can stay a
// plain constant array.
struct TCodeText {
  TzvResult Code;
  const char16_t* Text;
};

// Every code with a text of its own, written out by number so that a wrong constant or a slip in the table shows.
const TCodeText cExpected[] = {
    {0x0000, u"Success"},
    {0x0001, u"Key has been filtered"},
    {0x0002, u"Cache is valid"},
    {0x0003, u"Cache is invalid"},
    {0x2107, u"System has been illegally re-entered."},
    {0x2201, u"At beginning of table."},
    {0x2202, u"At end of table."},
    {0x2204, u"Record/Key deleted."},
    {0x2205, u"No current record."},
    {0x2206, u"Could not find record."},
    {0x2207, u"End of BLOB."},
    {0x2208, u"Could not find object."},
    {0x2301, u"Corrupt table/index header."},
    {0x2302, u"Corrupt file - other than header."},
    {0x2305, u"Corrupt index."},
    {0x2401, u"Read failure."},
    {0x2402, u"Write failure."},
    {0x2403, u"Cannot access directory."},
    {0x2405, u"Cannot access file. File may be in use by another process."},
    {0x2501, u"Insufficient memory for this operation."},
    {0x2507, u"Table is full."},
    {0x250E, u"Too many clients."},
    {0x250F, u"Too many indexes on table."},
    {0x2514, u"Too many fields."},
    {0x2601, u"Key violation."},
    {0x2602, u"Minimum validity check failed."},
    {0x2603, u"Maximum validity check failed."},
    {0x2604, u"Field value required."},
    {0x2605, u"Master record missing."},
    {0x2606, u"Master has detail records. Cannot delete or modify."},
    {0x260C, u"Field is blank."},
    {0x2617, u"Expression validity check failed."},
    {0x2701, u"Number is out of range."},
    {0x2702, u"Invalid parameter."},
    {0x2706, u"Invalid handle to the function."},
    {0x2708, u"Cannot open file."},
    {0x270C, u"Invalid modify request."},
    {0x270D, u"Index does not exist."},
    {0x270E, u"Invalid offset into the BLOB."},
    {0x270F, u"Invalid descriptor number."},
    {0x2710, u"Invalid field type."},
    {0x2711, u"Invalid field descriptor."},
    {0x2712, u"Invalid field transformation."},
    {0x2713, u"Invalid record structure."},
    {0x2714, u"Invalid descriptor."},
    {0x2715, u"Invalid array of index descriptors."},
    {0x2719, u"Name not unique in this context."},
    {0x271E, u"Unknown database."},
    {0x271F, u"Invalid password given."},
    {0x2722, u"The alias references a directory that does not exist."},
    {0x2723, u"Translate Error. Value out of bounds."},
    {0x2724, u"Cannot set cursor of one table to another."},
    {0x2725, u"Bookmarks do not match table."},
    {0x2726, u"Invalid index name."},
    {0x2727, u"Invalid index descriptor."},
    {0x2728, u"Table does not exist."},
    {0x272B, u"Index already exists."},
    {0x272D, u"Invalid BLOB length."},
    {0x272E, u"Invalid BLOB handle in record buffer."},
    {0x272F, u"Table is open."},
    {0x2734, u"Unknown user name or password."},
    {0x2736, u"Invalid field name."},
    {0x2737, u"Invalid table name."},
    {0x273A, u"Invalid file extension."},
    {0x273B, u"Invalid language Driver."},
    {0x2742, u"Filter handle is invalid"},
    {0x2743, u"Invalid Filter"},
    {0x2753, u"Invalid alias name."},
    {0x2754, u"Invalid name."},
    {0x2801, u"Record locked by another user."},
    {0x2805, u"File is locked."},
    {0x2809, u"Lock time out."},
    {0x280D, u"Object cannot be opened for exclusive use."},
    {0x280E, u"Conflicting lock in this session."},
    {0x280F, u"A deadlock was detected. You need to rollback this transaction."},
    {0x2810, u"A user transaction is already in progress."},
    {0x2811, u"No user transaction is currently in progress."},
    {0x2812, u"Record lock failed."},
    {0x2813, u"Couldn't perform the edit because another user changed the record."},
    {0x2814, u"Couldn't perform the edit because another user deleted or moved the record."},
    {0x2902, u"Insufficient table rights for operation."},
    {0x2905, u"Database is read only."},
    {0x2906, u"Trying to modify read-only field."},
    {0x2907, u"Encrypted tables not supported."},
    {0x2A01, u"Field is not a BLOB."},
    {0x2A04, u"Operation not applicable."},
    {0x2A05, u"Table is not indexed."},
    {0x2A08, u"Objects are not owned by the same session."},
    {0x2A0B, u"Table is read only."},
    {0x2A0C, u"No associated index."},
    {0x2B27, u"Unknown internal operating system error."},
    {0x2B6A, u"No ServerEngine is connected to the CommandHandler."},
    {0x2C0C, u"Lost communication with network server."},
    {0x2C0E, u"Cannot locate or connect to network server."},
    {0x2E78, u"General BLOB error."},
    {0x2F07, u"Server is incompatible version."},
    {0x2F08, u"Higher table level required"},
    {0x3001, u"Capability not supported."},
    {0x3302, u"BLOB has been modified."},
    {0x3304, u"Table already exists."},
    {0x3306, u"Update aborted."},
    {0x3C00, u"TzvBaseFile contains invalid data"},
    {0x3C03, u"File could not be closed"},
    {0x3C20, u"Error when copying a file"},
    {0x3C21, u"Error when deleting a file"},
    {0x3C22, u"Error when renaming a file"},
    {0x3C31, u"Block number is either < 0, or >= number of blocks in file"},
    {0x3C34, u"Record reference number is invalid"},
    {0x3C35, u"Block read from file is not a data block"},
    {0x3C36, u"A TzvServerEngine without file header access factories has been detected. Please add "
             u"\"zvseAllEngines\" to your program's USES clause, and recompile."},
    {0x3C37, u"The table cannot be opened because it was created with a newer version of Zorvane."},
    {0x3C38, u"Block read from file is not a heap block"},
    {0x3C3D, u"Block read from file is not a stream block"},
    {0x3C40, u"Block read from file is not an index block"},
    {0x3C41, u"Index number passed to routine is out of range"},
    {0x3C50, u"An error occurred when opening the external file for a file BLOB"},
    {0x3C51, u"An error occurred when reading the external file for a file BLOB"},
    {0x3C52, u"An error occurred when closing the external file for a file BLOB"},
    {0x3C53, u"The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback "
             u"this transaction."},
    {0x3C54, u"The filter timed out."},
    {0x3C65, u"The operation could not be completed in the allotted time."},
    {0x3C69, u"The session is not connected to a server engine."},
    {0x3C80, u"The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and "
             u"decimal places have been specified."},
    {0x3C81, u"The cursors may not reference the same table for this operation."},
    {0x3C82, u"BLOB size exceeds maximum size."},
    {0x3C83, u"Sub-Engine is incompatible with the selected file header structure."},
    {0x3C84, u"Invalid segment number"},
    {0x3C85, u"Segment has been deleted"},
    {0x3C86, u"Maximum key size has been exceeded"},
    {0x3C87, u"Maximum record size has been exceeded"},
    {0x3C88, u"Temporary Storage: Invalid block number"},
    {0x3C89, u"Temporary Storage: Full"},
    {0x3C8A, u"Incompatible stream"},
    {0x3C8B, u"Unsupported dictionary descriptor"},
    {0x3C8C, u"The data dictionary is read only"},
    {0x3C8D, u"Duplicated autoinc field"},
    {0x3C8E, u"Object is currently in use"},
    {0x3C8F, u"Specified sub-engine is not supported"},
    {0x3C90, u"Specified file header access is not supported"},
    {0x3C91, u"Servername of the transport is not set"},
    {0x3C92, u"Duplicated RecRev field"},
    {0x3C93, u"A SIGNAL has been raised"},
    {0x3C94, u"The databases may not reference the same folder for this operation."},
    {0x3C95, u"Recovery failed."},
    {0x3C97, u"Index is not empty."},
    {0x3C98, u"Duplicated RefNr field"},
    {0x3C99, u"Duplicated LSN field"},
    {0x3CA1, u"Unknown (unexpected exception object raised)"},
    {0x3CA2, u"Message is unrecognized."},
    {0x3CB0, u"No message is queued"},
};

// The text for a code that has none of its own. The composite cases below also expect it behind
// their prefix, when the inner code is the unknown one.
const TzvString cFallback = u"Unknown (server exception object has unknown error code)";

TEST(ConstErrorString, EveryDefinedCodeHasItsExactText) {
  // Collects the codes to show that the table holds no duplicates: a code entered twice is stored
  // once, and the count at the end comes out short.
  std::set<TzvResult> seen;
  for (const auto& e : cExpected) {
    // The literal is wrapped in a TzvString so that the contents are compared. The code is printed
    // in decimal on failure, so 0x2728 appears as 10024.
    EXPECT_EQ(zvGetErrorString(e.Code), TzvString(e.Text)) << "code " << e.Code;
    seen.insert(e.Code);
  }
  // Counts distinct codes. A new code with a text needs a row in the table and a higher number
  // here.
  EXPECT_EQ(seen.size(), 150u);
}

TEST(ConstErrorString, NamedConstantsCarryTheirNumbers) {
  // Decimal and hexadecimal forms are mixed in this test. 10024 is 0x2728, the table's "Table does
  // not exist.", and 11047 is 0x2B27.
  EXPECT_EQ(zvrcTableNotFound, 10024);
  EXPECT_EQ(zvrcKeyViolation, 0x2601);
  EXPECT_EQ(zvrcOSError, 11047);
  EXPECT_EQ(zvrcInsufficientMemory, 9473);
  EXPECT_EQ(zvrcDictionaryReadOnly, 15500);
  // 15520 is 0x3CA0, which has no row in the table; the next test expects the fallback text for
  // it. Its neighbour 15521, 0x3CA1, has a text of its own.
  EXPECT_EQ(zvrcExceptionWithoutCode, 15520);
  EXPECT_EQ(zvrcUnexpectedException, 15521);
  EXPECT_EQ(zvrcCapabilityNotSupported, 12289);
}

// A code from 0x22F0 to 0x22FF stands for "Cache is invalid" plus a second code, found by
// replacing the F with 0. 0x22F6 leads to 0x2206, so its text is the prefix followed by "Could not
// find record."
TEST(ConstErrorString, CompositeCacheInvalidRangeAndFallbacks) {
  // The large and negative values guard against cutting the code to 16 bits before the lookup.
  // 0x122F1 would then pass for the composite 0x22F1, and INT32_MIN, whose low 16 bits are zero,
  // would be reported as "Success".
  const struct {
    TzvResult Code;
    TzvString Text;
  } cases[] = {
      {0x22F1, u"Cache is invalid: At beginning of table."},
      {0x22F6, u"Cache is invalid: Could not find record."},
      {0x22F8, u"Cache is invalid: Could not find object."},
      // 0x2200 and 0x220F have no text of their own: the inner lookup falls back.
      {0x22F0, u"Cache is invalid: " + cFallback},
      {0x22FF, u"Cache is invalid: " + cFallback},
      {15520, cFallback},
      {8704, cFallback},
      {65535, cFallback},
      {-1, cFallback},
      {0x23F1, cFallback},  // only 0x22F0..0x22FF is composite
      {0x122F1, cFallback}, // outside the 16-bit range, even with the composite low bits
      {INT32_MIN, cFallback},
  };
  // An EXPECT in the loop lets the remaining codes run after a mismatch, and the printed code
  // tells which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(zvGetErrorString(c.Code), c.Text) << "code " << c.Code;
}

TEST(ProtocolVersion, DefaultsSetAndReset) {
  // Runs on a fresh thread so that no earlier test's setting can leak in.
  std::thread([] {
    // A thread that has set nothing reads 47500 for both the version and the minimum.
    EXPECT_EQ(zvGetCurrentThreadZvVersion(), 47500);
    EXPECT_EQ(zvGetCurrentThreadZvMinVersion(), 47500);
    // A version below the default pulls the minimum down with it: after 41000 both read 41000, as
    // a minimum of 47500 would lie above the version in use.
    zvSetCurrentThreadZvVersion(41000);
    EXPECT_EQ(zvGetCurrentThreadZvVersion(), 41000);
    EXPECT_EQ(zvGetCurrentThreadZvMinVersion(), 41000);
    // A version above the default leaves the minimum alone: 50000 is returned as the version,
    // while the minimum goes back to 47500. The earlier 41000 must not linger there, so the
    // minimum is the lower of the current version and the default.
    zvSetCurrentThreadZvVersion(50000);
    EXPECT_EQ(zvGetCurrentThreadZvVersion(), 50000);
    EXPECT_EQ(zvGetCurrentThreadZvMinVersion(), 47500);
    // Zero is not stored as a version but brings back the default, so both values read 47500 again
    // even though a higher version was set just before.
    zvSetCurrentThreadZvVersion(0);
    EXPECT_EQ(zvGetCurrentThreadZvVersion(), 47500);
    EXPECT_EQ(zvGetCurrentThreadZvMinVersion(), 47500);
  }).join();
}

// Uses two nested threads so that one with a changed version is still alive while another reads
// its own.
TEST(ProtocolVersion, IsPerThread) {
  std::thread([] {
    // 30000 differs from the default, so a value shared between threads or inherited from the
    // creating one would show up in the inner thread.
    zvSetCurrentThreadZvVersion(30000);
    // The inner thread is started after the setting and still reads the default: a new thread does
    // not take over the version of its creator. Code that hands work to another thread has to set
    // the version there again. The join makes sure this check has finished before the outer thread
    // reads its own value.
    std::thread([] { EXPECT_EQ(zvGetCurrentThreadZvVersion(), 47500); }).join();
    // The outer thread keeps its setting after the inner one has run and ended.
    EXPECT_EQ(zvGetCurrentThreadZvVersion(), 30000);
  }).join();
}

} // namespace
