/*
 * Finds one value in an INI file by reading the whole file and scanning it line by line. Both
 * public readers go through the same lookup, which tells a missing key from an empty value; the
 * text reader then cuts the result to a size and the number reader converts it. Nothing is kept
 * between calls, so a changed file is seen by the next read.
 */
#include "foundation/config/profile_file.h"

#include <cstdio>
#include <optional>

#include "foundation/base/text_convert.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::string data;
  FILE* f = fopen(path.c_str(), "rbe");
  // A file that cannot be opened reads as empty, so the callers fall back to their default.
  if (f == nullptr) return data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string StripQuotes(const std::string& v) {
  // Both ends must carry the same quote. A single quote character on its own is too short to be a
  // pair and stays.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

std::optional<std::string> Lookup(const std::string& file, const std::string& section, const std::string& key) {
  std::string data = ReadWhole(file);
  // A UTF-8 byte order mark would hide the "[" of a section on the first line, so it is removed
  // first.
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
  enum { kBefore, kInside, kAfter } state = kBefore;
  size_t pos = 0;
  while (pos <= data.size() && state != kAfter) {
    size_t end = data.find('\n', pos);
    // A last line without a line break ends at the end of the data; pos then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = data.size();
    const std::string line = Trim(data.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (state == kInside) {
        state = kAfter;  // only the first section of the name is read
        break;
      }
      const size_t close = line.find(']');
      // In "[Main]" the bracket closes at index 5, so four characters are taken from index 1.
      // Without a closing bracket the rest of the line is the name.
      const std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      if (SameName(name, section)) state = kInside;
      continue;
    }
    if (state != kInside) continue;
    // The first "=" splits the line, so "a=b=c" gives the value "b=c". A line without one is a key
    // with an empty value, not a missing key.
    const size_t eq = line.find('=');
    const std::string name = Trim(line.substr(0, eq));
    if (!SameName(name, key)) continue;
    return eq == std::string::npos ? std::string() : StripQuotes(Trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string Cut(std::string value, size_t bufferSize) {
  if (bufferSize == 0) return std::string();
  // The cut falls on a character boundary. With a size of 3, a one-byte letter followed by a
  // two-byte character keeps just the letter, since two bytes would split the second character.
  if (value.size() > bufferSize - 1) value.resize(Utf8BoundaryAtOrBefore(value.data(), bufferSize - 1));
  return value;
}

}  // namespace

std::string ReadProfileString(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& def, size_t bufferSize) {
  const std::optional<std::string> value = Lookup(file, section, key);
  return Cut(value ? *value : def, bufferSize);
}

int32_t ReadProfileInt(const std::string& file, const std::string& section, const std::string& key, int32_t def) {
  const std::optional<std::string> value = Lookup(file, section, key);
  if (!value || value->empty()) return def;
  size_t i = 0;
  bool negative = false;
  if (i < value->size() && ((*value)[i] == '-' || (*value)[i] == '+')) negative = (*value)[i++] == '-';
  int64_t n = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    n = n * 10 + ((*value)[i] - '0');
    // The cap is one above INT32_MAX so that -2147483648 still comes out exactly. It also keeps
    // the next multiplication by ten well within 64 bits, however many digits follow.
    if (n > INT32_MAX) n = static_cast<int64_t>(INT32_MAX) + 1;  // saturate; cut below
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int32_t>(n);
}
