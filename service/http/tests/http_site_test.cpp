// The HTTP parts of the local service, and the program corvane-service started from the program folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "foundation/net/http_text.h"
#include "foundation/net/socket_link.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/process.h"
#include "platform/sync/thread.h"
#include "service/core/service_host.h"
#include "service/http/documents.h"

// POSIX leaves it to the program to declare this variable. The spawn below hands it on, so the
// service runs with the test's own environment.
extern char** environ;

namespace {

// Runs one GET on a connection of its own and gives back the answer, or a bracketed marker for the
// step that failed. The markers are plain strings, so a failed fetch shows up in the caller's
// EXPECT_EQ as a readable mismatch. When the connect or the send fails, head keeps what it held
// before.
std::string Fetch(const std::string& host, uint16_t port, bool tls, const std::string& path, std::string* head = nullptr) {
  platform::InitProcess();
  CSocketLink link;
  link.host = host;
  link.port = port;
  link.useTls = tls;
  if (!link.Connect()) return "<no connect>";
  HttpRequestInfo info;
  info.host = host;
  info.path = path;
  const std::string request = BuildGetRequest(info);
  if (!link.SendAll(request.data(), static_cast<int>(request.size()))) return "<not sent>";
  ReadHttpAnswer(link, 3000);
  std::string text(link.Data(), static_cast<size_t>(link.ReceivedLength()));
  // Saved before the completeness check gets the text, since callers compare the returned string
  // with a bare body. The blank line itself is left out; when there is none, find gives npos and
  // the whole text is copied.
  if (head) *head = text.substr(0, text.find("\r\n\r\n"));
  return IsHttpResponseComplete(text) ? text : "<incomplete>";
}

}  // namespace

// Tries the path cleaner alone, without files or a server. Leading, doubled and trailing slashes
// collapse, so "/a//b/" gives "a/b"; a "." or ".." step is refused instead of being resolved, also
// when backslashes divide the steps.
TEST(ServiceDocuments, RequestPathsStayInsideTheirFolders) {
  struct Case {
    const char* path;
    const char* clean;  // null: refused
  } cases[] = {
      {"/a/b.xml", "a/b.xml"}, {"//list.xml", "list.xml"}, {"/a//b/", "a/b"}, {"/", ""},
      {"/../etc/passwd", nullptr}, {"/a/./b", nullptr}, {"/a/..", nullptr}, {"/a\\..\\b", nullptr},
  };
  for (const auto& c : cases) {
    const auto clean = service::CleanRequestPath(c.path);
    // Refused and empty are different results: the path "/" is accepted and gives an empty string,
    // which a null expectation must not match.
    if (c.clean == nullptr) {
      EXPECT_FALSE(clean.has_value()) << c.path;
    } else {
      // Has to be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(clean.has_value()) << c.path;
      EXPECT_EQ(*clean, c.clean) << c.path;
    }
  }
}

// Puts a.xml in both folders with different contents to see which one wins, then tries to reach a
// file beside the folders by dots, by encoded dots and through links.
TEST(ServiceHttp, ServesFixturesBeforeDocumentsAndNothingOutside) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/root");
  std::filesystem::create_directories(dir.path() + "/fixtures/GET");
  testing_support::WriteFile(dir / "root/a.xml", "<root/>");
  testing_support::WriteFile(dir / "fixtures/GET/a.xml", "<fixture/>");
  testing_support::WriteFile(dir / "root/b.json", "{}");
  // Lies one step above root, so "/../secret.txt" would reach it if the dots were followed.
  testing_support::WriteFile(dir / "secret.txt", "secret");
  // Links that lead out of the folders, and one that stays inside.
  std::filesystem::create_symlink(dir / "secret.txt", dir / "root/leak.txt");
  // A link to a folder: "/up/secret.txt" has no ".." and ends in an ordinary file, so the way out
  // shows only when the step in the middle is resolved.
  std::filesystem::create_symlink(dir.path(), dir / "root/up");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "fixtures/GET/leak.txt");
  // A relative target counts from the link's own folder, so this one means root/a.xml.
  std::filesystem::create_symlink("a.xml", dir / "root/same.xml");
  // Port 0 lets the system choose a free port; the number it chose is read back from the host
  // after the start.
  service::PartPlan plan{"http", {0}, {}};
  plan.context.storageRoot = dir.path() + "/root";
  plan.context.fixtureDir = dir.path() + "/fixtures";
  service::ServiceHost host;
  std::string error;
  ASSERT_TRUE(host.Start({plan}, &error)) << error;
  const uint16_t port = host.Ports(0).at(0);
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "/a.xml"), "<fixture/>");
  std::string head;
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "//b.json", &head), "{}");
  EXPECT_NE(head.find("Content-Length: 2"), std::string::npos) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "/../secret.txt", &head), "not found");
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "/%2e%2e/secret.txt", &head), "not found");
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test. head belongs to the fetch just before it.
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  for (const char* path : {"/leak.txt", "/up/secret.txt"}) EXPECT_EQ(Fetch("127.0.0.1", port, false, path), "not found") << path;
  // No fixture has this name, so the link is followed to the document root/a.xml and not to the
  // fixture a.xml.
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "/same.xml"), "<root/>");
}

// Peers that connect and say nothing hold a thread each for the read time-out; a normal request beside
// two hundred of them is still answered at once.
TEST(ServiceHttp, SilentConnectionsDoNotHoldUpOthers) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/root");
  testing_support::WriteFile(dir / "root/a.xml", "<root/>");
  service::PartPlan plan{"http", {0}, {}};
  plan.context.storageRoot = dir.path() + "/root";
  service::ServiceHost host;
  std::string error;
  ASSERT_TRUE(host.Start({plan}, &error)) << error;
  const uint16_t port = host.Ports(0).at(0);
  // Held open until the fetch is over: closing one earlier would free its thread in the service
  // and weaken the test.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
    platform::SleepMs(2);  // the server's listen queue is short: a burst would wait for SYN retries
  }
  platform::SleepMs(50);  // every one of them accepted and waiting for its request line
  // A fixed pool of a few threads would make this wait for many read time-outs in turn, far past the
  // reader's own 3 s bound.
  const uint32_t start = platform::GetTickCount();
  // This is also the time limit, as an answer later than the reader's bound comes back as a marker
  // and not as the body. The time printed next is for information only.
  EXPECT_EQ(Fetch("127.0.0.1", port, false, "/a.xml"), "<root/>");
  std::printf("answered in %u ms beside %zu silent connections\n", platform::GetTickCount() - start, silent.size());
  for (int fd : silent) ::close(fd);
}

// Drives the real program as a child process: start, ready file, a plain and a TLS fetch, then
// SIGTERM and the exit code.
TEST(ServiceProgram, StartsFromTheProgramFolderServesAndStopsCleanly) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/root");
  testing_support::WriteFile(dir / "root/list.xml", "<sites/>");
  const std::string ready = dir / "ready";
  const std::string out = dir / "out.txt";
  std::vector<std::string> args = {CORVANE_SERVICE_PROGRAM, "--root", dir / "root", "--make-certs", dir / "certs",
                                   "--ready", ready, "http=0", "https=0"};
  // posix_spawn takes a null-terminated array of writable strings. The pointers lead into args,
  // which must therefore stay unchanged until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // the child's stdout: inherited on purpose
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(ready); }, 10000))
      << "the service did not become ready";
  // Both ports were asked for as 0, so this file is where the test learns them: a name and a port
  // for each part, in command-line order.
  std::istringstream lines(testing_support::ReadFile(ready));
  std::string name;
  int httpPort = 0, httpsPort = 0;
  lines >> name >> httpPort;
  EXPECT_EQ(name, "http");
  lines >> name >> httpsPort;
  EXPECT_EQ(name, "https");

  EXPECT_EQ(Fetch("127.0.0.1", static_cast<uint16_t>(httpPort), false, "/list.xml"), "<sites/>");
  // The service made its certificates at this start, so the client has to be given their authority
  // before the TLS connect. The setting belongs to the class and holds for later links too.
  CSocketLink::SetTrustFile(dir / "certs/ca.pem");
  EXPECT_EQ(Fetch("localhost", static_cast<uint16_t>(httpsPort), true, "/list.xml"), "<sites/>");
  CSocketLink::SetTrustFile("");

  kill(pid, SIGTERM);
  int status = -1;
  pid_t done = 0;
  // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. That same
  // call reaps the child and fills status, so it must not be repeated after a success.
  testing_support::WaitFor([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, 10000);
  if (done == 0) {
    // SIGKILL cannot be caught, so the blocking wait after it returns and no child is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the service did not stop within 10 s";
  }
  // A process that died of SIGTERM itself would not count as exited, so this shows that the signal
  // was handled.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(testing_support::ReadFile(out).find("stopped"), std::string::npos);
}
