#pragma once
// Text placed in the documents the local service writes (listings, site lists): the XML specials
// escaped, quotes included, so that a file or account name can stand in an attribute.
#include <string>
#include <string_view>

namespace service {

// Appends text escaped to out (a document being written).
inline void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendXmlEscaped(out, text);
  return out;
}

}  // namespace service
