/*
 * Keeps the user's settings in an SQLite file and in memory, and carries them over when the
 * shipped template differs in language or version. BeepOn is the start-up entry: it copies the
 * template if the user has no file, migrates if needed, and then InitConfig opens the file and
 * fills settings_ and user_. Later reads come from that memory, while SaveMainItemInfo updates
 * memory and file together. Methods hold lock_ while they call others that take it again, so the
 * lock has to be re-entrant. LoadHostIni adds per-site server overrides from an ini file and needs
 * a chosen site.
 */
#include "foundation/config/config_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/profile_file.h"
#include "foundation/system/system_util.h"

using platform::ScopedLock;
using sqlite3provider::SQLiteCommand;
using sqlite3provider::SQLiteConnection;
using sqlite3provider::SQLiteDataReader;
using sqlite3provider::SQLiteException;
using sqlite3provider::SQLiteParameter;

namespace {

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteNoMem = 7;
constexpr int kSqliteInterrupt = 9;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteProtocol = 15;

// A failure that says nothing about the file's content: reading it again later may well work.
bool IsPassingFailure(int code) {
  // SQLite's extended result codes keep the primary code in the low byte, so 266, a read error,
  // gives 266 & 0xFF = 10 and counts as an I/O failure.
  switch (code & 0xFF) {
    case kSqliteBusy:
    case kSqliteLocked:
    case kSqliteNoMem:
    case kSqliteInterrupt:
    case kSqliteIoErr:
    case kSqliteFull:
    case kSqliteCantOpen:
    case kSqliteProtocol:
      return true;
    default:
      return false;
  }
}

// Copies src to dst through a temporary file beside dst that is renamed over it, so that dst is never
// left half written. The copy is the user's configuration: only its owner may read it.
bool CopyOwnerOnly(const std::string& src, const std::string& dst) {
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const std::string tmp = dst + ".tmp";
  const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  // The mode given to open applies only when the file is created. A temporary file left by an
  // earlier run keeps its old mode, so it is set again here before any content is written.
  bool ok = fchmod(out, 0600) == 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on from done until all n bytes are
    // out. An interrupted call is repeated, and a result of zero ends the copy as a failure
    // instead of looping for ever.
    for (ssize_t done = 0; done < n && ok;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  close(in);
  // The data is forced to disk before the rename, otherwise a crash could leave the new name
  // pointing at content that was never written. A failing close also counts, because some file
  // systems report write errors only then.
  if (ok) ok = fsync(out) == 0;
  if (close(out) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), dst.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Appends the rows of "select * from main" to items; NULL columns keep their defaults.
void AppendMainRows(SQLiteConnection& connection, std::vector<MainItem>& items) {
  SQLiteCommand cmd(connection);
  // Columns are read by position: id, name, value, text. Rows are added to what items already
  // holds, so a caller that wants only the file's rows clears the vector first.
  cmd.SetCommandText("select * from main");
  SQLiteDataReader reader(cmd);
  while (cmd.Step()) {
    MainItem item;
    if (!reader.IsNull(0)) item.id = reader.GetInt(0);
    if (!reader.IsNull(1)) item.name = reader.GetString(1);
    if (!reader.IsNull(2)) item.value = reader.GetString(2);
    if (!reader.IsNull(3)) item.text = reader.GetString(3);
    items.push_back(std::move(item));
  }
}

// The settings SaveConfig writes besides the user record, in its order.
const char* const kCarriedSettings[] = {
    "localsavepath", "trafficpolicy", "debugtype",        "bandwidth",     "compress",
    "material",      "showplugin",    "defaultsite",      "isrembered",    "projectdir",
    "localagent",    "defaultengine", "transferpathtype", "transferpathtype2", "aspindex",
    "limitsendspeed", "limitrecvspeed", "maxsendspeed",   "maxrecvspeed",  "language",
    "showautoupload"};

// Whether the file holds, for every setting the migration carries and the file has a row for, the value
// in settings; only then may it replace the user's file.
bool HoldsSettings(const std::wstring& path, const std::vector<MainItem>& settings, bool withDefaultSite) {
  std::vector<MainItem> stored;
  CSqliteDb db;
  try {
    db.Open(path);
    AppendMainRows(*db.Connection(), stored);
  } catch (...) {
    db.Close();
    return false;
  }
  db.Close();
  for (const char* name : kCarriedSettings) {
    if (!withDefaultSite && std::strcmp(name, "defaultsite") == 0) continue;
    const MainItem* mine = nullptr;
    for (const MainItem& item : settings)
      if (item.name == name) {
        mine = &item;
        break;
      }
    // A setting the old file never had was not written either, so there is nothing to compare.
    if (mine == nullptr) continue;
    for (const MainItem& item : stored)
      if (item.name == name) {
        // With "500" in settings, a stored "500" passes and a stored "100" rejects the file. A
        // name without a row in the file passes too, since the update that saves settings cannot
        // create rows.
        if (item.value != mine->value) return false;
        break;
      }
  }
  return true;
}

}  // namespace

// Returns 0 when the path cannot be examined, 1 for a directory and 2 for anything else that
// exists. Callers test for 2 before they open a database.
int GetPathType(const std::wstring& path) {
  struct stat st{};
  if (::stat(WideToAnsi(path).c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

// Skips leading white space, takes one optional sign and stops at the first character that is not
// a digit: " -12abc" gives -12, and text without leading digits gives 0.
int32_t LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    // The running value is held at 2147483648, one above INT32_MAX, so it cannot overflow however
    // long the text is and the lowest negative number still fits. "99999999999" ends as 2147483647
    // and "-99999999999" as -2147483648.
    if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

// Accepts whole numbers from 1 to 65535 and returns 0 for everything else: "8080" and "8080.0"
// give 8080, while "80.5", "70000" and "abc" give 0.
int32_t BoundedPort(const std::string& text) {
  const double port = std::strtod(text.c_str(), nullptr);
  // Also false for not a number.
  if (!(port >= 1 && port <= 65535) || port != std::floor(port)) return 0;
  return static_cast<int32_t>(port);
}

CConfigDb::CConfigDb() = default;

CConfigDb::~CConfigDb() = default;

std::wstring CConfigDb::UserFilePath() { return GetAppDataDir(AnsiToWide(kUserFileName)); }

std::wstring CConfigDb::TemplateFilePath() { return GetModuleDir(AnsiToWide(kTemplateFileName)); }

// ---- start-up ----

void CConfigDb::BeepOn() {
  ScopedLock lock(lock_);
  const std::wstring userFile = UserFilePath();
  const std::wstring templateFile = TemplateFilePath();
  if (GetPathType(userFile) != 2) {
    CreateDirectoryTree(GetAppDataDir());
    LOG4("config.dat path:%s", WideToUtf8(templateFile).c_str());
    CopyOwnerOnly(WideToAnsi(templateFile), WideToAnsi(userFile));
  } else if (!IsTemplateUsable(templateFile)) {
    // A template that is missing, damaged or incomplete must not start a migration, because the
    // new file is built from it.
    LOG4("config.dat cannot be used, the user's file is kept.");
  } else if (!IsLanguageSame()) {
    LOG4("Language not same");
    // With another language the old site choice is not carried over: SaveConfig skips
    // "defaultsite" and HoldsSettings does not compare it, so the template's value stands. The
    // flag goes back to true afterwards because SaveConfig consults it on every call.
    carryDefaultSite_ = false;
    UpdateDB();
    carryDefaultSite_ = true;
  } else if (!IsVersionSame()) {
    LOG4("Version not same");
    UpdateDB();
  }
  // Runs after every branch. A migration that gave up has left the old file in place, and that
  // file is then opened as usual.
  InitConfig(userFile);
}

bool CConfigDb::InitConfig(const std::wstring& path) {
  ScopedLock lock(lock_);
  LOG4("DbPath:%s", WideToUtf8(path).c_str());
  try {
    Open(path);
  } catch (...) {
    LOG4("OpenDB error!");
    return false;
  }
  // The signed-in id starts at "0" and LoadUserInfo does not fill it from the file. The stored
  // "userid" row stays readable through GetMainValue until SetLoginUserId supplies the id of this
  // session.
  user_.userId.assign(1, '0');  // (not = "0": a false -Wrestrict of g++ 12 at -O2)
  // ReadMain has to come before LoadUserInfo and the default engine, which both take their values
  // from settings_ and not from the connection.
  ReadMain();
  ReadVarnelMsg();
  ReadVersion();
  LoadUserInfo();
  defaultEngine_ = GetMainInt("defaultengine");
  LOG4("configDb ok.");
  return true;
}

void CConfigDb::ReadMain() {
  ScopedLock lock(lock_);
  // Cleared even without a connection, which also drops the rows a migration left here. If reading
  // fails part way, the rows read so far stay.
  settings_.clear();
  if (connection_ == nullptr) return;
  try {
    AppendMainRows(*connection_, settings_);
  } catch (const SQLiteException& e) {
    LOG4("ReadMain Error:%s", e.what());
  } catch (...) {
    LOG4("ReadMain Error");
  }
}

std::string CConfigDb::ReadOneValue(const std::wstring& path, const char* sql, int column, bool& failed,
                                    std::string& error) {
  failed = false;
  // A missing file reads as the empty text; opening it would create it (the template is never written).
  if (GetPathType(path) != 2) return std::string();
  std::string value;
  CSqliteDb db;
  try {
    db.Open(path);
    SQLiteCommand cmd(*db.Connection());
    cmd.SetCommandText(sql);
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      // The last row with a non-NULL value wins. The column count is checked first because a table
      // from another file version may have fewer columns.
      if (column < reader.ColumnCount() && !reader.IsNull(column)) value = reader.GetString(column);
    }
  } catch (const SQLiteException& e) {
    // The caller gets failed separately from the text, and error stays empty when the exception
    // was not SQLite's own. A value read before the failure is still returned.
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
  }
  db.Close();
  return value;
}

std::string CConfigDb::ReadDbVersion(const std::wstring& path) {
  bool failed = false;
  std::string error;
  std::string value = ReadOneValue(path, "select * from version", 1, failed, error);
  if (failed && !error.empty()) LOG4("ReadDbVersion Error:%s", error.c_str());
  else if (failed) LOG4("ReadDbVersion Error");
  return value;
}

std::string CConfigDb::ReadLanguage(const std::wstring& path) {
  bool failed = false;
  std::string error;
  std::string value = ReadOneValue(path, "select * from language", 0, failed, error);
  if (failed && !error.empty()) LOG4("ReadLanguage Error:%s", error.c_str());
  else if (failed) LOG4("ReadLanguage Error");
  return value;
}

void CConfigDb::ReadVersion() {
  ScopedLock lock(lock_);
  if (connection_ == nullptr) return;
  try {
    SQLiteCommand cmd(*connection_);
    cmd.SetCommandText("select * from version");
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      // Without a usable row version_ keeps its earlier value. This reads through the open
      // connection, unlike ReadDbVersion, which opens the file it is given.
      if (reader.ColumnCount() > 1 && !reader.IsNull(1)) version_ = reader.GetString(1);
    }
  } catch (const SQLiteException& e) {
    LOG4("ReadVersion Error:%s", e.what());
  } catch (...) {
    LOG4("ReadVersion Error");
  }
}

bool CConfigDb::IsVersionSame() {
  // A missing version and a failed read both compare as whatever text was obtained, usually empty,
  // so a user's file without a version differs from a template that has one and is migrated.
  // UpdateDB decides for itself whether the old file can be read.
  return ReadDbVersion(UserFilePath()) == ReadDbVersion(TemplateFilePath());
}

bool CConfigDb::IsLanguageSame() {
  const std::string mine = ReadLanguage(UserFilePath());
  const std::string shipped = ReadLanguage(TemplateFilePath());
  ScopedLock lock(lock_);
  // Remembered for GetTemplateLanguage. BeepOn gets here only when the user's file exists and the
  // template is usable, so on other starts it does not fill this field.
  templateLanguage_ = shipped;
  return mine == shipped;
}

void CConfigDb::UpdateDB() {
  ScopedLock lock(lock_);
  LOG4("");
  const std::wstring userFile = UserFilePath();
  const OldData old = ReadOldData(userFile);
  // Only kFailed stops the migration. With kUnusable the old file will not become readable later,
  // so the new one is built from the template plus whatever rows were obtained.
  if (old == OldData::kFailed) {
    // Replacing the file now would lose every setting the user has: keep it for the next start.
    LOG4("UpdateDB: the old settings could not be read, the file is kept.");
    return;
  }
  // The new file is built beside the old one and takes its place only once it is complete.
  const std::string target = WideToAnsi(userFile);
  const std::string building = target + ".new";
  if (!CopyOwnerOnly(WideToAnsi(TemplateFilePath()), building)) {
    LOG4("UpdateDB: copy of the template failed.");
    return;
  }
  // The order matters: SaveOldData writes and closes the new file, then HoldsSettings opens it
  // afresh and compares what is really stored. If either fails, the new file is deleted and the
  // user's file is untouched.
  if (!SaveOldData(AnsiToWide(building)) || !HoldsSettings(AnsiToWide(building), settings_, carryDefaultSite_)) {
    LOG4("UpdateDB: the new file could not be written, the old one is kept.");
    unlink(building.c_str());
    return;
  }
  // A journal left beside the old file would be played into the new one.
  unlink((target + "-journal").c_str());
  unlink((target + "-wal").c_str());
  // Both names lie in the same directory, so the rename swaps the file in one step and a reader
  // finds either the old or the new one.
  if (rename(building.c_str(), target.c_str()) != 0) {
    LOG4("UpdateDB: the new file could not be written, the old one is kept.");
    unlink(building.c_str());
  }
}

CConfigDb::OldData CConfigDb::ReadOldData(const std::wstring& path) {
  ScopedLock lock(lock_);
  CSqliteDb db;
  try {
    db.Open(path);
  } catch (...) {
    return OldData::kFailed;
  }
  OldData result = OldData::kRead;
  try {
    // Filled into the members and not into locals, because SaveOldData later takes the settings,
    // folders and user record from there.
    AppendMainRows(*db.Connection(), settings_);
  } catch (const SQLiteException& e) {
    LOG4("ReadOldData Error:%s", e.what());
    // A busy or locked file may be readable at the next start and is kept. A code such as 11, a
    // corrupt file, or 1, a missing table, will not pass by waiting, so the file may be replaced.
    result = IsPassingFailure(e.code()) ? OldData::kFailed : OldData::kUnusable;
  } catch (...) {
    LOG4("ReadOldData Error");
    result = OldData::kFailed;
  }
  try {
    SQLiteCommand cmd(*db.Connection());
    cmd.SetCommandText("select * from _3dexedir");
    SQLiteDataReader reader(cmd);
    while (cmd.Step()) {
      ExeDirItem item;
      if (!reader.IsNull(0)) item.id = reader.GetInt(0);
      if (!reader.IsNull(1)) item.exedir = reader.GetString(1);
      if (!reader.IsNull(2)) item.type = reader.GetString(2);
      oldExeDirs_.push_back(std::move(item));
    }
  } catch (const SQLiteException& e) {
    LOG4("ReadOldData Error:%s", e.what());
    // A file without the table has no folders to carry; one that cannot be read now must stay.
    if (IsPassingFailure(e.code())) result = OldData::kFailed;
  } catch (...) {
    LOG4("ReadOldData Error");
    result = OldData::kFailed;
  }
  // Must run while settings_ still holds the old file's password key. It decodes the password into
  // user_, and SaveOldData then puts the new file's key in place of the old one.
  LoadUserInfo();
  db.Close();
  return result;
}

bool CConfigDb::SaveOldData(const std::wstring& path) {
  ScopedLock lock(lock_);
  try {
    // The new file becomes this object's own connection, since SaveMainItemInfo and SaveExedir
    // write through connection_.
    Open(path);
  } catch (...) {
    LOG4("CConfigDb::SaveOldMain out OpenDB error!");
    Close();
    return false;
  }
  // The carried password is scrambled with the key of the file it goes into.
  std::string newKey;
  try {
    SQLiteCommand cmd(*connection_);
    cmd.SetCommandText(std::string("select value from main where name='") + kPasswordKeySetting + "'");
    SQLiteDataReader reader(cmd);
    if (cmd.Step() && !reader.IsNull(0)) newKey = reader.GetString(0);
  } catch (...) {
    // No such row: the default key.
  }
  bool found = false;
  GetMainValue(kPasswordKeySetting, found);
  // From here GetStoredPasswordKey returns the new file's key, so SaveConfig encodes the password
  // with it. The key itself is not among the carried settings, so the row in the new file stays as
  // it is.
  if (found) SetMainValue(kPasswordKeySetting, newKey);
  else settings_.push_back(MainItem{0, kPasswordKeySetting, newKey, ""});
  const bool saved = SaveConfig(this);
  const bool savedFolders = SaveExedir();
  // LoadUserInfo overwrites the name and password only with non-empty values. Without this
  // clearing, the values of the old file would survive in memory when the new file's rows are
  // empty.
  user_.siteId = 0;
  user_.userName.clear();
  user_.password.clear();
  // Closed before UpdateDB checks and renames the file, so that no connection is left on the name
  // that is about to disappear.
  Close();
  return saved && savedFolders;
}

bool CConfigDb::SaveExedir() {
  ScopedLock lock(lock_);
  if (connection_ == nullptr) return false;
  bool ok = true;
  for (const ExeDirItem& item : oldExeDirs_) {
    try {
      // Each folder has a transaction of its own, so one that fails does not stop the later ones.
      // The result is still false, and UpdateDB then discards the new file.
      auto tx = connection_->BeginTransaction();
      SQLiteCommand cmd(*connection_);
      cmd.SetCommandText("insert into _3dexedir(id,exedir,type)values(?,?,?)");
      SQLiteParameter(cmd).BindInt(1, item.id);
      SQLiteParameter(cmd).BindText(2, item.exedir.c_str());
      SQLiteParameter(cmd).BindText(3, item.type.c_str());
      cmd.Step();
      // The statement is finished before the commit, which SQLite can refuse while a write
      // statement is still pending.
      cmd.Finalize();
      tx.Commit();
    } catch (const SQLiteException& e) {
      LOG4("SaveExedir Error:%s", e.what());
      ok = false;
    } catch (...) {
      LOG4("SaveExedir Error");
      ok = false;
    }
  }
  return ok;
}

// Everything is read from db and written through db's connection; this object contributes only its
// lock. When both are the same object, as in SaveOldData, the one lock is taken twice.
bool CConfigDb::SaveConfig(CConfigDb* db) {
  if (db == nullptr) return false;
  ScopedLock lock(lock_);
  ScopedLock dbLock(db->lock_);
  const std::string key = db->GetStoredPasswordKey();
  // The password is kept only if the user asked for it. When "isrembered" is 0 or missing, an
  // empty password is encoded, which replaces one saved earlier.
  const std::string password = db->GetMainInt("isrembered") != 0 ? db->user_.password : std::string();
  bool ok = db->SaveMainItemInfo("user", db->user_.userName);
  // The call stands before "&& ok" so that it runs even after an earlier failure: one bad setting
  // does not keep the others from being saved.
  ok = db->SaveMainItemInfo("password", EncodeStoredPassword(password.c_str(), key)) && ok;
  ok = db->SaveMainItemInfo("userid", db->user_.userId) && ok;
  for (const char* name : kCarriedSettings) {
    if (strcmp(name, "defaultsite") == 0 && !db->carryDefaultSite_) continue;
    bool found = false;
    const std::string value = db->GetMainValue(name, found);
    // A setting absent from memory is skipped, so the file keeps its own value instead of getting
    // an empty one.
    if (found) ok = db->SaveMainItemInfo(name, value) && ok;
  }
  return ok;
}

bool CConfigDb::SaveMainItemInfo(const std::string& name, const std::string& value) {
  ScopedLock lock(lock_);
  if (connection_ == nullptr) return false;
  // What is saved is what this process reads from now on, as the next start will: the user id saved
  // at a sign-in names who is signed in here to a second start that asks.
  for (MainItem& item : settings_) {
    // Memory changes before the file is written and keeps the new value even if the write then
    // fails. Without a connection neither changes.
    if (item.name == name) item.value = value;
  }
  try {
    auto tx = connection_->BeginTransaction();
    SQLiteCommand cmd(*connection_);
    // This updates existing rows only. A name without a row changes nothing in the file, and the
    // method still returns true.
    cmd.SetCommandText("update main set value=? where name=?");
    SQLiteParameter(cmd).BindText(1, value.c_str());
    SQLiteParameter(cmd).BindText(2, name.c_str());
    cmd.Step();
    cmd.Finalize();
    tx.Commit();
  } catch (const SQLiteException& e) {
    LOG4("SaveMainItemInfo Error:%s", e.what());
    return false;
  } catch (...) {
    LOG4("SaveMainItemInfo Error");
    return false;
  }
  return true;
}

bool CConfigDb::IsTemplateUsable(const std::wstring& path) {
  if (GetPathType(path) != 2) return false;
  CSqliteDb db;
  bool usable = false;
  try {
    db.Open(path);
    SQLiteCommand check(*db.Connection());
    check.SetCommandText("pragma quick_check");
    SQLiteDataReader checked(check);
    // SQLite answers quick_check with the single row "ok" when it finds no damage; otherwise the
    // rows describe the problems.
    usable = check.Step() && !checked.IsNull(0) && checked.GetString(0) == "ok";
    check.Finalize();
    int tables = 0;
    SQLiteCommand cmd(*db.Connection());
    cmd.SetCommandText("select count(*) from sqlite_master where type='table' and name in ('main','version','language')");
    SQLiteDataReader reader(cmd);
    if (cmd.Step() && !reader.IsNull(0)) tables = reader.GetInt(0);
    // A file of zero bytes passes the check above as a valid empty database, but it has 0 of the 3
    // tables and is refused here.
    usable = usable && tables == 3;
  } catch (const SQLiteException& e) {
    LOG4("IsTemplateUsable Error:%s", e.what());
    usable = false;
  } catch (...) {
    usable = false;
  }
  db.Close();
  return usable;
}

std::string CConfigDb::GetVersion() const {
  ScopedLock lock(lock_);
  return version_;
}

std::string CConfigDb::GetTemplateLanguage() const {
  ScopedLock lock(lock_);
  return templateLanguage_;
}

// ---- settings ----

const MainItem* CConfigDb::FindMain(const std::string& name) const {
  // The first match wins. The pointer leads into settings_, so the caller must hold lock_ for as
  // long as it uses it and must not add or clear items meanwhile.
  for (const MainItem& item : settings_) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

std::string CConfigDb::GetMainValue(const std::string& name) const {
  bool found = false;
  return GetMainValue(name, found);
}

std::string CConfigDb::GetMainValue(const std::string& name, bool& found) const {
  ScopedLock lock(lock_);
  const MainItem* item = FindMain(name);
  // Tells a missing setting from one stored as empty text, as both return an empty string.
  found = item != nullptr;
  return item ? item->value : std::string();
}

int32_t CConfigDb::GetMainInt(const std::string& name) const {
  bool found = false;
  return GetMainInt(name, found);
}

int32_t CConfigDb::GetMainInt(const std::string& name, bool& found) const {
  // A missing setting, an empty one and one without leading digits all give 0; only found shows
  // that the row was missing.
  return LeadingInt(GetMainValue(name, found));
}

void CConfigDb::SetMainValue(const std::string& name, const std::string& value) {
  ScopedLock lock(lock_);
  // Changes memory only, and only for a name that is already listed. SaveMainItemInfo is the way
  // to the file.
  if (MainItem* item = const_cast<MainItem*>(FindMain(name))) item->value = value;
}

void CConfigDb::SetMainInt(const std::string& name, int32_t value) {
  // The longest text, "-2147483648", takes 11 characters and the closing zero, so 16 are enough.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  SetMainValue(name, text);
}

std::vector<MainItem> CConfigDb::GetMainItems() const {
  ScopedLock lock(lock_);
  return settings_;
}

std::string CConfigDb::GetStoredPasswordKey() const {
  return NormalizeStoredPasswordKey(GetMainValue(kPasswordKeySetting));
}

// ---- "Host.ini" ----

void CConfigDb::LoadHostIni() {
  ScopedLock lock(lock_);
  orvixOverride_ = false;
  // A negative index means that no site is chosen. The relay values of an earlier load then stay
  // as they were; only the orvix flag has been cleared.
  if (currentSite_ < 0) return;
  const std::string ini = WideToAnsi(GetAppDataDir(AnsiToWide(kHostIniName)));
  // The section is looked up by the site's name, so each site can have its own overrides in the
  // one file.
  const std::string section = sites_[static_cast<size_t>(currentSite_)].name;
  relayOverrideIp_ = ReadProfileString(ini, section, "ip", "", 32);
  relayOverridePort_ = ReadProfileInt(ini, section, "port", 0);
  const std::string host = ReadProfileString(ini, section, "orvix_ip", "", 32);
  const int32_t tcp = ReadProfileInt(ini, section, "orvix_tport", 33001);
  const int32_t udp = ReadProfileInt(ini, section, "orvix_uport", 33001);
  if (!host.empty()) {
    orvixOverride_ = true;
    const OrvixServerInfo server{AnsiToWide(host), AnsiToWide(host), tcp, udp};
    // A second load (another login attempt) replaces its own entry instead of adding it again.
    if (orvixOverrideEntry_ >= 0 && static_cast<size_t>(orvixOverrideEntry_) < orvixServers_.size()) {
      orvixServers_[static_cast<size_t>(orvixOverrideEntry_)] = server;
    } else {
      // The index is taken before the push: with 2 servers listed the override becomes entry 2.
      // The next load overwrites entry 2, and a site without an override removes it and sets the
      // index back to -1.
      orvixOverrideEntry_ = static_cast<int32_t>(orvixServers_.size());
      orvixServers_.push_back(server);
    }
  } else if (orvixOverrideEntry_ >= 0 && static_cast<size_t>(orvixOverrideEntry_) < orvixServers_.size()) {
    // The site chosen now has no override: the entry of an earlier choice goes.
    orvixServers_.erase(orvixServers_.begin() + orvixOverrideEntry_);
    orvixOverrideEntry_ = -1;
  }
  // A relay override needs both an address and a port above 0. With only one of them given, the
  // flag says that there is none.
  noRelayOverride_ = !(!relayOverrideIp_.empty() && relayOverridePort_ > 0);
}

std::string CConfigDb::GetRelayOverrideIp() const {
  ScopedLock lock(lock_);
  return relayOverrideIp_;
}

int32_t CConfigDb::GetRelayOverridePort() const {
  ScopedLock lock(lock_);
  return relayOverridePort_;
}

bool CConfigDb::HasOrvixOverride() const {
  ScopedLock lock(lock_);
  return orvixOverride_;
}

bool CConfigDb::IsNoRelayOverride() const {
  ScopedLock lock(lock_);
  return noRelayOverride_;
}

// ---- the user record ----

void CConfigDb::LoadUserInfo() {
  ScopedLock lock(lock_);
  const std::string name = GetMainValue("user");
  // An empty row leaves the current name alone, and the password below follows the same rule,
  // whereas the site is overwritten in every case.
  if (!name.empty()) user_.userName = name;
  const std::string stored = GetMainValue("password");
  if (!stored.empty()) user_.password = DecodeStoredPassword(stored.c_str(), GetStoredPasswordKey());
  user_.siteId = GetMainInt("defaultsite");
  // Kept apart from user_.siteId, which SetSiteId can change, so the site that was loaded from the
  // file can still be asked for.
  loadedDefaultSite_ = user_.siteId;
  loadedDefaultEngine_ = GetMainInt("defaultengine");
}

// Each getter returns a copy made under the lock. A reference would let the caller read a string
// while a setter on another thread changes it.
#define CONFIG_GETTER(type, name, expr) \
  type CConfigDb::name() const {        \
    ScopedLock lock(lock_);             \
    return expr;                        \
  }
// Copies the whole record under one hold of the lock, so its fields belong together. Two separate
// getter calls may see a change made between them.
CONFIG_GETTER(UserInfo, GetUserInfo, user_)
CONFIG_GETTER(std::string, GetRequestVersion, user_.requestVersion)
CONFIG_GETTER(std::string, GetTokenKey, user_.tokenKey)
CONFIG_GETTER(std::string, GetUserName, user_.userName)
CONFIG_GETTER(std::string, GetPassword, user_.password)
CONFIG_GETTER(int32_t, GetLoginUserId, LeadingInt(user_.userId))
CONFIG_GETTER(std::string, GetLoginUserIdText, user_.userId)
CONFIG_GETTER(std::string, GetAvatarUrl, user_.avatarUrl)
CONFIG_GETTER(std::string, GetLoginType, loginType_)
CONFIG_GETTER(std::string, GetOpenId, openId_)
CONFIG_GETTER(std::string, GetDumpText, dumpText_)
CONFIG_GETTER(int32_t, GetSiteId, user_.siteId)
CONFIG_GETTER(int32_t, GetSitePort, user_.sitePort)
CONFIG_GETTER(int32_t, GetLoginPort, user_.loginPort)
CONFIG_GETTER(bool, IsSecureLogin, secureLogin_)
CONFIG_GETTER(int32_t, GetLoadedDefaultEngine, loadedDefaultEngine_)
CONFIG_GETTER(int32_t, GetLoadedDefaultSite, loadedDefaultSite_)
CONFIG_GETTER(int32_t, GetInitialDefaultEngine, defaultEngine_)
CONFIG_GETTER(std::string, GetLoginHost, user_.loginHost)
CONFIG_GETTER(std::string, GetLoginPath, user_.loginPath)
#undef CONFIG_GETTER

#define CONFIG_SETTER(name, type, field) \
  void CConfigDb::name(type value) {     \
    ScopedLock lock(lock_);              \
    field = value;                       \
  }
CONFIG_SETTER(SetSiteId, int32_t, user_.siteId)
CONFIG_SETTER(SetUserName, const std::string&, user_.userName)
CONFIG_SETTER(SetPassword, const std::string&, user_.password)
CONFIG_SETTER(SetTokenKey, const std::string&, user_.tokenKey)
CONFIG_SETTER(SetLoginUserId, const std::string&, user_.userId)
CONFIG_SETTER(SetAvatarUrl, const std::string&, user_.avatarUrl)
CONFIG_SETTER(SetLoginType, const std::string&, loginType_)
CONFIG_SETTER(SetOpenId, const std::string&, openId_)
#undef CONFIG_SETTER
