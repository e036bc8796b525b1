/*
 * Turns the starting environment and the command line into the Secrets and Options that the
 * sessions run on. TakeSecrets comes first in main, before anything else can read or pass on the
 * environment. Parse fills the options as it reads them, so after a failure those already read
 * still hold; main relies on this to reach the manager's port and report the bad usage. ParseRange
 * serves both the command line and the manager's START, which treat its failures differently.
 */
#include "service/peers/oxcp/oxcp_options.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "outside/orvixutil/orvix_util.h"

namespace oxcp {

// Works in three passes: copy the values, take the names out of the environment, then zero the old
// bytes. Zeroing first would erase the names that unsetenv searches for, and unsetenv inside the
// loop would shift the array being walked.
Secrets TakeSecrets() {
  Secrets out;
  struct Want {
    const char* name;
    std::string* value;
    // Tells an empty password, which is a valid answer, from none at all, for which the manager is
    // asked.
    bool* present;
  } wants[] = {{"ORVIX_SCP_PASS", &out.password, &out.havePassword}, {"ORVIX_SCP_MGMTKEY", &out.mgmtKey, nullptr},
               {"ORVIX_SCP_FILEPASS", &out.filePass, nullptr},       {"ORVIX_SCP_TOKEN", &out.token, nullptr},
               {"ORVIX_SCP_COOKIE", &out.cookie, nullptr},           {"ORVIX_SCP_KEEP", &out.keep, nullptr}};
  std::vector<char*> wipe;
  for (char** e = environ; e && *e; ++e) {
    for (const Want& w : wants) {
      const size_t n = std::strlen(w.name);
      // The '=' must follow directly, so a longer name that merely begins with a wanted one is not
      // taken.
      if (std::strncmp(*e, w.name, n) == 0 && (*e)[n] == '=') {
        *w.value = *e + n + 1;
        if (w.present) *w.present = true;
        wipe.push_back(*e);
      }
    }
  }
  for (const Want& w : wants) ::unsetenv(w.name);
  // The whole entry is zeroed, name and value, in the memory the process was started with;
  // unsetenv only drops the pointer to it.
  for (char* entry : wipe) std::memset(entry, 0, std::strlen(entry));
  return out;
}

// Wants digits around exactly one colon; either side may be empty and then keeps its default. When
// only the order is wrong, as in "100:0", *ok is false but the range comes back filled with set
// true, which Handle depends on.
Range ParseRange(const std::string& text, bool* ok) {
  Range r;
  const auto colon = text.find(':');
  *ok = colon != std::string::npos && text.find_first_not_of("0123456789:") == std::string::npos &&
        text.find(':', colon + 1) == std::string::npos;
  if (!*ok) return r;
  r.set = true;
  if (colon > 0) r.start = std::strtoull(text.substr(0, colon).c_str(), nullptr, 10);
  if (colon + 1 < text.size()) r.end = std::strtoull(text.substr(colon + 1).c_str(), nullptr, 10);
  *ok = r.start <= r.end;
  return r;
}

namespace {

// The prefix must have been checked with Starts: substr throws when the text is shorter. A bare
// "-l" gives an empty string, which num reads as 0.
std::string Arg(const std::string& a, const char* prefix) { return a.substr(std::strlen(prefix)); }
bool Starts(const std::string& a, const char* prefix) { return a.rfind(prefix, 0) == 0; }

}  // namespace

// On failure *bad names the argument at fault; it stays empty when there are too few arguments or
// no manager port was given.
bool Parse(int argc, char** argv, Options* o, std::string* bad) {
  if (argc < 2) return false;
  // The last argument is always the destination, whatever it looks like.
  o->destination = argv[argc - 1];
  o->haveDestination = true;
  auto num = [](const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); };
  for (int i = 1; i < argc - 1; ++i) {
    const std::string a = argv[i];
    auto next = [&](std::string* v) {
      // The destination is never taken as an option's value: with "-i dest" as the whole command
      // line, -i counts as lacking its value.
      if (i + 1 >= argc - 1) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (Starts(a, "-M")) o->mgmtPort = static_cast<uint16_t>(num(Arg(a, "-M")));
    else if (a == "-T") o->encrypt = false;
    else if (a == "--file-crypt=encrypt") o->fileCrypt = 1;
    else if (a == "--file-crypt=decrypt") o->fileCrypt = 2;
    else if (a == "-q" || a == "--file-manifest=none")
      continue;  // quiet is all oxcp is; no manifest is the default
    else if (a == "-6") o->ipv6 = true;
    else if (a == "--precalculate-job-size") o->precalculate = true;
    else if (a == "--preserve-file-owner-uid") o->preserveUid = true;
    else if (a == "--preserve-file-owner-gid") o->preserveGid = true;
    else if (Starts(a, "-m")) o->minRate = num(Arg(a, "-m"));
    else if (Starts(a, "-l")) o->rate = num(Arg(a, "-l"));
    else if (Starts(a, "-P")) o->tcpPort = static_cast<uint16_t>(num(Arg(a, "-P")));
    else if (Starts(a, "-O")) o->udpPort = static_cast<uint16_t>(num(Arg(a, "-O")));
    else if (Starts(a, "-u")) o->id = Arg(a, "-u");
    else if (a == "-p") o->preserveTimes = true;
    else if (a == "--keepalive") o->keepalive = true;
    else if (Starts(a, "--policy=")) o->policy = Arg(a, "--policy=");
    else if (a == "-d") o->createDest = true;
    else if (Starts(a, "-k")) o->resume = static_cast<int>(num(Arg(a, "-k")));
    else if (a == "-i") {
      // The comma stores the option's name in *bad and then returns false; the same form is used
      // for the refusals below.
      if (!next(&o->keyFile)) return *bad = a, false;
    } else if (a == "-w") {
      if (!next(&v) || v != "f") return *bad = a, false;
      o->measure = true;
    } else if (a == "--file-manifest=text") {
      o->manifest = true;
    } else if (Starts(a, "--file-manifest-path=")) {
      o->manifestPath = Arg(a, "--file-manifest-path=");
    } else if (a == "-L") {
      if (!next(&o->logFolder)) return *bad = a, false;
    } else if (a == "-R") {
      if (!next(&o->remoteLogFolder)) return *bad = a, false;
    } else if (a == "-Z" || a == "-X" || a == "-G" || a == "-g" || a == "--retry-timeout") {
      // Nine digits at most, so the value, up to 999999999, fits the 32 bits it is stored in.
      if (!next(&v) || v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9)
        return *bad = a, false;
      const uint32_t n = static_cast<uint32_t>(num(v));
      (a == "-Z" ? o->datagramSize : a == "-X" ? o->repairRequestSize : a == "-G" ? o->writeBlock
                 : a == "-g" ? o->readBlock : o->retryTimeoutSec) = n;
    } else if (Starts(a, "-D") && a.find_first_not_of('D', 1) == std::string::npos) {
      // The letters are counted: -D gives 1, -DDD gives 3. Something like -Dx does not come here
      // and is refused as unknown.
      o->debug = static_cast<int>(a.size() - 1);
    }
    else if (a == "--mode=send") o->recv = false;
    else if (a == "--mode=recv") o->recv = true;
    else if (Starts(a, "--host=")) o->host = Arg(a, "--host=");
    else if (Starts(a, "--user=")) o->user = Arg(a, "--user=");
    else if (a == "--skip-special-files") o->skipSpecial = true;
    else if (a == "--remove-after-transfer") o->removeAfter = true;
    else if (a == "--remove-empty-directories") o->removeEmpty = true;
    else if (Starts(a, "--src-base=")) o->srcBase = Arg(a, "--src-base=");
    else if (a == "--overwrite=never") o->overwrite = 1;
    else if (a == "--overwrite=always") o->overwrite = 2;
    else if (a == "--overwrite=diff") o->overwrite = 3;
    else if (a == "--overwrite=older") o->overwrite = 4;
    else if (a == "-o") {
      if (!next(&v)) return *bad = a, false;
      // Mode 5 joins the two: ResumeOffset compares contents as for diff and, at equal size, also
      // wants a newer source.
      if (v == "Overwrite=diff,Overwrite=older") o->overwrite = 5;
    } else if (a == "-E") {
      if (!next(&v)) return *bad = a, false;
      // Each -E adds a pattern; a name is excluded when one of them matches.
      o->excludes.push_back(v);
    } else if (Starts(a, "-@")) {
      bool ok = false;
      o->range = ParseRange(Arg(a, "-@"), &ok);
      // Here "100:0" is refused, while in a START message an end of 0 means the file's end.
      if (!ok) return *bad = a, false;
    }
    else if (Starts(a, "--file-pair-list=")) o->pairList = Arg(a, "--file-pair-list=");
    else if (Starts(a, "--file-list=")) o->fileList = Arg(a, "--file-list=");
    else return *bad = a, false;
  }
  // Done after the loop, so that the order of -P and -O does not matter.
  if (o->udpPort == 0) o->udpPort = o->tcpPort;
  return o->mgmtPort != 0;
}

// Blank lines are kept as empty strings because the pair list goes by position: source,
// destination, source and so on. "a\n\nb\n" gives three lines, the final newline adding none. A
// file that cannot be read gives an empty list.
std::vector<std::string> ReadListFile(const std::string& path) {
  std::vector<std::string> lines;
  std::string text;
  if (!orvix::ReadFileText(path, &text)) return lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // A last line without a newline still counts; i then passes the end of the text and the loop
    // stops.
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    i = j + 1;
  }
  return lines;
}

}  // namespace oxcp
