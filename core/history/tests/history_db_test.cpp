// The history file's operations, called directly on a prepared user file (no manager thread).
#include "core/history/tests/history_fixture.h"
#include "core/tasks/task_state.h"

using namespace history_test;

namespace {

// Calls the manager straight from the test, with no BeepOn and so no owner window or thread. The
// history pointer lasts for one test only, because the base TearDown destroys the manager.
class HistoryDb : public HistoryFolders {
 protected:
  void SetUp() override {
    // The base must run first: it copies the template history.dat and sets the folder variables
    // that PrepareUserFile works from.
    HistoryFolders::SetUp();
    history = CHistoryManager::Instance();
    ASSERT_TRUE(history->PrepareUserFile("ann"));
  }
  // Joins columns with commas and rows with a bar. The table name is pasted between double quotes,
  // so a caller must double each quote inside the name. An errorfiles value not yet written shows
  // as a dash.
  std::string Rows(const std::string& table = kSite) {
    return QueryRows(UserFile(), "select local,remote,request,currentfile,type,progress,bfile,errors,errorfiles from \"" +
                                 table + "\"");
  }
  CHistoryManager* history = nullptr;
};

TEST_F(HistoryDb, OutsideTextIsStoredAndMatchedAsItStands) {
  // Quotes in paths and in the site's name are data, never SQL.
  const std::string odd = "/home/o'neil/\"x\"'); drop table dump; --";
  UseSite("Site \"A\" b");
  history->AddHistory(odd, "R\\'q", "f'1", "", 0, 12.5f, true);
  history->AddHistory("/b", "R", "f2", "", 1, 0, false);
  EXPECT_EQ(Rows("Site \"\"A\"\" b"), odd + ",R\\'q,f'1,,0,12.5,1,0,-|/b,R,f2,,1,0.0,0,0,-");
  // The row is found by local, remote and request; the remaining arguments replace currentfile,
  // progress, errors and errorfiles. The row for /b must stay as it was.
  history->UpdateHistory(odd, "R\\'q", "f'1", "f'1", 100, 2, "a'b;c");
  EXPECT_EQ(Rows("Site \"\"A\"\" b"), odd + ",R\\'q,f'1,f'1,0,100.0,1,2,a'b;c|/b,R,f2,,1,0.0,0,0,-");
  // The count can only be answered while the dump table exists, so the drop text inside the path
  // was stored and not run.
  EXPECT_EQ(QueryRows(UserFile(), "select count(*) from dump"), "0");
  // Each site keeps its own table.
  UseSite(kSite);
  history->AddHistory("/c", "R", "f3", "", 0, 0, true);
  EXPECT_EQ(Rows(), "/c,R,f3,,0,0.0,1,0,-");
}

TEST_F(HistoryDb, UpdateAndDeleteMatchTheirKeys) {
  StartLog();
  history->AddHistory("/a", "R", "f", "", 0, 0, true);
  history->AddHistory("/a", "R", "f", "", 0, 0, true);  // a duplicate row
  history->AddHistory("/a", "R", "f", "", 1, 0, true);  // same paths, another kind
  // No such task: nothing changes, nothing is logged.
  history->UpdateHistory("/none", "R", "f", "x", 50, 0, "");
  // ReadLog stops and destroys the logger, so this check covers the three adds and the update, but
  // not the delete below.
  EXPECT_EQ(ReadLog().find("Error"), std::string::npos);
  // Deleting takes every duplicate of that kind and only that kind.
  history->DeleteHistory("/a", "R", "f", 0);
  EXPECT_EQ(Rows(), "/a,R,f,,1,0.0,1,0,-");
}

TEST_F(HistoryDb, RowsLoadByPositionWithDefaultsForNull) {
  // A raw insert needs the table to exist already, whereas AddHistory works without this call.
  history->CreateTable(kSite);
  // Progress is given as text, and the second row sets local alone, leaving the loader to supply
  // the rest.
  ExecSql(UserFile(), "insert into \"Main site\"(local,remote,request,currentfile,type,progress,bfile,errors,"
                   "errorfiles) values('/a','R','f','cur',1,'37.5',0,3,'e1');"
                   "insert into \"Main site\"(local) values('/n');");
  history->ReadHistoryData();
  const auto& rows = history->LoadedItems();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->currentFile, "cur");
  EXPECT_FLOAT_EQ(rows[0]->progress, 37.5f);
  EXPECT_FALSE(rows[0]->bFile);
  EXPECT_EQ(rows[0]->errors, 3);
  EXPECT_EQ(rows[0]->errorFiles, "e1");
  EXPECT_EQ(rows[1]->local, "/n");
  // A missing type reads as 1 and a missing bfile as true, not as zero and false.
  EXPECT_EQ(rows[1]->type, 1);
  EXPECT_EQ(rows[1]->progress, 0.0f);
  EXPECT_TRUE(rows[1]->bFile);
}

TEST_F(HistoryDb, NumbersOfARowAreBoundedBeforeUse) {
  struct Row {
    // Quoted in the SQL below, so it can carry text such as nan; errors goes in unquoted as a
    // number.
    const char* progress;
    const char* errors;
    float progressRead;
    int32_t errorsRead;
  } rows[] = {
      {"1e28", "0", 100.0f, 0},  // past any percentage (a task page's text overran)
      {"1e400", "0", 100.0f, 0},  // infinity
      {"nan", "0", 0.0f, 0},
      {"-5", "-3", 0.0f, 0},
      {"99.5", "2147483648", 99.5f, 2147483647},  // the counter saturates
  };
  history->CreateTable(kSite);
  std::string sql;
  for (const Row& r : rows) {
    sql += std::string(
               "insert into \"Main site\"(local, remote, request, currentfile, type, progress, bfile, errors, "
               "errorfiles) values('/l','R','f','c',1,'") +
           r.progress + "',1," + r.errors + ",'');";
  }
  ExecSql(UserFile(), sql);
  history->ReadHistoryData();
  const auto& loaded = history->LoadedItems();
  // Stops the test on a mismatch, since the loop pairs loaded items with rows by index and relies
  // on insertion order.
  ASSERT_EQ(loaded.size(), std::size(rows));
  for (size_t i = 0; i < loaded.size(); ++i) {
    SCOPED_TRACE(rows[i].progress);
    EXPECT_EQ(loaded[i]->progress, rows[i].progressRead);
    EXPECT_EQ(loaded[i]->errors, rows[i].errorsRead);
  }
}

TEST_F(HistoryDb, ATasksCountsAreKeptAndATableOfTheFirstFormGainsThem) {
  // A user's file whose table has only the first nine columns, with a row in it.
  ExecSql(UserFile(), "create table \"Main site\"(local CHAR(256), remote CHAR(256), request CHAR(1024), "
                      "currentfile CHAR(256), type INT, progress FLOAT, bfile BOOL, errors INT, errorfiles CHAR(25600));"
                      "insert into \"Main site\" values('/old','R','f','',0,'10',1,0,NULL);");
  // Both byte counts exceed 2147483647, so a signed 32-bit step on the way to the file or back
  // would change them.
  const TaskCounts counts{.files = 300, .filesDone = 120, .totalBytes = 6000000000ull, .doneBytes = 2500000000ull};
  history->AddHistory("/a", "R", "f", "", 0, 40.0f, true);
  history->UpdateHistory("/a", "R", "f", "cur", 41.5f, 0, "", counts);
  history->ReadHistoryData();
  const auto& rows = history->LoadedItems();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->local, "/old");
  // The row written before the count columns existed loads with default counts instead of failing.
  EXPECT_EQ(rows[0]->counts, TaskCounts());
  EXPECT_EQ(rows[1]->counts, counts);

  // Restored into a task, done counts never pass their totals.
  CTaskState task;
  // Each done value is cut to its own total: 9 of 3 files becomes 3, and 250 of 100 bytes becomes
  // 100.
  task.SetHistoryCounts(TaskCounts{.files = 3, .filesDone = 9, .totalBytes = 100, .doneBytes = 250});
  EXPECT_EQ(task.Counts(), (TaskCounts{.files = 3, .filesDone = 3, .totalBytes = 100, .doneBytes = 100}));
}

TEST_F(HistoryDb, VersionIsTheLastSecondColumnThatHasOne) {
  const std::string file = root / "v.dat";
  // The columns are named a, b and c, so the version has to be found by position. Row 3 holds NULL
  // there and is passed over, leaving 2.0 from row 2.
  ExecSql(file, "create table version(a, b, c); insert into version values(1,'1.0',0);"
             "insert into version values(2,'2.0',0); insert into version values(3,NULL,0);");
  EXPECT_EQ(history->ReadVersion(AnsiToWide(file)), "2.0");
  // A missing file reads as empty and is not created.
  EXPECT_EQ(history->ReadVersion(AnsiToWide(root / "none.dat")), "");
  // SQLite by default creates a missing database when it opens one, so a plain read could leave an
  // empty file behind.
  EXPECT_FALSE(std::filesystem::exists(root / "none.dat"));
  EXPECT_EQ(history->ReadVersion(AnsiToWide(program + "/history.dat")), "1.0.0.1");
}

TEST_F(HistoryDb, SentDumpsLeaveThePendingList) {
  history->AddDumpItem("/d/one.dmp", kSite, "ann");
  history->AddDumpItem("/d/it's.dmp", kSite, "");
  // Loads the pending list from the file; PendingDumps is read after it, and it is called again
  // once a dump is marked sent.
  history->CheckDumpFile();
  ASSERT_EQ(history->PendingDumps().size(), 2u);
  EXPECT_EQ(history->PendingDumps()[1].fileName, "/d/it's.dmp");
  history->SendDumpItemOk("/d/it's.dmp");
  history->CheckDumpFile();
  ASSERT_EQ(history->PendingDumps().size(), 1u);
  EXPECT_EQ(history->PendingDumps()[0].fileName, "/d/one.dmp");
  EXPECT_EQ(history->PendingDumps()[0].siteName, kSite);
  EXPECT_EQ(history->PendingDumps()[0].userName, "ann");
}

}  // namespace
