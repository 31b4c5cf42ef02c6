/*
 * Implements the statement nodes behind CREATE TABLE and ALTER TABLE: column definitions, table
 * constraints, LIKE clauses and the two statements that own them. Each of these nodes can be
 * copied, compared, turned back into SQL text, walked with a callback and carried through a binary
 * stream. Parents own their children: copying clones them under the new parent, and clearing or
 * destroying a node frees them. SaveToStream and LoadFromStream must match field for field, with
 * the stream's version deciding which trailing fields exist. Names live as a parser token plus a
 * plain string, and collation and character set names are turned into numbers on first use and
 * then cached.
 */
#include "zvsqlTableDefinition.h"

#include <mutex>

#include "zvsqlCondTree.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvllLocale.h"
#include "zvsqlBlock.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlTableExp.h"

namespace {

// Indexed by the ordinal of TzvSqlReferenceAction, so the entries must stay in the order of that
// enumeration. ToString of a column appends one entry from here and one from the delete table,
// which is why each text starts with a blank.
const char16_t* const cUpdateActionText[] = {u" ON UPDATE CASCADE", u" ON UPDATE RESTRICT", u" ON UPDATE SET NULL",
                                             u" ON UPDATE SET DEFAULT"};
const char16_t* const cDeleteActionText[] = {u" ON DELETE CASCADE", u" ON DELETE RESTRICT", u" ON DELETE SET NULL",
                                             u" ON DELETE SET DEFAULT"};

// An enumeration ordinal read from a stream, refused outside 0 .. aLast.
template <class E> E ReadOrdinal(TzvSqlPSMReader& aStream, int32_t aLast, const char16_t* aWhat) {
  // The value is checked as a plain integer before the cast, so a damaged stream cannot produce an
  // enumerator that does not exist and that later indexes a table such as cUpdateActionText. The
  // upper bound is inclusive: with aLast 3, the values 0 to 3 pass while -1 and 4 are refused.
  const int32_t value = aStream.ReadInt();
  if (value < 0 || value > aLast) TzvSqlPSMReader::RaiseInvalid(aWhat);
  return static_cast<E>(value);
}
TzvSqlReferenceAction ReadAction(TzvSqlPSMReader& aStream) {
  // raSetDefault has to remain the last enumerator, because its ordinal is the upper bound here.
  // An action added behind it would be written without complaint and then refused on reading.
  return ReadOrdinal<TzvSqlReferenceAction>(aStream, static_cast<int32_t>(TzvSqlReferenceAction::raSetDefault),
                                            u"referential action");
}

// Copies an optional child under a new parent. A missing child stays missing, so callers need no
// null test of their own, and the source keeps its own node.
template <class T> T* CloneChild(const T* aSource, TzvSqlNode* aParent) {
  return aSource != nullptr ? static_cast<T*>(aSource->Clone(aParent)) : nullptr;
}

// Compares position by position, so order counts: the columns (A, B) and (B, A) are different
// lists. The size test comes first because the loop indexes b with positions taken from a.
template <class T> bool ListsIdentical(const std::vector<T*>& a, const std::vector<T*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TzvSqlNode::NodesIdentical(a[i], b[i])) return false;
  return true;
}

// Writes the number of nodes and then the nodes themselves, which is the layout ReadList expects.
// The nodes are dereferenced without a test, so a list must not hold null entries.
template <class T> void WriteList(TzvSqlPSMWriter& aStream, const std::vector<T*>& aList) {
  aStream.WriteInt(static_cast<int32_t>(aList.size()));
  for (const T* node : aList) aStream.WriteNode(*node);
}

// Reads a counted list of T under aOwner; each node joins the list as soon as it is read, so a failure leaves
// nothing the owner does not free.
template <class T> void ReadList(TzvSqlPSMReader& aStream, TzvSqlNode* aOwner, std::vector<T*>& aList) {
  // Nodes are appended, so whatever the list held before stays in front of what is read. A count
  // of 0 leaves the list as it was.
  const int32_t count = aStream.ReadCount(5);
  for (int32_t i = 0; i < count; ++i) aList.push_back(aStream.template ReadNodeAs<T>(aOwner));
}

// Turns a collation name into a locale once and keeps the result in aCache. A cache of 0 means not
// yet resolved, and any other value is returned without looking at the name again. An empty name
// returns the cache unchanged, so a locale given only as a number survives and no name at all
// yields 0.
int32_t ResolveLocale(int32_t& aCache, const TzvString& aName, const TzvString& aLocation) {
  if (aCache != 0 || aName.empty()) return aCache;
  const int32_t locale = zvLocaleFromCollation(aName);
  if (locale == -1) {
    // The location is part of the message only when the name came from a parsed token; names set
    // from code or read from a stream have none.
    if (aLocation.empty()) throw EzvInternalSQLException(zvFormat(u"Invalid collation name:%s", {aName}));
    throw EzvInternalSQLException(zvFormat(u"Invalid collation name:%s %s", {aName, aLocation}));
  }
  // Reached only after a successful lookup. A failed one leaves the cache as it was, so the next
  // call looks the name up again and raises again.
  aCache = locale;
  return aCache;
}

// Follows the same caching rule as ResolveLocale: 0 means unresolved, a number already present
// wins over the name, and -1 from the lookup is raised as an error instead of being stored.
int32_t ResolveCodepage(int32_t& aCache, const TzvString& aName) {
  if (aCache != 0 || aName.empty()) return aCache;
  const int32_t codepage = zvCodepageFromCharacterSet(aName);
  if (codepage == -1) throw EzvInternalSQLException(zvFormat(u"Invalid character set:%s", {aName}));
  aCache = codepage;
  return aCache;
}

} // namespace

// The token takes precedence over the string while it is set, so the string counts only after
// zvsqlNamePairSet has dropped the token or when there never was one.
TzvString zvsqlNamePairGet(PTokenRecord aToken, const TzvString& aText) {
  return aToken != nullptr ? TokenToStrStripQW(aToken) : aText;
}

void zvsqlNamePairSet(PTokenRecord& aToken, TzvString& aText, const TzvString& aValue) {
  // Setting the value that is already in effect changes nothing, which keeps the token and with it
  // the source position used in error messages.
  if (zvsqlNamePairGet(aToken, aText) == aValue) return;
  aText = aValue;
  // The token must go once the text differs, because zvsqlNamePairGet prefers it and would go on
  // returning the old name.
  aToken = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlDDLRootNode

void TzvSqlDDLRootNode::CheckNotInAtomicBlock() {
  // A node that does not count as a DDL statement may stand inside an atomic block, so it leaves
  // before the parents are searched.
  if (!IsDDLStatement()) return;
  // The search climbs the whole parent chain and does not stop at the nearest block. A statement
  // in a plain block that itself sits inside an atomic one is therefore refused as well.
  for (const TzvSqlNode* node = Parent(); node != nullptr; node = node->Parent())
    if (const auto* block = dynamic_cast<const TzvSqlStatementBlock*>(node); block != nullptr && block->FAtomic)
      throw EzvInternalSQLException(TzvString(u"DDL statements not allowed in ATOMIC blocks"));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableElement

TzvSqlTableElement::~TzvSqlTableElement() {
  // The column definition owns these five child nodes. A new child member has to be freed here and
  // also handled in Assign, Equals and both stream methods.
  FreeChild(FCol);
  FreeChild(FCompareFlags);
  FreeChild(FDefaultValue);
  FreeChild(FCheck);
  FreeChild(FForeignKeyColumn);
}

// Const and yet able to fill the FLocale cache. It raises for an unknown collation name, and no
// source position is passed, so the message carries only the name.
int32_t TzvSqlTableElement::Locale() const { return ResolveLocale(FLocale, CollationNameStr(), TzvString()); }

int32_t TzvSqlTableElement::Codepage() const { return ResolveCodepage(FCodepage, CharacterSetStr()); }

// Evaluates the DEFAULT expression in the given context. Without one the result is SQL NULL, so a
// caller cannot tell a missing default from an explicit NULL by this value alone.
TzvVariant TzvSqlTableElement::GetActualDefaultValue(TzvSqlContext* aContext) const {
  TzvVariant value = TzvVariant::Null();
  if (FDefaultValue != nullptr) FDefaultValue->GetValue(aContext, value);
  return value;
}

// Yields an empty name while the column node has not been set, so searches such as ColumnIndex can
// run over unfinished definitions.
TzvString TzvSqlTableElement::ColumnName() const { return FCol != nullptr ? FCol->ColumnNameStr() : TzvString(); }

void TzvSqlTableElement::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlTableElement*>(&aSource);
  // The cast alone would accept a derived class, so the class names are compared too. Assigning
  // between a base and a derived node is refused instead of copying just the shared part.
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  // Without this test the FreeChild calls below would destroy the very children that are about to
  // be cloned.
  if (source == this) return;
  // Resolve first: a bad name fails before anything here changes.
  const int32_t locale = source->Locale();
  const int32_t codepage = source->Codepage();
  // From here on the old children are gone. Everything that can fail because of a bad collation or
  // character set name has already run.
  FreeChild(FCol);
  FreeChild(FCheck);
  FreeChild(FCompareFlags);
  FreeChild(FDefaultValue);
  FreeChild(FForeignKeyColumn);
  FCol = CloneChild(source->FCol, this);
  FCheck = CloneChild(source->FCheck, this);
  FCompareFlags = CloneChild(source->FCompareFlags, this);
  FDataType = source->FDataType;
  FSize = source->FSize;
  FDecimalPlaces = source->FDecimalPlaces;
  FDefaultType = source->FDefaultType;
  FDefaultValue = CloneChild(source->FDefaultValue, this);
  SetDescriptionStr(source->DescriptionStr());
  FRequired = source->FRequired;
  FLocale = locale;
  SetCollationNameStr(source->CollationNameStr());
  FCodepage = codepage;
  SetCharacterSetStr(source->CharacterSetStr());
  FPrimaryKey = source->FPrimaryKey;
  FUniqueKey = source->FUniqueKey;
  FForeignKey = source->FForeignKey;
  SetForeignKeyTableStr(source->ForeignKeyTableStr());
  FForeignKeyColumn = CloneChild(source->FForeignKeyColumn, this);
  FUpdateAction = source->FUpdateAction;
  FDeleteAction = source->FDeleteAction;
  SetConstraintNamePrimaryStr(source->ConstraintNamePrimaryStr());
  SetConstraintNameUniqueStr(source->ConstraintNameUniqueStr());
  SetConstraintNameCheckStr(source->ConstraintNameCheckStr());
  SetForeignConstraintNameStr(source->ForeignConstraintNameStr());
  FIncStart = source->FIncStart;
  FIncStep = source->FIncStep;
}

// A null or differently typed node compares as unequal without raising. Texts are compared as well
// as the numbers they resolve to, and Locale and Codepage can raise for an unknown name when the
// comparison gets that far.
bool TzvSqlTableElement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlTableElement*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return NodesIdentical(FCheck, other->FCheck) && NodesIdentical(FCompareFlags, other->FCompareFlags) &&
         NodesIdentical(FCol, other->FCol) && NodesIdentical(FDefaultValue, other->FDefaultValue) &&
         FDataType == other->FDataType && FSize == other->FSize && FRequired == other->FRequired &&
         FPrimaryKey == other->FPrimaryKey && FUniqueKey == other->FUniqueKey &&
         DescriptionStr() == other->DescriptionStr() && FForeignKey == other->FForeignKey &&
         ForeignKeyTableStr() == other->ForeignKeyTableStr() &&
         NodesIdentical(FForeignKeyColumn, other->FForeignKeyColumn) &&
         ConstraintNamePrimaryStr() == other->ConstraintNamePrimaryStr() &&
         ConstraintNameUniqueStr() == other->ConstraintNameUniqueStr() &&
         ConstraintNameCheckStr() == other->ConstraintNameCheckStr() &&
         ForeignConstraintNameStr() == other->ForeignConstraintNameStr() && Locale() == other->Locale() &&
         CollationNameStr() == other->CollationNameStr() && Codepage() == other->Codepage() &&
         CharacterSetStr() == other->CharacterSetStr() && FUpdateAction == other->FUpdateAction &&
         FDeleteAction == other->FDeleteAction &&
         // Start and step mean something (and travel in the stream) only for AUTOINC columns.
         (FDataType != TzvFieldType::zvtAutoInc || (FIncStart == other->FIncStart && FIncStep == other->FIncStep));
}

void TzvSqlTableElement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // A column node is mandatory in the stream: it is written with WriteNode and read with
  // ReadNodeAs, so there is no way to record its absence.
  if (FCol == nullptr) throw EzvInternalSQLException(TzvString(u"Column definition without a column"));
  // The default type tells the reader whether a literal follows. A type of dtLiteral without a
  // node would put the reader out of step, so this is refused before the first byte is written.
  if (FDefaultType == TzvSqlDefaultType::dtLiteral && FDefaultValue == nullptr)
    throw EzvInternalSQLException(TzvString(u"Column definition without its default literal"));
  // Resolve first: a bad collation or character set fails the write, not a later read.
  const int32_t locale = Locale();
  const int32_t codepage = Codepage();
  // The order of the writes from here on is the stream format. LoadFromStream reads the same
  // sequence, so a field cannot be moved or inserted on one side alone.
  aStream.WriteNode(*FCol);
  aStream.WriteNodeOpt(FCheck);
  aStream.WriteNodeOpt(FCompareFlags);
  aStream.WriteInt(static_cast<int32_t>(FDataType));
  aStream.WriteInt(FSize);
  aStream.WriteInt(FDecimalPlaces);
  aStream.WriteInt(static_cast<int32_t>(FDefaultType));
  // For the other default types no node and no placeholder is written; the default type just
  // before it is enough for the reader to know.
  if (FDefaultType == TzvSqlDefaultType::dtLiteral) aStream.WriteNode(*FDefaultValue);
  aStream.WriteWString(DescriptionStr());
  aStream.WriteBool(FRequired);
  aStream.WriteInt(locale);
  aStream.WriteLString(CollationNameStr());
  aStream.WriteInt(codepage);
  aStream.WriteLString(CharacterSetStr());
  aStream.WriteBool(FPrimaryKey);
  aStream.WriteBool(FUniqueKey);
  aStream.WriteBool(FForeignKey);
  aStream.WriteLString(ForeignKeyTableStr());
  aStream.WriteNodeOpt(FForeignKeyColumn);
  aStream.WriteInt(static_cast<int32_t>(FUpdateAction));
  aStream.WriteInt(static_cast<int32_t>(FDeleteAction));
  aStream.WriteLString(ConstraintNamePrimaryStr());
  aStream.WriteLString(ConstraintNameUniqueStr());
  aStream.WriteLString(ConstraintNameCheckStr());
  aStream.WriteLString(ForeignConstraintNameStr());
  // These two integers are present only for AUTOINC columns. The reader can make the same decision
  // because the data type comes much earlier in the record.
  if (FDataType == TzvFieldType::zvtAutoInc) {
    aStream.WriteInt(FIncStart);
    aStream.WriteInt(FIncStep);
  }
}

// Child nodes are created with this node as their parent. The members are simply overwritten, so
// the method expects a newly created node without children.
void TzvSqlTableElement::LoadFromStream(TzvSqlPSMReader& aStream) {
  FCol = aStream.ReadNodeAs<TzvSqlColumn>(this);
  FCheck = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FCompareFlags = aStream.ReadNodeOptAs<TzvSqlCompareFlags>(this);
  // zvFieldTypeCount is a count while ReadOrdinal wants the last valid ordinal, hence the minus
  // one.
  FDataType = ReadOrdinal<TzvFieldType>(aStream, zvFieldTypeCount - 1, u"field type");
  FSize = aStream.ReadInt();
  FDecimalPlaces = aStream.ReadInt();
  FDefaultType = ReadOrdinal<TzvSqlDefaultType>(aStream, static_cast<int32_t>(TzvSqlDefaultType::dtNextLSN),
                                                u"default type");
  if (FDefaultType == TzvSqlDefaultType::dtLiteral) FDefaultValue = aStream.ReadNodeAs<TzvSqlLiteral>(this);
  SetDescriptionStr(aStream.ReadWString());
  FRequired = aStream.ReadBool();
  // A stored locale other than 0 fills the cache directly, so the collation name that follows is
  // not looked up again. With 0 and a name present, the first call of Locale resolves it.
  FLocale = aStream.ReadInt();
  SetCollationNameStr(aStream.ReadLString());
  FCodepage = aStream.ReadInt();
  SetCharacterSetStr(aStream.ReadLString());
  FPrimaryKey = aStream.ReadBool();
  FUniqueKey = aStream.ReadBool();
  FForeignKey = aStream.ReadBool();
  SetForeignKeyTableStr(aStream.ReadLString());
  FForeignKeyColumn = aStream.ReadNodeOptAs<TzvSqlColumn>(this);
  // The update action comes before the delete action here. TzvSqlTableConstraint stores the two
  // the other way round, so the code of one must not be copied to the other.
  FUpdateAction = ReadAction(aStream);
  FDeleteAction = ReadAction(aStream);
  SetConstraintNamePrimaryStr(aStream.ReadLString());
  SetConstraintNameUniqueStr(aStream.ReadLString());
  SetConstraintNameCheckStr(aStream.ReadLString());
  SetForeignConstraintNameStr(aStream.ReadLString());
  if (FDataType == TzvFieldType::zvtAutoInc) {
    FIncStart = aStream.ReadInt();
    FIncStep = aStream.ReadInt();
  }
}

TzvString TzvSqlTableElement::ToString() const {
  TzvString text = (FCol != nullptr ? FCol->ToString() : TzvString()) + DataTypeToStr(FDataType, FDecimalPlaces, FSize);
  // Start and step follow the type in parentheses: a start of 10 with a step of 5 gives "(10, 5)".
  if (FDataType == TzvFieldType::zvtAutoInc) text += zvFormat(u"(%d, %d)", {FIncStart, FIncStep});
  if (FCompareFlags != nullptr) text += FCompareFlags->ToString();
  text += u" DEFAULT ";
  text += FDefaultValue != nullptr ? FDefaultValue->ToString() : TzvString(u"NULL ");
  if (FRequired) text += u" NOT NULL";
  if (FPrimaryKey) text += u" PRIMARY KEY";
  if (FUniqueKey) text += u" UNIQUE";
  if (FCheck != nullptr) text += u"CHECK(" + FCheck->ToString() + u") ";
  if (FForeignKey) {
    text += u" FOREIGN KEY REFERENCES " + ForeignKeyTableStr();
    if (FForeignKeyColumn != nullptr) text += u" (" + FForeignKeyColumn->ColumnNameStr() + u")";
    // Safe indexing relies on the action being a valid ordinal; values from a stream have passed
    // ReadAction.
    text += cUpdateActionText[static_cast<int32_t>(FUpdateAction)];
    text += cDeleteActionText[static_cast<int32_t>(FDeleteAction)];
  }
  // The name as written is preferred over the number. When the name is empty, Locale returns the
  // cached number without any lookup, so printing does not raise for an unknown collation. A
  // cached 0 prints nothing.
  if (!CollationNameStr().empty())
    text += u" COLLATION '" + CollationNameStr() + u"'";
  else if (Locale() != 0)
    text += zvFormat(u" LOCALE %d", {Locale()});
  // Works like the collation above: name first, otherwise the number if it is not 0, and no lookup
  // in either case.
  if (!CharacterSetStr().empty())
    text += u" CHARACTER SET '" + CharacterSetStr() + u"'";
  else if (Codepage() != 0)
    text += zvFormat(u" CODEPAGE %d", {Codepage()});
  return text;
}

void TzvSqlTableElement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // The node itself has been reported already, so parents come before children. The casts give the
  // braced list one common element type, and each child present continues the walk with its own
  // Traverse.
  for (TzvSqlNode* child : {static_cast<TzvSqlNode*>(FCol), static_cast<TzvSqlNode*>(FDefaultValue),
                            static_cast<TzvSqlNode*>(FCheck), static_cast<TzvSqlNode*>(FCompareFlags)})
    if (child != nullptr) child->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableConstraint

TzvSqlTableConstraint::~TzvSqlTableConstraint() { Clear(); }

// Frees the nodes and empties the lists, so that no dangling pointers remain in them. The
// constraint's name, the key flags and the two actions keep their values; Assign overwrites those
// itself.
void TzvSqlTableConstraint::Clear() {
  FreeChild(FCheck);
  for (auto*& child : ColumnList)
    FreeChild(child);
  for (auto*& child : ForeignColumnList)
    FreeChild(child);
  ColumnList.clear();
  ForeignColumnList.clear();
  SetForeignKeyTableStr(TzvString());
}

void TzvSqlTableConstraint::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlTableConstraint*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  if (source == this) return;
  // Clearing comes before copying because the lists are filled with push_back; otherwise the
  // clones would land behind the old columns.
  Clear();
  FCheck = CloneChild(source->FCheck, this);
  for (const TzvSqlColumn* column : source->ColumnList) ColumnList.push_back(CloneChild(column, this));
  for (const TzvSqlColumn* column : source->ForeignColumnList) ForeignColumnList.push_back(CloneChild(column, this));
  FPrimaryKey = source->FPrimaryKey;
  FUnique = source->FUnique;
  SetForeignKeyTableStr(source->ForeignKeyTableStr());
  FUpdateAction = source->FUpdateAction;
  FDeleteAction = source->FDeleteAction;
  SetNameStr(source->NameStr());
}

// Column order matters here, since both lists are compared by position. The constraint's name
// takes no part, so two constraints that differ only in their names are equal.
bool TzvSqlTableConstraint::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlTableConstraint*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return NodesIdentical(FCheck, other->FCheck) && ListsIdentical(ColumnList, other->ColumnList) &&
         ListsIdentical(ForeignColumnList, other->ForeignColumnList) && FPrimaryKey == other->FPrimaryKey &&
         FUnique == other->FUnique && ForeignKeyTableStr() == other->ForeignKeyTableStr() &&
         FDeleteAction == other->FDeleteAction && FUpdateAction == other->FUpdateAction;
}

// The referenced columns and both actions are at the end because version 1 of this record stops
// after the foreign key's table name. Fields read for older versions have to stay in front of
// them.
void TzvSqlTableConstraint::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNodeOpt(FCheck);
  aStream.WriteLString(NameStr());
  WriteList(aStream, ColumnList);
  aStream.WriteBool(FPrimaryKey);
  aStream.WriteBool(FUnique);
  aStream.WriteLString(ForeignKeyTableStr());
  WriteList(aStream, ForeignColumnList);
  // Delete goes before update, the reverse of the order used for a column definition.
  aStream.WriteInt(static_cast<int32_t>(FDeleteAction));
  aStream.WriteInt(static_cast<int32_t>(FUpdateAction));
}

void TzvSqlTableConstraint::LoadFromStream(TzvSqlPSMReader& aStream) {
  // The version is taken before any child node is read, so the decision below uses the value this
  // record started with.
  const int32_t version = aStream.Version();
  FCheck = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  SetNameStr(aStream.ReadLString());
  ReadList(aStream, this, ColumnList);
  FPrimaryKey = aStream.ReadBool();
  FUnique = aStream.ReadBool();
  SetForeignKeyTableStr(aStream.ReadLString());
  // A version 1 record has no referenced columns and no actions. Both actions become CASCADE, and
  // returning here keeps the reader from consuming bytes that belong to whatever follows.
  if (version < 2) {
    FDeleteAction = FUpdateAction = TzvSqlReferenceAction::raCascade;
    return;
  }
  ReadList(aStream, this, ForeignColumnList);
  FDeleteAction = ReadAction(aStream);
  FUpdateAction = ReadAction(aStream);
}

TzvString TzvSqlTableConstraint::ToString() const {
  // A check excludes the other forms: when one is present, the key flags and column lists are not
  // looked at.
  if (FCheck != nullptr) return u"CHECK(" + FCheck->ToString() + u")";
  // A primary key wins over unique, and a constraint with neither flag is printed as a foreign
  // key. Columns A and B of a primary key give "PRIMARY KEY (A, B) ".
  TzvString text = FPrimaryKey ? u"PRIMARY KEY (" : FUnique ? u"UNIQUE (" : u"FOREIGN KEY (";
  for (size_t i = 0; i < ColumnList.size(); ++i) text += (i > 0 ? u", " : u"") + ColumnList[i]->ToString();
  text += u") ";
  // The same test as for the heading, so the REFERENCES part appears exactly when the text started
  // with FOREIGN KEY.
  if (!FPrimaryKey && !FUnique) text += u" REFERENCES " + ForeignKeyTableStr();
  return text;
}

// Reports the constraint and then walks the check expression. The column nodes in the two lists
// are not reported to the callback.
void TzvSqlTableConstraint::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FCheck != nullptr) FCheck->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCloneName

void TzvSqlCloneName::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCloneName*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  SetTableNameStr(source->TableNameStr());
  SetSchemaNameStr(source->SchemaNameStr());
  // The position is taken over as it is. It refers to the element list of the owning CREATE TABLE,
  // so it stays meaningful only if that list is copied along, as TzvSqlCREATETABLE::Assign does.
  FIndex = source->FIndex;
}

bool TzvSqlCloneName::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCloneName*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return zvCompareTextOrdinal(TableNameStr(), other->TableNameStr()) == 0 &&
         zvCompareTextOrdinal(SchemaNameStr(), other->SchemaNameStr()) == 0 && FIndex == other->FIndex;
}

void TzvSqlCloneName::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(SchemaNameStr());
  aStream.WriteLString(TableNameStr());
  aStream.WriteInt(FIndex);
}

void TzvSqlCloneName::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetSchemaNameStr(aStream.ReadLString());
  SetTableNameStr(aStream.ReadLString());
  FIndex = aStream.ReadInt();
  // Only the lower bound can be tested here, because the element list belongs to the parent.
  // TzvSqlCREATETABLE::LoadFromStream checks the upper bound once it has read that list.
  if (FIndex < 0) TzvSqlPSMReader::RaiseInvalid(u"LIKE position");
}

TzvString TzvSqlCloneName::ToString() const {
  TzvString text = u"LIKE ";
  if (!SchemaNameStr().empty()) text += SchemaNameStr() + u".";
  return text + TableNameStr();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCREATETABLE: the node (execution in zvsqlCreateTable.cpp)

TzvSqlCREATETABLE::~TzvSqlCREATETABLE() {
  // Runs before Clear, while the elements and constraints still exist.
  ClearDeferred();
  Clear();
}

// Frees the child nodes and resets Bound, since nothing bound remains afterwards. Names, sizes and
// the cached locale and code page are left alone; Assign sets them after calling this.
void TzvSqlCREATETABLE::Clear() {
  FreeChild(FDefaultCompareFlags);
  FreeChild(FSubQueryColumnList);
  FreeChild(FSubQuery);
  for (auto*& child : ElementList)
    FreeChild(child);
  for (auto*& child : Constraints)
    FreeChild(child);
  for (auto*& child : CloneNames)
    FreeChild(child);
  ElementList.clear();
  Constraints.clear();
  CloneNames.clear();
  Bound = false;
}

TzvSqlCloneName* TzvSqlCREATETABLE::AddCloneName(PTokenRecord aSchema, PTokenRecord aTable) {
  auto* clone = new TzvSqlCloneName(this);
  clone->FSchemaName = aSchema;
  clone->FTableName = aTable;
  // Records how many column definitions came before the LIKE clause. For two columns, a LIKE and a
  // third column the value is 2, so the clause keeps its place between the second and third. This
  // holds only if clauses are added in the order they are parsed.
  clone->FIndex = static_cast<int32_t>(ElementList.size());
  CloneNames.push_back(clone);
  return clone;
}

TzvSqlCloneName* TzvSqlCREATETABLE::AddCloneName(TzvSqlCloneName* aClone) {
  // Takes over a finished node, which Clear will free. Its FIndex is kept as it stands, so the
  // caller has to have set a position that fits the element list.
  CloneNames.push_back(aClone);
  return aClone;
}

// Returns the position of the first column with that name, or -1 when there is none. With
// duplicate names the later ones are not found.
int32_t TzvSqlCREATETABLE::ColumnIndex(const TzvString& aName) const {
  for (size_t i = 0; i < ElementList.size(); ++i)
    if (zvCompareTextOrdinal(ElementList[i]->ColumnName(), aName) == 0) return static_cast<int32_t>(i);
  return -1;
}

TzvString TzvSqlCREATETABLE::TableNameLocation() const {
  return FTableName != nullptr ? TokenToLocationStrW(FTableName) : TzvString();
}

TzvString TzvSqlCREATETABLE::DatabaseNameStr() const {
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  // The name as written wins. Without one the default of the attached database is used, and with
  // no database attached the result is empty.
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

int32_t TzvSqlCREATETABLE::DefaultCodepage() const {
  return ResolveCodepage(FDefaultCodepage, DefaultCharacterSetStr());
}

int32_t TzvSqlCREATETABLE::DefaultLocale() const {
  // The token's position is passed on so that an invalid collation can be reported where it was
  // written. Once the name has been replaced by plain text there is no token and no position.
  return ResolveLocale(FDefaultLocale, DefaultCollationNameStr(),
                       FDefaultCollationName != nullptr ? TokenToLocationStrW(FDefaultCollationName) : TzvString());
}

void TzvSqlCREATETABLE::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCREATETABLE*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  if (source == this) return;
  TzvSqlRootNode::Assign(aSource);
  // Both calls can raise for an unknown name, so they run before Clear: a failure leaves this
  // statement's columns, constraints and LIKE clauses in place.
  const int32_t locale = source->DefaultLocale();
  const int32_t codepage = source->DefaultCodepage();
  Clear();
  FDefaultLocale = locale;
  FDefaultCodepage = codepage;
  SetDefaultCollationNameStr(source->DefaultCollationNameStr());
  SetDefaultCharacterSetStr(source->DefaultCharacterSetStr());
  FDefaultCompareFlags = CloneChild(source->FDefaultCompareFlags, this);
  SetTableNameStr(source->TableNameStr());
  // Copies the written name and not the result of DatabaseNameStr. Otherwise a statement without a
  // database name would be tied, in the copy, to the default that happened to apply at that
  // moment.
  SetDatabaseNameStr(zvsqlNamePairGet(source->FDatabaseName, source->FDatabaseNameStr));
  FBlockSize = source->FBlockSize;
  FEmptySubQuery = source->FEmptySubQuery;
  FInitialSize = source->FInitialSize;
  FGrowSize = source->FGrowSize;
  SetTableDescriptionStr(source->TableDescriptionStr());
  // Elements are cloned in order, which keeps the positions stored in the LIKE clauses valid for
  // the copy.
  for (const TzvSqlTableElement* element : source->ElementList) ElementList.push_back(CloneChild(element, this));
  for (const TzvSqlTableConstraint* constraint : source->Constraints)
    Constraints.push_back(CloneChild(constraint, this));
  for (const TzvSqlCloneName* clone : source->CloneNames) CloneNames.push_back(CloneChild(clone, this));
  SetEncryptionEngineStr(source->EncryptionEngineStr());
  SetEncryptionKeyStr(source->EncryptionKeyStr());
  SetStorageEngineStr(source->StorageEngineStr());
  FSubQueryColumnList = CloneChild(source->FSubQueryColumnList, this);
  FSubQuery = CloneChild(source->FSubQuery, this);
}

bool TzvSqlCREATETABLE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCREATETABLE*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  // The list sizes are compared before the lists themselves, which settles many differences
  // cheaply. DefaultCodepage and DefaultLocale may look a name up and raise if it is unknown.
  return TableNameStr() == other->TableNameStr() && FBlockSize == other->FBlockSize &&
         DefaultCharacterSetStr() == other->DefaultCharacterSetStr() &&
         DefaultCodepage() == other->DefaultCodepage() &&
         DefaultCollationNameStr() == other->DefaultCollationNameStr() && DefaultLocale() == other->DefaultLocale() &&
         NodesIdentical(FDefaultCompareFlags, other->FDefaultCompareFlags) &&
         EncryptionEngineStr() == other->EncryptionEngineStr() && EncryptionKeyStr() == other->EncryptionKeyStr() &&
         StorageEngineStr() == other->StorageEngineStr() && ElementList.size() == other->ElementList.size() &&
         FEmptySubQuery == other->FEmptySubQuery && FGrowSize == other->FGrowSize &&
         FInitialSize == other->FInitialSize && NodesIdentical(FSubQuery, other->FSubQuery) &&
         NodesIdentical(FSubQueryColumnList, other->FSubQueryColumnList) &&
         TableDescriptionStr() == other->TableDescriptionStr() && ListsIdentical(ElementList, other->ElementList) &&
         ListsIdentical(Constraints, other->Constraints) && ListsIdentical(CloneNames, other->CloneNames);
}

void TzvSqlCREATETABLE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Resolve first: a bad name fails the write.
  const int32_t codepage = DefaultCodepage();
  const int32_t locale = DefaultLocale();
  // This sequence is the record format. New fields go at the very end under a higher version,
  // because LoadFromStream reads everything up to the LIKE clauses for older records too.
  aStream.WriteLString(TableNameStr());
  aStream.WriteInt(FBlockSize);
  aStream.WriteInt(FGrowSize);
  aStream.WriteInt(FInitialSize);
  aStream.WriteWString(TableDescriptionStr());
  aStream.WriteLString(StorageEngineStr());
  aStream.WriteLString(EncryptionEngineStr());
  aStream.WriteLString(EncryptionKeyStr());
  aStream.WriteLString(DefaultCharacterSetStr());
  aStream.WriteInt(codepage);
  aStream.WriteLString(DefaultCollationNameStr());
  aStream.WriteInt(locale);
  aStream.WriteNodeOpt(FSubQuery);
  aStream.WriteNodeOpt(FSubQueryColumnList);
  aStream.WriteBool(FEmptySubQuery);
  WriteList(aStream, ElementList);
  WriteList(aStream, Constraints);
  WriteList(aStream, CloneNames);
  // Version 2: the database as written (never the session's default) and the default compare flags.
  aStream.WriteLString(zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr));
  aStream.WriteNodeOpt(FDefaultCompareFlags);
}

void TzvSqlCREATETABLE::LoadFromStream(TzvSqlPSMReader& aStream) {
  const int32_t version = aStream.Version();
  SetTableNameStr(aStream.ReadLString());
  FBlockSize = aStream.ReadInt();
  FGrowSize = aStream.ReadInt();
  FInitialSize = aStream.ReadInt();
  SetTableDescriptionStr(aStream.ReadWString());
  SetStorageEngineStr(aStream.ReadLString());
  SetEncryptionEngineStr(aStream.ReadLString());
  SetEncryptionKeyStr(aStream.ReadLString());
  SetDefaultCharacterSetStr(aStream.ReadLString());
  // Numbers other than 0 go straight into the cache, so the names stored next to them are not
  // resolved again on this side.
  FDefaultCodepage = aStream.ReadInt();
  SetDefaultCollationNameStr(aStream.ReadLString());
  FDefaultLocale = aStream.ReadInt();
  FSubQuery = aStream.ReadNodeOptAs<TzvSqlSELECT>(this);
  FSubQueryColumnList = aStream.ReadNodeOptAs<TzvSqlNodeList>(this);
  FEmptySubQuery = aStream.ReadBool();
  // The lists are appended to, so the node has to start out with empty ones.
  ReadList(aStream, this, ElementList);
  ReadList(aStream, this, Constraints);
  ReadList(aStream, this, CloneNames);
  // This check has to wait until both lists are complete. A position equal to the element count is
  // valid and means the clause came after the last column: with 3 columns, 0 to 3 are accepted and
  // 4 is refused.
  for (const TzvSqlCloneName* clone : CloneNames)
    if (clone->FIndex > ElementCount()) TzvSqlPSMReader::RaiseInvalid(u"LIKE position");
  // Older records end here. The database name stays as it was, so for a new node the default of
  // the database that runs it applies.
  if (version < 2) return;
  SetDatabaseNameStr(aStream.ReadLString());
  FDefaultCompareFlags = aStream.ReadNodeOptAs<TzvSqlCompareFlags>(this);
}

TzvString TzvSqlCREATETABLE::ToString() const {
  TzvString text = u"CREATE TABLE " + (FTableName != nullptr ? TokenToStrW(FTableName) : TableNameStr()) + u" ";
  // A block size of 4 is left out of the text, while 8 gives "BLOCKSIZE: 8 K ".
  if (FBlockSize != 4) text += zvFormat(u"BLOCKSIZE: %d K ", {FBlockSize});
  if (!ElementList.empty()) {
    text += u"(";
    for (size_t i = 0; i < ElementList.size(); ++i) text += (i > 0 ? u", " : u"") + ElementList[i]->ToString();
    text += u") ";
  }
  for (const TzvSqlTableConstraint* constraint : Constraints) text += constraint->ToString();
  return text;
}

void TzvSqlCREATETABLE::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSubQuery != nullptr) reinterpret_cast<TzvSqlNode*>(FSubQuery)->Traverse(aCallback, aUserData, aIncludeNested);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlALTERTABLE: the node (execution in zvsqlAlterTable*.cpp)

namespace {

bool AlterSameText(const TzvString& aA, const TzvString& aB) { return zvCompareTextOrdinal(aA, aB) == 0; }

// A type change without collation options still writes a compare-flags node (every option off); reading one back
// gives none.
bool AlterFlagsAllOff(const TzvSqlCompareFlags& aFlags) {
  // Each option has to be part of this test. LoadFromStream discards the node when it returns
  // true, so an option missing here would be lost whenever it was the only one switched on.
  return !aFlags.FIgnoreSymbols && !aFlags.FIgnoreNonSpace && !aFlags.FIgnoreWidth && !aFlags.FIgnoreKanaType &&
         !aFlags.FUseStringSort;
}

} // namespace

TzvSqlALTERTABLE::~TzvSqlALTERTABLE() { Clear(); }

// Drops the child nodes before a copy, a load or destruction. FConstraintToDrop is merely reset
// and not freed, because this node does not own it.
void TzvSqlALTERTABLE::Clear() {
  FreeChild(FElementToAdd);
  FreeChild(FConstraintToAdd);
  FreeChild(FCol);
  FreeChild(FDefaultValue);
  FreeChild(FCompareFlags);
  FreeChild(FAutoIncValue);
  FConstraintToDrop = nullptr;
}

TzvString TzvSqlALTERTABLE::DatabaseNameStr() const {
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  // Same rule as for CREATE TABLE: written name first, then the default of the attached database.
  // Code that copies or stores the statement reads the name pair directly to leave the default
  // out.
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

int32_t TzvSqlALTERTABLE::NewCodePage() const { return ResolveCodepage(FCodepage, NewCharacterSetStr()); }

int32_t TzvSqlALTERTABLE::NewLocale() const { return ResolveLocale(FLocale, NewCollationNameStr(), TzvString()); }

TzvString TzvSqlALTERTABLE::TableNameLocation() const {
  return FTableName != nullptr ? TokenToLocationStrW(FTableName) : TzvString();
}

int32_t TzvSqlALTERTABLE::GetVersion() const {
  // Picks the lowest version that can hold the statement. A type change with BestFit needs 4, an
  // AUTOINC value alone needs 3, and the rest stays at 2. BestFit without a type change is ignored
  // and does not raise the version.
  if (FChangeType && BestFit) return 4;
  return FAutoIncValue != nullptr ? 3 : 2;
}

bool TzvSqlALTERTABLE::Simplify(TzvSqlContext* aContext) {
  // The AUTOINC value is the one child that gets simplified here; without it the answer is false.
  return FAutoIncValue != nullptr && FAutoIncValue->Simplify(aContext);
}

void TzvSqlALTERTABLE::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlALTERTABLE*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  if (source == this) return;
  TzvSqlRootNode::Assign(aSource);
  // Resolve first: a bad name fails before anything here changes.
  const int32_t locale = source->FChangeType ? source->NewLocale() : source->FLocale;
  // The names matter only for a type change. Otherwise the cached number is copied as it is, so an
  // unused name is not looked up and cannot make the copy fail.
  const int32_t codepage = source->FChangeType ? source->NewCodePage() : source->FCodepage;
  Clear();
  FAlteration = source->FAlteration;
  FCheckExists = source->FCheckExists;
  FCol = CloneChild(source->FCol, this);
  FDefaultType = source->FDefaultType;
  FDefaultValue = CloneChild(source->FDefaultValue, this);
  FDropDefault = source->FDropDefault;
  FAddRequired = source->FAddRequired;
  FDropRequired = source->FDropRequired;
  FElementToAdd = CloneChild(source->FElementToAdd, this);
  SetTableNameStr(source->TableNameStr());
  // The written name is copied, so a statement that relied on the default database still does so
  // after copying.
  SetDatabaseNameStr(zvsqlNamePairGet(source->FDatabaseName, source->FDatabaseNameStr));
  SetTableDescriptionStr(source->TableDescriptionStr());
  SetColumnDescriptionStr(source->ColumnDescriptionStr());
  FConstraintToAdd = CloneChild(source->FConstraintToAdd, this);
  SetConstraintToDropStr(source->ConstraintToDropStr());
  SetConstraintNameStr(source->ConstraintNameStr());
  AccessQualifier = source->AccessQualifier;
  FChangeType = source->FChangeType;
  FChangeName = source->FChangeName;
  SetNewNameStr(source->NewNameStr());
  FDataType = source->FDataType;
  FDecimalPlaces = source->FDecimalPlaces;
  FSize = source->FSize;
  SetNewCharacterSetStr(source->NewCharacterSetStr());
  FCodepage = codepage;
  SetNewCollationNameStr(source->NewCollationNameStr());
  FLocale = locale;
  FCompareFlags = CloneChild(source->FCompareFlags, this);
  FAutoIncValue = CloneChild(source->FAutoIncValue, this);
  BestFit = source->BestFit;
}

bool TzvSqlALTERTABLE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlALTERTABLE*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  // Type, size, character set, locale, flags and BestFit count only when both statements change
  // the type. Values left in those members by other alterations do not make two statements
  // different, and they are not stored in the stream either. The database is compared as written,
  // so the current default has no influence.
  return FAlteration == other->FAlteration && FCheckExists == other->FCheckExists &&
         FDefaultType == other->FDefaultType && NodesIdentical(FCol, other->FCol) &&
         NodesIdentical(FDefaultValue, other->FDefaultValue) && FDropDefault == other->FDropDefault &&
         FAddRequired == other->FAddRequired && FDropRequired == other->FDropRequired &&
         NodesIdentical(FElementToAdd, other->FElementToAdd) && AlterSameText(TableNameStr(), other->TableNameStr()) &&
         AlterSameText(zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr),
                       zvsqlNamePairGet(other->FDatabaseName, other->FDatabaseNameStr)) &&
         TableDescriptionStr() == other->TableDescriptionStr() &&
         ColumnDescriptionStr() == other->ColumnDescriptionStr() &&
         NodesIdentical(FConstraintToAdd, other->FConstraintToAdd) &&
         AlterSameText(ConstraintToDropStr(), other->ConstraintToDropStr()) &&
         AlterSameText(ConstraintNameStr(), other->ConstraintNameStr()) &&
         NodesIdentical(FAutoIncValue, other->FAutoIncValue) && AccessQualifier == other->AccessQualifier &&
         FChangeType == other->FChangeType && FChangeName == other->FChangeName &&
         AlterSameText(NewNameStr(), other->NewNameStr()) &&
         (!FChangeType || (FDataType == other->FDataType && FSize == other->FSize &&
                           FDecimalPlaces == other->FDecimalPlaces && NewCodePage() == other->NewCodePage() &&
                           NewLocale() == other->NewLocale() && BestFit == other->BestFit &&
                           NodesIdentical(FCompareFlags, other->FCompareFlags)));
}

void TzvSqlALTERTABLE::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // Taken once at the start, so the two tests at the end agree with each other. They must also
  // agree with the version under which the record is stored, because the reader relies on it.
  const int32_t version = GetVersion();
  // Resolve first: a bad collation or character set fails the write, not a later read.
  const int32_t codepage = FChangeType ? NewCodePage() : 0;
  // The 0 is just a filler: without a type change neither number is written.
  const int32_t locale = FChangeType ? NewLocale() : 0;
  aStream.WriteInt(static_cast<int32_t>(FAlteration));
  aStream.WriteBool(FCheckExists);
  aStream.WriteNodeOpt(FCol);
  aStream.WriteInt(static_cast<int32_t>(FDefaultType));
  aStream.WriteNodeOpt(FDefaultValue);
  aStream.WriteBool(FDropDefault);
  aStream.WriteBool(FAddRequired);
  aStream.WriteBool(FDropRequired);
  aStream.WriteNodeOpt(FElementToAdd);
  aStream.WriteLString(TableNameStr());
  // The database as written, never the session's default.
  aStream.WriteLString(zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr));
  aStream.WriteWString(TableDescriptionStr());
  aStream.WriteWString(ColumnDescriptionStr());
  aStream.WriteNodeOpt(FConstraintToAdd);
  aStream.WriteLString(ConstraintToDropStr());
  aStream.WriteLString(ConstraintNameStr());
  aStream.WriteInt(static_cast<int32_t>(AccessQualifier));
  aStream.WriteBool(FChangeType);
  aStream.WriteBool(FChangeName);
  aStream.WriteLString(NewNameStr());
  // The reader sees FChangeType before this block and so knows whether it follows. For other
  // alterations nothing is written in its place.
  if (FChangeType) {
    aStream.WriteInt(static_cast<int32_t>(FDataType));
    aStream.WriteInt(FDecimalPlaces);
    aStream.WriteInt(FSize);
    aStream.WriteLString(NewCharacterSetStr());
    aStream.WriteInt(codepage);
    aStream.WriteLString(NewCollationNameStr());
    aStream.WriteInt(locale);
    if (FCompareFlags != nullptr) {
      aStream.WriteNode(*FCompareFlags);
    } else {
      // The reader expects a compare-flags node in each type change, so a missing one is replaced
      // by a temporary node. On reading, AlterFlagsAllOff recognises it and restores the missing
      // state, which keeps the loaded statement equal to the saved one.
      TzvSqlCompareFlags none(nullptr);
      aStream.WriteNode(none);
    }
  }
  // Version 4 includes the field of version 3. A type change with BestFit and no AUTOINC value
  // therefore writes an empty optional node first and then the flag.
  if (version >= 3) aStream.WriteNodeOpt(FAutoIncValue);
  if (version >= 4) aStream.WriteBool(BestFit);
}

void TzvSqlALTERTABLE::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Frees earlier children first, so loading into a node that was already in use does not leave
  // old nodes behind the new pointers.
  Clear();
  const int32_t version = aStream.Version();
  // saSetCurrentAutoInc must stay the last alteration, since its ordinal is the upper limit
  // accepted here.
  FAlteration = ReadOrdinal<TzvSqlAlteration>(aStream, static_cast<int32_t>(TzvSqlAlteration::saSetCurrentAutoInc),
                                              u"alteration");
  FCheckExists = aStream.ReadBool();
  FCol = aStream.ReadNodeOptAs<TzvSqlColumn>(this);
  FDefaultType = ReadOrdinal<TzvSqlDefaultType>(aStream, static_cast<int32_t>(TzvSqlDefaultType::dtNextLSN),
                                                u"default type");
  FDefaultValue = aStream.ReadNodeOptAs<TzvSqlLiteral>(this);
  FDropDefault = aStream.ReadBool();
  FAddRequired = aStream.ReadBool();
  FDropRequired = aStream.ReadBool();
  FElementToAdd = aStream.ReadNodeOptAs<TzvSqlTableElement>(this);
  SetTableNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  SetTableDescriptionStr(aStream.ReadWString());
  SetColumnDescriptionStr(aStream.ReadWString());
  FConstraintToAdd = aStream.ReadNodeOptAs<TzvSqlTableConstraint>(this);
  SetConstraintToDropStr(aStream.ReadLString());
  SetConstraintNameStr(aStream.ReadLString());
  // A version 1 record ends at the constraint name. The members read below keep the values they
  // had before the call.
  if (version < 2) return;
  AccessQualifier = ReadOrdinal<TzvSqlAccessQualifier>(
      aStream, static_cast<int32_t>(TzvSqlAccessQualifier::aqRestrict), u"access qualifier");
  FChangeType = aStream.ReadBool();
  FChangeName = aStream.ReadBool();
  SetNewNameStr(aStream.ReadLString());
  if (FChangeType) {
    FDataType = ReadOrdinal<TzvFieldType>(aStream, zvFieldTypeCount - 1, u"field type");
    FDecimalPlaces = aStream.ReadInt();
    FSize = aStream.ReadInt();
    SetNewCharacterSetStr(aStream.ReadLString());
    // As with the column definition, a number other than 0 prevents a new lookup of the name just
    // read.
    FCodepage = aStream.ReadInt();
    SetNewCollationNameStr(aStream.ReadLString());
    FLocale = aStream.ReadInt();
    FCompareFlags = aStream.ReadNodeAs<TzvSqlCompareFlags>(this);
    if (AlterFlagsAllOff(*FCompareFlags)) FreeChild(FCompareFlags);
  }
  if (version >= 3) FAutoIncValue = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  // The version test comes first so that no byte is consumed for an older record; BestFit is then
  // false.
  BestFit = version >= 4 && aStream.ReadBool();
}

TzvString TzvSqlALTERTABLE::ToString() const {
  TzvString text = u"ALTER TABLE ";
  // Uses the effective database, so the text can show the session's default although the statement
  // named none. In that respect it differs from what Assign and SaveToStream keep.
  if (const TzvString database = DatabaseNameStr(); !database.empty()) text += database + u".";
  text += TableNameStr();
  const TzvString column = FCol != nullptr ? FCol->ToString() : TzvString();
  switch (FAlteration) {
  case TzvSqlAlteration::saAdd:
    text += u" ADD";
    if (FElementToAdd != nullptr) text += FElementToAdd->ToString();
    break;
  case TzvSqlAlteration::saAlter:
    text += u" ALTER " + column;
    // DROP DEFAULT takes precedence over a default value; without either, the text reads SET
    // DEFAULT NULL.
    if (FDropDefault)
      text += u" DROP DEFAULT";
    else
      text += u" SET DEFAULT " + (FDefaultValue != nullptr ? FDefaultValue->ToString() : TzvString(u"NULL"));
    break;
  case TzvSqlAlteration::saDrop:
    text += u" DROP " + column;
    break;
  // The blank before the keywords keeps them apart from the table name.
  case TzvSqlAlteration::saAddConstraint:
    text += u" ADD CONSTRAINT";
    break;
  case TzvSqlAlteration::saDropConstraint:
    text += u" DROP CONSTRAINT";
    break;
  case TzvSqlAlteration::saSetNextAutoInc:
    text += u" SET NEXT AUTOINC TO " + (FAutoIncValue != nullptr ? FAutoIncValue->ToString() : TzvString());
    break;
  case TzvSqlAlteration::saSetCurrentAutoInc:
    text += u" SET CURRENT AUTOINC TO " + (FAutoIncValue != nullptr ? FAutoIncValue->ToString() : TzvString());
    break;
  default:
    break;
  }
  return text;
}

void TzvSqlALTERTABLE::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // Children follow the statement itself, and missing ones are skipped. An added column or
  // constraint passes the callback on to its own children.
  for (TzvSqlNode* child :
       {static_cast<TzvSqlNode*>(FCol), static_cast<TzvSqlNode*>(FDefaultValue), static_cast<TzvSqlNode*>(FElementToAdd),
        static_cast<TzvSqlNode*>(FConstraintToAdd), static_cast<TzvSqlNode*>(FAutoIncValue)})
    if (child != nullptr) child->Traverse(aCallback, aUserData, aIncludeNested);
}

void zvsqlRegisterTableDefinition() {
  static std::once_flag once;
  // Repeated or simultaneous calls register the types a single time. If the registration raises,
  // the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    // Lists the node classes whose stream methods are defined above. A new class that is stored in
    // a stream needs its own entry.
    RegisterNodeType<TzvSqlALTERTABLE>();
    RegisterNodeType<TzvSqlCREATETABLE>();
    RegisterNodeType<TzvSqlTableConstraint>();
    RegisterNodeType<TzvSqlTableElement>();
    RegisterNodeType<TzvSqlCloneName>();
  });
}
