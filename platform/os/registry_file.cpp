/*
 * Reads and changes string values in a text file of "[key]" sections with "name=value" lines. Both
 * directions go through the file line by line and track whether the current section is the wanted
 * one; key and value names match without regard to case. The machine variants only supply the path
 * in the program folder.
 */
#include "platform/os/registry_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os/paths.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string MachineRegistryPath() { return ProgramDir() + "machine.reg"; }

RegistryRead ReadMachineRegistryString(const std::string& key, const std::string& valueName, std::string* out) {
  return ReadRegistryString(MachineRegistryPath(), key, valueName, out);
}

// The first match wins. A key may appear in several sections, and the search goes on through all
// of them. A file that cannot be opened is reported as a missing key.
RegistryRead ReadRegistryString(const std::string& file, const std::string& key, const std::string& valueName,
                                std::string* out) {
  std::ifstream in(file);
  if (!in) return RegistryRead::kKeyMissing;
  bool keySeen = false;
  bool inKey = false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inKey = SameName(Trim(line.substr(1, line.size() - 2)), key);
      keySeen = keySeen || inKey;
      continue;
    }
    // Splits at the first "=", so "Path=a=b" yields "a=b".
    const auto eq = line.find('=');
    if (!inKey || eq == std::string::npos) continue;
    if (SameName(Trim(line.substr(0, eq)), valueName)) {
      *out = Trim(line.substr(eq + 1));
      return RegistryRead::kOk;
    }
  }
  return keySeen ? RegistryRead::kValueMissing : RegistryRead::kKeyMissing;
}

bool WriteMachineRegistryString(const std::string& key, const std::string& valueName, const std::string& text) {
  return WriteRegistryString(MachineRegistryPath(), key, valueName, text);
}

// Replaces the first match in place or adds the value to a key that exists; it creates neither the
// file nor a key. Lines it does not change are kept as they were, untrimmed.
bool WriteRegistryString(const std::string& file, const std::string& key, const std::string& valueName,
                         const std::string& text) {
  std::ifstream in(file);
  if (!in) return false;
  std::vector<std::string> lines;
  bool keySeen = false, inKey = false, written = false;
  std::string line;
  // Runs when a section ends, at the next header or at the end of the file, and adds the value if
  // the section had none. The written flag keeps a repeated section from getting it twice.
  auto closeKey = [&] {
    if (inKey && !written) lines.push_back(valueName + "=" + text), written = true;
  };
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      closeKey();
      inKey = SameName(Trim(t.substr(1, t.size() - 2)), key);
      keySeen = keySeen || inKey;
    } else if (inKey && !written) {
      const auto eq = t.find('=');
      if (eq != std::string::npos && SameName(Trim(t.substr(0, eq)), valueName)) {
        // Keeps the spelling the name has in the file.
        lines.push_back(Trim(t.substr(0, eq)) + "=" + text);
        written = true;
        continue;
      }
    }
    lines.push_back(line);
  }
  closeKey();
  in.close();
  if (!keySeen) return false;
  // The new text goes to a second file that is then renamed, so a failed write leaves the original
  // as it was.
  const std::string temp = file + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), file.c_str()) == 0;
}

}  // namespace platform
