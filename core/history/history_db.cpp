// The history manager's database operations. Each opens the user's file on a connection of its own and
// closes it before it returns. Values from outside (paths, names, the site's name) are always bound as
// parameters; a table name is a quoted identifier.
#include <algorithm>
#include <cstdlib>

#include "core/history/history_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/crash/crash_dump.h"
#include "foundation/sqlite/sqlite_db.h"

using platform::ScopedLock;
using sqlite3provider::SQLiteCommand;
using sqlite3provider::SQLiteConnection;
using sqlite3provider::SQLiteDataReader;
using sqlite3provider::SQLiteException;
using sqlite3provider::SQLiteParameter;

namespace {

// How an operation on the database ended. kNone also covers a file that could not be opened, in
// which case the body never ran; callers that need to know must start from a value that fits that
// case.
enum class DbFailure { kNone, kSqlite, kOther };

// Runs body on a fresh connection to path. A file that cannot be opened is no failure to report.
template <typename Body>
DbFailure RunOnDb(const std::wstring& path, Body body, std::string& what) {
  CSqliteDb db;
  try {
    db.Open(path);
  } catch (...) {
    return DbFailure::kNone;
  }
  DbFailure failure = DbFailure::kNone;
  try {
    body(*db.Connection());
  } catch (const SQLiteException& e) {
    what = e.what();
    failure = DbFailure::kSqlite;
  } catch (...) {
    failure = DbFailure::kOther;
  }
  // Reached after success and after either kind of exception, since both are caught above; the
  // next operation can then open its own connection.
  db.Close();
  return failure;
}

// The operation's own error line, with the library's text when there is one.
#define LOG_DB_FAILURE(name, failure, what)                                   \
  do {                                                                        \
    if ((failure) == DbFailure::kSqlite) LOG4(name " Error:%s", (what).c_str()); \
    if ((failure) == DbFailure::kOther) LOG4(name " Error");                   \
  } while (0)

// Makes a name usable as a table name, which SQLite cannot take as a bound parameter. Quotes
// inside are doubled so that they do not end the identifier: a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

void BindText(SQLiteCommand& cmd, int index, const std::string& text) {
  SQLiteParameter(cmd).BindText(index, text.c_str());
}
void BindInt(SQLiteCommand& cmd, int index, int value) { SQLiteParameter(cmd).BindInt(index, value); }
void BindDouble(SQLiteCommand& cmd, int index, double value) { SQLiteParameter(cmd).BindDouble(index, value); }

bool TableExists(SQLiteConnection& c, const std::string& name) {
  SQLiteCommand cmd(c);
  cmd.SetCommandText("select count(*) from sqlite_master where type='table' and name=?");
  BindText(cmd, 1, name);
  SQLiteDataReader reader(cmd);
  return cmd.Step() && reader.GetInt(0) != 0;
}

// The counts of a task, after the nine columns of the first form of the table (which a user's file may
// still have: they are added to it).
constexpr const char* kCountColumns[] = {"files", "filesdone", "totalbytes", "donebytes"};
// Position of "files" in a full table, and so also the number of columns in the first form.
// ReadHistoryData reads the counts from this position on, as cases 9 to 12.
constexpr int kFirstCountColumn = 9;

int ColumnCount(SQLiteConnection& c, const std::string& table) {
  SQLiteCommand cmd(c);
  cmd.SetCommandText("pragma table_info(" + QuoteIdentifier(table) + ")");
  int columns = 0;
  while (cmd.Step()) ++columns;
  return columns;
}

// Leaves the table with its count columns, whether it is new or of the first form. It is called
// before each statement on a site's table, so it must do nothing to a table that is already
// complete.
void CreateSiteTable(SQLiteConnection& c, const std::string& name) {
  if (!TableExists(c, name)) {
    c.Exec("create table " + QuoteIdentifier(name) +
           "(local CHAR(256), remote CHAR(256), request CHAR(1024), currentfile CHAR(256), type INT, "
           "progress FLOAT, bfile BOOL, errors INT, errorfiles CHAR(25600), files INT, filesdone INT, "
           "totalbytes INT, donebytes INT)");
    return;
  }
  const int columns = ColumnCount(c, name);
  // The columns present tell which counts are missing. With 9 columns i starts at 0 and all four
  // are added; with 11, left by an upgrade that stopped halfway, it starts at 2 and adds
  // totalbytes and donebytes; with 13 it starts at 4 and adds none. New columns go to the end, so
  // the order matches a freshly created table.
  for (int i = columns - kFirstCountColumn; i >= 0 && i < 4; ++i)
    c.Exec("alter table " + QuoteIdentifier(name) + " add column " + kCountColumns[i] + " INT");
}

// A count as stored: a decimal text, nothing negative.
uint64_t CountOf(const std::string& text) {
  // strtoull accepts a minus sign and wraps the value, so "-1" would become the largest 64-bit
  // count; it is turned into 0 here instead.
  if (text.empty() || text[0] == '-') return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Bound as decimal text because BindInt takes an int, which is too narrow for byte totals:
// 5000000000 would not fit. CountOf reads the text form back.
void BindCount(SQLiteCommand& cmd, int index, uint64_t value) {
  SQLiteParameter(cmd).BindText(index, std::to_string(value).c_str());
}

// Takes four consecutive parameters from first on, so the statement must name files, filesdone,
// totalbytes and donebytes in this order.
void BindCounts(SQLiteCommand& cmd, int first, const TaskCounts& counts) {
  BindCount(cmd, first, counts.files);
  BindCount(cmd, first + 1, counts.filesDone);
  BindCount(cmd, first + 2, counts.totalBytes);
  BindCount(cmd, first + 3, counts.doneBytes);
}

// One statement; bind fills its parameters.
template <typename Bind>
void Execute(SQLiteConnection& c, const std::string& sql, Bind bind) {
  SQLiteCommand cmd(c);
  cmd.SetCommandText(sql);
  bind(cmd);
  // One step runs an insert, update or delete to its end. The statement is finalized before
  // RunSiteStatement commits.
  cmd.Step();
  cmd.Finalize();
}

// For tables other than a site's, such as dump: no table is created first, and the single
// statement is its own transaction.
template <typename Bind>
DbFailure RunStatement(const std::wstring& path, const std::string& sql, Bind bind, std::string& what) {
  return RunOnDb(path, [&](SQLiteConnection& c) { Execute(c, sql, bind); }, what);
}

// One statement on a site's table, in a transaction of its own. A request queued before the history was
// loaded finds its table all the same.
template <typename Bind>
DbFailure RunSiteStatement(const std::wstring& path, const std::string& table, const std::string& sql, Bind bind,
                           std::string& what) {
  return RunOnDb(path, [&](SQLiteConnection& c) {
    // Creates or extends the table before the transaction begins, so that change stays even if the
    // statement then fails. Commit is reached only when Execute has not thrown.
    CreateSiteTable(c, table);
    auto tx = c.BeginTransaction();
    Execute(c, sql, bind);
    tx.Commit();
  }, what);
}

}  // namespace

std::string CHistoryManager::ReadVersion(const std::wstring& path) {
  // Opening a missing file would create it; the template is never written.
  if (GetPathType(path) != 2) return std::string();
  std::string version;
  std::string what;
  const DbFailure failure = RunOnDb(path, [&](SQLiteConnection& c) {
    SQLiteCommand cmd(c);
    cmd.SetCommandText("select * from version");
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      // The version is in the second column; with several rows the last one that is not NULL wins.
      if (reader.ColumnCount() > 1 && !reader.IsNull(1)) version = reader.GetString(1);
    }
  }, what);
  LOG_DB_FAILURE("ReadVersion", failure, what);
  // A version read before an error is dropped. The empty string stands alike for a missing file,
  // one that cannot be opened, a failed read and a table without a version.
  return failure == DbFailure::kNone ? version : std::string();
}

void CHistoryManager::CreateTable(const std::string& name) {
  std::string what;
  const DbFailure failure = RunOnDb(dbPath_, [&](SQLiteConnection& c) { CreateSiteTable(c, name); }, what);
  LOG_DB_FAILURE("CreateTable", failure, what);
}

float BoundedProgress(double percent) {
  // Written as a negated comparison because every comparison with NaN is false; "percent <= 0"
  // would let it through. So -3 gives 0, 37.5 stays and 250 gives 100.
  if (!(percent > 0)) return 0.0f;  // not a number, negative or zero
  return percent < 100 ? static_cast<float>(percent) : 100.0f;
}

void CHistoryManager::ReadHistoryData() {
  const std::string table = SiteTable();
  // Comes first so that the select finds a table, with the count columns in place. It uses a
  // connection of its own, closed before the read opens another.
  CreateTable(table);
  std::string what;
  std::vector<_HistoryItem*> rows;
  const DbFailure failure = RunOnDb(dbPath_, [&](SQLiteConnection& c) {
    SQLiteCommand cmd(c);
    cmd.SetCommandText("select * from " + QuoteIdentifier(table));
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      auto* item = new _HistoryItem();
      // Columns are read by position, in the order CreateSiteTable gives them. Those beyond the
      // thirteenth are ignored, and missing ones leave the item's fields as constructed.
      const int columns = reader.ColumnCount() < 13 ? reader.ColumnCount() : 13;
      for (int i = 0; i < columns; ++i) {
        // AddHistory stores NULL for errorfiles, so a task that was never updated comes through
        // here and keeps the item's initial value.
        if (reader.IsNull(i)) continue;
        const std::string text = reader.GetString(i);
        switch (i) {
          case 0: item->local = text; break;
          case 1: item->remote = text; break;
          case 2: item->request = text; break;
          case 3: item->currentFile = text; break;
          case 4: item->type = LeadingInt(text); break;
          case 5: item->progress = BoundedProgress(strtod(text.c_str(), nullptr)); break;
          case 6: item->bFile = LeadingInt(text) != 0; break;
          case 7: item->errors = std::max(0, LeadingInt(text)); break;
          case 8: item->errorFiles = text; break;
          case 9: item->counts.files = CountOf(text); break;
          case 10: item->counts.filesDone = CountOf(text); break;
          case 11: item->counts.totalBytes = CountOf(text); break;
          case 12: item->counts.doneBytes = CountOf(text); break;
        }
      }
      rows.push_back(item);
    }
  }, what);
  LOG_DB_FAILURE("ReadHistoryData", failure, what);
  {
    // Rows read before an error are kept.
    ScopedLock lock(postLock_);
    // The raw pointers pass to loaded_ here. Rows are appended, not replaced, so a second read
    // without emptying loaded_ would list each task twice.
    loaded_.insert(loaded_.end(), rows.begin(), rows.end());
  }
  LOG4("ReadHistoryItem size:%d", static_cast<int>(loaded_.size()));
}

void CHistoryManager::AddHistory(const std::string& local, const std::string& remote, const std::string& request,
                                 const std::string& currentFile, int32_t type, float progress, bool bFile,
                                 const TaskCounts& counts) {
  const std::string table = SiteTable();
  std::string what;
  // The first seven values are bound; errors and errorfiles are the literals 0 and NULL and take
  // no parameter. The counts therefore start at parameter 8, although files is the tenth column.
  const DbFailure failure = RunSiteStatement(
      dbPath_, table,
      "insert into " + QuoteIdentifier(table) +
          "(local, remote, request, currentfile, type, progress, bfile, errors, errorfiles, files, filesdone, "
          "totalbytes, donebytes) values(?,?,?,?,?,?,?,0,NULL,?,?,?,?)",
      [&](SQLiteCommand& cmd) {
        BindText(cmd, 1, local);
        BindText(cmd, 2, remote);
        BindText(cmd, 3, request);
        BindText(cmd, 4, currentFile);
        BindInt(cmd, 5, type);
        BindDouble(cmd, 6, progress);
        BindInt(cmd, 7, bFile ? 1 : 0);
        BindCounts(cmd, 8, counts);
      },
      what);
  LOG_DB_FAILURE("AddHistory", failure, what);
}

void CHistoryManager::UpdateHistory(const std::string& local, const std::string& remote, const std::string& request,
                                    const std::string& currentFile, float progress, int32_t errors,
                                    const std::string& errorFiles, const TaskCounts& counts) {
  const std::string table = SiteTable();
  std::string what;
  // Finds the task by local, remote and request together. Every row that matches is changed, and
  // when none does nothing is inserted and no failure is logged. The counts fill parameters 5 to
  // 8, so the where clause begins at 9.
  const DbFailure failure = RunSiteStatement(
      dbPath_, table,
      "update " + QuoteIdentifier(table) +
          " set currentfile=?, progress=?, errors=?, errorfiles=?, files=?, filesdone=?, totalbytes=?, donebytes=?"
          " where local=? and remote=? and request=?",
      [&](SQLiteCommand& cmd) {
        BindText(cmd, 1, currentFile);
        BindDouble(cmd, 2, progress);
        BindInt(cmd, 3, errors);
        BindText(cmd, 4, errorFiles);
        BindCounts(cmd, 5, counts);
        BindText(cmd, 9, local);
        BindText(cmd, 10, remote);
        BindText(cmd, 11, request);
      },
      what);
  LOG_DB_FAILURE("UpdateHistory", failure, what);
}

void CHistoryManager::DeleteHistory(const std::string& local, const std::string& remote, const std::string& request,
                                    int32_t type) {
  const std::string table = SiteTable();
  std::string what;
  // Unlike UpdateHistory this also compares the type, so an entry with the same paths and request
  // but another type stays. Identical rows are all removed together.
  const DbFailure failure = RunSiteStatement(
      dbPath_, table,
      "delete from " + QuoteIdentifier(table) + " where local=? and remote=? and request=? and type=?",
      [&](SQLiteCommand& cmd) {
        BindText(cmd, 1, local);
        BindText(cmd, 2, remote);
        BindText(cmd, 3, request);
        BindInt(cmd, 4, type);
      },
      what);
  LOG_DB_FAILURE("DeleteHistory", failure, what);
}

void CHistoryManager::AddDumpItem(const std::string& fileName, const std::string& siteName,
                                  const std::string& userName) {
  std::string what;
  // The values go in by position: file name, site, user, then 0 for not yet sent. The dump table
  // must already exist with exactly four columns, else the insert fails and is only logged.
  const DbFailure failure = RunStatement(dbPath_, "insert into dump values(?,?,?,0)",
                                         [&](SQLiteCommand& cmd) {
                                           BindText(cmd, 1, fileName);
                                           BindText(cmd, 2, siteName);
                                           BindText(cmd, 3, userName);
                                         },
                                         what);
  LOG_DB_FAILURE("AddDumpItem", failure, what);
}

void CHistoryManager::SendDumpItemOk(const std::string& fileName) {
  std::string what;
  // The row is kept and marked, not deleted: RecordWrittenDumps still finds the file name and does
  // not add it again, while CheckDumpFile passes it over.
  const DbFailure failure = RunStatement(dbPath_, "update dump set sent=1 where filename=?",
                                         [&](SQLiteCommand& cmd) { BindText(cmd, 1, fileName); }, what);
  LOG_DB_FAILURE("SendDumpItemOk", failure, what);
}

void CHistoryManager::CheckDumpFile() {
  std::vector<HistoryDumpItem> pending;
  std::string what;
  const DbFailure failure = RunOnDb(dbPath_, [&](SQLiteConnection& c) {
    SQLiteCommand cmd(c);
    cmd.SetCommandText("select * from dump");
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      HistoryDumpItem item;
      const int columns = reader.ColumnCount();
      if (columns > 0 && !reader.IsNull(0)) item.fileName = reader.GetString(0);
      if (columns > 1 && !reader.IsNull(1)) item.siteName = reader.GetString(1);
      if (columns > 2 && !reader.IsNull(2)) item.userName = reader.GetString(2);
      if (columns > 3 && !reader.IsNull(3)) item.sent = reader.GetInt(3);
      // Only dumps not yet sent are collected; the list is built locally so that dumpLock_ is not
      // held during the database work.
      if (item.sent == 0) pending.push_back(std::move(item));
    }
  }, what);
  LOG_DB_FAILURE("CheckDumpFile", failure, what);
  ScopedLock lock(dumpLock_);
  // Replaces the earlier list as a whole. If the file could not be opened the new list is empty,
  // and after an error it holds the rows read until then.
  pendingDumps_ = std::move(pending);
}

void CHistoryManager::RecordWrittenDumps() {
  for (const WrittenCrashDump& dump : FindWrittenCrashDumps(CrashDumpFolder())) {
    // Another user's dump holds that user's memory: it is never uploaded to this user's storage.
    if (!dump.userName.empty() && dump.userName != userName_) continue;
    // Starts as true because RunOnDb reports no failure for a file it cannot open; the dump then
    // counts as known and no insert is tried.
    bool known = true;
    std::string what;
    const DbFailure failure = RunOnDb(dbPath_, [&](SQLiteConnection& c) {
      SQLiteCommand cmd(c);
      cmd.SetCommandText("select count(*) from dump where filename=?");
      BindText(cmd, 1, dump.path);
      SQLiteDataReader reader(cmd);
      known = cmd.Step() && reader.GetInt(0) != 0;
    }, what);
    LOG_DB_FAILURE("AddDumpItem", failure, what);
    // Runs after the query's connection is closed, as AddDumpItem opens its own. A failed query
    // adds nothing, which avoids a second row for the same file.
    if (failure == DbFailure::kNone && !known) AddDumpItem(dump.path, dump.siteName, dump.userName);
  }
}
