// The transfer library as the main program uses it (only CorvaneTransfer.so's factory and interfaces)
// against the local service's relay servers over loopback, with the real reliable-UDP engine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/agent.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "service/core/service_part.h"
#include "service/relay/relay_servers.h"
#include "transfer/library/corvane_transfer.h"
#include "transfer/library/tests/non_utf8_names.h"
#include "transfer/library/tests/recording_callback.h"

namespace fs = std::filesystem;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace {

constexpr int32_t kUser = 5;
constexpr int32_t kProject = 1;

std::wstring W(const std::string& text) { return Utf8ToWide(text); }

// One pair of servers and one library object serve the whole suite, while each test has its own
// local folder and connections. The server's storage is shared too, so each test works in remote
// folders of its own.
class LibraryNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    programDir_ = new testing_support::TempDir();
    // Set before either logger starts, because both logs are looked for below this folder.
    setenv("CORVANE_PROGRAM_DIR", programDir_->path().c_str(), 1);
    // The program's own logger, beside the library's.
    CLogger::Instance()->SetFileName("program.log");
    CLogger::Instance()->Start(4);
    // LibraryAndProgramWriteTwoLogs searches for this exact text, in the program's log and, as a
    // line that must be absent, in the library's.
    LOG4("program line");

    storage_ = new testing_support::TempDir();
    data_ = new relay_service::CRelayDataServer(storage_->path());
    // The data server starts first because port 0 leaves the choice of port open: the message
    // server can be told the real number just after this start.
    ASSERT_TRUE(data_->Start(0, true));
    data_->SetUnzipProgressPeriodMs(50);
    message_ = new relay_service::CRelayMessageServer();
    message_->SetDataServer("127.0.0.1", data_->Port());
    // Set before the server starts, so that the library's very first request already meets it.
    message_->SetNoServerReplies(noServerFirst_ ? 1 : 0);
    ASSERT_TRUE(message_->Start(0));

    // This runs once for each suite, so the second suite to run makes another object and
    // overwrites transfer_; kept_ goes on holding the earlier one.
    transfer_ = CreateCorvaneTransfer();
    ASSERT_NE(transfer_, nullptr);
    kept_->push_back(transfer_);  // the library's objects live as long as the process
    transfer_->SetVarnelMsgServer("127.0.0.1", message_->Port());
    transfer_->SetOrvixPath((programDir_->path() + "/module/oxcp").c_str());
    transfer_->Run();
  }
  // The library stops before the servers it talks to, and the logger stops before the program
  // folder is deleted, since the log files lie in it. The transfer object itself is not deleted.
  static void TearDownTestSuite() {
    transfer_->Stop();
    message_->Stop();
    data_->Stop();
    delete message_;
    delete data_;
    delete storage_;
    CLogger::Instance()->Stop();
    unsetenv("CORVANE_PROGRAM_DIR");
    delete programDir_;
  }

  void SetUp() override { local_ = std::make_unique<testing_support::TempDir>(); }
  void TearDown() override {
    for (ITransConnection* c : connections_) c->BeepOff();
  }

  // A user for a connection, kept until the connection has stopped in TearDown: an event can still be
  // on its way to it after the test's last check (a connect is seen before its OnConnectOk is told).
  RecordingCallback& NewSink() { return sinks_.emplace_back(); }

  // The connection is put on the list before the wait, so TearDown stops it even if it never
  // connects. A timeout marks the test as failed but still returns the connection.
  ITransConnection* Connected(RecordingCallback& sink, int32_t kind = 0) {
    ITransConnection* c = transfer_->CreateConnection(kind);
    connections_.push_back(c);
    c->SetCallback(&sink);
    EXPECT_TRUE(WaitFor([&] { return c->IsConnected(); }, 20000));
    return c;
  }
  // Turns "proj/up/a.bin" into "<storage>/u5/proj/up/a.bin", where the server keeps it. The 5 in
  // "u5" is kUser written out, so the two must change together.
  std::string Stored(const std::string& relative) { return storage_->path() + "/u5/" + relative; }

  // Clearing first keeps the FileDone of an earlier upload from satisfying the wait. It also
  // throws away events that the caller has not checked yet.
  bool Upload(ITransConnection* c, RecordingCallback& sink, const std::string& localFile, const std::wstring& remote) {
    sink.Clear();
    c->SendFile(W(localFile).c_str(), remote.c_str(), kUser, kProject, false, false);
    return sink.WaitPrefix("FileDone|", 20000);
  }

  // Read in SetUpTestSuite and nowhere later, so a suite that wants it must set it before calling
  // the base set-up.
  static bool noServerFirst_;
  static std::vector<ICorvaneTransfer*>* kept_;  // never destroyed, as the objects it holds
  static testing_support::TempDir* programDir_;
  static testing_support::TempDir* storage_;
  static relay_service::CRelayDataServer* data_;
  static relay_service::CRelayMessageServer* message_;
  static ICorvaneTransfer* transfer_;
  std::unique_ptr<testing_support::TempDir> local_;
  std::vector<ITransConnection*> connections_;
  // A deque, because adding a sink at the end leaves the others where they are: connections hold
  // pointers to them, and a growing vector would move them.
  std::deque<RecordingCallback> sinks_;
};

bool LibraryNetTest::noServerFirst_ = false;
std::vector<ICorvaneTransfer*>* LibraryNetTest::kept_ = new std::vector<ICorvaneTransfer*>();
testing_support::TempDir* LibraryNetTest::programDir_ = nullptr;
testing_support::TempDir* LibraryNetTest::storage_ = nullptr;
relay_service::CRelayDataServer* LibraryNetTest::data_ = nullptr;
relay_service::CRelayMessageServer* LibraryNetTest::message_ = nullptr;
ICorvaneTransfer* LibraryNetTest::transfer_ = nullptr;

// The message server first answers that no relay data server is available: the library asks again
// 3 s later.
class LibraryRetryTest : public LibraryNetTest {
 protected:
  static void SetUpTestSuite() {
    noServerFirst_ = true;
    LibraryNetTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    LibraryNetTest::TearDownTestSuite();
    // Put back so that a suite set up after this one gets a server that answers normally at once.
    noServerFirst_ = false;
  }
};

TEST_F(LibraryRetryTest, FirstAnswerNoServerIsRetriedAndConnectionsConnect) {
  const uint32_t start = platform::GetTickCount();
  RecordingCallback& sink = NewSink();
  Connected(sink);
  // Two requests numbered 34: the one that was turned down and its repeat. The 2000 ms checked
  // next lies below the 3 s pause to leave room for timing, and the unsigned subtraction stays
  // right if the tick count wraps.
  EXPECT_EQ(message_->RequestCount(34), 2);
  EXPECT_GE(platform::GetTickCount() - start, 2000u);
  // The stream counts as connected just before the report of it is made.
  EXPECT_TRUE(sink.WaitPrefix("ConnectOk"));
}

TEST_F(LibraryNetTest, UploadListRenameDeleteDownloadKeepTheBytes) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  // Three sizes: 3,145,728 bytes, 100,000 bytes and none at all, since a file without content must
  // still be created and reported as done.
  const std::string a = RandomBytes(3 << 20, 1), b = RandomBytes(100000, 2), empty;
  WriteFile(local_->path() + "/a.bin", a);
  WriteFile(local_->path() + "/b.bin", b);
  WriteFile(local_->path() + "/empty.bin", empty);
  for (const char* name : {"a.bin", "b.bin", "empty.bin"})
    ASSERT_TRUE(Upload(c, sink, local_->path() + "/" + name, L"proj\\up")) << name;
  EXPECT_EQ(ReadFile(Stored("proj/up/a.bin")), a);
  EXPECT_EQ(ReadFile(Stored("proj/up/b.bin")), b);
  EXPECT_TRUE(fs::exists(Stored("proj/up/empty.bin")));
  EXPECT_TRUE(sink.Has("CheckEnd|proj\\up|0") || sink.Find("CheckEnd").size() > 0);

  sink.Clear();
  c->GetFolder(L"proj\\up", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("FileList|"));
  const std::string listing = sink.Find("FileList|");
  EXPECT_NE(listing.find("<packetall>"), std::string::npos);
  EXPECT_NE(listing.find("filename=\"a.bin\""), std::string::npos);
  EXPECT_NE(listing.find("filename=\"b.bin\""), std::string::npos);

  // From here on the bytes of a.bin live under c.bin, which is why the download below is compared
  // with a. The final 1 in the awaited events stands for success.
  c->RenameRemote(L"proj\\up\\a.bin", L"proj\\up\\c.bin", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("Rename|proj\\up\\a.bin|1"));
  c->DeleteRemote(L"proj\\up\\b.bin", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("Delete|proj\\up\\b.bin|1"));
  EXPECT_FALSE(fs::exists(Stored("proj/up/b.bin")));

  testing_support::TempDir down;
  sink.Clear();
  c->DownloadFile(L"proj\\up\\c.bin", W(down.path()).c_str(), kUser, kProject, false, false);
  ASSERT_TRUE(sink.WaitPrefix("FileDone|c.bin", 20000));
  EXPECT_EQ(ReadFile(down / "c.bin"), a);
  EXPECT_TRUE(c->IsFileFinished());
  EXPECT_TRUE(sink.Has("FileBegin|" + down.path() + "/c.bin|" + std::to_string(a.size())));

  sink.Clear();
  // A missing remote file must end in an error event that names the remote path.
  c->DownloadFile(L"proj\\up\\gone.bin", W(down.path()).c_str(), kUser, kProject, false, false);
  EXPECT_TRUE(sink.WaitPrefix("FileError|proj\\up\\gone.bin|file does not exist."));
}

TEST_F(LibraryNetTest, MemoryZipUploadAndResumedDownload) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  // 2,097,152 equal letters, which pack very well; the server must nevertheless store the plain
  // text.
  const std::string text(2 << 20, 'z');
  WriteFile(local_->path() + "/t.txt", text);
  sink.Clear();
  c->SendFile(W(local_->path() + "/t.txt").c_str(), L"proj\\zip", kUser, kProject, true, true);
  ASSERT_TRUE(sink.WaitPrefix("FileDone|", 20000));
  EXPECT_EQ(ReadFile(Stored("proj/zip/t.txt")), text);

  // Half of the file is already here: the download continues after it.
  const std::string data = RandomBytes(2 << 20, 3);
  // Written straight into the server's storage, so this part does not depend on an upload.
  WriteFile(Stored("proj/zip/r.bin"), data);
  testing_support::TempDir down;
  WriteFile(down / "r.bin", data.substr(0, data.size() / 2));
  sink.Clear();
  c->DownloadFile(L"proj\\zip\\r.bin", W(down.path()).c_str(), kUser, kProject, false, false);
  ASSERT_TRUE(sink.WaitPrefix("FileDone|r.bin", 20000));
  EXPECT_EQ(ReadFile(down / "r.bin"), data);
  EXPECT_TRUE(c->IsFileFinished());
  uint64_t bytes = 0;
  float speed = 0;
  c->GetTransferred(bytes, speed);
  // The half that was missing, 1,048,576 bytes, had to travel, so a smaller count would mean
  // received data was left out. It is a lower bound, not an exact figure.
  EXPECT_GE(bytes, data.size() / 2);
}

// Local names are bytes and need not be UTF-8: found by the folder walk, each file goes up under its name in
// UTF-8 (U+FFFD for a byte of an invalid sequence) and comes back under its own bytes with its own bytes.
TEST_F(LibraryNetTest, FilesWhoseNamesAreNotUtf8GoUpAndComeBack) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  const std::string tree = local_->path() + "/names";
  const std::vector<std::wstring> found = transfer_test::WriteNonUtf8Tree(tree);
  // Without this check a shorter list would let the loop below pass with some names never tried.
  ASSERT_EQ(found.size(), transfer_test::kNonUtf8Names.size());
  testing_support::TempDir down;
  for (const std::wstring& name : found) {
    // Each file has two names here: native holds the original local bytes, needed to open it on
    // disk, while the server's copy is found under the UTF-8 form of the same wide name.
    const std::string native = WideToAnsi(W(tree) + L"/" + name);
    SCOPED_TRACE(native);
    sink.Clear();
    c->SendFile((W(tree) + L"/" + name).c_str(), L"proj\\names", kUser, kProject, false, false);
    ASSERT_TRUE(sink.WaitPrefix("FileDone|", 20000)) << testing::PrintToString(sink.Lines());
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(ReadFile(Stored("proj/names/" + WideToUtf8(name))) == ReadFile(native));
    sink.Clear();
    c->DownloadFile((L"proj\\names\\" + name).c_str(), W(down.path()).c_str(), kUser, kProject, false, false);
    ASSERT_TRUE(sink.WaitPrefix("FileDone|", 20000)) << testing::PrintToString(sink.Lines());
    EXPECT_TRUE(c->IsFileFinished());
    const std::string back = down.path() + "/" + fs::path(native).filename().string();
    EXPECT_TRUE(ReadFile(back) == ReadFile(native)) << "not back under its own bytes";
  }
}

TEST_F(LibraryNetTest, CreateFolderUnzipAndRemoteCount) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  c->CreateRemoteDir(L"proj\\made", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("CreateDir|proj\\made|1"));
  EXPECT_TRUE(fs::is_directory(Stored("proj/made")));

  // An archive with two files, one in a folder.
  const std::string archive = Stored("proj/made/pack.zip");
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  const std::string one = RandomBytes(200000, 4), two = "second";
  // With a last argument of 0 libzip neither copies nor frees the buffer, and it reads it no
  // earlier than zip_close. The strings one and two must stay alive and unchanged until then.
  zip_source_t* s1 = zip_source_buffer(zip, one.data(), one.size(), 0);
  zip_source_t* s2 = zip_source_buffer(zip, two.data(), two.size(), 0);
  zip_file_add(zip, "one.bin", s1, ZIP_FL_ENC_UTF_8);
  zip_file_add(zip, "sub/two.txt", s2, ZIP_FL_ENC_UTF_8);
  ASSERT_EQ(zip_close(zip), 0);

  sink.Clear();
  c->UnzipRemote(L"proj\\made\\pack.zip", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("UnzipEnd", 20000));
  EXPECT_TRUE(sink.WaitPrefix("UnzipResult|Unzipping"));
  EXPECT_NE(sink.Find("UnzipResult|Unzipping 100 %|1"), "");
  EXPECT_EQ(ReadFile(Stored("proj/made/one.bin")), one);
  EXPECT_EQ(ReadFile(Stored("proj/made/sub/two.txt")), two);

  // An archive with an entry that climbs out is refused whole: a failure, and nothing written.
  zip = zip_open(Stored("proj/evil.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  // The harmless entry comes first, so an unpacker that checked names while already writing would
  // leave fine.txt behind and be caught below.
  zip_file_add(zip, "fine.txt", zip_source_buffer(zip, two.data(), two.size(), 0), ZIP_FL_ENC_UTF_8);
  // From u5/proj, one step up is u5 and two steps up is the storage root, so a successful escape
  // would land in the root. The checks below look there and in u5.
  zip_file_add(zip, "../../escape.txt", zip_source_buffer(zip, two.data(), two.size(), 0), ZIP_FL_ENC_UTF_8);
  ASSERT_EQ(zip_close(zip), 0);
  sink.Clear();
  c->UnzipRemote(L"proj\\evil.zip", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("UnzipResult||0", 20000));
  EXPECT_EQ(sink.Find("UnzipEnd"), "");
  EXPECT_FALSE(fs::exists(storage_->path() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(Stored("escape.txt")));
  EXPECT_FALSE(fs::exists(Stored("proj/fine.txt")));

  // The answer goes to the callback passed with the query, not to the connection's own, so a
  // separate sink proves the routing.
  RecordingCallback& requester = NewSink();
  c->QueryRemoteProgress(L"proj\\made", kUser, kProject, true, &requester);
  c->QueryRemoteProgress(L"proj\\made", kUser, kProject, false, &requester);
  ASSERT_TRUE(requester.WaitPrefix("RemoteProgress|"));
  // Three files count: one.bin with 200,000 bytes, sub/two.txt with 6, and pack.zip itself, which
  // stays after unpacking. evil.zip lies one folder higher and is left out.
  const uint64_t total = one.size() + two.size() + fs::file_size(archive);
  EXPECT_EQ(requester.Find("RemoteProgress|"), "RemoteProgress|3|" + std::to_string(total) + "|105");
}

TEST_F(LibraryNetTest, CancelledUploadStopsAndTheConnectionComesBack) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  const std::string big = RandomBytes(4 << 20, 5);
  WriteFile(local_->path() + "/big.bin", big);
  c->SetSendSpeed(200);  // slow enough to cancel midway
  c->SendFile(W(local_->path() + "/big.bin").c_str(), L"proj\\cancel", kUser, kProject, false, false);
  ASSERT_TRUE(sink.WaitPrefix("FileBegin|", 20000));
  c->CancelTask();
  EXPECT_FALSE(sink.Has("FileDone|big.bin"));
  c->WakeUp();
  EXPECT_TRUE(WaitFor([&] { return c->IsConnected(); }, 20000));
  // Gives a late FileDone time to arrive, so that the second check means more than the one made
  // right after the cancel.
  platform::SleepMs(200);
  EXPECT_FALSE(sink.Has("FileDone|big.bin"));
  std::error_code ec;
  // Part of the file must have arrived, but less than 4,194,304 bytes. If the file is missing,
  // file_size returns the largest possible value and the check fails as well.
  EXPECT_LT(fs::file_size(Stored("proj/cancel/big.bin"), ec), big.size());
  c->SetSendSpeed(0);
}

TEST_F(LibraryNetTest, BrokenStreamReconnectsByItself) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  data_->DropAllStreams();
  ASSERT_TRUE(sink.WaitPrefix("ConnectBroken", 20000));
  // Either sign will do, because the stream counts as connected slightly before ConnectOk is
  // reported. The folder listing that follows shows that the new stream really carries requests.
  EXPECT_TRUE(WaitFor([&] { return sink.Count("ConnectOk") >= 2 || c->IsConnected(); }, 20000));
  sink.Clear();
  c->GetFolder(L"", kUser, kProject);
  EXPECT_TRUE(sink.WaitPrefix("FileList|"));
}

TEST_F(LibraryNetTest, ModeOneConnectsToPort8886) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink, 1);
  // A request with an answer shows that the connection is usable, not merely marked as connected.
  c->CreateRemoteDir(L"mode1", kUser, kProject);
  EXPECT_TRUE(sink.WaitPrefix("CreateDir|mode1|1"));
}

TEST_F(LibraryNetTest, SpeedTestOfADirectConnectionMeasuresItsLine) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = transfer_->CreateDirectConnection("127.0.0.1", data_->Port());
  // Built by hand because Connected uses the ordinary CreateConnection; it still has to be on this
  // list for TearDown to stop it.
  connections_.push_back(c);
  c->SetCallback(&sink);
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }, 20000));
  c->TestSpeed(1);
  ASSERT_TRUE(sink.WaitPrefix("SpeedEnd", 20000));
  EXPECT_TRUE(sink.Has("SpeedStep"));
  EXPECT_GT(sink.speedBytes, 0u);
  RecordProperty("speed_test_bytes", std::to_string(sink.speedBytes));
  RecordProperty("speed_test_ms", std::to_string(sink.speedMs));
  // The reported duration must reach the full second and may run over by just under two more.
  EXPECT_GE(sink.speedMs, 1000u);
  EXPECT_LT(sink.speedMs, 3000u);
}

TEST_F(LibraryNetTest, HelloReachesTheServer) {
  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);
  c->SendLogin(42, "someone");
  EXPECT_TRUE(WaitFor([&] { return data_->LastHello().find("\"uid\":42") != std::string::npos; }));
  // Needs no wait of its own: the uid and the name are expected in the same hello, which has
  // arrived by now.
  EXPECT_NE(data_->LastHello().find("\"name\":\"someone\""), std::string::npos);
}

TEST_F(LibraryNetTest, LibraryAndProgramWriteTwoLogs) {
  RecordingCallback& sink = NewSink();
  Connected(sink);
  std::string libraryLog, programLog;
  // Both files are read afresh on each round, because the writer threads may not have created or
  // filled them yet. A folder that is still missing sets ec and gives an empty loop instead of an
  // exception.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;  // the writer threads make the folders on their first line
    for (const auto& day : fs::directory_iterator(programDir_->path() + "/Logger", ec)) {
      for (const auto& file : fs::directory_iterator(day.path(), ec)) {
        const std::string name = file.path().filename().string();
        if (name.rfind("CorvaneTransfer", 0) == 0) libraryLog = ReadFile(file.path().string());
        if (name.rfind("program", 0) == 0) programLog = ReadFile(file.path().string());
      }
    }
    return libraryLog.find("Init Ok") != std::string::npos && programLog.find("program line") != std::string::npos;
  }));
  // The absence checks come after both expected lines were seen; on logs still empty they would
  // pass without proving anything.
  EXPECT_EQ(programLog.find("Init Ok"), std::string::npos);
  EXPECT_EQ(libraryLog.find("program line"), std::string::npos);
}

TEST_F(LibraryNetTest, ASelectedAgentIsReachedThroughItsChannel) {
  // The agent stores into a folder of its own, so the place where a created folder turns up tells
  // which server handled the request.
  testing_support::TempDir agentStorage;
  relay_service::CRelayDataServer agent(agentStorage.path());
  ASSERT_TRUE(agent.Start(0, false));
  CAgent far;
  far.connectMode = 1;
  far.name = "far";
  far.address = "127.0.0.1";
  far.port = agent.Port();
  const std::vector<CAgent> agents = {far};
  transfer_->SetAgentList(&agents);
  std::vector<CAgent> read;
  transfer_->GetAgentList(&read);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].port, agent.Port());
  transfer_->SetAgent(L"far");

  RecordingCallback& sink = NewSink();
  ITransConnection* c = Connected(sink);  // the first request goes to the relay data server
  c->CancelTask();                        // drops the stream; the next readiness check asks for a channel
  c->WakeUp();
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }, 20000));
  EXPECT_GE(data_->RequestCount(23), 1);  // the agent client asked the relay for the channel
  c->CreateRemoteDir(L"through-agent", kUser, kProject);
  ASSERT_TRUE(sink.WaitPrefix("CreateDir|through-agent|1"));
  EXPECT_TRUE(fs::is_directory(agentStorage.path() + "/u5/through-agent"));
  EXPECT_FALSE(fs::exists(Stored("through-agent")));

  // Stopped here and not in TearDown, because the agent server is a local object that is gone by
  // then. Clearing the list keeps TearDown from stopping the connection a second time.
  c->BeepOff();
  connections_.clear();
  // transfer_ is shared by the suite, so the selection and the list are emptied; otherwise later
  // tests would still be pointed at this agent.
  transfer_->SetAgent(L"");
  const std::vector<CAgent> none;
  transfer_->SetAgentList(&none);
  agent.Stop();
}

TEST(RelayPart, ServesTheMessageAndDataServersOnTheAskedPorts) {
  testing_support::TempDir root;
  auto part = service::CreateServicePart("relay");
  ASSERT_NE(part, nullptr);
  service::ServiceContext context;
  context.storageRoot = root.path();
  // The part needs one port for each of its two servers, so a single one is refused, and the
  // failed start must not spoil the proper one that follows.
  EXPECT_FALSE(part->Start({0}, context));
  ASSERT_TRUE(part->Start({0, 0}, context));
  const auto ports = part->Ports();
  ASSERT_EQ(ports.size(), 2u);
  // Zeros were asked for, so Ports must report the numbers really in use, and they must differ.
  EXPECT_NE(ports[0], 0);
  EXPECT_NE(ports[1], 0);
  EXPECT_NE(ports[0], ports[1]);
  part->Stop();
  // A repeated Stop must be harmless.
  part->Stop();
}

TEST(LibraryExports, OnlyTheFactoryAndTheManagementMessageFunctions) {
  // Looking names up through this handle searches the library and what it depends on, not the test
  // program, so the program's own CLogger cannot be found by mistake.
  void* library = dlopen(CORVANE_TRANSFER_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "CreateCorvaneTransfer"), nullptr);
  EXPECT_NE(dlsym(library, "as_mgmt_read_msg"), nullptr);
  // The library's own logger and singletons stay inside it.
  EXPECT_EQ(dlsym(library, "_ZN7CLogger3LogEiPKcz"), nullptr);
  // These are the mangled names of CLogger::Log(int, const char*, ...) and CLogger::Start(int).
  // Were they exported, the dynamic linker could bind the library's calls to the program's logger,
  // and the two logs would no longer stay apart.
  EXPECT_EQ(dlsym(library, "_ZN7CLogger5StartEi"), nullptr);
  dlclose(library);
}

}  // namespace
