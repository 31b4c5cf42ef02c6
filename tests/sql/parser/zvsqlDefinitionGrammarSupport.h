// Shared pieces of the procedural, table-definition and data-definition grammar tests: a fixture that compiles
// scripts with the real parser and keeps them alive, the statement of a one-statement script by class, and the case
// texts of these statements (the memo differential, the round trip and the fuzz seeds use them; some are refused on
// purpose).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zvllStreams.h"
#include "zvsqlBlock.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlProcStatements.h"
#include "zvsqlQueryGrammarSupport.h"
#include "zvsqlStream.h"
#include "zvsqlTableDefinition.h"
#include "zvsrRequestDeadline.h"

// Bytes written as hexadecimal pairs, blanks ignored ("FF 01000000 ...").
inline TzvBytes zvqHexBytes(const char* aText) {
  // The digits have to come in complete pairs with no blank inside a pair. "FF 01000000" gives the
  // five bytes FF, 01, 00, 00, 00, and an empty text gives no bytes.
  TzvBytes bytes;
  // The loop header has no step of its own: a blank moves p by one and a pair moves it by two, so
  // each branch of the body must advance p.
  for (const char* p = aText; *p != 0;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    // Two characters are cut out and read in base 16, so "0A" becomes 10. std::stoi throws when
    // the pair does not start with a number, which makes a typing error in a test's byte text end
    // that test.
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// Base fixture for tests that look into parsed statements. Script compiles and stores a text, Only
// narrows the result to one statement of a given class, and Written and ReadBack take a node
// through a stream and back. GoogleTest builds a new fixture object for each test, so the stored
// scripts of one test are gone before the next one starts.
class SqlDefinitionGrammarBase : public ::testing::Test {
protected:
  // GoogleTest runs this before each test body, so the timeout call comes ahead of the test's
  // first compile. A derived fixture with its own SetUp has to call this one too.
  void SetUp() override { zvSetTimeout(0, true); }

  // The compiled script is stored first and its root block handed out afterwards, so the reference
  // stays usable while the test compiles further texts. When the compile throws, nothing is stored
  // and the exception reaches the caller.
  TzvSqlBlock& Script(const TzvString& aText) {
    Scripts.push_back(zvSqlCompileScript(aText));
    return *Scripts.back().Root;
  }
  // The only statement of aText, as class T (a test failure and nil otherwise).
  template <class T> T* Only(const TzvString& aText) {
    // Going through Script stores the text's tree in Scripts, which is why the returned node needs
    // no release by the caller.
    TzvSqlBlock& block = Script(aText);
    // EXPECT is used here because the ASSERT macros need a function that returns void. The
    // function therefore runs on after a failure, and the caller has to check the result for nil
    // before using it.
    EXPECT_EQ(block.Count(), 1) << zvStringToUtf8(aText);
    // The count is tested again before Statement(0), so an empty script is not indexed. With two
    // statements the node is nil as well, and a single statement of another class becomes nil
    // through dynamic_cast.
    auto* node = block.Count() == 1 ? dynamic_cast<T*>(block.Statement(0)) : nullptr;
    EXPECT_NE(node, nullptr) << zvStringToUtf8(aText);
    return node;
  }
  // The result is UTF-8 in a std::string, so a test can compare it with a plain narrow literal.
  static std::string Text(PTokenRecord aToken) { return zvStringToUtf8(TokenToStrStripQ(aToken)); }
  // The node written with its envelope, as the stored-module tables hold it.
  static std::unique_ptr<TzvMemoryStream> Written(const TzvSqlNode& aNode) {
    // The writer works on a reference to this stream. Returning the unique_ptr moves the pointer
    // and leaves the stream object where it is.
    auto stream = std::make_unique<TzvMemoryStream>();
    TzvSqlPSMWriter writer(*stream);
    writer.WriteNode(aNode);
    // Rewound so that a caller who reads the bytes directly starts at the first one; ReadBack sets
    // the position again for itself.
    stream->SetPosition(0);
    return stream;
  }
  // A stored node read back from the start of aStream as class T.
  template <class T> static std::unique_ptr<T, void (*)(T*)> ReadBack(TzvMemoryStream& aStream) {
    // Rewinding here lets a test read the same stream several times, whatever position the last
    // reader or writer left.
    aStream.SetPosition(0);
    TzvSqlPSMReader reader(aStream);
    // The node is released through its Free method, not by delete, so the pointer carries a
    // deleter. The lambda captures nothing and so converts to the plain function pointer in the
    // return type. A nil node is fine, as unique_ptr does not call the deleter for it.
    return {reader.ReadNodeAs<T>(nullptr), [](T* aNode) { aNode->Free(); }};
  }

  // Owner of the trees behind the pointers and references that Script and Only return. Removing an
  // entry during a test would leave these dangling, so the list just grows until the fixture ends.
  std::vector<TzvSqlCompiledScript> Scripts;
};

// The statement texts of the procedural and data-definition tests.
inline const std::vector<TzvString>& zvsqlDefinitionCaseTexts() {
  // Built once, at the first call, and shared by the callers. A text split over two source lines
  // is one entry because adjacent literals are joined, as in the long CREATE TABLE case; a
  // forgotten comma would merge two cases in the same silent way. An entry is not bound to be a
  // single statement: "DISABLE PROCEDURE p; SELECT a FROM t" holds two.
  static const std::vector<TzvString> texts = {
      // procedural
      u"DECLARE a, b INTEGER DEFAULT 0", u"DECLARE c CURSOR FOR SELECT a FROM t", u"DECLARE c, d CURSOR FOR SELECT a FROM t",
      u"DECLARE s VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE WIDTH DEFAULT 'z'", u"SET x = NULL",
      u"SET x = DEFAULT", u"SET NEW.c = 1", u"SET x = a + 1 > 2", u"FETCH FROM c INTO a", u"FETCH NEXT FROM c INTO a, b",
      u"FETCH ABSOLUTE 5 FROM c INTO a", u"FETCH RELATIVE -1 FROM c INTO \"a\"", u"CLOSE INACTIVE TABLES",
      u"CLOSE INACTIVE FOLDERS", u"CLOSE c", u"CLOSE INACTIVE", u"OPEN c", u"TRY SELECT a FROM t; CATCH TRUE END",
      u"TRY LEAVE; CATCH a = 1 ITERATE; CATCH TRUE LEAVE; END", u"IF a THEN LEAVE; END", u"IF a THEN LEAVE; END IF",
      u"IF a THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN LEAVE; ELSE ITERATE; END IF",
      u"WHILE a < 10 DO SET a = a + 1; END WHILE", u"REPEAT SET a = a + 1; UNTIL a > 10 END REPEAT", u"RETURN",
      u"RETURN SELECT a FROM t", u"RETURN (SELECT a FROM t)", u"RETURN a + 1", u"RETURN (SELECT a FROM t UNION SELECT b FROM u)",
      u"ENABLE TRIGGER ALL", u"DISABLE PROCEDURE p; SELECT a FROM t", u"ENABLE FUNCTION f", u"LOGMESSAGE('a', 1 + 2)",
      u"LOGMESSAGE()", u"ASSERT TABLE a = TABLE b", u"ASSERT TABLE a = TABLE b IGNORE ORDER", u"CALL p(1, 'x')",
      u"CALL d.p()", u"p(1)", u"d.p(a, b)", u"SIGNAL 'boom'", u"SET PASSWORDS", u"SET PASSWORDS 'a', 'b'",
      u"SET PASSWORDS ADD 'a'", u"SET PASSWORDS REMOVE 'a'", u"USE d", u"USE DEFAULT_ALIAS", u"EXECUTE IMMEDIATE 'SELECT 1'",
      u"LEAVE", u"ITERATE", u"SELECT * FROM TABLE(f(1)) r",
      // tables
      u"CREATE TABLE t (a INT)", u"CREATE TABLE t BLOCK SIZE 16 INITIAL 10 GROW SIZE 5 (a INT)",
      u"CREATE TABLE t BLOCKSIZE 7 INITIALSIZE 1 GROWSIZE 2 (a INT)", u"CREATE TABLE d.t (a INT)",
      u"CREATE LOCAL TEMPORARY TABLE #t (a INT)", u"CREATE LOCAL TEMPORARY TABLE ##t (a INT)",
      u"CREATE LOCAL TEMPORARY TABLE t (a INT)", u"CREATE GLOBAL TEMPORARY TABLE ##t (a INT)",
      u"CREATE GLOBAL TEMPORARY TABLE ###t (a INT)", u"CREATE TABLE t2 AS (SELECT * FROM t1) WITH NO DATA",
      u"CREATE TABLE t2 AS (SELECT * FROM t1) WITH DATA", u"CREATE TABLE t (a, b) AS (SELECT x, y FROM t1) WITH DATA",
      u"CREATE TABLE t (LIKE s, a INT, LIKE d.u)", u"CREATE TABLE t (a CHAR(10) PRIMARY KEY)",
      u"CREATE TABLE t (a AUTOINC(100, 10), b AUTOINC(7), c AUTOINC)",
      u"CREATE TABLE t (a INT DEFAULT -1, b INT DEFAULT NULL, c VARCHAR(5) DEFAULT USER, d TIME DEFAULT LOCALTIME)",
      u"CREATE TABLE t (a INT CONSTRAINT pk PRIMARY KEY CONSTRAINT u UNIQUE REFERENCES p (id) ON DELETE CASCADE)",
      u"CREATE TABLE t (a INT REFERENCES p ON UPDATE SET NULL ON UPDATE CASCADE)",
      u"CREATE TABLE t (a INT DEFAULT 0 NOT NULL PRIMARY KEY)", u"CREATE TABLE t (a INT NOT NULL DEFAULT 0)",
      u"CREATE TABLE t (a INT PRIMARY KEY NOT NULL)", u"CREATE TABLE t INITIALSIZE 10 BLOCKSIZE 16 (a INT)",
      u"CREATE TABLE t DEFAULT COLLATION 'x' (a VARCHAR(5) COLLATE 'y')", u"CREATE TABLE t DEFAULT COLLATE 'x' (a INT)",
      u"CREATE TABLE t (a VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE CASE)",
      u"CREATE TABLE t (a VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE WIDTH)",
      u"CREATE TABLE t (a INT, b INT, CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES p (x, y))",
      u"CREATE TABLE t (a INT CHECK (a > 0) DESCRIPTION 'd', UNIQUE (a), CHECK (a < 9))",
      u"CREATE TABLE t DESCRIPTION 'x' STORAGE ENGINE 's' ENCRYPTION 'e' ENCRYPT WITH 'k' DEFAULT CODEPAGE 1252 "
      u"DEFAULT LOCALE 1033 IGNORE WIDTH (a INT)",
      u"CREATE TABLE t BLOCKSIZE 4294967296 (a INT)", u"ALTER TABLE t DROP c RESTRICT", u"ALTER TABLE t DROP COLUMN IF EXISTS c",
      u"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) IGNORE WITH BESTFIT",
      u"ALTER TABLE t ALTER c CAST AS VARCHAR(20)", u"ALTER TABLE t ALTER COLUMN c CAST AUTOINC(10, 2) RESTRICT",
      u"ALTER TABLE t SET NEXT AUTOINC TO 1000", u"ALTER TABLE t SET CURRENT AUTOINC 5", u"ALTER TABLE t SET DESCRIPTION TO 'x'",
      u"ALTER TABLE t ADD COLUMN c INT", u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)", u"ALTER TABLE d.t RENAME TO u IGNORE",
      u"ALTER TABLE t ALTER c SET DEFAULT 5", u"ALTER TABLE t ALTER c DROP DEFAULT",
      u"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL", u"ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL",
      u"ALTER TABLE t ALTER c SET DESCRIPTION 'x'", u"ALTER TABLE t ALTER c RENAME TO d RESTRICT",
      // other definitions
      u"CREATE OR ALTER PROCEDURE p() BEGIN SELECT a FROM t; END", u"CREATE VIEW v AS SELECT 1 FROM t;",
      u"CREATE VIEW d.v (a, b) DESCRIPTION 'x' AS SELECT a, b FROM t",
      u"CREATE FUNCTION f(a INT, b AS VARCHAR(10)) RETURNS INT RETURN a + 1", u"CREATE FUNCTION f(a INT, A INT) RETURNS INT RETURN a",
      u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT * FROM t))",
      u"CREATE FUNCTION f() RETURNS INT LANGUAGE CLR NO SQL DETERMINISTIC EXTERNAL NAME a.b.c",
      u"CREATE FUNCTION f() RETURNS INT CONTAINS SQL MODIFIES SQL DATA NOT DETERMINISTIC RETURNS NULL ON NULL INPUT "
      u"BEGIN RETURN 1; END",
      u"CREATE FUNCTION f() RETURNS INT RETURN (SELECT a FROM t) + 1", u"CREATE FUNCTION f() RETURNS INT RETURN ((SELECT a FROM t) + 1)",
      u"CREATE PROCEDURE p(a INT, OUT x INT, INOUT y VARCHAR(3)) CALLED ON NULL INPUT LANGUAGE SQL SELECT a FROM t",
      u"CREATE PROCEDURE p() EXTERNAL NAME a.b.c", u"CREATE PROCEDURE p() EXTERNAL",
      u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING NEW ROW AS n FOR EACH ROW WHEN (n.a > 0) BEGIN END",
      u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING NEW ROW AS n OLD o FOR EACH ROW WHEN (n.a > 0) "
      u"BEGIN SET NEW.a = 1; END",
      u"CREATE OR ALTER TRIGGER d.tr BEFORE DELETE ON t DESCRIPTION 'x' AS LEAVE",
      u"CREATE UNIQUE INDEX i ON d.t (a DESC NULLS LAST, b COLLATE 'x')", u"CREATE PRIMARY INDEX i ON t (a)",
      u"CREATE INDEX i ENGINE 'e' ON t (a IGNORE CASE ASC)", u"CREATE ALIAS m FROM MEMORY", u"CREATE ALIAS a FROM 'c:\\data' ENFORCE",
      u"ALTER ALIAS a SET PATH TO 'p'", u"ALTER ALIAS a SET PATH TO MEMORY", u"ALTER ALIAS a SET NAME TO b",
      u"CREATE NET ASSEMBLY x AUTHORIZATION y FROM 'p'", u"CREATE SCRIPT ASSEMBLY x FROM 'p'", u"CREATE ASSEMBLY x FROM 'p'",
      u"CREATE USER IF NOT EXISTS u (SET PASSWORD 'p', SET TABLE ACCESS FOR d.t TO (READ, WRITE), "
      u"ADD TABLE PASSWORD 'q' FOR *.t, DISABLE)",
      u"CREATE USER u (SET GLOBAL ACCESS NONE)", u"CREATE USER u (SET GLOBAL ACCESS = ())",
      u"CREATE USER u (SET GLOBAL ACCESS ())", u"CREATE USER u (SET ALIAS ACCESS FOR a TO (ADMIN), SET TABLE ACCESS t (READ))",
      u"ALTER USER IF EXISTS u (DROP TABLE PASSWORD, DROP TABLE PASSWORD 'x' a.*, DROP ALIAS ACCESS a, "
      u"DROP TABLE ACCESS FOR a.t, DROP ALL TABLE PASSWORDS, DROP ALL ACCESS, ENABLE)",
      u"CREATE OR ALTER USER u (SET PASSWORD TO 'p')", u"ALTER CURRENT_USER PASSWORD 'p'",
      u"ALTER CURRENT_USER SET PASSWORD TO 'p'", u"ALTER SYSTEMPASSWORD TO 'p'",
      u"ALTER SYSTEMPASSWORD TO 'p' ENCRYPTION ENGINE 'e'", u"DROP INDEX t.i", u"DROP INDEX d.t.i", u"DROP INDEX i",
      u"DROP FUNCTION IF EXISTS d.f NORESTRICT", u"DROP ROUTINE r", u"DROP PROCEDURE p RESTRICT NORESTRICT",
      u"DROP TABLE t RESTRICT", u"DROP TABLE IF EXISTS d.t", u"DROP TRIGGER d.tr", u"DROP VIEW IF EXISTS v RESTRICT",
      u"DROP ASSEMBLY x", u"DROP ALIAS IF EXISTS a", u"DROP USER u",
  };
  // The list is static, so the reference stays valid after the call and a caller can loop over it
  // without a copy.
  return texts;
}
