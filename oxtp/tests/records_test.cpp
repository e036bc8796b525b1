/*
 * Checks how a location turns its paths into a list file and a command line option, and how
 * transfer statistics build up from a sequence of messages. The location tests steer the folder of
 * the list file through environment variables, which are put back when a test ends. The statistics
 * tests hand ready-made records straight to the update methods, without any wire text, and read
 * the totals after the steps that matter. Order counts there, since a later message is judged
 * against the file that is current.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "foundation/testing/temp_dir.h"
#include "oxtp/exceptions.h"
#include "oxtp/location.h"
#include "oxtp/mgmt_message.h"
#include "oxtp/stats.h"

using namespace Orvix::OxtpManager;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvOverride {
 public:
  // A null value removes the variable. The old value is copied into a string first, because the
  // pointer from getenv may not survive the setenv that follows.
  void Set(const char* name, const char* value) {
    saved_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    // Goes backwards so that the oldest value wins when a name was set twice: with "a" changed to
    // "b" and then "c", it restores "b" and then "a".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable did not exist, which differs from an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the command number but not the Type field. The version matters to the statistics, which
// derive the session counters differently for version 1.
std::unique_ptr<MgmtMessage> Msg(int command, std::initializer_list<std::pair<int, const char*>> fields, uint16_t version = 2) {
  auto m = NewMgmtMessage();
  m->version = version;
  m->command = command;
  for (const auto& [f, v] : fields) m->Set(f, v);
  return m;
}

TEST(Location, PairListInByteOrderFirstEntryKept) {
  testing_support::TempDir tmp;
  // Declared after the folder, so the variables are restored before the folder goes away.
  EnvOverride env;
  env.Set("TMPDIR", tmp.path().c_str());
  LocationImpl l(false);
  l.AddPath("b", "y");
  l.AddPath("a", "x");
  // A repeated source keeps its first destination, "x", and the empty source below is dropped,
  // which leaves two paths.
  l.AddPath("a", "other");
  l.AddPath("", "ignored");
  EXPECT_EQ(l.PathCount(), 2u);
  EXPECT_EQ(l.FirstPath(), "a");
  const std::string opt = l.PathListOption();
  ASSERT_EQ(opt.rfind("--file-pair-list=", 0), 0u) << opt;
  const std::string file = opt.substr(strlen("--file-pair-list="));
  EXPECT_EQ(file.rfind(tmp.path(), 0), 0u);
  // Source and destination take alternate lines, ordered by source and not by the order of adding.
  EXPECT_EQ(testing_support::ReadFile(file), "a\r\nx\r\nb\r\ny\r\n");
  l.DeletePathListFile();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Location, OneArgumentMakesAPlainListAndTmpWinsOverTemp) {
  testing_support::TempDir tmp, temp;
  EnvOverride env;
  // Cleared so that the choice lies between TMP and TEMP alone.
  env.Set("TMPDIR", nullptr);
  env.Set("TMP", tmp.path().c_str());
  env.Set("TEMP", temp.path().c_str());
  LocationImpl l(false);
  l.AddPath("p1", "d1");
  // A single path without a destination turns the whole list into a plain one, so "d1" does not
  // appear in the file.
  l.AddPath("p2");
  const std::string opt = l.PathListOption();
  ASSERT_EQ(opt.rfind("--file-list=", 0), 0u) << opt;
  const std::string file = opt.substr(strlen("--file-list="));
  EXPECT_EQ(file.rfind(tmp.path(), 0), 0u);
  EXPECT_EQ(testing_support::ReadFile(file), "p1\r\np2\r\n");
  l.DeletePathListFile();
}

TEST(Location, PathListFailureThrowsAndEmptyListGivesNothing) {
  EnvOverride env;
  env.Set("TMPDIR", "/nonexistent-folder-for-oxtp");
  LocationImpl l(false);
  // An empty list returns before any file is created, so the bad folder does no harm until a path
  // is added.
  EXPECT_EQ(l.PathListOption(), "");
  l.AddPath("x");
  try {
    l.PathListOption();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.GetMessage().find("Unable to create temp file (/nonexistent-folder-for-oxtp/"), std::string::npos);
    EXPECT_NE(e.GetMessage().find(") for transfer, transfer aborted."), std::string::npos);
  }
}

TEST(Location, RemoteEndAccessorsAndIpv6) {
  std::unique_ptr<Location> r(Location::CreateRemote("::1", "u", "pw"));
  EXPECT_TRUE(r->IsRemote());
  // The returned host is a copy that the caller must release with free.
  char* host = r->GetHost();
  EXPECT_STREQ(host, "::1");
  free(host);
  EXPECT_TRUE(static_cast<LocationImpl*>(r.get())->IsIpv6Host());
  std::unique_ptr<Location> v4(Location::CreateRemote("10.0.0.1", "u", "pw"));
  EXPECT_FALSE(static_cast<LocationImpl*>(v4.get())->IsIpv6Host());
  std::unique_ptr<Location> local(Location::CreateLocal());
  EXPECT_FALSE(local->IsRemote());
  EXPECT_EQ(static_cast<LocationImpl*>(local.get())->ByteRangeOption(), "");
}

// The total is the sum of finished files plus the current one: 5, then 7, then 9 once the STOP
// closes the file. The same name afterwards starts a new file, and its 1 byte gives 9 + 1 = 10.
TEST(Stats, NewFileTotalsAndRemoval) {
  Stats s;
  s.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "f"}, {kFWritten, "5"}, {kFSize, "9"}}));
  EXPECT_TRUE(s.NewFile());
  EXPECT_EQ(s.get_total_bytes_written(), 5u);  // the current file counts while it transfers
  s.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "f"}, {kFWritten, "7"}}));
  EXPECT_FALSE(s.NewFile());
  EXPECT_EQ(s.get_total_bytes_written(), 7u);
  s.UpdateFromStats(*Msg(kCmdStop, {{kFFile, "f"}, {kFWritten, "9"}}));
  EXPECT_EQ(s.get_total_bytes_written(), 9u);
  EXPECT_EQ(s.FilesCompleted(), 1u);
  s.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "f"}, {kFWritten, "1"}}));
  EXPECT_TRUE(s.NewFile());  // removed by the STOP, so new again
  EXPECT_EQ(s.get_total_bytes_written(), 10u);
}

// Version 2 messages carry the session counters themselves. For version 1 they are derived: f adds
// 50 - 10 = 40 bytes and g adds 20, while the loss is the last part of "1/2/7" plus "5", so 7 + 5
// = 12.
TEST(Stats, SessionCountersByProtocolVersion) {
  Stats v2;
  v2.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "f"}, {kFLoss, "3"}, {kFTransferBytes, "100"}}));
  EXPECT_EQ(v2.Snapshot().session_loss, 3u);
  EXPECT_EQ(v2.Snapshot().session_transfer_bytes, 100u);
  Stats v1;
  v1.UpdateFromStats(*Msg(kCmdStop, {{kFFile, "f"}, {kFWritten, "50"}, {kFStartByte, "10"}, {kFBlockInfo, "1/2/7"}}, 1));
  v1.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "g"}, {kFWritten, "20"}, {kFBlockInfo, "5"}}, 1));
  EXPECT_EQ(v1.Snapshot().session_transfer_bytes, 60u);  // 40 at the end of f, then 20
  EXPECT_EQ(v1.Snapshot().session_loss, 12u);
}

TEST(Stats, ErrorsAndPreTransferCounters) {
  Stats s;
  s.UpdateFromError(*Msg(kCmdError, {{kFCode, "19"}, {kFDescription, "Authentication failure"}}));
  StatsSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.error_code, 19);
  EXPECT_EQ(snap.files_failed, 0u);  // no file was transferring
  EXPECT_EQ(snap.file_state, 0);

  Stats t;
  t.UpdateFromStats(*Msg(kCmdStats, {{kFFile, "f"}, {kFWritten, "4"}}));
  // Names no file, so the error falls on the current file f, which becomes failed with state 2.
  t.UpdateFromError(*Msg(kCmdError, {{kFCode, "28"}, {kFWritten, "4"}, {kFDescription, "Cancelled by user"}}));
  snap = t.Snapshot();
  EXPECT_EQ(snap.file_state, 2);
  EXPECT_EQ(snap.file_code, 28);
  EXPECT_EQ(snap.files_failed, 1u);

  // Names its own file, which replaces f as the current one. The code 260 is 256 + 4, so 4
  // remains.
  t.UpdateFromError(*Msg(kCmdFileError, {{kFFile, "g"}, {kFCode, "260"}, {kFWritten, "1"}}));
  EXPECT_EQ(t.Snapshot().file_code, 4);  // low 8 bits
  EXPECT_EQ(t.Snapshot().file_name, "g");

  t.UpdatePreTransfer(*Msg(kCmdStats, {{kFTransfersPassed, "3"}, {kFManifestFile, "m"}}));
  EXPECT_EQ(t.Snapshot().transfers_passed, 3u);
  // The DONE resets the pre-transfer values, the manifest name included.
  t.UpdatePreTransfer(*Msg(kCmdDone, {}));
  EXPECT_EQ(t.Snapshot().transfers_passed, 0u);
  EXPECT_EQ(t.Snapshot().manifest_file, "");
}

}  // namespace
