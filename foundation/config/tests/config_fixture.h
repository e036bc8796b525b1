#pragma once
// A program folder and a per-user folder in a temporary folder, and database files made from SQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/sqlite_files.h"
#include "foundation/testing/temp_dir.h"

namespace config_test {

// The shipped template's script.
inline std::string TemplateSql() { return testing_support::ReadFile(CORVANE_CONFIG_SQL); }

using testing_support::QueryRows;
inline void MakeDb(const std::string& path, const std::string& sql) { testing_support::ExecSql(path, sql); }

inline std::string MainValue(const std::string& path, const std::string& name) {
  return QueryRows(path, "select value from main where name='" + name + "'");
}

class ConfigFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    program = root / "program";
    data = root / "user/data";  // created by the start-up when missing
    std::filesystem::create_directories(program);
    setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
    setenv("CORVANE_DATA_DIR", data.c_str(), 1);
    ResetCachedFolders();
    templateFile = program + "/config.dat";
    userFile = data + "/tovconfig.dat";
  }
  void TearDown() override {
    unsetenv("CORVANE_PROGRAM_DIR");
    unsetenv("CORVANE_DATA_DIR");
    ResetCachedFolders();
  }

  // The shipped template, with extra statements run after it.
  void MakeTemplate(const std::string& extra = "") { MakeDb(templateFile, TemplateSql() + extra); }
  void MakeUserFile(const std::string& sql) {
    std::filesystem::create_directories(data);
    MakeDb(userFile, sql);
  }

  testing_support::TempDir root;
  testing_support::DebugCapture quiet;  // the logger is not started in these tests
  std::string program;
  std::string data;
  std::string templateFile;
  std::string userFile;
};

}  // namespace config_test
