#pragma once
// oxcp's command line and secrets: the options the manager's command line sets, the secrets it hands
// over in the environment, and the list files (--file-list, --file-pair-list) that name the sources.
#include <cstdint>
#include <string>
#include <vector>

namespace oxcp {

// The secrets the manager hands over in the environment.
struct Secrets {
  std::string password, mgmtKey, filePass, token, cookie;
  std::string keep;  // ORVIX_SCP_KEEP: "1" when the manager may hand this process its next job
  bool havePassword = false;
};

// Copies the secrets (ORVIX_SCP_PASS, _MGMTKEY, _FILEPASS, _TOKEN, _COOKIE) and the manager's keep word
// (_KEEP) out of the environment and
// overwrites their entries in place: unsetenv alone only drops the pointer, and the bytes stay readable
// in /proc/<pid>/environ for the whole transfer.
Secrets TakeSecrets();

// Bytes [start, end) of a file: they are written at their own offsets and the destination ends at end.
struct Range {
  bool set = false;
  uint64_t start = 0, end = UINT64_MAX;  // UINT64_MAX: to the end of the source
};

// One source and its destination.
struct Item {
  std::string src, dst;
  Range range;
  bool counted = false;  // --precalculate-job-size has counted it
};

// "start:end", either side may be empty; *ok false when the text is no such range or start > end.
Range ParseRange(const std::string& text, bool* ok);

struct Options {
  uint16_t mgmtPort = 0;
  uint64_t minRate = 0;
  uint64_t rate = 10000;  // kilobits per second
  uint16_t tcpPort = 22;
  std::string id;
  bool keepalive = false;
  bool preserveTimes = false;
  bool createDest = false;
  int resume = 2;
  int overwrite = 3;  // 1 never, 2 always, 3 diff, 4 older, 5 diff or older
  std::string policy = "fair";
  bool recv = false;
  std::string host;
  std::string user;
  bool removeAfter = false;
  bool removeEmpty = false;  // with removeAfter: source folders that the removals left empty go too
  std::string srcBase;  // listed sources keep their path below it at the destination
  bool skipSpecial = false;
  std::vector<std::string> excludes;
  std::string pairList, fileList;
  std::string destination;
  bool haveDestination = false;
  bool encrypt = true;
  uint16_t udpPort = 0;
  Range range;
  int fileCrypt = 0;  // 1 encipher what goes up, 2 decipher what comes down (ORVIX_SCP_FILEPASS)
  std::string keyFile;  // -i: key sign-in, no password
  bool measure = false;  // -w f: the path's bandwidth first
  bool manifest = false;  // --file-manifest=text: a line per file in a file of the manifest folder
  std::string manifestPath, logFolder;
  std::string remoteLogFolder;  // -R: the endpoint logs the session's files there
  bool precalculate = false;    // --precalculate-job-size: count files and bytes before moving them
  uint32_t retryTimeoutSec = 0;  // --retry-timeout: how long a lost service connection is tried again
  uint32_t datagramSize = 0;     // -Z: bytes of a UDP datagram of the data stream
  uint32_t repairRequestSize = 0;  // -X: bytes of a repeated loss report
  uint32_t writeBlock = 0, readBlock = 0;  // -G, -g: bytes of each disk write and read
  int debug = 0;                 // -D, -DD ...: how much oxcp logs
  bool preserveUid = false, preserveGid = false;
  bool ipv6 = false;             // -6: the host is an IPv6 address
};

// Parses the command line that the manager builds; false on an option it does not know (*bad names it)
// or without a management port.
bool Parse(int argc, char** argv, Options* o, std::string* bad);

// The lines of a list file, carriage returns dropped; none when it cannot be read.
std::vector<std::string> ReadListFile(const std::string& path);

}  // namespace oxcp
