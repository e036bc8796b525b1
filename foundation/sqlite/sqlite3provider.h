#pragma once
// A thin object layer over the SQLite C interface (the codec-enabled SQLCipher build, so that a file
// can be keyed). No call here reports a failed library call by a return value: every failure is thrown
// as SQLiteException, and the callers catch and log it.
#include <cstdint>
#include <exception>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite3provider {

class SQLiteException : public std::exception {
 public:
  // code: the library's result code behind a library failure, 0 for a failure of this layer.
  explicit SQLiteException(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const noexcept { return code_; }

 private:
  std::string message_;
  int code_;
};

// The library's codec entry points, replaceable so that a test can reach the answers that the real
// codec does not give (a re-key that reports "not a database").
struct CodecCalls {
  int (*key)(sqlite3* db, const void* key, int length);
  int (*rekey)(sqlite3* db, const void* key, int length);
};
CodecCalls SetCodecCallsForTest(const CodecCalls& calls);
CodecCalls DefaultCodecCalls();

class SQLiteTransaction;

class SQLiteConnection {
 public:
  explicit SQLiteConnection(std::string path);
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  void Open();
  // Closes a handle that is still open; the result of the library is not examined.
  void Close();
  int Key(const std::string& key);
  int Rekey(const std::string& key);
  void Exec(const std::string& sql);
  SQLiteTransaction BeginTransaction();

  // How long a statement waits for another connection's lock (3000 ms); tests shorten it.
  static constexpr int kBusyTimeoutMs = 3000;
  static void SetBusyTimeoutForTest(int milliseconds);

  sqlite3* Handle() const { return handle_; }
  const std::string& Path() const { return path_; }
  bool InTransaction() const { return inTransaction_; }

  // The failure of the library on this connection, with its current error message.
  [[noreturn]] void ThrowLibraryFailure(int code) const;

 private:
  friend class SQLiteTransaction;
  std::string path_;
  sqlite3* handle_ = nullptr;
  bool inTransaction_ = false;
};

class SQLiteCommand {
 public:
  explicit SQLiteCommand(SQLiteConnection& connection);
  ~SQLiteCommand();
  SQLiteCommand(const SQLiteCommand&) = delete;
  SQLiteCommand& operator=(const SQLiteCommand&) = delete;

  void SetCommandText(const std::string& sql);
  void Prepare();
  bool Step();
  void Finalize();

  sqlite3_stmt* Statement() const { return statement_; }
  SQLiteConnection& Connection() const { return connection_; }

 private:
  SQLiteConnection& connection_;
  sqlite3_stmt* statement_ = nullptr;
  std::string text_;
};

class SQLiteDataReader {
 public:
  explicit SQLiteDataReader(SQLiteCommand& command);

  std::string GetString(int index) const;
  // Direct column reads on the same statement, as the table readers use them.
  bool IsNull(int index) const;
  int GetInt(int index) const;
  int ColumnCount() const { return columnCount_; }

 private:
  SQLiteCommand& command_;
  int columnCount_;
};

class SQLiteParameter {
 public:
  explicit SQLiteParameter(SQLiteCommand& command) : command_(command) {}

  void BindText(int index, const char* text);
  void BindInt(int index, int value);
  void BindDouble(int index, double value);

 private:
  void CheckUnassigned() const;
  SQLiteCommand& command_;
  bool assigned_ = false;
};

class SQLiteTransaction {
 public:
  explicit SQLiteTransaction(SQLiteConnection& connection) : connection_(&connection) {}
  SQLiteTransaction(SQLiteTransaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(SQLiteTransaction&&) = delete;
  ~SQLiteTransaction();

  void Commit();
  void Rollback();

 private:
  SQLiteConnection* connection_;
};

}  // namespace sqlite3provider
