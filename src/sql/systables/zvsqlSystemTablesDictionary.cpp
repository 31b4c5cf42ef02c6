// The system tables computed from the tables' data dictionaries: #TABLES, #FIELDS, #INDICES/#INDEXES,
// #INDEXFIELDS, #FILES, #CHECK_CONSTRAINTS, #REFERENCES and the three foreign-key tables.
#include <algorithm>
#include <cmath>

#include "zvllLocale.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsdSession.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlSystemTablesImpl.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTableCursor.h"

namespace {

using T = TzvFieldType;

// The engine name a dictionary stores for the built-in record, stream and index engines.
constexpr char16_t cDefaultEngine[] = u"sw5zCbqklxo";

// Narrows to 32 bits without a range check: a negative or larger value wraps, so -1 would read
// 4294967295. A caller whose value can leave the range must test it first, as the size columns of
// #TABLES do.
TzvVariant U32(int64_t aValue) {
  return TzvVariant(static_cast<uint32_t>(aValue));
}

// Makes the conversion to a Boolean variant explicit, next to returns that build text or number
// variants.
TzvVariant Bool(bool aValue) {
  return TzvVariant(aValue);
}

// ---- per-table walks ----

// A per-table table whose rows are items of each table (index, field, file ...): the subclass says how many items
// the current table has; tables without items are skipped.
class TzvSqlDicItemTable : public TzvSqlDicTable {
public:
  using TzvSqlDicTable::TzvSqlDicTable;

protected:
  // Items of the current table (its dictionary is Dictionary()); 0 skips the table.
  virtual int32_t ItemCount() = 0;
  // Walks the tables from position 0 and stops at the first one that has items. When none has, the
  // last failing SeekTable leaves dtTableIndex past the end, which is what the first test in
  // DoNext looks for.
  bool DoFirst() override {
    fItem = 0;
    for (int32_t t = 0; SeekTable(t); ++t)
      if (ItemCount() > 0) return true;
    return false;
  }
  // Moves to the next item of the current table, else to item 0 of the next table that has items.
  // A table with 3 items gives fItem 0, 1 and 2; then 2 + 1 < 3 fails and the search for another
  // table begins.
  bool DoNext() override {
    // Ends the walk at once when DoFirst found no row or the table list is empty, before ItemCount
    // would ask for the dictionary of a table that is not there.
    if (dtTableIndex >= static_cast<int32_t>(dtTableList.size())) return false;
    if (fItem + 1 < ItemCount()) {
      ++fItem;
      return true;
    }
    // SeekTable moves dtTableIndex as it searches, so the position of the last row is kept here.
    // fItem changes only once a table is found, so putting dtTableIndex back is enough to restore
    // the whole position.
    const int32_t current = dtTableIndex;
    for (int32_t t = current + 1; SeekTable(t); ++t)
      if (ItemCount() > 0) {
        fItem = 0;
        return true;
      }
    // Stay on the last row.
    dtTableIndex = current;
    return false;
  }
  // Zero-based position within the current table's items. What an item is depends on the subclass:
  // a field, an index or a file, or in #INDEXFIELDS a key segment counted across all composite
  // keys of the table.
  int32_t fItem = 0;
};

// The flag number is a column's distance from the first of five adjacent flag columns, in the
// order kana type, nonspace, symbols, width, string sort. Each table that has these columns must
// declare them together and in that order, because it derives the number by subtraction.
TzvVariant LocaleFlag(const TzvLocaleDescriptor* aLocale, int32_t aFlag) {
  return zvSqlDicLocaleFlag(aLocale, aFlag);
}

// ---- #TABLES ----

class TzvSqlDicTableTables : public TzvSqlDicTable {
public:
  // LoadTableList has to come first: the declared size of TABLE_NAME is the longest name in the
  // list it fills. The place of a column in the list is the number ColumnValue switches on, from 0
  // for TABLE_INDEX to 40 for HEADER_SIGNATURE, so inserting a column shifts every case after it.
  TzvSqlDicTableTables(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicTable(aOwner, aDataBase, u"#TABLES") {
    LoadTableList();
    DefineColumns({{u"TABLE_INDEX", T::zvtWord32, 4},
                   {u"TABLE_NAME", T::zvtWideString, LongestTableName()},
                   {u"RECORD_LENGTH", T::zvtWord32, 4},
                   {u"FILES", T::zvtWord32, 4},
                   {u"COLUMNS", T::zvtWord32, 4},
                   {u"INDICES", T::zvtWord32, 4},
                   {u"ENCRYPTION_ENGINE", T::zvtWideString, 128},
                   {u"STREAM_ENGINE", T::zvtWideString, 128},
                   {u"AUTOINC_ENGINE", T::zvtWideString, 128},
                   {u"RECORD_ENGINE", T::zvtWideString, 128},
                   {u"INDEX_ENGINE", T::zvtWideString, 128},
                   {u"TABLE_DESCRIPTION", T::zvtWideString, 128},
                   {u"TABLE_SCHEMA", T::zvtWideString, 128},
                   {u"TABLE_TYPE", T::zvtWideString, 20},
                   {u"IS_INSERTABLE_INTO", T::zvtWideString, 5},
                   {u"COMMIT_ACTION", T::zvtWideString, 10},
                   {u"BLOCK_SIZE", T::zvtWord32, 4},
                   {u"INITIAL_SIZE", T::zvtWord32, 4},
                   {u"GROW_SIZE", T::zvtWord32, 4},
                   {u"DEFAULT_LOCALE", T::zvtWord32, 4},
                   {u"DEFAULT_COLLATION", T::zvtWideString, 128},
                   {u"DEFAULT_CODEPAGE", T::zvtWord32, 4},
                   {u"DEFAULT_CHARACTERSET", T::zvtWideString, 128},
                   {u"AUTOINC_STARTING_VALUE", T::zvtWord32, 4},
                   {u"AUTOINC_INCREMENT_VALUE", T::zvtWord32, 4},
                   {u"IGNORE_KANA_TYPE", T::zvtBoolean, 1},
                   {u"IGNORE_NONSPACE", T::zvtBoolean, 1},
                   {u"IGNORE_SYMBOLS", T::zvtBoolean, 1},
                   {u"IGNORE_WIDTH", T::zvtBoolean, 1},
                   {u"USE_STRING_SORT", T::zvtBoolean, 1},
                   {u"RECORD_COUNT", T::zvtWord32, 4},
                   {u"USED_BLOCKS", T::zvtWord32, 4},
                   {u"AVAILABLE_BLOCKS", T::zvtWord32, 4},
                   {u"PHYSICAL_FILE_NAME", T::zvtWideString, 270},
                   {u"FILE_SIZE", T::zvtInt64, 8},
                   {u"OPEN_CURSORS", T::zvtWord32, 4},
                   {u"OPEN_BY_DATABASES_COUNT", T::zvtWord32, 4},
                   {u"OPEN_BY_SESSIONS_COUNT", T::zvtWord32, 4},
                   {u"NAMED_STREAM_COUNT", T::zvtWord32, 4},
                   {u"FILE_VERSION", T::zvtWord32, 4},
                   {u"HEADER_SIGNATURE", T::zvtWideString, 4}});
  }

  // Answers in two stages. The first switch serves columns that need only the name, the session or
  // the statistics Reach collected; the second serves those read from the data dictionary. A table
  // whose dictionary cannot be had therefore still shows its name, type and statistics, and Null
  // in the other columns.
  TzvVariant ColumnValue(int32_t aColumn) override {
    const TzvString& name = CurrentTableName();
    switch (aColumn) {
    case 0:
      return U32(GetTableIndex());
    case 1:
      return name;
    case 12:
      return DatabaseAlias();
    case 13:
      // The longer prefix is tested first, since a name with "###" also begins with "#". "###x" is
      // global, while "#x" and "##x" are local; a name of exactly "###" fails the length test and
      // counts as local too.
      if (name.size() > 3 && name.compare(0, 3, u"###") == 0) return TzvString(u"GLOBAL TEMPORARY");
      if (!name.empty() && name[0] == u'#') return TzvString(u"LOCAL TEMPORARY");
      return TzvString(u"BASE TABLE");
    case 14:
      return TzvString(u"YES");
    case 15:
      // Follows the same leading "#" as TABLE_TYPE: both kinds of temporary table read PRESERVE, a
      // base table reads Null.
      return !name.empty() && name[0] == u'#' ? TzvVariant(TzvString(u"PRESERVE")) : TzvVariant::Null();
    case 30:
      return U32(fRecordCount);
    case 31:
      return U32(fStats.stsUsedBlocks);
    case 32:
      return U32(fStats.stsAvailableBlocks);
    // The file path is shown to administrators, or to everyone when the session has no security
    // monitor. Other users get Null rather than an error, so the row itself stays visible.
    case 33:
      return UserIsAdmin() ? TzvVariant(fStats.stsMainFileName) : TzvVariant::Null();
    case 34:
      return TzvVariant(static_cast<int64_t>(fStats.stsMainFileSize));
    case 35:
      return U32(fStats.stsOpenCursors);
    case 36:
      return U32(fStats.stsOpenByDatabases);
    case 37:
      return U32(fStats.stsOpenBySessions);
    case 38:
      return U32(fStats.stsNamedStreamCount);
    case 39:
      return U32(fStats.stsFileVersion);
    // Unpacks the signature from its lowest byte upwards and stops at the first zero byte, so a
    // short signature gives a short text. The value 0x00434241 yields "A", "B", "C" and then ends.
    case 40: {
      TzvString signature;
      for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char16_t>((fStats.stsHeaderSignature >> (8 * i)) & 0xFF);
        if (c == 0) break;
        signature += c;
      }
      return signature;
    }
    default:
      break;
    }
    // From here on the columns need the dictionary. Without one they read Null, which keeps "not
    // known" apart from the zeros used below for a descriptor that is merely absent.
    TzvDataDictionary* d = Dictionary();
    if (d == nullptr) return TzvVariant::Null();
    TzvFieldsDescriptor* fields = d->FieldsDescriptor();
    TzvFilesDescriptor* files = d->FilesDescriptor();
    // The description, the block size and the two size columns describe the table's first file
    // only. They read Null when the dictionary lists no file.
    TzvFileDescriptor* file0 = files != nullptr && files->FileCount() > 0 ? files->FileDescriptor(0) : nullptr;
    TzvLocaleDescriptor* locale = d->LocaleDescriptor();
    TzvBaseAutoIncDescriptor* autoInc = d->AutoIncDescriptor();
    switch (aColumn) {
    case 2:
      return U32(fields != nullptr ? fields->RecordLength() : 0);
    case 3:
      return U32(files != nullptr ? files->FileCount() : 0);
    case 4:
      return U32(fields != nullptr ? fields->FieldCount() : 0);
    case 5:
      return U32(d->IndicesDescriptor() != nullptr ? d->IndicesDescriptor()->IndexCount() : 0);
    case 6:
      return zvSqlDicTruncate(d->EncryptionEngine());
    case 7:
      // A dictionary without a stream descriptor reads as using the built-in engine, not as Null.
      // The record and index engine columns fall back in the same way, whereas a missing autoinc
      // descriptor does read Null.
      return d->StreamDescriptor() != nullptr ? d->StreamDescriptor()->StreamEngine() : TzvString(cDefaultEngine);
    case 8:
      return autoInc != nullptr ? TzvVariant(autoInc->AutoIncEngine()) : TzvVariant::Null();
    case 9: {
      TzvString engine =
          d->RecordDescriptor() != nullptr ? d->RecordDescriptor()->RecordEngine() : TzvString(cDefaultEngine);
      // The built-in record engine is shown as "Static", whether its name was stored or was filled
      // in just above for a missing descriptor. The stream and index columns show the stored name
      // unchanged.
      if (zvSameTextAscii(engine, cDefaultEngine)) engine = u"Static";
      return engine;
    }
    case 10:
      return d->IndicesDescriptor() != nullptr ? d->IndicesDescriptor()->IndicesEngine() : TzvString(cDefaultEngine);
    case 11:
      return file0 != nullptr ? TzvVariant(zvSqlDicTruncate(file0->Desc())) : TzvVariant::Null();
    case 16:
      return file0 != nullptr ? U32(file0->BlockSizeBytes()) : TzvVariant::Null();
    case 17:
    // Sizes are held in blocks and shown in bytes: 16 blocks of 4096 bytes read 65536. Both
    // columns share this code and differ only in the block count they start from.
    case 18: {
      if (file0 == nullptr) return TzvVariant::Null();
      // In 64 bits: a product beyond the column's range reads Null instead of ending the query.
      const int64_t blocks =
          aColumn == 17 ? static_cast<int64_t>(file0->InitialSize()) : static_cast<int64_t>(file0->GrowSize());
      const int64_t bytes = blocks * static_cast<int64_t>(file0->BlockSizeBytes());
      // With 4096-byte blocks, 1048575 blocks give 4294963200 and still fit; one block more gives
      // 4294967296, one above the largest 32-bit value, and reads Null. Without this test U32
      // would turn that product into 0.
      if (bytes < 0 || bytes > static_cast<int64_t>(UINT32_MAX)) return TzvVariant::Null();
      return U32(bytes);
    }
    // A table without a locale descriptor reads 0 for the locale and code page and "<Default>" for
    // the two matching names. #INDEXFIELDS differs here: its locale columns read Null instead.
    case 19:
      return U32(locale != nullptr ? locale->Locale() : 0);
    case 20:
      return locale != nullptr ? zvCollationNameFromLocale(locale->Locale()) : TzvString(u"<Default>");
    case 21:
      return U32(locale != nullptr ? locale->StorageCodepage() : 0);
    case 22:
      return locale != nullptr ? zvCharacterSetNameFromCodepage(locale->StorageCodepage()) : TzvString(u"<Default>");
    case 23:
    // Only the advanced descriptor carries its own start and step. Any other autoinc descriptor
    // reads 1 for both columns, and a table without one reads Null.
    case 24: {
      if (autoInc == nullptr) return TzvVariant::Null();
      if (auto* adv = dynamic_cast<TzvAdvAutoIncDescriptor*>(autoInc); adv != nullptr)
        return U32(aColumn == 23 ? adv->InitialValue() : adv->Step());
      return U32(1);
    }
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
      // Columns 25 to 29 become flags 0 to 4, so USE_STRING_SORT, column 29, asks for flag 4.
      return LocaleFlag(locale, aColumn - 25);
    default:
      return TzvVariant::Null();
    }
  }

protected:
  bool DoFirst() override { return Reach(0); }
  // The end is tested before Reach is called, so at the last table neither dtTableIndex nor the
  // collected statistics change. This is why the position needs no restoring here, unlike in the
  // tables that search ahead.
  bool DoNext() override {
    if (dtTableIndex + 1 >= static_cast<int32_t>(dtTableList.size())) return false;
    return Reach(dtTableIndex + 1);
  }

private:
  // Opens the table once per row for its statistics and exact count; a table that cannot be opened still has
  // its row, with zeros.
  bool Reach(int32_t aIndex) {
    if (!SeekTable(aIndex)) return false;
    // Cleared before anything can fail, so a table that cannot be opened does not show the figures
    // of the previous row.
    fStats = TzvServerTableStats();
    fRecordCount = 0;
    TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
    // Without a server database there is nothing to open, yet the table is in the list and its row
    // counts. The statistics columns then read zero.
    if (database == nullptr) return true;
    TzvAbstractCursor* cursor = nullptr;
    try {
      // The cursor is opened read-only and shared, as it serves only to read figures. An open that
      // fails by result code, not by exception, skips the block below and leaves the zeros set
      // above.
      const TzvResult result =
          database->CursorOpen(cursor, CurrentTableName(), TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared,
                               static_cast<uint32_t>(zvGetRemainingTime()), TzvString(), -1, true, {}, 500, nullptr);
      if (result == 0 && cursor != nullptr) {
        // The two casts are independent: the statistics need a server table cursor, the count any
        // SQL cursor. A cursor that passes only one of them fills only that part of the row.
        if (auto* table = dynamic_cast<TzvServerTableCursor*>(cursor); table != nullptr) table->sbcGetStats(fStats);
        if (auto* sql = dynamic_cast<TzvSqlAbstractCursor*>(cursor); sql != nullptr) {
          uint32_t count = 0;
          // The count goes through a local variable, so fRecordCount changes only when the call
          // succeeded.
          if (sql->sbcGetRecordCount(TzvRecordCountOption::rcoTotalRecordCount, count, false) == 0)
            fRecordCount = count;
        }
      }
    } catch (const EzvBaseException&) {
      // Locked, damaged or protected: the row stays with zero statistics.
      fStats = TzvServerTableStats();
      // Both members are cleared again because the statistics may already have been filled when
      // the count threw. The row then shows all zeros and not a mixture.
      fRecordCount = 0;
    }
    // Stands after the try block so that the normal path and the caught failure both release the
    // cursor. It is null when the open produced none.
    if (cursor != nullptr) cursor->Free();
    return true;
  }

  // Statistics and count belong to the current row alone. Reach fills them once on arrival, so
  // reading several of the columns 30 to 40 opens the table only once.
  TzvServerTableStats fStats;
  uint32_t fRecordCount = 0;
};

// ---- #FIELDS ----

TzvString ExtendedToLiteral(long double aValue) {
  // Writes 15 significant digits in exponent form and then shortens the text without changing its
  // value: 1.50000000000000E+0 becomes 1.5E0. The separators are set explicitly so that the
  // literal does not depend on the default format settings.
  TzvFormatSettings fs = zvDefaultFormatSettings();
  fs.DecimalSeparator = u'.';
  fs.ThousandSeparator = u',';
  TzvString s = zvFloatToStrF(aValue, TzvFloatFormat::ffExponent, 15, 0, fs);
  // Removes zeros directly before the "E" one at a time and looks the "E" up again, since each
  // removal shifts it. The decimal point stops the loop, so a digit before the point is never
  // taken: 2.00000000000000E+0 ends as 2.E+0.
  for (size_t e = s.find(u'E'); e != TzvString::npos && e > 0 && s[e - 1] == u'0'; e = s.find(u'E'))
    s.erase(e - 1, 1);
  // Drops only a plus sign; an exponent such as E-3 keeps its minus.
  if (size_t e = s.find(u"E+"); e != TzvString::npos) s.erase(e + 1, 1);
  // Has to follow the removal of zeros, because only that can bring the point next to the "E". The
  // 2.E0 left by the steps above becomes 2E0.
  if (size_t e = s.find(u".E"); e != TzvString::npos) s.erase(e, 1);
  return s;
}

// Doubles each apostrophe inside the text, as SQL literals require: O'Neil becomes 'O''Neil'.
// Empty text gives a pair of quotes.
TzvString QuoteText(const TzvString& aText) {
  TzvString s = u"'";
  for (char16_t c : aText) {
    if (c == u'\'') s += u'\'';
    s += c;
  }
  return s + u"'";
}

// Turns a field's default into SQL text. A constant becomes a literal whose form follows the
// field's type, not the type of the stored variant; the other kinds of default are recognised by
// descriptor class and give a keyword. A field without a default reads Null.
TzvVariant DefaultValueText(TzvFieldDescriptor* aField) {
  TzvDictionaryItem* item = aField->DefaultValue();
  if (item == nullptr) return TzvVariant::Null();
  const T type = aField->FieldType();
  if (auto* constant = dynamic_cast<TzvConstDefaultValueDescriptor*>(item); constant != nullptr) {
    const TzvVariant value = constant->AsVariant();
    // A constant default that holds Null reads Null here, while FIELD_HASDEFAULT is still true for
    // it because that column only tests that a descriptor exists.
    if (value.IsNull()) return TzvVariant::Null();
    // Fixes the separators of the time and date literals, whatever the default settings hold.
    TzvFormatSettings fs = zvDefaultFormatSettings();
    fs.TimeSeparator = u':';
    fs.DateSeparator = u'-';
    switch (type) {
    case T::zvtBoolean:
      return TzvString(zvVarToBoolean(value, fs) ? u"TRUE" : u"FALSE");
    case T::zvtChar:
    case T::zvtWideChar:
    case T::zvtShortString:
    case T::zvtNullString:
    case T::zvtWideString:
      return QuoteText(zvVarToOleStr(value));
    case T::zvtByte:
    case T::zvtWord16:
    case T::zvtWord32:
    case T::zvtInt8:
    case T::zvtInt16:
    case T::zvtInt32:
    case T::zvtAutoInc:
    case T::zvtRecRev:
      // Converts through 64 bits so that the unsigned 32-bit types keep their upper half:
      // 4000000000 is written as such and not as a negative number.
      return zvIntToDecStr(zvVarToInt64(value, fs));
    case T::zvtSingle:
    case T::zvtDouble:
    case T::zvtExtended:
    case T::zvtCurrency:
    case T::zvtBCD:
    case T::zvtFmtBCD:
      // Currency and BCD values share the floating-point path, so they too are written in exponent
      // form with at most 15 significant digits.
      return ExtendedToLiteral(zvVarToExtended(value, fs));
    case T::zvtDate:
      return u"DATE'" + zvFormatDateTime(u"yyyy-mm-dd", zvVarToExtended(value, fs), fs) + u"'";
    // In the pattern "nn" stands for minutes. The time literal carries milliseconds, as in
    // TIME'08:30:00.250', while the timestamp literal below ends at the seconds.
    case T::zvtTime:
      return u"TIME'" + zvFormatDateTime(u"hh:nn:ss.zzz", zvVarToExtended(value, fs), fs) + u"'";
    case T::zvtDateTime:
      return u"TIMESTAMP'" + zvFormatDateTime(u"yyyy-mm-dd hh:nn:ss", zvVarToExtended(value, fs), fs) + u"'";
    case T::zvtGuid:
      return u"GUID'" + zvVarToOleStr(value) + u"'";
    default:
      // Types without a literal form of their own give the plain text of the value, with no quotes
      // or prefix.
      return zvVarToOleStr(value);
    }
  }
  // One descriptor class serves three keywords, so the field's type picks the keyword. On a field
  // of another type the column reads Null.
  if (dynamic_cast<TzvCurrentDateTimeDefaultValueDescriptor*>(item) != nullptr) {
    if (type == T::zvtDate) return TzvString(u"CURRENT_DATE");
    if (type == T::zvtTime) return TzvString(u"CURRENT_TIME");
    if (type == T::zvtDateTime) return TzvString(u"CURRENT_TIMESTAMP");
    return TzvVariant::Null();
  }
  if (dynamic_cast<TzvAutoGuidDefaultValueDescriptor*>(item) != nullptr) return TzvString(u"NEWGUID");
  if (dynamic_cast<TzvEmptyDefaultValueDescriptor*>(item) != nullptr) return TzvString(u"EMPTY");
  if (dynamic_cast<TzvNextLSNDefaultValueDescriptor*>(item) != nullptr) return TzvString(u"NEXTLSN");
  if (dynamic_cast<TzvCurrentUserDefaultValueDescriptor*>(item) != nullptr) return TzvString(u"CURRENT_USER");
  // Reached by a default that exists but matches none of the classes above. The marker keeps it
  // apart from Null, which stands for no default or no usable value.
  return TzvString(u"<Unknown>");
}

// One row for each field of each listed table; an item is a position in the fields descriptor. A
// table whose dictionary cannot be had contributes no row here, though #TABLES still lists it.
class TzvSqlDicTableFields : public TzvSqlDicItemTable {
public:
  // The order fixes the numbers used in ColumnValue. The five locale flags must stay at 19 to 23,
  // because their flag number is the column number less 19.
  TzvSqlDicTableFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicItemTable(aOwner, aDataBase, u"#FIELDS") {
    LoadTableList();
    DefineColumns({{u"TABLE_INDEX", T::zvtWord32, 4},
                   {u"TABLE_NAME", T::zvtWideString, 128},
                   {u"FIELD_INDEX", T::zvtWord32, 4},
                   {u"FIELD_NAME", T::zvtWideString, 128},
                   {u"FIELD_TYPE_SQL", T::zvtWideString, 64},
                   {u"FIELD_TYPE_ZORVA", T::zvtWideString, 64},
                   {u"FIELD_LENGTH", T::zvtWord32, 4},
                   {u"FIELD_UNITS", T::zvtWord32, 4},
                   {u"FIELD_DECIMALS", T::zvtWord32, 4},
                   {u"FIELD_OFFSET", T::zvtWord32, 4},
                   {u"FIELD_REQUIRED", T::zvtBoolean, 1},
                   {u"FIELD_DESC", T::zvtWideString, 128},
                   {u"FIELD_HASDEFAULT", T::zvtBoolean, 1},
                   {u"FIELD_LOCALE", T::zvtWord32, 4},
                   {u"FIELD_COLLATION", T::zvtWideString, 128},
                   {u"FIELD_CODEPAGE", T::zvtWord32, 4},
                   {u"FIELD_CHARACTERSET", T::zvtWideString, 128},
                   {u"FIELD_DATABASEALIAS", T::zvtWideString, 128},
                   {u"FIELD_DEFAULTVALUE", T::zvtWideString, 128},
                   {u"IGNORE_KANA_TYPE", T::zvtBoolean, 1},
                   {u"IGNORE_NONSPACE", T::zvtBoolean, 1},
                   {u"IGNORE_SYMBOLS", T::zvtBoolean, 1},
                   {u"IGNORE_WIDTH", T::zvtBoolean, 1},
                   {u"USE_STRING_SORT", T::zvtBoolean, 1},
                   {u"LOCALE_DEFINED_AT", T::zvtWideString, 6}});
  }

  // The first four tests need neither dictionary nor field and so come before the lookup. The rest
  // read Null when the field cannot be found.
  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 0) return U32(GetTableIndex());
    if (aColumn == 1) return CurrentTableName();
    if (aColumn == 2) return U32(fItem);
    if (aColumn == 17) return DatabaseAlias();
    TzvFieldDescriptor* f = Field();
    if (f == nullptr) return TzvVariant::Null();
    // This is the locale in effect for the field, which may come from the table. Whether the field
    // has a locale of its own is a separate question, which column 24 answers through
    // LocaleDescriptor.
    TzvLocaleDescriptor* locale = f->UsedLocaleDescriptor();
    switch (aColumn) {
    case 3:
      return f->Name();
    case 4:
      return zvSqlDicTypeName(f->FieldType(), f->DecPl());
    case 5:
      return zvFieldTypeName(f->FieldType());
    case 6:
      return U32(f->Length());
    case 7:
      return U32(f->Units());
    case 8:
      return U32(f->DecPl());
    case 9:
      return U32(f->Offset());
    case 10:
      return Bool(f->Required());
    case 11:
      return zvSqlDicTruncate(f->Desc());
    case 12:
      // Tells only that a default descriptor exists; its text is in column 18.
      return Bool(f->DefaultValue() != nullptr);
    case 13:
      return U32(locale != nullptr ? locale->Locale() : 0);
    case 14:
      return locale != nullptr ? zvCollationNameFromLocale(locale->Locale()) : TzvString(u"<Default>");
    case 15:
      return U32(locale != nullptr ? locale->StorageCodepage() : 0);
    case 16:
      return locale != nullptr ? zvCharacterSetNameFromCodepage(locale->StorageCodepage()) : TzvString(u"<Default>");
    case 18:
      return DefaultValueText(f);
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
      return LocaleFlag(locale, aColumn - 19);
    case 24:
      // "COLUMN" means the field carries its own locale descriptor. Otherwise the answer is
      // "TABLE", also when no locale is in effect at all.
      return TzvString(f->LocaleDescriptor() != nullptr ? u"COLUMN" : u"TABLE");
    default:
      return TzvVariant::Null();
    }
  }

protected:
  // Returns 0 for a missing dictionary or fields descriptor, which makes the walk pass over the
  // table instead of ending.
  int32_t ItemCount() override {
    TzvDataDictionary* d = Dictionary();
    return d != nullptr && d->FieldsDescriptor() != nullptr ? d->FieldsDescriptor()->FieldCount() : 0;
  }

private:
  // Looks the field up anew on each column read, since the walk stores only positions. fItem
  // starts at 0 and only grows, so the upper bound is the one that needs testing.
  TzvFieldDescriptor* Field() {
    TzvDataDictionary* d = Dictionary();
    if (d == nullptr || d->FieldsDescriptor() == nullptr || fItem >= d->FieldsDescriptor()->FieldCount())
      return nullptr;
    return d->FieldsDescriptor()->FieldDescriptor(fItem);
  }
};

// ---- #INDICES / #INDEXES ----

TzvIndexDescriptor* IndexOf(TzvDataDictionary* aDictionary, int32_t aIndex) {
  // Accepts a null dictionary and a position out of range and answers null for both, so callers
  // need a single test. A result that is not null also proves that the dictionary and its indices
  // descriptor exist.
  if (aDictionary == nullptr || aDictionary->IndicesDescriptor() == nullptr) return nullptr;
  TzvMainIndicesDescriptor* indices = aDictionary->IndicesDescriptor();
  return aIndex >= 0 && aIndex < indices->IndexCount() ? indices->IndexDescriptor(aIndex) : nullptr;
}

// One row for each index of each listed table, whatever kind of key the index has. #INDEXFIELDS is
// narrower, as it covers composite keys alone.
class TzvSqlDicTableIndices : public TzvSqlDicItemTable {
public:
  // The table's name is a parameter because the same rows and columns can be offered under more
  // than one name.
  TzvSqlDicTableIndices(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName)
      : TzvSqlDicItemTable(aOwner, aDataBase, aName) {
    LoadTableList();
    DefineColumns({{u"TABLE_INDEX", T::zvtWord32, 4},
                   {u"TABLE_NAME", T::zvtWideString, 128},
                   {u"INDEX_INDEX", T::zvtWord32, 4},
                   {u"INDEX_NAME", T::zvtWideString, 128},
                   {u"INDEX_ALLOWSDUPS", T::zvtWideString, 20},
                   {u"INDEX_FILENUMBER", T::zvtWord32, 4},
                   {u"INDEX_ENGINE", T::zvtWideString, 128},
                   {u"INDEX_KEYDESCRIPTOR", T::zvtWideString, 128},
                   {u"INDEX_DATABASEALIAS", T::zvtWideString, 128},
                   {u"INDEX_ISDEFAULT", T::zvtBoolean, 1},
                   {u"CONSTRAINT_NAME", T::zvtWideString, 128}});
  }

  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 0) return U32(GetTableIndex());
    if (aColumn == 1) return CurrentTableName();
    if (aColumn == 2) return U32(fItem);
    if (aColumn == 8) return DatabaseAlias();
    TzvDataDictionary* d = Dictionary();
    TzvIndexDescriptor* index = IndexOf(d, fItem);
    if (index == nullptr) return TzvVariant::Null();
    switch (aColumn) {
    case 3:
      return index->Name();
    case 4:
      // Three answers for the duplicate rule: none allowed, none allowed except among nulls, and
      // everything else as "YES".
      switch (index->Dups()) {
      case TzvIndexDups::idNone:
        return TzvString(u"NO");
      case TzvIndexDups::idNull:
        return TzvString(u"NO (NULLS IGNORED)");
      default:
        return TzvString(u"YES");
      }
    case 5:
      return U32(index->FileNumber());
    case 6:
      return index->IndexEngine();
    case 7:
      // Gives the class name of the key descriptor, or empty text and not Null when the index has
      // none.
      return index->KeyDescriptor() != nullptr ? index->KeyDescriptor()->ClassName() : TzvString();
    case 9:
      // The default index is stored as a position, so it is compared with the row's own position.
      // The dictionary needs no test here, since IndexOf found an index in it.
      return Bool(d->IndicesDescriptor()->DefaultIndex() == fItem);
    case 10:
      return index->ConstraintName();
    default:
      return TzvVariant::Null();
    }
  }

protected:
  int32_t ItemCount() override {
    TzvDataDictionary* d = Dictionary();
    return d != nullptr && d->IndicesDescriptor() != nullptr ? d->IndicesDescriptor()->IndexCount() : 0;
  }
};

// ---- #INDEXFIELDS ----

const char16_t* NullBehaviourText(TzvNullBehaviour aValue) {
  // Each enumerator returns its own text, so the empty text after the switch is left for a value
  // outside the enumeration.
  switch (aValue) {
  case TzvNullBehaviour::nbTop:
    return u"NULLS AT TOP";
  case TzvNullBehaviour::nbBottom:
    return u"NULLS AT BOTTOM";
  case TzvNullBehaviour::nbAsAscend:
    return u"NULLS AS ASCEND";
  case TzvNullBehaviour::nbFilterNull:
    return u"FILTER NULLS";
  case TzvNullBehaviour::nbFilterNonNull:
    return u"FILTER NON-NULLS";
  }
  return u"";
}

// The rows are (index, segment) pairs of the composite keys of a table, flattened.
class TzvSqlDicTableIndexFields : public TzvSqlDicItemTable {
public:
  // The flags occupy columns 11 to 15 here, so ColumnValue subtracts 11. LOCALE_DEFINED_AT is 12
  // characters wide, the length of "INDEXSEGMENT".
  TzvSqlDicTableIndexFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicItemTable(aOwner, aDataBase, u"#INDEXFIELDS") {
    LoadTableList();
    DefineColumns({{u"TABLE_INDEX", T::zvtWord32, 4},
                   {u"TABLE_NAME", T::zvtWideString, 128},
                   {u"INDEX_INDEX", T::zvtWord32, 4},
                   {u"INDEX_NAME", T::zvtWideString, 128},
                   {u"SEGMENT_INDEX", T::zvtWord32, 4},
                   {u"SEGMENT_FIELD", T::zvtWideString, 128},
                   {u"SEGMENT_ASCENDING", T::zvtBoolean, 1},
                   {u"SEGMENT_NULLBEHAVIOR", T::zvtWideString, 24},
                   {u"SEGMENT_IGNORECASE", T::zvtBoolean, 1},
                   {u"LOCALE", T::zvtWord32, 4},
                   {u"COLLATION", T::zvtWideString, 128},
                   {u"IGNORE_KANA_TYPE", T::zvtBoolean, 1},
                   {u"IGNORE_NONSPACE", T::zvtBoolean, 1},
                   {u"IGNORE_SYMBOLS", T::zvtBoolean, 1},
                   {u"IGNORE_WIDTH", T::zvtBoolean, 1},
                   {u"USE_STRING_SORT", T::zvtBoolean, 1},
                   {u"LOCALE_DEFINED_AT", T::zvtWideString, 12}});
  }

  // Locate must run before any segment column is read: it turns fItem into fIndex and fSegment for
  // the current row. The table's index and name do not depend on it and are answered first.
  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 0) return U32(GetTableIndex());
    if (aColumn == 1) return CurrentTableName();
    if (!Locate()) return TzvVariant::Null();
    TzvDataDictionary* d = Dictionary();
    TzvIndexDescriptor* index = IndexOf(d, fIndex);
    // The unchecked cast relies on Locate, which stops only at an index whose key passed the
    // dynamic cast to this class, and only at a segment within its count.
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    TzvKeyFieldDescriptor* segment = key->KeyFields(fSegment);
    // Null for a segment that is not a text segment. Such a segment reads False for
    // SEGMENT_IGNORECASE and "OTHER" for LOCALE_DEFINED_AT.
    auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(segment);
    TzvLocaleDescriptor* locale = segment->UsedLocaleDescriptor();
    switch (aColumn) {
    case 2:
      return U32(fIndex);
    case 3:
      return index->Name();
    case 4:
      return U32(fSegment);
    case 5: {
      TzvFieldsDescriptor* fields = d->FieldsDescriptor();
      const int32_t number = segment->FieldNumber();
      // The segment stores a field number, not a name. A number that does not fit the fields
      // descriptor gives Null.
      if (fields == nullptr || number < 0 || number >= fields->FieldCount()) return TzvVariant::Null();
      return fields->FieldDescriptor(number)->Name();
    }
    case 6:
      return Bool(segment->Ascend());
    case 7:
      return TzvString(NullBehaviourText(segment->NullBehaviour()));
    case 8:
      return Bool(text != nullptr && text->IgnoreCase());
    case 9:
      return locale != nullptr ? U32(locale->Locale()) : TzvVariant::Null();
    case 10:
      return locale != nullptr ? TzvVariant(zvCollationNameFromLocale(locale->Locale())) : TzvVariant::Null();
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return LocaleFlag(locale, aColumn - 11);
    case 16:
      // Compares descriptor addresses: the segment must have its own locale and that one must be
      // the locale in effect. A locale inherited from elsewhere, or none at all, reads "OTHER".
      return TzvString(text != nullptr && text->LocaleDescriptor() != nullptr && text->LocaleDescriptor() == locale
                           ? u"INDEXSEGMENT"
                           : u"OTHER");
    default:
      return TzvVariant::Null();
    }
  }

protected:
  // Adds up the segments of the composite keys and passes over other keys. Indices with 2
  // segments, a key of another kind and 3 segments give 5 rows. Locate must pass over exactly the
  // same keys, or rows and segments would drift apart.
  int32_t ItemCount() override {
    TzvDataDictionary* d = Dictionary();
    if (d == nullptr || d->IndicesDescriptor() == nullptr) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < d->IndicesDescriptor()->IndexCount(); ++i)
      if (auto* key = dynamic_cast<TzvCompKeyDescriptor*>(d->IndicesDescriptor()->IndexDescriptor(i)->KeyDescriptor());
          key != nullptr)
        count += key->KeyFieldCount();
    return count;
  }

private:
  // fItem counts segments across the table's composite keys: find the index and segment it stands for.
  bool Locate() {
    TzvDataDictionary* d = Dictionary();
    if (d == nullptr || d->IndicesDescriptor() == nullptr) return false;
    // Takes the segment count of each composite key off until the remainder falls inside one. With
    // 2 segments, a key of another kind and 3 segments, fItem 3 leaves 1 after the first index,
    // skips the second and stops at index 2, segment 1.
    int32_t rest = fItem;
    for (int32_t i = 0; i < d->IndicesDescriptor()->IndexCount(); ++i) {
      auto* key = dynamic_cast<TzvCompKeyDescriptor*>(d->IndicesDescriptor()->IndexDescriptor(i)->KeyDescriptor());
      if (key == nullptr) continue;
      if (rest < key->KeyFieldCount()) {
        // The position stored is the one among all indices, counting those that were skipped, so
        // INDEX_INDEX agrees with the same column of #INDICES.
        fIndex = i;
        fSegment = rest;
        return true;
      }
      rest -= key->KeyFieldCount();
    }
    return false;
  }
  // Both members are results of Locate and hold good only after it returned true for the current
  // fItem. They are not part of the walk's position.
  int32_t fIndex = 0;
  int32_t fSegment = 0;
};

// ---- #FILES ----

class TzvSqlDicTableFiles : public TzvSqlDicItemTable {
public:
  // FILE_EXTENSION is declared with 3 characters. Its value has two sources, which ColumnValue
  // chooses by file position.
  TzvSqlDicTableFiles(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicItemTable(aOwner, aDataBase, u"#FILES") {
    LoadTableList();
    DefineColumns({{u"TABLE_INDEX", T::zvtWord32, 4},
                   {u"TABLE_NAME", T::zvtWideString, 128},
                   {u"FILE_INDEX", T::zvtWord32, 4},
                   {u"FILE_EXTENSION", T::zvtWideString, 3},
                   {u"FILE_BLOCKSIZE", T::zvtWord32, 4}});
  }

  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 0) return U32(GetTableIndex());
    if (aColumn == 1) return CurrentTableName();
    if (aColumn == 2) return U32(fItem);
    TzvDataDictionary* d = Dictionary();
    TzvFilesDescriptor* files = d != nullptr ? d->FilesDescriptor() : nullptr;
    if (files == nullptr || fItem >= files->FileCount()) return TzvVariant::Null();
    TzvFileDescriptor* file = files->FileDescriptor(fItem);
    if (aColumn == 3) {
      // The first file takes its extension from the server engine, since that file is the table's
      // main file; further files use the extension in their own descriptor.
      if (fItem == 0) return TableExtension();
      return file->Extension();
    }
    if (aColumn == 4) return U32(file->BlockSizeBytes());
    return TzvVariant::Null();
  }

protected:
  int32_t ItemCount() override {
    TzvDataDictionary* d = Dictionary();
    return d != nullptr && d->FilesDescriptor() != nullptr ? d->FilesDescriptor()->FileCount() : 0;
  }

private:
  // Follows the chain from database to session to engine and tests each link. The result is Null
  // if one is missing or if the engine is not a TzvServerEngine.
  TzvVariant TableExtension() {
    TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
    TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
    auto* engine = session != nullptr ? dynamic_cast<TzvServerEngine*>(session->ServerEngine()) : nullptr;
    return engine != nullptr ? TzvVariant(engine->TableExtension()) : TzvVariant::Null();
  }
};

// ---- #CHECK_CONSTRAINTS ----

// The CHECK validations of a table's fields descriptor, in validation order.
std::vector<TzvSqlCheckValidationDescriptor*> ChecksOf(TzvDataDictionary* aDictionary) {
  // Collects pointers without taking ownership of the descriptors. A missing dictionary, fields
  // descriptor or validations descriptor gives an empty list, so the table is passed over.
  std::vector<TzvSqlCheckValidationDescriptor*> checks;
  TzvFieldsDescriptor* fields = aDictionary != nullptr ? aDictionary->FieldsDescriptor() : nullptr;
  auto* validations = fields != nullptr ? dynamic_cast<TzvFieldValidationsDescriptor*>(fields->Validations()) : nullptr;
  if (validations == nullptr) return checks;
  for (int32_t i = 0; i < validations->ValidationCount(); ++i)
    if (auto* check = dynamic_cast<TzvSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i)))
      checks.push_back(check);
  return checks;
}

// One row for each CHECK validation. Other validations are left out before counting, so fItem is a
// position in the filtered list of ChecksOf and not in the validations descriptor.
class TzvSqlDicTableChecks : public TzvSqlDicItemTable {
public:
  TzvSqlDicTableChecks(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicItemTable(aOwner, aDataBase, u"#CHECK_CONSTRAINTS") {
    LoadTableList();
    // There is no TABLE_INDEX column here, so the numbering differs from the tables above: 0 is
    // the constraint's name and 1 the table's. The clause is a memo without a declared size.
    DefineColumns({{u"CHECK_CONSTRAINT_NAME", T::zvtWideString, 128},
                   {u"CHECK_CONSTRAINT_TABLE_NAME", T::zvtWideString, 128},
                   {u"CHECK_CONSTRAINT_CHECK_CLAUSE", T::zvtBlobWideMemo, 0},
                   {u"CHECK_CONSTRAINT_DATABASEALIAS", T::zvtWideString, 128}});
  }
  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 1) return CurrentTableName();
    if (aColumn == 3) return DatabaseAlias();
    // The list is built again for each read of the name or clause, which keeps it in step with
    // ItemCount. The two columns answered above avoid that work.
    const std::vector<TzvSqlCheckValidationDescriptor*> checks = ChecksOf(Dictionary());
    if (fItem >= static_cast<int32_t>(checks.size())) return TzvVariant::Null();
    if (aColumn == 0) return checks[static_cast<size_t>(fItem)]->Name();
    if (aColumn == 2) return zvSqlDicTrimmed(checks[static_cast<size_t>(fItem)]->Constraint());
    return TzvVariant::Null();
  }

protected:
  int32_t ItemCount() override { return static_cast<int32_t>(ChecksOf(Dictionary()).size()); }
};

// ---- #REFERENCES ----

std::vector<TzvRefIntegrityDescriptor*> RefsOf(TzvDataDictionary* aDictionary) {
  // Filters the custom descriptors by class, as a dictionary may hold custom descriptors of other
  // kinds. With no custom descriptors the list is empty.
  std::vector<TzvRefIntegrityDescriptor*> refs;
  TzvCustomDescsDescriptor* customs = aDictionary != nullptr ? aDictionary->CustomDescsDescriptor() : nullptr;
  if (customs == nullptr) return refs;
  for (int32_t i = 0; i < customs->CustomCount(); ++i)
    if (auto* ref = dynamic_cast<TzvRefIntegrityDescriptor*>(customs->CustomDescriptor(i))) refs.push_back(ref);
  return refs;
}

// One row for each referential integrity descriptor of a table, not for each reference: a
// descriptor with 3 references gives one row with REFERENCE_COUNT 3. A table without such a
// descriptor has no row.
class TzvSqlDicTableReferences : public TzvSqlDicItemTable {
public:
  TzvSqlDicTableReferences(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicItemTable(aOwner, aDataBase, u"#REFERENCES") {
    LoadTableList();
    DefineColumns({{u"REFERENCING_TABLE", T::zvtWideString, 128},
                   {u"REFERENCE_COUNT", T::zvtInt32, 4},
                   {u"TABLE_SCHEMA", T::zvtWideString, 128}});
  }
  TzvVariant ColumnValue(int32_t aColumn) override {
    if (aColumn == 0) return CurrentTableName();
    if (aColumn == 2) return DatabaseAlias();
    const std::vector<TzvRefIntegrityDescriptor*> refs = RefsOf(Dictionary());
    if (aColumn == 1 && fItem < static_cast<int32_t>(refs.size()))
      return TzvVariant(refs[static_cast<size_t>(fItem)]->ReferenceCount());
    return TzvVariant::Null();
  }

protected:
  int32_t ItemCount() override { return static_cast<int32_t>(RefsOf(Dictionary()).size()); }
};

// ---- #FOREIGNKEY_CONSTRAINTS and its column tables ----

bool IsListedAction(TzvBaseActionDescriptor* aAction) {
  // Names the same eight classes, four for delete and four for modify, that RuleOf turns into
  // text. A class added to one has to be added to the other, or a foreign key would be listed
  // without its rule or not listed at all. A null action gives false, since the casts then yield
  // null.
  return dynamic_cast<TzvCascadeDeleteActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvClearDeleteActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvSetDefaultDeleteActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvBlockDeleteActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvCascadeModifyActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvClearModifyActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvSetDefaultModifyActionDescriptor*>(aAction) != nullptr ||
         dynamic_cast<TzvBlockModifyActionDescriptor*>(aAction) != nullptr;
}

// The rule text of the first action of the modify (or delete) kinds; Null when there is none.
TzvVariant RuleOf(TzvReferenceDescriptor* aReference, bool aModify) {
  // Takes the actions in order and returns at the first of the wanted kind, ignoring the other
  // kind. For a block on delete followed by a cascade on modify, the modify rule is CASCADE and
  // the delete rule RESTRICT.
  for (int32_t i = 0; i < aReference->ActionCount(); ++i) {
    TzvBaseActionDescriptor* a = aReference->Action(i);
    if (aModify) {
      if (dynamic_cast<TzvCascadeModifyActionDescriptor*>(a)) return TzvString(u"CASCADE");
      if (dynamic_cast<TzvClearModifyActionDescriptor*>(a)) return TzvString(u"SET NULL");
      if (dynamic_cast<TzvSetDefaultModifyActionDescriptor*>(a)) return TzvString(u"SET DEFAULT");
      if (dynamic_cast<TzvBlockModifyActionDescriptor*>(a)) return TzvString(u"RESTRICT");
    } else {
      if (dynamic_cast<TzvCascadeDeleteActionDescriptor*>(a)) return TzvString(u"CASCADE");
      if (dynamic_cast<TzvClearDeleteActionDescriptor*>(a)) return TzvString(u"SET NULL");
      if (dynamic_cast<TzvSetDefaultDeleteActionDescriptor*>(a)) return TzvString(u"SET DEFAULT");
      if (dynamic_cast<TzvBlockDeleteActionDescriptor*>(a)) return TzvString(u"RESTRICT");
    }
  }
  // A reference can be listed for its delete action alone; its update rule then reads Null, and
  // the reverse holds as well.
  return TzvVariant::Null();
}

TzvString TargetTableName(TzvReferenceDescriptor* aReference) {
  // The target is the referencing table. Two cursor descriptor classes carry its name; any other,
  // or none, gives empty text.
  if (auto* t = dynamic_cast<TzvTableTargetCursorDescriptor*>(aReference->TargetCursor())) return t->TableName();
  if (auto* t = dynamic_cast<TzvRelativeTargetCursorDescriptor*>(aReference->TargetCursor())) return t->TableName();
  return TzvString();
}

TzvString ConstraintOrIndexName(TzvIndexDescriptor* aIndex) {
  // Falls back to the index name when the index has no constraint name. The caller must pass an
  // index that is not null.
  return !aIndex->ConstraintName().empty() ? aIndex->ConstraintName() : aIndex->Name();
}

// One row per listed foreign key (reference of the walked, referenced table); the column tables add one row per
// column of each.
class TzvSqlDicTableForeignKeys : public TzvSqlDicTable {
public:
  // Chooses the shape of a row: None gives one row for each foreign key, the other two one row for
  // each column on the referencing or the referenced side.
  enum class TColumns { None, Referencing, Referenced };
  // Columns 0 and 1 are common to the three shapes, while the meaning of column 2 onwards depends
  // on aColumns. ColumnValue has to branch on the same choice.
  TzvSqlDicTableForeignKeys(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName,
                            TColumns aColumns)
      : TzvSqlDicTable(aOwner, aDataBase, aName), fColumns(aColumns) {
    LoadTableList();
    std::vector<TzvSqlDicColumn> columns = {{u"FK_CONSTRAINT_TABLE_NAME", T::zvtWideString, 128},
                                            {u"FK_CONSTRAINT_NAME", T::zvtWideString, 128}};
    if (aColumns == TColumns::None) {
      columns.push_back({u"FK_CONSTRAINT_REFERENCES_TABLE_NAME", T::zvtWideString, 128});
      columns.push_back({u"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", T::zvtWideString, 128});
      columns.push_back({u"FK_CONSTRAINT_UPDATE_RULE", T::zvtWideString, 128});
      columns.push_back({u"FK_CONSTRAINT_DELETE_RULE", T::zvtWideString, 128});
    } else if (aColumns == TColumns::Referencing) {
      columns.push_back({u"FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX", T::zvtInt32, 0});
      columns.push_back({u"FK_CONSTRAINT_REFERENCING_COLUMNS_NAME", T::zvtWideString, 128});
    } else {
      columns.push_back({u"FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", T::zvtInt32, 0});
      columns.push_back({u"FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", T::zvtWideString, 128});
    }
    DefineColumns(columns);
  }

  TzvVariant ColumnValue(int32_t aColumn) override {
    // The walk runs over referenced tables, so names are crossed: column 0 is the reference's
    // target, which is the referencing table, and CurrentTableName appears as the table referred
    // to in column 2.
    TzvReferenceDescriptor* reference = Current();
    if (reference == nullptr) return TzvVariant::Null();
    const TzvString target = TargetTableName(reference);
    switch (aColumn) {
    case 0:
      return target;
    case 1: {
      // The foreign key takes its name from the index in the referencing table on which the
      // reference rests. It reads Null when that table's dictionary or index cannot be had.
      TzvIndexDescriptor* index = TargetIndex(reference);
      return index != nullptr ? TzvVariant(ConstraintOrIndexName(index)) : TzvVariant::Null();
    }
    default:
      break;
    }
    if (fColumns != TColumns::None) {
      if (aColumn == 2) return TzvVariant(fColumn);
      if (aColumn == 3) return fColumnNames[static_cast<size_t>(fColumn)];
      return TzvVariant::Null();
    }
    switch (aColumn) {
    case 2:
      return CurrentTableName();
    case 3:
      return ReferencedConstraint(reference);
    case 4:
      return RuleOf(reference, true);
    case 5:
      return RuleOf(reference, false);
    default:
      return TzvVariant::Null();
    }
  }

protected:
  // Starts before the first table and the first reference. If nothing is listed, the failing
  // SeekTable leaves dtTableIndex past the end, and a following DoNext stops at its first test.
  bool DoFirst() override {
    fReference = -1;
    fColumn = 0;
    dtTableIndex = -1;
    return Advance(true);
  }
  bool DoNext() override {
    if (dtTableIndex >= static_cast<int32_t>(dtTableList.size())) return false;
    return Advance(false);
  }

private:
  // The listed references of the current table.
  std::vector<TzvReferenceDescriptor*> References() {
    // Rebuilds the list from the current table's dictionary on each call. fReference counts within
    // this filtered list: if reference 1 of 0, 1 and 2 has no listed action, position 1 stands for
    // reference 2.
    std::vector<TzvReferenceDescriptor*> listed;
    TzvDataDictionary* d = Dictionary();
    TzvRefIntegrityDescriptor* ri = d != nullptr ? GetRefIntegrityDescriptor(d) : nullptr;
    if (ri == nullptr) return listed;
    for (int32_t i = 0; i < ri->ReferenceCount(); ++i) {
      TzvReferenceDescriptor* r = ri->Reference(i);
      for (int32_t a = 0; a < r->ActionCount(); ++a)
        if (IsListedAction(r->Action(a))) {
          listed.push_back(r);
          // One listed action is enough; without leaving the loop a reference with both a delete
          // and a modify action would appear twice.
          break;
        }
    }
    return listed;
  }
  TzvReferenceDescriptor* Current() {
    // The range test also covers -1, the value fReference holds before a first row is found.
    std::vector<TzvReferenceDescriptor*> refs = References();
    return fReference >= 0 && fReference < static_cast<int32_t>(refs.size()) ? refs[static_cast<size_t>(fReference)]
                                                                             : nullptr;
  }
  TzvIndexDescriptor* TargetIndex(TzvReferenceDescriptor* aReference) {
    // Looks in the dictionary of the referencing table, not of the walked one, and finds the index
    // by the name stored in the reference.
    TzvDataDictionary* target = FDataBase != nullptr ? FDataBase->GetDictionary(TargetTableName(aReference)) : nullptr;
    if (target == nullptr || target->IndicesDescriptor() == nullptr) return nullptr;
    return target->IndicesDescriptor()->GetDescriptorFromName(aReference->TargetIndex());
  }
  TzvVariant ReferencedConstraint(TzvReferenceDescriptor* aReference) {
    TzvDataDictionary* d = Dictionary();
    if (d == nullptr || d->IndicesDescriptor() == nullptr) return TzvVariant::Null();
    // Finds the key of the walked table that the foreign key refers to. The reference knows only
    // source fields, so the first index that allows no general duplicates and has exactly these
    // fields in this order is taken. For source fields 0 and 2, a key on 2 and 0 does not match; a
    // key on 0 and 2 does.
    std::vector<int32_t> sources;
    for (int32_t s = 0; s < aReference->SourceCount(); ++s) {
      auto* field = dynamic_cast<TzvFieldSourceDescriptor*>(aReference->Source(s));
      // A source that is not a field has no number to compare with a key, so no index can be
      // matched and the column reads Null.
      if (field == nullptr) return TzvVariant::Null();
      sources.push_back(field->FieldNumber());
    }
    TzvMainIndicesDescriptor* indices = d->IndicesDescriptor();
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvIndexDescriptor* index = indices->IndexDescriptor(i);
      auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
      // Passes over indices that allow all duplicates, keys that are not composite and keys of
      // another length. The length test also keeps the comparison below within the bounds of
      // sources.
      if (index->Dups() == TzvIndexDups::idAll || key == nullptr ||
          key->KeyFieldCount() != static_cast<int32_t>(sources.size()))
        continue;
      bool same = true;
      for (int32_t k = 0; k < key->KeyFieldCount() && same; ++k)
        same = key->KeyFields(k)->FieldNumber() == sources[static_cast<size_t>(k)];
      if (same) return ConstraintOrIndexName(index);
    }
    return TzvVariant::Null();
  }
  void LoadColumns(TzvReferenceDescriptor* aReference) {
    // Fills the column names of one reference. The referencing side reads the key segments of the
    // target's index; the referenced side reads the reference's source fields in the walked table.
    // An empty result tells Advance to pass over the reference.
    fColumnNames.clear();
    if (fColumns == TColumns::Referencing) {
      TzvIndexDescriptor* index = TargetIndex(aReference);
      auto* key = index != nullptr ? dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
      TzvDataDictionary* target = FDataBase->GetDictionary(TargetTableName(aReference));
      TzvFieldsDescriptor* fields = target != nullptr ? target->FieldsDescriptor() : nullptr;
      if (key == nullptr || fields == nullptr) return;
      for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
        const int32_t n = key->KeyFields(k)->FieldNumber();
        // A field number that cannot be resolved gives an empty name instead of being dropped, so
        // the later columns keep their index.
        fColumnNames.push_back(n >= 0 && n < fields->FieldCount() ? fields->FieldDescriptor(n)->Name() : TzvString());
      }
    } else {
      TzvDataDictionary* d = Dictionary();
      TzvFieldsDescriptor* fields = d != nullptr ? d->FieldsDescriptor() : nullptr;
      for (int32_t s = 0; s < aReference->SourceCount(); ++s) {
        auto* field = dynamic_cast<TzvFieldSourceDescriptor*>(aReference->Source(s));
        // A source that is not a field becomes -1, fails the range test below and still takes its
        // place with an empty name.
        const int32_t n = field != nullptr ? field->FieldNumber() : -1;
        fColumnNames.push_back(
            fields != nullptr && n >= 0 && n < fields->FieldCount() ? fields->FieldDescriptor(n)->Name() : TzvString());
      }
    }
  }
  // Moves to the next row: the next column, else the next listed reference (with columns), else the next table.
  bool Advance(bool aFromStart) {
    // Further columns of the same reference come first and need no lookup, as LoadColumns already
    // stored their names. The shape without columns goes straight on to the next reference.
    if (!aFromStart && fColumns != TColumns::None && fColumn + 1 < static_cast<int32_t>(fColumnNames.size())) {
      ++fColumn;
      return true;
    }
    const int32_t startTable = dtTableIndex;
    const int32_t startReference = fReference;
    int32_t table = aFromStart ? 0 : dtTableIndex;
    // Continues after the reference of the last row. On reference 1 of a table with 2, the search
    // starts at 2, finds nothing left there and goes on with reference 0 of the next table.
    int32_t reference = aFromStart ? 0 : fReference + 1;
    for (; SeekTable(table); ++table, reference = 0) {
      // Must follow SeekTable, because References reads the dictionary of the table that call
      // moved to.
      std::vector<TzvReferenceDescriptor*> refs = References();
      for (; reference < static_cast<int32_t>(refs.size()); ++reference) {
        fReference = reference;
        // A listed reference is a row by itself in this shape, so no column names are loaded.
        if (fColumns == TColumns::None) return true;
        LoadColumns(refs[static_cast<size_t>(reference)]);
        // A reference whose columns cannot be determined gives no row in the column tables, though
        // #FOREIGNKEY_CONSTRAINTS still lists it.
        if (!fColumnNames.empty()) {
          fColumn = 0;
          return true;
        }
      }
    }
    if (!aFromStart) {
      // Stay on the last row.
      dtTableIndex = startTable;
      fReference = startReference;
    }
    return false;
  }

  // The shape chosen at construction. It hides the base class's private member of the same name,
  // which holds the column descriptors and has nothing to do with it.
  TColumns fColumns;
  // Position in the list that References returns for the current table; -1 before the walk has
  // reached a row.
  int32_t fReference = -1;
  // Zero-based position in fColumnNames, shown unchanged as the row's column index.
  int32_t fColumn = 0;
  std::vector<TzvString> fColumnNames;
};

} // namespace

// The table classes are local to this unit, so makers like this one are how other units create
// them. Their signature is the one the registry's Create member expects.
TzvSqlTableProxy* zvSqlDicMakeChecks(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableChecks(aOwner, aDataBase);
}
TzvSqlTableProxy* zvSqlDicMakeReferences(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableReferences(aOwner, aDataBase);
}
// This maker and the next two build the same class; the name and the row shape passed here must
// belong together, since the class does not check one against the other.
TzvSqlTableProxy* zvSqlDicMakeForeignKeys(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableForeignKeys(aOwner, aDataBase, u"#FOREIGNKEY_CONSTRAINTS",
                                       TzvSqlDicTableForeignKeys::TColumns::None);
}
TzvSqlTableProxy* zvSqlDicMakeForeignKeysReferencing(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableForeignKeys(aOwner, aDataBase, u"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                       TzvSqlDicTableForeignKeys::TColumns::Referencing);
}
TzvSqlTableProxy* zvSqlDicMakeForeignKeysReferenced(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableForeignKeys(aOwner, aDataBase, u"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
                                       TzvSqlDicTableForeignKeys::TColumns::Referenced);
}
TzvSqlTableProxy* zvSqlDicMakeTables(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableTables(aOwner, aDataBase);
}
TzvSqlTableProxy* zvSqlDicMakeFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableFields(aOwner, aDataBase);
}
// Passes the name explicitly, as the class leaves it to its maker.
TzvSqlTableProxy* zvSqlDicMakeIndices(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableIndices(aOwner, aDataBase, u"#INDICES");
}
TzvSqlTableProxy* zvSqlDicMakeIndexFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableIndexFields(aOwner, aDataBase);
}
TzvSqlTableProxy* zvSqlDicMakeFiles(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableFiles(aOwner, aDataBase);
}
