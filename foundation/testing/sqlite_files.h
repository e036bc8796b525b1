#pragma once
// Test helpers for the system's SQLite files: a script run on a file, and a query's rows as one text that
// a test compares whole (columns joined by ",", rows by "|", NULL as "-").
#include <string>

#include "foundation/sqlite/sqlite3provider.h"

namespace testing_support {

inline void ExecSql(const std::string& path, const std::string& sql) {
  sqlite3provider::SQLiteConnection c(path);
  c.Open();
  c.Exec(sql);
}

inline std::string QueryRows(const std::string& path, const std::string& sql) {
  sqlite3provider::SQLiteConnection c(path);
  c.Open();
  sqlite3provider::SQLiteCommand cmd(c);
  cmd.SetCommandText(sql);
  sqlite3provider::SQLiteDataReader r(cmd);
  std::string out;
  for (bool first = true; cmd.Step(); first = false) {
    if (!first) out += "|";
    for (int i = 0; i < r.ColumnCount(); ++i) {
      if (i > 0) out += ",";
      out += r.IsNull(i) ? "-" : r.GetString(i);
    }
  }
  return out;
}

}  // namespace testing_support
