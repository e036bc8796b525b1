// Build tool: makes a database file from a SQL script, for the templates of the program folder.
//   corvane_sqlgen <script.sql> <output.dat>
// The file is built under a temporary name and renamed, so that an interrupted build leaves none behind.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <script.sql> <output.dat>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream script;
  script << in.rdbuf();
  const std::string out = argv[2];
  const std::string tmp = out + ".tmp";
  unlink(tmp.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) {
    fprintf(stderr, "cannot create %s: %s\n", tmp.c_str(), db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 1;
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, script.str().c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], error ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    sqlite3_close(db);
    unlink(tmp.c_str());
    return 1;
  }
  if (sqlite3_close(db) != SQLITE_OK || rename(tmp.c_str(), out.c_str()) != 0) {
    fprintf(stderr, "cannot write %s\n", out.c_str());
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
