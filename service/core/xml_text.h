#pragma once
// Text placed in the documents the local service writes (listings, site lists): the XML specials
// escaped, quotes included, so that a file or account name can stand in an attribute.
#include <string>

namespace service {

inline std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace service
