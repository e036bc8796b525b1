/*
 * Opens, keys and queries a SQLite database through small objects that share one connection
 * handle. A command compiles SQL on the connection, parameters bind values to the statement, Step
 * moves it from row to row, and a reader fetches columns of the current row. These objects hold
 * references or pointers to each other, so the connection must outlive the commands and the
 * transaction guard. A key has to be applied after Open and before the first statement touches the
 * file. Failed library calls mostly end in ThrowLibraryFailure, but Key and Rekey hand back their
 * result code, which the caller must check.
 */
#include "foundation/sqlite/sqlite3provider.h"

#include <sqlite3.h>

#include <stdexcept>

namespace sqlite3provider {
namespace {

constexpr char kPrefix[] = "SQLiteException: ";
constexpr char kNotOpen[] = "Not open database connection.";

[[noreturn]] void ThrowFixed(const char* text) { throw SQLiteException(std::string(kPrefix) + text); }

int RealKey(sqlite3* db, const void* key, int length) { return sqlite3_key(db, key, length); }
int RealRekey(sqlite3* db, const void* key, int length) { return sqlite3_rekey(db, key, length); }

CodecCalls g_codec{&RealKey, &RealRekey};
int g_busyTimeoutMs = SQLiteConnection::kBusyTimeoutMs;

}  // namespace

CodecCalls DefaultCodecCalls() { return CodecCalls{&RealKey, &RealRekey}; }

CodecCalls SetCodecCallsForTest(const CodecCalls& calls) {
  // Handing back the calls in force lets a test restore them; they are shared by all connections
  // of the process.
  const CodecCalls previous = g_codec;
  g_codec = calls;
  return previous;
}

// ---- connection ----

void SQLiteConnection::SetBusyTimeoutForTest(int milliseconds) { g_busyTimeoutMs = milliseconds; }

SQLiteConnection::SQLiteConnection(std::string path) : path_(std::move(path)) {}

SQLiteConnection::~SQLiteConnection() { Close(); }

void SQLiteConnection::Close() {
  if (handle_ != nullptr) {
    // Commands on this connection must be finalized first: sqlite3_close answers SQLITE_BUSY and
    // leaves the connection open while prepared statements remain.
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
  inTransaction_ = false;
}

void SQLiteConnection::ThrowLibraryFailure(int code) const {
  std::string text = std::string(kPrefix) + "Connection[" + path_ + "]: ";
  // With a handle the text is that of the latest failure on the connection, so no other library
  // call may come between the failure and this one.
  text += handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
  throw SQLiteException(std::move(text), code);
}

void SQLiteConnection::Open() {
  // The library hands out a handle even when the open fails; it is kept so that it is closed with us.
  const int opened = sqlite3_open(path_.c_str(), &handle_);
  if (opened != SQLITE_OK) throw SQLiteException(std::string(kPrefix) + "Unable to open database.", opened);
  if (handle_ == nullptr) ThrowFixed(kNotOpen);
  // The timeout is read here, so a changed value affects only connections opened afterwards.
  const int rc = sqlite3_busy_timeout(handle_, g_busyTimeoutMs);
  if (rc != SQLITE_OK) ThrowLibraryFailure(rc);
}

int SQLiteConnection::Key(const std::string& key) {
  // -1 comes from this layer and means that the codec was not called. Rekey differs in that it
  // passes an empty key on.
  if (key.empty() || handle_ == nullptr) return -1;
  return g_codec.key(handle_, key.data(), static_cast<int>(key.size()));
}

int SQLiteConnection::Rekey(const std::string& key) {
  if (handle_ == nullptr) return -1;
  return g_codec.rekey(handle_, key.data(), static_cast<int>(key.size()));
}

void SQLiteConnection::Exec(const std::string& sql) {
  if (handle_ == nullptr) ThrowFixed(kNotOpen);
  // Runs all statements in the text in order and stops at the first that fails; rows are
  // discarded.
  const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) ThrowLibraryFailure(rc);
}

SQLiteTransaction SQLiteConnection::BeginTransaction() {
  if (handle_ == nullptr) ThrowFixed(kNotOpen);
  // One transaction per connection; a second begin reports the connection's last error as it stands.
  if (inTransaction_) ThrowLibraryFailure(sqlite3_errcode(handle_));
  Exec("BEGIN TRANSACTION;");
  // Set only after BEGIN has succeeded; if it throws, the flag stays false and no guard exists to
  // roll back.
  inTransaction_ = true;
  return SQLiteTransaction(*this);
}

// ---- command ----

SQLiteCommand::SQLiteCommand(SQLiteConnection& connection) : connection_(connection) {}

SQLiteCommand::~SQLiteCommand() {
  // Also runs while an exception from Step unwinds the caller: never throws.
  if (statement_ != nullptr) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

void SQLiteCommand::SetCommandText(const std::string& sql) {
  // May throw the failure of the previous statement's last step; the old text then stays and the
  // new one is not compiled.
  Finalize();
  text_ = sql;
  Prepare();
}

void SQLiteCommand::Prepare() {
  if (connection_.Handle() == nullptr) ThrowFixed(kNotOpen);
  if (statement_ != nullptr) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
  // Only the first statement in the text is compiled, as the null last argument drops the position
  // of the rest.
  const int rc = sqlite3_prepare(connection_.Handle(), text_.c_str(), -1, &statement_, nullptr);
  if (rc != SQLITE_OK) connection_.ThrowLibraryFailure(rc);
}

bool SQLiteCommand::Step() {
  if (text_.empty()) ThrowFixed("The command text has not be assigned.");
  if (statement_ == nullptr) ThrowFixed("The sqlite statement is null.");
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.ThrowLibraryFailure(rc);
}

void SQLiteCommand::Finalize() {
  if (statement_ == nullptr) return;
  // The library releases the statement whatever it answers; a non-zero answer is the last step's failure.
  const int rc = sqlite3_finalize(statement_);
  statement_ = nullptr;
  if (rc != SQLITE_OK) connection_.ThrowLibraryFailure(rc);
}

// ---- reader ----

SQLiteDataReader::SQLiteDataReader(SQLiteCommand& command)
    : command_(command), columnCount_(command.Statement() ? sqlite3_column_count(command.Statement()) : 0) {}

std::string SQLiteDataReader::GetString(int index) const {
  // The count was taken when the reader was built, so a reader made before the command was
  // prepared has 0 columns and rejects every index.
  if (index < 0 || index >= columnCount_) throw std::out_of_range("Index out of range");
  sqlite3_stmt* stmt = command_.Statement();
  const unsigned char* text = sqlite3_column_text(stmt, index);
  if (text == nullptr) return std::string();
  // The size is asked after the text, because fetching the text may convert the value and change
  // its length. Using the size keeps embedded NUL bytes.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

bool SQLiteDataReader::IsNull(int index) const {
  // Ask this before GetString on the same column: the type is undefined once a conversion has
  // taken place. GetInt gives 0 for NULL.
  return sqlite3_column_type(command_.Statement(), index) == SQLITE_NULL;
}

int SQLiteDataReader::GetInt(int index) const { return sqlite3_column_int(command_.Statement(), index); }

// ---- parameter ----

void SQLiteParameter::CheckUnassigned() const {
  // One object binds one value. The flag is set only after a successful bind, so a failed one can
  // be repeated. Indexes start at 1.
  if (assigned_) ThrowFixed("The parameter has been assigned.");
}

void SQLiteParameter::BindText(int index, const char* text) {
  CheckUnassigned();
  // A null pointer is bound as empty text, not as SQL NULL. SQLITE_TRANSIENT makes the library
  // copy the bytes, which it needs since this string ends with the call.
  const std::string value = text != nullptr ? text : "";
  const int rc = sqlite3_bind_text(command_.Statement(), index, value.c_str(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) command_.Connection().ThrowLibraryFailure(rc);
  assigned_ = true;
}

void SQLiteParameter::BindInt(int index, int value) {
  CheckUnassigned();
  const int rc = sqlite3_bind_int(command_.Statement(), index, value);
  if (rc != SQLITE_OK) command_.Connection().ThrowLibraryFailure(rc);
  assigned_ = true;
}

void SQLiteParameter::BindDouble(int index, double value) {
  CheckUnassigned();
  const int rc = sqlite3_bind_double(command_.Statement(), index, value);
  if (rc != SQLITE_OK) command_.Connection().ThrowLibraryFailure(rc);
  assigned_ = true;
}

// ---- transaction guard ----

void SQLiteTransaction::Commit() {
  // A failed commit leaves the flag set, so that the guard rolls back.
  connection_->Exec("COMMIT TRANSACTION;");
  connection_->inTransaction_ = false;
}

void SQLiteTransaction::Rollback() {
  connection_->Exec("ROLLBACK TRANSACTION;");
  connection_->inTransaction_ = false;
}

SQLiteTransaction::~SQLiteTransaction() {
  // Nothing is left to do for a guard that was moved from, or once Commit or Rollback has cleared
  // the flag.
  if (connection_ == nullptr || !connection_->inTransaction_) return;
  try {
    Rollback();
  } catch (...) {
    // Only a transaction that the library still holds stays marked.
    connection_->inTransaction_ = connection_->handle_ != nullptr && sqlite3_get_autocommit(connection_->handle_) == 0;
  }
}

}  // namespace sqlite3provider
