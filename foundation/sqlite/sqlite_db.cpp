#include "foundation/sqlite/sqlite_db.h"

#include "foundation/base/text_convert.h"

namespace {
constexpr int kNotADatabase = 26;
}

// The connection object is released with us all the same; only its handle is left to Close.
CSqliteDb::~CSqliteDb() = default;

bool CSqliteDb::Open(const std::wstring& path, const wchar_t* key) {
  connection_.reset();
  const std::string nativePath = WideToAnsi(path);  // the file name as the system spells it
  connection_ = std::make_unique<sqlite3provider::SQLiteConnection>(nativePath);
  connection_->Open();
  if (key != nullptr) {
    const std::string utf8Key = WideToUtf8(key);
    if (connection_->Rekey(utf8Key) == kNotADatabase) {
      // The file is keyed with another key than the handle has: open it afresh and key it.
      connection_.reset();
      connection_ = std::make_unique<sqlite3provider::SQLiteConnection>(nativePath);
      connection_->Open();
      connection_->Key(utf8Key);
    }
  }
  OnOpen();
  return true;
}

bool CSqliteDb::Close() {
  connection_.reset();
  return true;
}
