// The same small files over one TCP connection, for comparison with the library's figure: each file
// goes as its 8-byte length and its bytes, one after another; the receiver writes each to disk and
// answers one byte after the last. run.sh drives it.
//   tcp_small_files receive BIND_IP PORT OUT_DIR COUNT
//   tcp_small_files send HOST PORT IN_DIR COUNT      sends IN_DIR/f0.bin .. f(COUNT-1).bin
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return, where the default SIGPIPE would end the process.
bool SendAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A recv of 0 means the peer closed, so a record that stops midway returns false. A length of 0
// returns true without touching the socket, which is how an empty file passes.
bool RecvAll(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ip must be a numeric IPv4 address, since inet_pton does no name lookup.
sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Sender and receiver both derive names from the index, so no name travels over the connection.
std::string FileName(const std::string& folder, int i) { return folder + "/f" + std::to_string(i) + ".bin"; }

int Receive(const char* bind, int port, const std::string& folder, int count) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = Address(bind, port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0) {
    std::fprintf(stderr, "cannot bind tcp port %d\n", port);
    return 1;
  }
  std::printf("ready\n");
  // Without the flush, the line could sit in the buffer when stdout is a pipe, and a caller
  // waiting for it would not see that the socket is listening.
  std::fflush(stdout);
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return 1;
  std::vector<char> data;
  int got = 0;
  for (; got < count; ++got) {
    uint64_t size = 0;
    // The length arrives in the sender's byte order, so both ends must share it. The cap of
    // 67108864 bytes is checked before resize, so a bad length cannot trigger a huge allocation.
    if (!RecvAll(fd, &size, sizeof size) || size > (64u << 20)) break;
    data.resize(size);
    if (!RecvAll(fd, data.data(), data.size())) break;
    // The temporary stream closes at the end of the statement, so each file is written out before
    // the next length is read.
    std::ofstream(FileName(folder, got), std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  }
  const char done = 1;
  SendAll(fd, &done, 1);
  close(fd);
  close(listener);
  return got == count ? 0 : 1;
}

int Send(const char* host, int port, const std::string& folder, int count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = Address(host, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp connect failed\n");
    return 1;
  }
  const int one = 1;
  // Length and data go out in separate sends; with Nagle's algorithm on, a small file could wait
  // for the length's acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < count; ++sent) {
    std::ifstream in(FileName(folder, sent), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    const uint64_t size = data.size();
    if (!SendAll(fd, &size, sizeof size) || !SendAll(fd, data.data(), data.size())) break;
  }
  char done = 0;
  // The clock stops after the answer, so the figure covers the receiver's file writes and not
  // merely filling the socket buffer.
  const bool answered = RecvAll(fd, &done, 1) && done == 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("tcp-small-files files=%d secs=%.2f files/s=%.1f answered=%s\n", sent, secs, sent / secs,
              answered ? "yes" : "no");
  close(fd);
  return sent == count && answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 6 && mode == "receive") return Receive(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (argc == 6 && mode == "send") return Send(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  std::fprintf(stderr, "usage: tcp_small_files receive BIND PORT OUT_DIR COUNT | send HOST PORT IN_DIR COUNT\n");
  return 2;
}
