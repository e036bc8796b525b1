#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/base/text_convert.h"
#include "foundation/sqlite/sqlite3provider.h"
#include "foundation/sqlite/sqlite_db.h"
#include "foundation/testing/temp_dir.h"

using namespace sqlite3provider;
using testing_support::TempDir;

namespace {

// Runs fn and returns the text of the SQLiteException it throws ("" when none).
template <typename Fn>
std::string ThrownText(Fn fn) {
  try {
    fn();
  } catch (const SQLiteException& e) {
    return e.what();
  }
  return std::string();
}

void MakeTable(SQLiteConnection& c) {
  c.Exec("create table t(id integer, name text, note text);"
         "insert into t values(1,'one',NULL);"
         "insert into t values(2,'two','x');");
}

int CountStatements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

}  // namespace

TEST(SqliteConnection, OpenFailuresAndUseWithoutHandle) {
  TempDir dir;
  SQLiteConnection missing(dir / "no/such/folder/x.db");
  EXPECT_EQ(ThrownText([&] { missing.Open(); }), "SQLiteException: Unable to open database.");

  SQLiteConnection closed(dir / "x.db");
  EXPECT_EQ(ThrownText([&] { closed.Exec("select 1"); }), "SQLiteException: Not open database connection.");
  EXPECT_EQ(ThrownText([&] { closed.BeginTransaction(); }), "SQLiteException: Not open database connection.");
  SQLiteCommand cmd(closed);
  EXPECT_EQ(ThrownText([&] { cmd.SetCommandText("select 1"); }), "SQLiteException: Not open database connection.");
  EXPECT_EQ(closed.Key("k"), -1);
  EXPECT_EQ(closed.Rekey(""), -1);
}

TEST(SqliteConnection, LibraryFailureNamesTheConnection) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  EXPECT_EQ(ThrownText([&] { c.Exec("select * from nothing"); }),
            "SQLiteException: Connection[" + (dir / "x.db") + "]: no such table: nothing");
  EXPECT_EQ(c.Key(""), -1);  // an empty key never reaches the library
}

TEST(SqliteConnection, FilesAreCloseOnExec) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  MakeTable(c);
  int checked = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* e = readdir(fds)) {
    const int fd = atoi(e->d_name);
    char target[512] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).find(dir.path()) != 0) continue;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++checked;
  }
  closedir(fds);
  EXPECT_GE(checked, 1);
}

TEST(SqliteCommand, StepsReadsAndReportsItsMisuse) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  MakeTable(c);

  SQLiteCommand empty(c);
  EXPECT_EQ(ThrownText([&] { empty.Step(); }), "SQLiteException: The command text has not be assigned.");

  SQLiteCommand cmd(c);
  cmd.SetCommandText("select id, name, note from t order by id");
  SQLiteDataReader reader(cmd);
  EXPECT_EQ(reader.ColumnCount(), 3);
  ASSERT_TRUE(cmd.Step());
  EXPECT_EQ(reader.GetInt(0), 1);
  EXPECT_EQ(reader.GetString(1), "one");
  EXPECT_EQ(reader.GetString(2), "");  // NULL reads as the empty text
  EXPECT_TRUE(reader.IsNull(2));
  EXPECT_THROW(reader.GetString(-1), std::out_of_range);
  try {
    reader.GetString(3);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of range");
  }
  ASSERT_TRUE(cmd.Step());
  EXPECT_EQ(reader.GetString(2), "x");
  EXPECT_FALSE(cmd.Step());  // past the last row

  cmd.Finalize();
  EXPECT_EQ(ThrownText([&] { cmd.Step(); }), "SQLiteException: The sqlite statement is null.");
}

TEST(SqliteCommand, SecondTextReplacesTheFirstStatement) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  MakeTable(c);
  SQLiteCommand cmd(c);
  cmd.SetCommandText("select 1");
  cmd.SetCommandText("select name from t");
  EXPECT_EQ(CountStatements(c.Handle()), 1);
  EXPECT_STREQ(sqlite3_sql(sqlite3_next_stmt(c.Handle(), nullptr)), "select name from t");
  EXPECT_NE(ThrownText([&] { cmd.SetCommandText("select * from nothing"); }).find("]: no such table"),
            std::string::npos);
}

TEST(SqliteCommand, FailedStepAndItsFinalize) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  c.Exec("create table u(id integer primary key); insert into u values(1);");
  SQLiteCommand cmd(c);
  cmd.SetCommandText("insert into u values(1)");
  EXPECT_NE(ThrownText([&] { cmd.Step(); }), "");
  // The statement is released even though finalize reports the step's failure.
  EXPECT_NE(ThrownText([&] { cmd.Finalize(); }).find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(cmd.Statement(), nullptr);
  EXPECT_EQ(CountStatements(c.Handle()), 0);
}

TEST(SqliteParameter, BindsOnceEach) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  MakeTable(c);
  SQLiteCommand cmd(c);
  cmd.SetCommandText("insert into t(id,name) values(?,?)");
  SQLiteParameter p1(cmd);
  p1.BindInt(1, 7);
  EXPECT_EQ(ThrownText([&] { p1.BindText(2, "seven"); }), "SQLiteException: The parameter has been assigned.");
  SQLiteParameter p2(cmd);
  p2.BindText(2, "seven");
  EXPECT_FALSE(cmd.Step());

  SQLiteCommand read(c);
  read.SetCommandText("select name from t where id=7");
  SQLiteDataReader reader(read);
  ASSERT_TRUE(read.Step());
  EXPECT_EQ(reader.GetString(0), "seven");

  SQLiteParameter bad(read);
  EXPECT_NE(ThrownText([&] { bad.BindInt(9, 1); }).find("Connection["), std::string::npos);
}

TEST(SqliteTransaction, OneAtATimeAndRolledBackByItsGuard) {
  TempDir dir;
  SQLiteConnection c(dir / "x.db");
  c.Open();
  MakeTable(c);
  auto count = [&] {
    SQLiteCommand cmd(c);
    cmd.SetCommandText("select count(*) from t");
    SQLiteDataReader r(cmd);
    cmd.Step();
    return r.GetInt(0);
  };
  {
    SQLiteTransaction tx = c.BeginTransaction();
    EXPECT_TRUE(c.InTransaction());
    EXPECT_NE(ThrownText([&] { c.BeginTransaction(); }).find("SQLiteException: Connection["), std::string::npos);
    c.Exec("insert into t values(3,'three',NULL)");
    tx.Commit();
    EXPECT_FALSE(c.InTransaction());
  }  // the guard of a committed transaction does nothing
  EXPECT_EQ(count(), 3);

  try {
    SQLiteTransaction tx = c.BeginTransaction();
    c.Exec("insert into t values(4,'four',NULL)");
    SQLiteCommand cmd(c);
    cmd.SetCommandText("insert into nothing values(1)");
    ADD_FAILURE();
  } catch (const SQLiteException&) {
  }
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(count(), 3);  // the insert of row 4 was rolled back
}

TEST(SqliteDb, OpenCloseAndTheOpenHook) {
  struct Hooked : CSqliteDb {
    int opened = 0;
    void OnOpen() override { ++opened; }
  };
  TempDir dir;
  Hooked db;
  EXPECT_TRUE(db.Close());  // nothing open
  EXPECT_TRUE(db.Open(Utf8ToWide(dir / "a.db")));
  EXPECT_TRUE(db.Open(Utf8ToWide(dir / "b.db")));  // the first connection is released
  EXPECT_EQ(db.opened, 2);
  EXPECT_EQ(db.Connection()->Path(), dir / "b.db");
  EXPECT_TRUE(db.Close());
  EXPECT_TRUE(db.Close());
  EXPECT_EQ(db.Connection(), nullptr);

  EXPECT_THROW(db.Open(Utf8ToWide(dir / "none/c.db")), SQLiteException);
  ASSERT_NE(db.Connection(), nullptr);  // the unopened connection stays held until Close
  EXPECT_EQ(db.Connection()->Handle() != nullptr, true);
  EXPECT_TRUE(db.Close());
}

TEST(SqliteDb, EncipheredFileWithoutKeyFailsAtTheFirstStatement) {
  TempDir dir;
  const std::string path = dir / "secret.db";
  {
    SQLiteConnection c(path);
    c.Open();
    ASSERT_EQ(c.Key("s3cret"), SQLITE_OK);
    MakeTable(c);
  }
  CSqliteDb db;
  ASSERT_TRUE(db.Open(Utf8ToWide(path)));
  EXPECT_EQ(ThrownText([&] { db.Connection()->Exec("select * from t"); }),
            "SQLiteException: Connection[" + path + "]: file is encrypted or is not a database");
  db.Close();

  // With the key the rows are there again.
  SQLiteConnection keyed(path);
  keyed.Open();
  ASSERT_EQ(keyed.Key("s3cret"), SQLITE_OK);
  SQLiteCommand cmd(keyed);
  cmd.SetCommandText("select count(*) from t");
  SQLiteDataReader r(cmd);
  ASSERT_TRUE(cmd.Step());
  EXPECT_EQ(r.GetInt(0), 2);
}

namespace {
struct CodecLog {
  static inline std::vector<std::string> calls;
  static inline int rekeyAnswer = 0;
  static int Key(sqlite3* db, const void* key, int n) {
    calls.push_back("key:" + std::string(static_cast<const char*>(key), n));
    return DefaultCodecCalls().key(db, key, n);
  }
  static int Rekey(sqlite3*, const void* key, int n) {
    calls.push_back("rekey:" + std::string(static_cast<const char*>(key), n));
    return rekeyAnswer;
  }
};
}  // namespace

TEST(SqliteDb, RekeyAnsweringNotADatabaseReopensAndKeys) {
  TempDir dir;
  const std::string path = dir / "secret.db";
  {
    SQLiteConnection c(path);
    c.Open();
    ASSERT_EQ(c.Key("s3cret"), SQLITE_OK);
    MakeTable(c);
  }
  const CodecCalls previous = SetCodecCallsForTest(CodecCalls{&CodecLog::Key, &CodecLog::Rekey});
  CodecLog::calls.clear();
  CodecLog::rekeyAnswer = SQLITE_NOTADB;
  CSqliteDb db;
  EXPECT_TRUE(db.Open(Utf8ToWide(path), L"s3cret"));
  EXPECT_EQ(CodecLog::calls, (std::vector<std::string>{"rekey:s3cret", "key:s3cret"}));
  db.Connection()->Exec("select * from t");  // keyed: the file reads
  db.Close();

  // Any other answer of the re-key keeps the first handle and keys nothing.
  CodecLog::calls.clear();
  CodecLog::rekeyAnswer = SQLITE_OK;
  EXPECT_TRUE(db.Open(Utf8ToWide(dir / "plain.db"), L"k"));
  EXPECT_EQ(CodecLog::calls, (std::vector<std::string>{"rekey:k"}));
  db.Close();
  SetCodecCallsForTest(previous);
}
