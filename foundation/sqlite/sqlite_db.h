#pragma once
// A database file held open by an object: the base of the configuration database, and what the history
// code creates per operation. Failures of Open are thrown (sqlite3provider::SQLiteException).
#include <memory>
#include <string>

#include "foundation/sqlite/sqlite3provider.h"

class CSqliteDb {
 public:
  CSqliteDb() = default;
  // Does not close: the owners call Close before they destroy the object.
  virtual ~CSqliteDb();
  CSqliteDb(const CSqliteDb&) = delete;
  CSqliteDb& operator=(const CSqliteDb&) = delete;

  // key null: the file is opened without a key.
  virtual bool Open(const std::wstring& path, const wchar_t* key = nullptr);
  virtual bool Close();
  virtual void OnOpen() {}

  sqlite3provider::SQLiteConnection* Connection() const { return connection_.get(); }

 protected:
  std::unique_ptr<sqlite3provider::SQLiteConnection> connection_;
};
