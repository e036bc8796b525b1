/*
 * Tests how instances of the program on one machine exclude and reach each other: the lock, the
 * private folder, the fixed-size command record, the socket channel and the registry file. Most
 * cases redirect the temporary folder through PrivateFolder, start a ChannelServer with a handler
 * lambda and talk to it from the same process. Where another process or user matters, a child is
 * forked and pipes fix the order of steps. The cases that change owner or user id need the rights
 * of root.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/instance_channel.h"
#include "platform/os/instance_lock.h"
#include "platform/os/private_dir.h"
#include "platform/os/registry_file.h"

using namespace platform;
using testing_support::TempDir;

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// Points the per-user temporary folder at a fresh folder for the test's life.
class PrivateFolder {
 public:
  // Only the path is set here; the folder "run" does not exist until the code under test makes it.
  PrivateFolder() : dir_(temp_ / "run") { setenv("CORVANE_TEMP_DIR", dir_.c_str(), 1); }
  ~PrivateFolder() { unsetenv("CORVANE_TEMP_DIR"); }
  const std::string& dir() const { return dir_; }
  const TempDir& temp() const { return temp_; }

 private:
  // Declared before dir_, because the constructor builds dir_ from temp_ and members are
  // initialised in the order of declaration.
  TempDir temp_;
  std::string dir_;
};

}  // namespace

// Two lock objects in one process exclude each other just as two processes do, so most of the test
// needs no child. The child is there for the one thing a process cannot show about itself: what
// remains after it is killed.
TEST(InstanceLock, OneHolderAtATimeAndFreedWithItsHolder) {
  PrivateFolder folder;
  InstanceLock first("app"), second("app"), other("other");
  EXPECT_EQ(first.TryAcquire(), InstanceLock::Result::kAcquired);
  EXPECT_EQ(second.TryAcquire(), InstanceLock::Result::kHeldElsewhere);
  EXPECT_EQ(other.TryAcquire(), InstanceLock::Result::kAcquired);  // names are apart
  first.Release();
  EXPECT_EQ(second.Acquire(5, 1), InstanceLock::Result::kAcquired);
  second.Release();

  // A process that ends without releasing leaves no stale lock.
  int ready[2];
  // The child reports through this pipe once it has tried the lock; without that the parent could
  // test the lock before the child holds it.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    InstanceLock held("app");
    const char c = held.TryAcquire() == InstanceLock::Result::kAcquired ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    // Keeps the lock held until the parent's SIGKILL, which runs no destructor, so Release cannot
    // be what frees it.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(first.TryAcquire(), InstanceLock::Result::kHeldElsewhere);
  kill(pid, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the next TryAcquire does not race with
  // its end.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(first.TryAcquire(), InstanceLock::Result::kAcquired);
  close(ready[0]);
  close(ready[1]);
}

// Puts the folder into one bad state after another: open to others, owned by someone else,
// replaced by a link. In each the folder functions must return an empty path.
TEST(InstanceLock, FolderOfAnotherUserOrOpenToOthersIsNotUsed) {
  PrivateFolder folder;
  ASSERT_EQ(PrivateRuntimeDir(), folder.dir() + "/");
  struct stat st{};
  ASSERT_EQ(stat(folder.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder.dir().c_str(), 0777);  // our own but open: whatever others put in it would stay
  std::string why;
  EXPECT_EQ(PrivateTempFolder("", &why), "");
  EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
  ASSERT_EQ(stat(folder.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // refused, not changed
  // Back to the good mode, so that ownership is the one thing wrong in the next step.
  chmod(folder.dir().c_str(), 0700);

  // Root can enter this folder whatever its mode, so the refusals below have to come from a check
  // of the owner.
  ASSERT_EQ(chown(folder.dir().c_str(), kOtherUid, kOtherUid), 0);  // another user's folder
  EXPECT_EQ(PrivateRuntimeDir(), "");
  EXPECT_EQ(PrivateTempFolder("sub", &why), "");
  EXPECT_NE(why.find("belongs to user"), std::string::npos) << why;
  InstanceLock lock("app");
  // A folder that cannot be used is kFailed, not kHeldElsewhere: a caller must not take it for a
  // running instance.
  EXPECT_EQ(lock.TryAcquire(), InstanceLock::Result::kFailed);
  EXPECT_EQ(ChannelPath("app"), "");

  const std::string link = folder.temp() / "link";
  // The target is the test's own existing folder, so it is the link itself that has to be refused.
  ASSERT_EQ(symlink(folder.temp().path().c_str(), link.c_str()), 0);
  setenv("CORVANE_TEMP_DIR", link.c_str(), 1);  // a link in the folder's place
  EXPECT_EQ(PrivateRuntimeDir(), "");
}

// The record travels as raw bytes, so its offsets are part of the format: two paths of 260
// two-byte units (520 bytes each), then the command at 1040, which makes 1044 bytes in all.
TEST(CopyDataCommand, LayoutPathsAndLimits) {
  EXPECT_EQ(offsetof(CopyDataCommand, firstPath), 0u);
  EXPECT_EQ(offsetof(CopyDataCommand, secondPath), 520u);
  EXPECT_EQ(offsetof(CopyDataCommand, command), 1040u);

  CopyDataCommand cmd;
  // Filled with a pattern first, so that bytes which MakeCopyDataCommand leaves unwritten show up
  // as nonzero below.
  std::memset(&cmd, 0xAB, sizeof cmd);
  // 14 wide characters but 15 UTF-16 units, since the last one needs a surrogate pair. The
  // terminating zero is thus at unit 15, which is where the loop below starts.
  const std::wstring src = L"C:\\目录\\a b.txt\U0001F600";
  ASSERT_TRUE(MakeCopyDataCommand(enCmdUploadFile, src, L"Remote:\\x", &cmd));
  EXPECT_EQ(cmd.command, enCmdUploadFile);
  EXPECT_EQ(CopyDataPath(cmd.firstPath), src);
  EXPECT_EQ(CopyDataPath(cmd.secondPath), L"Remote:\\x");
  // Everything after a path's terminating zero is zero.
  for (size_t i = src.size() + 1; i < CopyDataCommand::kPathUnits; ++i) ASSERT_EQ(cmd.firstPath[i], 0) << i;

  // The record still holds the paths of the upload, so the empty path shows that a quit command
  // clears them as well as ignoring its arguments.
  ASSERT_TRUE(MakeCopyDataCommand(enCmdQuit, L"ignored", L"ignored", &cmd));
  EXPECT_EQ(CopyDataPath(cmd.firstPath), L"");
  EXPECT_EQ(cmd.command, enCmdQuit);

  // 259 units and the terminating zero just fill the 260 of the field; 260 units leave no room for
  // the zero. Likewise 258 letters and one surrogate pair come to 260 and are refused.
  EXPECT_TRUE(MakeCopyDataCommand(enCmdDownloadFolder, std::wstring(259, L'a'), L"", &cmd));
  EXPECT_FALSE(MakeCopyDataCommand(enCmdDownloadFolder, std::wstring(260, L'a'), L"", &cmd));
  EXPECT_EQ(CopyDataPath(cmd.firstPath), L"");  // refused, never shortened
  // A surrogate pair counts two units.
  EXPECT_FALSE(MakeCopyDataCommand(enCmdUploadFile, std::wstring(258, L'a') + L"\U0001F600", L"", &cmd));

  // A record from a peer without a terminating zero ends at the field.
  for (auto& u : cmd.firstPath) u = u'x';
  EXPECT_EQ(CopyDataPath(cmd.firstPath).size(), CopyDataCommand::kPathUnits);
}

namespace {

// Builds a command request addressed to the main window class. The result of MakeCopyDataCommand
// is not passed on, so callers give paths that fit. The title has characters outside ASCII to show
// that its bytes arrive unchanged.
ChannelRequest CommandRequest(int32_t kind, const std::wstring& src, const std::wstring& dst) {
  ChannelRequest request;
  request.op = ChannelRequest::kCommand;
  request.windowClass = "CorvaneSync";
  request.windowTitle = "Corvane 同步";
  MakeCopyDataCommand(kind, src, dst, &request.command);
  return request;
}

}  // namespace

// Follows a request to the handler and its reply back, then the life of the socket file: made by
// Start, removed by Stop, and replaced when a stale one is in the way.
TEST(InstanceChannel, RequestReachesHandlerAndReplyComesBack) {
  PrivateFolder folder;
  const std::string path = ChannelPath("app");
  ASSERT_FALSE(path.empty());
  ChannelServer server;
  std::atomic<int> calls{0};
  ChannelRequest seen;
  // The handler runs while this thread is blocked in SendChannelRequest, so seen may be read once
  // the call has returned with the reply.
  ASSERT_TRUE(server.Start(path, [&](const ChannelRequest& r) {
    seen = r;
    ++calls;
    return ChannelReply{r.windowClass == "CorvaneSync", 77};
  }));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ChannelReply reply;
  ASSERT_EQ(SendChannelRequest(path, CommandRequest(enCmdDownloadFile, L"a", L"b"), &reply, 2000),
            ChannelSendResult::kOk);
  EXPECT_TRUE(reply.found);
  EXPECT_EQ(reply.result, 77);
  EXPECT_EQ(seen.op, ChannelRequest::kCommand);
  EXPECT_EQ(seen.windowTitle, "Corvane 同步");
  EXPECT_EQ(seen.command.command, enCmdDownloadFile);
  EXPECT_EQ(CopyDataPath(seen.command.secondPath), L"b");

  // The class merely begins with "CorvaneSync", so the handler's comparison fails. The exchange
  // itself is still kOk: whether the window exists is told by found, not by the send result.
  ChannelRequest find;
  find.windowClass = "CorvaneSyncLogin";
  ASSERT_EQ(SendChannelRequest(path, find, &reply, 2000), ChannelSendResult::kOk);
  EXPECT_FALSE(reply.found);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(server.RefusedCount(), 0u);

  server.Stop();
  EXPECT_NE(stat(path.c_str(), &st), 0);  // the socket went with the listener
  EXPECT_EQ(SendChannelRequest(path, find, &reply, 500), ChannelSendResult::kNoPeer);
  // A socket left behind by a crashed listener is replaced by the next one.
  {
    // Binding creates the socket file and closing does not remove it, which leaves the same trace
    // as a listener that crashed.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // The file exists but nobody listens on it; a sender gets the same kNoPeer as when the path is
  // missing.
  EXPECT_EQ(SendChannelRequest(path, find, &reply, 500), ChannelSendResult::kNoPeer);
  ASSERT_TRUE(server.Start(path, [](const ChannelRequest&) { return ChannelReply{true, 1}; }));
  EXPECT_EQ(SendChannelRequest(path, find, &reply, 2000), ChannelSendResult::kOk);
}

// A Linux socket address holds 108 bytes of path. The folders added here are 126 characters long
// by themselves, so the path passes the limit whatever the temporary folder is called.
TEST(InstanceChannel, ASocketPathPastWhatAnAddressHoldsStillConnects) {
  PrivateFolder folder;
  // A deep temporary folder: the socket's path is longer than a socket address holds.
  const std::string deep = folder.temp().path() + "/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/run";
  // Replaces the value set by PrivateFolder, whose destructor unsets the same variable at the end.
  setenv("CORVANE_TEMP_DIR", deep.c_str(), 1);
  const std::string path = ChannelPath("CorvaneSync-{A46FCC95-3662-4BD8-98A6-6AB5CB0C6892}");
  ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));
  ChannelServer server;
  ASSERT_TRUE(server.Start(path, [](const ChannelRequest&) { return ChannelReply{true, 5}; }));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // the socket is where its path says
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ChannelReply reply;
  ChannelRequest find;
  find.windowClass = "CorvaneSync";
  ASSERT_EQ(SendChannelRequest(path, find, &reply, 2000), ChannelSendResult::kOk);
  EXPECT_EQ(reply.result, 5);
  server.Stop();
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_EQ(SendChannelRequest(path, find, &reply, 500), ChannelSendResult::kNoPeer);
}

// Checks which replies carry the identity texts, and how long a text may be.
TEST(InstanceChannel, IdentityComesBackWithItsTextsAndNothingElse) {
  PrivateFolder folder;
  const std::string path = ChannelPath("app");
  ChannelServer server;
  // The handler captures this by reference, so assigning to it between two requests changes the
  // next reply.
  std::string platformName = "本地 site";
  ASSERT_TRUE(server.Start(path, [&](const ChannelRequest& r) {
    ChannelReply reply(r.windowClass == "CorvaneSync");
    if (reply.found) {
      reply.platform = platformName;
      reply.user = "alice";
      reply.userId = "1001";
    }
    return reply;
  }));
  ChannelRequest ask;
  ask.op = ChannelRequest::kIdentity;
  ask.windowClass = "CorvaneSync";
  ChannelReply reply;
  ASSERT_EQ(SendChannelRequest(path, ask, &reply, 2000), ChannelSendResult::kOk);
  EXPECT_TRUE(reply.found);
  EXPECT_EQ(reply.platform, "本地 site");
  EXPECT_EQ(reply.user, "alice");
  EXPECT_EQ(reply.userId, "1001");
  // Other requests carry no texts; a window that is not there has no identity.
  ASSERT_EQ(SendChannelRequest(path, CommandRequest(enCmdQuit, L"", L""), &reply, 2000), ChannelSendResult::kOk);
  // The handler fills in the texts for this window class whatever the operation, and reply still
  // held "alice" from before. An empty user therefore shows that the channel leaves the texts out
  // of a command's reply and that the old value is cleared.
  EXPECT_EQ(reply.user, "");
  ask.windowClass = "CorvaneSyncLogin";
  ASSERT_EQ(SendChannelRequest(path, ask, &reply, 2000), ChannelSendResult::kOk);
  EXPECT_FALSE(reply.found);
  EXPECT_EQ(reply.platform, "");
  // A text beyond the limit is cut to it, so a reader never takes an unbounded size.
  platformName.assign(5000, 'x');
  ask.windowClass = "CorvaneSync";
  ASSERT_EQ(SendChannelRequest(path, ask, &reply, 2000), ChannelSendResult::kOk);
  EXPECT_EQ(reply.platform.size(), ChannelReply::kMaxIdentityText);
  // The text that follows the shortened one still arrives whole, so the lengths sent match the cut
  // text.
  EXPECT_EQ(reply.user, "alice");
}

// Sends hand-made frames, since SendChannelRequest builds its own, and expects each to be counted
// as refused without reaching the handler.
TEST(InstanceChannel, FramesOfTheWrongShapeAreRefused) {
  PrivateFolder folder;
  const std::string path = ChannelPath("app");
  ChannelServer server;
  // The short frame announces 1044 bytes and sends 100, while the client keeps the connection open
  // for an answer. Only this limit ends that read, so it is kept small.
  server.SetReadTimeoutMs(200);
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.Start(path, [&](const ChannelRequest&) {
    ++calls;
    return ChannelReply{true, 1};
  }));
  // Raw frames: header {magic, op, classLen, titleLen, dataLen} and a body.
  auto sendRaw = [&](std::vector<uint32_t> header, size_t bodyBytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // EXPECT and not ASSERT, because the lambda returns a value and a failed ASSERT would return
    // without one.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The body is all zeros; what is wrong with a frame lies in its header or its length.
    // MSG_NOSIGNAL below keeps a listener that closes early from ending the test with SIGPIPE.
    std::vector<uint8_t> frame(header.size() * 4 + bodyBytes, 0);
    std::memcpy(frame.data(), header.data(), header.size() * 4);
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    uint8_t answer[16];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);  // 0 or -1: closed without an answer
    close(fd);
    return n;
  };
  const uint32_t magic = 0x43564943;
  // The first two cases lie one byte either side of the 1044 that a command record takes. The last
  // one has a correct header and 8 bytes too many behind the body.
  struct Case {
    const char* what;
    std::vector<uint32_t> header;
    size_t body;
  } cases[] = {
      {"command of 1043 bytes", {magic, 3, 0, 0, 1043}, 1043},
      {"command of 1045 bytes", {magic, 3, 0, 0, 1045}, 1045},
      {"find with data", {magic, 1, 0, 0, 4}, 4},
      {"identity with data", {magic, 4, 0, 0, 4}, 4},
      {"bad magic", {0x1234, 1, 0, 0, 0}, 0},
      {"unknown operation", {magic, 9, 0, 0, 0}, 0},
      {"class too long", {magic, 1, 4096, 0, 0}, 4096},
      {"short frame", {magic, 3, 0, 0, 1044}, 100},
      {"bytes after the frame", {magic, 3, 0, 0, 1044}, 1044 + 8},
  };
  uint32_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_LE(sendRaw(c.header, c.body), 0) << c.what;
    // Read right after the client saw the connection close, so the server has to count a refusal
    // before it closes.
    EXPECT_EQ(server.RefusedCount(), ++refused) << c.what;
  }
  EXPECT_EQ(calls.load(), 0);
  // The listener still serves a well-formed request afterwards.
  ChannelReply reply;
  EXPECT_EQ(SendChannelRequest(path, CommandRequest(enCmdQuit, L"", L""), &reply, 2000), ChannelSendResult::kOk);
  EXPECT_EQ(calls.load(), 1);
}

// Tests the check of the peer's user from both ends: first a child under another user sends to our
// listener, then we send to a listener run by such a child.
TEST(InstanceChannel, PeersOfAnotherUserAreRefusedBothWays) {
  TempDir temp;
  // The other user must be able to pass through the folder to reach the socket, or connecting
  // would fail before the peer check.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const std::string ours = temp / "ours.sock";
  // The child of another user connects only once our listener is up and opened to it.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Forked before the server starts, so the child has no copy of a running listener. It waits on
  // the pipe until the socket is ready.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(90);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(91);
    ChannelReply reply;
    // The send result becomes the exit status, while 90 and 91 mark a failed setup, so the parent
    // can tell them apart.
    _exit(static_cast<int>(SendChannelRequest(ours, CommandRequest(enCmdQuit, L"", L""), &reply, 2000)));
  }
  ChannelServer server;
  std::atomic<int> calls{0};
  ASSERT_TRUE(server.Start(ours, [&](const ChannelRequest&) {
    ++calls;
    return ChannelReply{true, 1};
  }));
  ASSERT_EQ(chmod(ours.c_str(), 0666), 0);  // only the peer check stands in the way now
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ChannelSendResult::kRefused));
  EXPECT_EQ(calls.load(), 0);
  // The child refuses us on its own check and may be gone before our side has taken the connection.
  for (int i = 0; i < 400 && server.RefusedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives the listener up to 400 * 5 ms = 2 s to count the refusal.
  EXPECT_EQ(server.RefusedCount(), 1u);
  server.Stop();
  close(go[0]);
  close(go[1]);

  // A listener of another user gets nothing from us.
  const std::string theirsDir = temp / "theirs";
  ASSERT_EQ(mkdir(theirsDir.c_str(), 0777), 0);
  // The child binds its socket in this folder after giving up root, so it has to own it.
  ASSERT_EQ(chown(theirsDir.c_str(), kOtherUid, kOtherUid), 0);
  const std::string theirs = theirsDir + "/x.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t listener = fork();
  if (listener == 0) {
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(90);
    ChannelServer theirServer;
    if (!theirServer.Start(theirs, [](const ChannelRequest&) { return ChannelReply{true, 5}; })) _exit(92);
    chmod(theirs.c_str(), 0666);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ChannelReply reply;
  // This handler would answer with found and 5, so kRefused shows that the sender itself turned
  // the listener down.
  EXPECT_EQ(SendChannelRequest(theirs, CommandRequest(enCmdQuit, L"", L""), &reply, 2000),
            ChannelSendResult::kRefused);
  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Many starts at once fill the listener's queue of connections while it serves one of them: a sender
// past the queue waits for room within its time rather than failing at once, and gets through once the
// listener moves on.
TEST(InstanceChannel, SendersPastAFullQueueWaitForRoom) {
  PrivateFolder folder;
  const std::string path = ChannelPath("app");
  ChannelServer server;
  std::mutex lock;
  std::condition_variable changed;
  // Both flags are guarded by lock: serving tells the test that the handler is busy, release lets
  // the handler go on.
  bool serving = false, release = false;
  ASSERT_TRUE(server.Start(path, [&](const ChannelRequest&) {
    std::unique_lock<std::mutex> guard(lock);
    serving = true;
    changed.notify_all();
    // Waiting gives up the lock, so the test can set release. The 30 s limit lets the handler end
    // even if the test stops early.
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return release; });
    return ChannelReply{true, 1};
  }));
  ChannelRequest find;
  find.windowClass = "CorvaneSync";
  ChannelSendResult first = ChannelSendResult::kFailed;
  std::thread firstSender([&] {
    ChannelReply reply;
    first = SendChannelRequest(path, find, &reply, 30000);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    // The first connection must already be taken off the queue; otherwise its place would come
    // free later and the queue would not stay full.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return serving; }));
  }
  // The queue filled up to the last place by connections that send nothing.
  std::vector<int> queued;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    // Non-blocking, because a blocking connect would wait for room here. On a full queue connect
    // fails with EAGAIN, which ends the loop.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      queued.push_back(fd);
    } else {
      // errno is read before close, which may change it.
      full = errno == EAGAIN;
      close(fd);
    }
  }
  ASSERT_TRUE(full);

  ChannelReply reply;
  // Proves that the queue is really full: with 200 ms and a handler that does not move, the sender
  // has to time out.
  EXPECT_EQ(SendChannelRequest(path, find, &reply, 200), ChannelSendResult::kTimedOut);
  ChannelSendResult late = ChannelSendResult::kFailed;
  // From here until the join reply belongs to this thread.
  std::thread lateSender([&] { late = SendChannelRequest(path, find, &reply, 30000); });
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
    changed.notify_all();
  }
  // The queued connections now end at once when the listener reads them, so they do not hold up
  // the late sender.
  for (int fd : queued) close(fd);
  firstSender.join();
  lateSender.join();
  EXPECT_EQ(first, ChannelSendResult::kOk);
  EXPECT_EQ(late, ChannelSendResult::kOk);
  EXPECT_TRUE(reply.found);
  // The handler uses lock, changed and the flags by reference. They are declared after server and
  // so are destroyed before it, which is why the listener is stopped here explicitly.
  server.Stop();
}

TEST(InstanceChannel, SendGivesUpWhenTheReceiverHangs) {
  PrivateFolder folder;
  const std::string path = ChannelPath("app");
  ChannelServer server;
  std::atomic<bool> release{false};
  ASSERT_TRUE(server.Start(path, [&](const ChannelRequest&) {
    // Hangs for up to 500 * 10 ms = 5 s unless released.
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ChannelReply{true, 1};
  }));
  ChannelReply reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendChannelRequest(path, CommandRequest(enCmdQuit, L"", L""), &reply, 100),
            ChannelSendResult::kTimedOut);
  // Less than the handler's 5 s, so a sender that waited for the handler instead of its own 100 ms
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  release = true;
}

// The sample file mixes the accepted forms: blanks around the equals sign, a key in lower case, a
// line that is neither key nor value, and a key without values.
TEST(RegistryFile, ValuesKeysAndMissingFile) {
  TempDir temp;
  const std::string file = temp / "machine.reg";
  testing_support::WriteFile(file,
                             "[SOFTWARE\\Corvane\\CorvaneSync]\n"
                             "FirstRun = 1\n"
                             "junk line\n"
                             "\n"
                             "[software\\other]\n"
                             "FirstRun=0\n"
                             "[Empty]\n");
  // FirstRun stands under two keys with different values, so a reader that ignored the key lines
  // would give the wrong text for one of them.
  struct Case {
    const char* key;
    const char* value;
    RegistryRead expect;
    const char* text;
  } cases[] = {
      {"SOFTWARE\\Corvane\\CorvaneSync", "FirstRun", RegistryRead::kOk, "1"},
      {"software\\corvane\\corvanesync", "firstrun", RegistryRead::kOk, "1"},
      {"SOFTWARE\\other", "FirstRun", RegistryRead::kOk, "0"},
      {"Empty", "FirstRun", RegistryRead::kValueMissing, ""},
      {"SOFTWARE\\Corvane\\CorvaneSync", "Other", RegistryRead::kValueMissing, ""},
      {"SOFTWARE\\Nothing", "FirstRun", RegistryRead::kKeyMissing, ""},
  };
  for (const auto& c : cases) {
    // Fresh in each round, so the empty text expected for the failing cases cannot be left over
    // from an earlier read.
    std::string text;
    EXPECT_EQ(ReadRegistryString(file, c.key, c.value, &text), c.expect) << c.key << " " << c.value;
    EXPECT_EQ(text, c.text) << c.key << " " << c.value;
  }
  std::string text;
  EXPECT_EQ(ReadRegistryString(temp / "none.reg", "Empty", "x", &text), RegistryRead::kKeyMissing);
  // The machine functions look for machine.reg in the program folder; pointing that folder at the
  // temporary one makes them read the same file.
  setenv("CORVANE_PROGRAM_DIR", temp.path().c_str(), 1);
  EXPECT_EQ(MachineRegistryPath(), file);
  EXPECT_EQ(ReadMachineRegistryString("SOFTWARE\\other", "FirstRun", &text), RegistryRead::kOk);
  unsetenv("CORVANE_PROGRAM_DIR");
}
