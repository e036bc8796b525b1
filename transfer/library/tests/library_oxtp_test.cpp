// The library's OXTP engine as the main program uses it: sessions of the OXTP job manager inside
// CorvaneTransfer.so drive the real module/oxcp against the local service's OXTP endpoint.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>

#include "foundation/base/text_convert.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/oxtp/oxtp_endpoint.h"
#include "transfer/library/corvane_transfer.h"
#include "transfer/library/tests/non_utf8_names.h"
#include "transfer/library/tests/recording_callback.h"

namespace fs = std::filesystem;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace {

constexpr const wchar_t* kUser = L"alice";
constexpr const wchar_t* kPassword = L"s3cret pass";

class LibraryOxtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    setenv("CORVANE_PROGRAM_DIR", dir_->path().c_str(), 1);
    endpoint_ = new service::oxtp::Endpoint();
    service::oxtp::EndpointOptions options;
    options.storageRoot = dir_->path() + "/storage";
    options.accounts = {{.user = "alice", .password = "s3cret pass", .publicKeyPem = ""},
                        {.user = "bob", .password = "other", .publicKeyPem = ""}};
    ASSERT_TRUE(endpoint_->Start(options));
    transfer_ = CreateCorvaneTransfer();
    transfer_->SetSpecifiedVarnel("127.0.0.1", 1);  // no relay server: this test uses the OXTP engine only
    transfer_->SetOrvixPath(OXCP_PATH);
    transfer_->Run();
  }
  static void TearDownTestSuite() {
    transfer_->Stop();
    endpoint_->Stop();
    delete endpoint_;
    unsetenv("CORVANE_PROGRAM_DIR");
    delete dir_;
  }
  void TearDown() override {
    for (ITransConnection* c : connections_) c->BeepOff();
  }
  // A user for a connection, kept until the connection has stopped in TearDown: an event can still be
  // on its way to it after the test's last check.
  RecordingCallback& NewSink() { return sinks_.emplace_back(); }
  ITransConnection* NewConnection(RecordingCallback& sink) {
    ITransConnection* c = transfer_->CreateConnection(0);
    connections_.push_back(c);
    c->SetCallback(&sink);
    return c;
  }
  std::string Stored(const std::string& relative) { return dir_->path() + "/storage/alice/" + relative; }
  int Port() const { return endpoint_->Port(); }

  static testing_support::TempDir* dir_;
  static service::oxtp::Endpoint* endpoint_;
  static ICorvaneTransfer* transfer_;
  std::vector<ITransConnection*> connections_;
  std::deque<RecordingCallback> sinks_;
};

testing_support::TempDir* LibraryOxtpTest::dir_ = nullptr;
service::oxtp::Endpoint* LibraryOxtpTest::endpoint_ = nullptr;
ICorvaneTransfer* LibraryOxtpTest::transfer_ = nullptr;

TEST_F(LibraryOxtpTest, UploadThenDownloadKeepTheBytes) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/scene.bin";
  const std::string data = RandomBytes((2 << 20) + 13, 7);
  WriteFile(local, data);
  c->SetSendSpeed(500);
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"1000/1234/proj\\scene.bin", L"127.0.0.1", kUser, kPassword, Port(),
                   Port());
  // Wakes before oxcp has connected find the session not ready, and the path waits for it.
  for (int i = 0; i < 5; ++i) {
    c->WakeUp();
    platform::SleepMs(2);
  }
  ASSERT_TRUE(sink.WaitPrefix("FileDone|" + local, 30000));
  EXPECT_TRUE(sink.Has("Connecting"));
  EXPECT_TRUE(sink.Has("ConnectOk"));
  EXPECT_TRUE(sink.WaitPrefix("FileBegin|"));
  EXPECT_TRUE(sink.Has("FileDone|"));  // the file's own stop, without a path
  EXPECT_TRUE(c->IsFileFinished());
  EXPECT_EQ(ReadFile(Stored("1000/1234/proj/scene.bin")), data);
  uint64_t fileBytes = 0, sessionBytes = 0;
  float fraction = 0;
  c->GetSizes(fileBytes, sessionBytes, fraction);
  // The file's end carries its counts, also when it came before the first progress report.
  EXPECT_GT(sessionBytes, 0u);
  EXPECT_LE(sessionBytes, data.size());

  // The other direction launches a session of its own.
  sink.Clear();
  const std::string back = dir_->path() + "/back/scene.bin";
  c->DownloadFileOrvix(L"1000/1234/proj\\scene.bin", Utf8ToWide(back).c_str(), L"127.0.0.1", kUser, kPassword, Port(),
                       Port());
  ASSERT_TRUE(sink.WaitPrefix("FileDone|1000/1234/proj\\scene.bin", 30000));
  EXPECT_EQ(ReadFile(back), data);
}

TEST_F(LibraryOxtpTest, WrongPasswordFailsTheSession) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/small.bin";
  WriteFile(local, "data");
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"x\\small.bin", L"127.0.0.1", L"bob", L"wrong", Port(), Port());
  EXPECT_TRUE(WaitFor([&] { return sink.Count("ConnectError") + sink.Count("ConnectBroken") > 0; }, 30000));
  EXPECT_FALSE(fs::exists(dir_->path() + "/storage/bob/x/small.bin"));
}

TEST_F(LibraryOxtpTest, TwoConnectionsWithTwoUsersEachKeepTheirSession) {
  RecordingCallback first, second;
  ITransConnection* a = NewConnection(first);
  ITransConnection* b = NewConnection(second);
  const std::string fileA = dir_->path() + "/a.bin", fileB = dir_->path() + "/b.bin";
  const std::string dataA = RandomBytes(300000, 8), dataB = RandomBytes(200000, 9);
  WriteFile(fileA, dataA);
  WriteFile(fileB, dataB);
  a->SendFileOrvix(Utf8ToWide(fileA).c_str(), L"two\\a.bin", L"127.0.0.1", kUser, kPassword, Port(), Port());
  b->SendFileOrvix(Utf8ToWide(fileB).c_str(), L"two\\b.bin", L"127.0.0.1", L"bob", L"other", Port(), Port());
  ASSERT_TRUE(first.WaitPrefix("FileDone|" + fileA, 30000));
  ASSERT_TRUE(second.WaitPrefix("FileDone|" + fileB, 30000));
  EXPECT_EQ(ReadFile(Stored("two/a.bin")), dataA);
  EXPECT_EQ(ReadFile(dir_->path() + "/storage/bob/two/b.bin"), dataB);
  EXPECT_EQ(first.Count("ConnectOk"), 1u);  // one session each, never relaunched
  EXPECT_EQ(second.Count("ConnectOk"), 1u);
}

TEST_F(LibraryOxtpTest, TheLogNamesHostAndUserButNeverThePassword) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/log.bin";
  WriteFile(local, "log me");
  c->SetSendSpeed(500);  // 500 KB/s: a target rate of 4000 kilobits per second
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"log\\log.bin", L"127.0.0.1", kUser, kPassword, Port(), Port());
  ASSERT_TRUE(sink.WaitPrefix("FileDone|" + local, 30000));
  std::string logs;
  EXPECT_TRUE(WaitFor([&] {
    logs.clear();
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_->path() + "/Logger", ec))
      if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    return logs.find("host:127.0.0.1, user:alice") != std::string::npos && logs.find(" -l4000 ") != std::string::npos;
  }));
  EXPECT_EQ(logs.find("s3cret"), std::string::npos);
  // The file's path goes into its session once: a second add would be refused as locked.
  EXPECT_EQ(logs.find("Persistent session locked"), std::string::npos);
  EXPECT_EQ(logs.find("Exception thrown"), std::string::npos);
}

// The pids of the live oxcp processes that this test process started.
std::vector<int> OxcpChildren() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(oxcp)") == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == static_cast<int>(getpid()) &&
        state != 'Z')
      pids.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return pids;
}

// A second task for another user, or for the other direction, arrives while the first task's oxcp is still
// starting, or just as its file ends. Only the session that belongs to the current task may report, and the
// replaced one must end. Besides fixed gaps, the second task is queued from the first file's begin report,
// so the first session's file end races the replacement in nearly every round.
TEST_F(LibraryOxtpTest, ATaskThatReplacesAStartingSessionIsStoredOrReportedFailed) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string first = dir_->path() + "/swap-first.bin";
  const std::string firstData = RandomBytes(40000, 21);
  WriteFile(first, firstData);
  const std::string second = dir_->path() + "/swap-second.bin";
  constexpr int kAtFirstFileBegin = -1;
  int round = 0;
  for (const bool otherDirection : {false, true}) {
    for (const int gapMs : {0, 20, 100, kAtFirstFileBegin}) {
      const int rounds = gapMs == kAtFirstFileBegin ? 20 : otherDirection ? 5 : 20;
      for (int i = 0; i < rounds; ++i, ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", " +
                     (gapMs == kAtFirstFileBegin ? std::string("at the first file's begin")
                                                 : "gap " + std::to_string(gapMs) + " ms") +
                     (otherDirection ? ", download" : ", other user"));
        sink.SetOnLine(nullptr);
        sink.Clear();
        const std::string remoteFirst = "swap/" + std::to_string(round) + "/first.bin";
        const std::string data = RandomBytes(30000 + round, 100 + round);
        std::string secondStored;
        std::string report;
        std::function<void()> queueSecond;
        if (otherDirection) {
          // The download fetches a file stored for alice beforehand.
          const std::string remote = "swap/" + std::to_string(round) + "/back.bin";
          fs::create_directories(fs::path(Stored(remote)).parent_path());
          WriteFile(Stored(remote), data);
          fs::remove(second);
          queueSecond = [=, this] {
            c->DownloadFileOrvix(Utf8ToWide(remote).c_str(), Utf8ToWide(second).c_str(), L"127.0.0.1", kUser,
                                 kPassword, Port(), Port());
          };
          report = "FileDone|" + remote;
          secondStored = second;
        } else {
          WriteFile(second, data);
          const std::string remote = "swap/" + std::to_string(round) + "/second.bin";
          queueSecond = [=, this] {
            c->SendFileOrvix(Utf8ToWide(second).c_str(), Utf8ToWide(remote).c_str(), L"127.0.0.1", L"bob",
                             L"other", Port(), Port());
          };
          report = "FileDone|" + second;
          secondStored = dir_->path() + "/storage/bob/" + remote;
        }
        std::atomic<bool> queued{false};
        if (gapMs == kAtFirstFileBegin) {
          sink.SetOnLine([&](const std::string& line) {
            if (line.rfind("FileBegin|", 0) == 0 && !queued.exchange(true)) queueSecond();
          });
        }
        c->SendFileOrvix(Utf8ToWide(first).c_str(), Utf8ToWide(remoteFirst).c_str(), L"127.0.0.1", kUser, kPassword,
                         Port(), Port());
        if (gapMs == kAtFirstFileBegin) {
          ASSERT_TRUE(WaitFor([&] { return queued.load(); }, 30000)) << testing::PrintToString(sink.Lines());
        } else {
          if (gapMs > 0) platform::SleepMs(gapMs);
          queueSecond();
        }
        // The current task ends with its file stored, never with silence. (ConnectError also comes from
        // the relay engine, which has no server here, so only the OXTP reports count.)
        ASSERT_TRUE(WaitFor([&] {
          return sink.Has(report) || sink.Count("FileError|") + sink.Count("ConnectBroken") > 0;
        }, 30000)) << testing::PrintToString(sink.Lines());
        EXPECT_TRUE(sink.Has(report)) << "the second task failed: " << testing::PrintToString(sink.Lines());
        for (const std::string& line : sink.Lines()) {
          if (line == report) {
            EXPECT_TRUE(ReadFile(secondStored) == data) << "reported done but not stored: " << line;
          } else if (line == "FileDone|" + first) {
            EXPECT_TRUE(ReadFile(Stored(remoteFirst)) == firstData) << "reported done but not stored: " << line;
          }
        }
      }
    }
  }
  sink.SetOnLine(nullptr);
  EXPECT_TRUE(WaitFor([] { return OxcpChildren().empty(); }, 15000)) << OxcpChildren().size() << " oxcp left";
}

// Tasks one after another on a connection: the next one rides the process the last one kept and reports
// as a session of its own; a cancelled task ends its process, and the next one still goes through.
TEST_F(LibraryOxtpTest, TheNextTaskRidesTheKeptSessionAndACancelDoesNotBreakIt) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  c->SetSendSpeed(1000);  // 1 MB/s: the large file takes two seconds
  const std::string small = dir_->path() + "/ride-small.bin", large = dir_->path() + "/ride-large.bin";
  const std::string smallData = RandomBytes(4096, 51), largeData = RandomBytes(2 << 20, 52);
  WriteFile(small, smallData);
  WriteFile(large, largeData);
  auto send = [&](const std::string& local, const std::string& remote) {
    sink.Clear();
    c->SendFileOrvix(Utf8ToWide(local).c_str(), Utf8ToWide(remote).c_str(), L"127.0.0.1", kUser, kPassword, Port(),
                     Port());
  };
  send(small, "ride\\1.bin");
  ASSERT_TRUE(sink.WaitPrefix("FileDone|" + small, 30000)) << testing::PrintToString(sink.Lines());
  const std::vector<int> kept = OxcpChildren();
  ASSERT_EQ(kept.size(), 1u);
  for (const char* remote : {"ride\\2.bin", "ride\\3.bin"}) {
    send(small, remote);
    ASSERT_TRUE(sink.WaitPrefix("FileDone|" + small, 30000)) << testing::PrintToString(sink.Lines());
    // The OXTP reports of the task, as a session started for it alone gives them.
    std::vector<std::string> reports;
    for (const std::string& line : sink.Lines())
      for (const char* kind : {"Connecting", "ConnectOk", "FileBegin|", "FileDone|", "FileError|", "ConnectBroken"})
        if (line.rfind(kind, 0) == 0) reports.push_back(line.rfind("FileBegin|", 0) == 0 ? "FileBegin|" : line);
    EXPECT_EQ(reports,
              (std::vector<std::string>{"Connecting", "ConnectOk", "FileBegin|", "FileDone|", "FileDone|" + small}));
    EXPECT_EQ(OxcpChildren(), kept);
  }
  EXPECT_EQ(ReadFile(Stored("ride/3.bin")), smallData);

  send(large, "ride\\cancelled.bin");
  ASSERT_TRUE(sink.WaitPrefix("FileBegin|", 30000)) << testing::PrintToString(sink.Lines());
  EXPECT_EQ(OxcpChildren(), kept);
  c->CancelTask();  // the task ends here; its session's late reports are not the next task's
  ASSERT_TRUE(WaitFor([] { return OxcpChildren().empty(); }, 15000)) << "the cancelled session's oxcp was kept";
  EXPECT_FALSE(sink.Has("FileDone|" + large));
  send(large, "ride\\after.bin");
  ASSERT_TRUE(sink.WaitPrefix("FileDone|" + large, 30000)) << testing::PrintToString(sink.Lines());
  EXPECT_EQ(ReadFile(Stored("ride/after.bin")), largeData);
}

// Local names are bytes and need not be UTF-8: found by the folder walk, each file goes up and comes back
// under its own name with its own bytes. (The remote copy is named in UTF-8.)
TEST_F(LibraryOxtpTest, FilesWhoseNamesAreNotUtf8GoUpAndComeBack) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string tree = dir_->path() + "/names";
  fs::create_directories(dir_->path() + "/names-back");
  const std::vector<std::wstring> found = transfer_test::WriteNonUtf8Tree(tree);
  ASSERT_EQ(found.size(), transfer_test::kNonUtf8Names.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const std::wstring local = Utf8ToWide(tree) + L"/" + found[i];
    const std::wstring remote = L"names\\" + std::to_wstring(i) + L"-" + found[i];
    const std::string native = WideToAnsi(local);
    SCOPED_TRACE(native);
    sink.Clear();
    c->SendFileOrvix(local.c_str(), remote.c_str(), L"127.0.0.1", kUser, kPassword, Port(), Port());
    ASSERT_TRUE(sink.WaitPrefix("FileDone|" + WideToUtf8(local), 30000)) << testing::PrintToString(sink.Lines());
    const std::wstring back = Utf8ToWide(dir_->path() + "/names-back/") + found[i];
    sink.Clear();
    c->DownloadFileOrvix(remote.c_str(), back.c_str(), L"127.0.0.1", kUser, kPassword, Port(), Port());
    ASSERT_TRUE(sink.WaitPrefix("FileDone|" + WideToUtf8(remote), 30000)) << testing::PrintToString(sink.Lines());
    // Back under the very bytes of its name, with its bytes.
    EXPECT_TRUE(ReadFile(WideToAnsi(back)) == ReadFile(native));
    EXPECT_EQ(fs::path(WideToAnsi(back)).filename().string(), fs::path(native).filename().string());
  }
}

// A tree of files; the stored and fetched copies are compared with it file by file, links not followed.
struct Tree {
  std::vector<std::string> files;  // relative paths of the regular files
  void Write(const std::string& root, int folders, int perFolder, int top) {
    for (int t = 0; t < top; ++t) Add(root, "top" + std::to_string(t) + ".bin");
    for (int d = 0; d < folders; ++d)
      for (int i = 0; i < perFolder; ++i) Add(root, "d" + std::to_string(d) + "/f" + std::to_string(i) + ".bin");
  }
  void Add(const std::string& root, const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    WriteFile(root + "/" + rel, RandomBytes(100 + files.size() % 3000, static_cast<unsigned>(files.size())));
    files.push_back(rel);
  }
  // The files of the tree that another copy lacks or holds other bytes of.
  std::vector<std::string> Differing(const std::string& root, const std::string& copy) const {
    std::vector<std::string> out;
    for (const std::string& rel : files)
      if (!fs::is_regular_file(copy + "/" + rel) || ReadFile(copy + "/" + rel) != ReadFile(root + "/" + rel))
        out.push_back(rel);
    return out;
  }
};

size_t FilesBelow(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

// Folder links (a loop, one to /etc) and a pipe are left out, as the relay engine's walk leaves them; all
// else goes up and comes back, and the task reads done.
TEST_F(LibraryOxtpTest, AFolderWithLinksGoesUpAndComesBackWholeWithoutThem) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/linked/tree";
  Tree tree;
  tree.Write(local, 10, 200, 2);
  ASSERT_EQ(tree.files.size(), 2002u);
  fs::create_directory_symlink("..", local + "/d0/loop");
  fs::create_directory_symlink("/etc", local + "/d5/etc");
  ASSERT_EQ(::mkfifo((local + "/d7/pipe").c_str(), 0644), 0);
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"linked\\tree", L"127.0.0.1", kUser, kPassword, Port(), Port());
  ASSERT_TRUE(WaitFor([&] { return sink.Has("FileDone|" + local) || sink.Count("FileError|") > 0; }, 240000));
  EXPECT_EQ(sink.Count("FileError|"), 0u) << sink.Find("FileError|");
  EXPECT_TRUE(tree.Differing(local, Stored("linked/tree")).empty());
  EXPECT_EQ(FilesBelow(Stored("linked/tree")), 2002u);
  EXPECT_EQ(sink.Count("FileDone|"), 2002u + 1);  // each file, then the task

  sink.Clear();
  const std::string back = dir_->path() + "/linked/back";
  c->DownloadFileOrvix(L"linked\\tree", Utf8ToWide(back).c_str(), L"127.0.0.1", kUser, kPassword, Port(), Port());
  ASSERT_TRUE(WaitFor([&] { return sink.Has("FileDone|linked\\tree") || sink.Count("FileError|") > 0; }, 240000));
  EXPECT_EQ(sink.Count("FileError|"), 0u) << sink.Find("FileError|");
  EXPECT_TRUE(tree.Differing(local, back).empty());
  EXPECT_EQ(FilesBelow(back), 2002u);
}

// A file of a folder that fails does not end the folder: the rest is stored, each failed file is reported
// with its own cause, and the folder's end follows.
TEST_F(LibraryOxtpTest, AFailedFileLeavesTheRestOfItsFolderGoingAndIsReportedByName) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/failing/tree";
  Tree tree;
  tree.Write(local, 2, 20, 0);
  // A folder where two files should go: those two cannot be stored.
  fs::create_directories(Stored("failing/tree/d0/f3.bin"));
  fs::create_directories(Stored("failing/tree/d1/f0.bin"));
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"failing\\tree", L"127.0.0.1", kUser, kPassword, Port(), Port());
  ASSERT_TRUE(WaitFor([&] { return sink.Has("FileDone|" + local); }, 60000));
  ASSERT_TRUE(WaitFor([&] { return OxcpChildren().empty(); }, 15000));
  ASSERT_EQ(sink.Count("FileError|"), 2u) << sink.Find("FileError|");
  for (const char* failed : {"/d0/f3.bin", "/d1/f0.bin"}) {
    const std::string prefix = "FileError|" + local + failed + "|";
    EXPECT_GT(sink.Find(prefix).size(), prefix.size()) << failed << ": no cause";
  }
  EXPECT_EQ(tree.Differing(local, Stored("failing/tree")),
            (std::vector<std::string>{"d0/f3.bin", "d1/f0.bin"}));
  EXPECT_EQ(sink.Count("FileDone|"), 38u + 1);  // the files stored, each once, then the task
}

// The bytes of the current file count up through an OXTP upload, as they do over the relay stream.
TEST_F(LibraryOxtpTest, TransferredBytesCountUpThroughAnUpload) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = NewConnection(sink);
  const std::string local = dir_->path() + "/counted.bin";
  const std::string data = RandomBytes(3 << 20, 31);
  WriteFile(local, data);
  c->SetSendSpeed(600);  // about five seconds for the file
  c->SendFileOrvix(Utf8ToWide(local).c_str(), L"counted\\counted.bin", L"127.0.0.1", kUser, kPassword, Port(),
                   Port());
  std::vector<uint64_t> seen;
  ASSERT_TRUE(WaitFor([&] {
    uint64_t bytes = 0;
    float speed = 0;
    c->GetTransferred(bytes, speed);
    if (!sink.Has("FileDone|" + local) && bytes > 0 && (seen.empty() || bytes > seen.back())) seen.push_back(bytes);
    return sink.Has("FileDone|" + local);
  }, 60000));
  EXPECT_GE(seen.size(), 2u) << "no count before the file's end";
  if (!seen.empty()) {
    EXPECT_LE(seen.back(), data.size());
  }
  EXPECT_EQ(ReadFile(Stored("counted/counted.bin")), data);
}

}  // namespace
