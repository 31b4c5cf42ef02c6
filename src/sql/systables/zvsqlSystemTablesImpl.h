// The makers of the system table classes, for the registry; and the helpers the table units share.
#pragma once

#include "zvsqlSystemTables.h"

class TzvLocaleDescriptor;

// Makers (one per class of the registry).
TzvSqlTableProxy* zvSqlDicMakeMeta(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeNull(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeTables(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeIndices(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeIndexFields(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeFiles(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeChecks(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeReferences(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeForeignKeys(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeForeignKeysReferencing(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeForeignKeysReferenced(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeFunctions(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeProcedures(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeProcedureArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeTriggers(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeViews(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeCollations(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeCodePages(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeFunctionArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeSchemas(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeAssemblies(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeAssemblyFunctions(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeServerSettings(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeSessionStats(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeCurrentSessionStats(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeUsers(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeUserTablePasswords(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);
TzvSqlTableProxy* zvSqlDicMakeUserAccess(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase);

// The first 128 characters (or aLimit).
TzvString zvSqlDicTruncate(const TzvString& aText, size_t aLimit = 128);
// The text without blanks and control characters at either end.
TzvString zvSqlDicTrimmed(const TzvString& aText);
// A text value, or Null for an empty one when aNullIfEmpty.
TzvVariant zvSqlDicText(const TzvString& aText);
// The SQL type name under the decimals rule.
TzvString zvSqlDicTypeName(TzvFieldType aType, int32_t aDecimals);
// The five locale flags (column order: kana type, non-space, symbols, width, string sort); Null without a locale.
TzvVariant zvSqlDicLocaleFlag(const TzvLocaleDescriptor* aLocale, int32_t aFlag);
