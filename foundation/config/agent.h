#pragma once
// A transfer line (agent): the relay server through which the UDP engine reaches the service's storage.
// "Direct" names no agent. A value record, copied freely; lists of agents are vectors by value.
#include <cstdint>
#include <string>

class CAgent {
 public:
  static constexpr char kDirectName[] = "Direct";

  CAgent() = default;
  CAgent(const CAgent&) = default;
  CAgent& operator=(const CAgent&) = default;
  virtual ~CAgent() = default;

  std::string GetName() const { return name; }
  std::string GetIp() const { return address; }

  int32_t connectMode = 0;       // 0 direct, 1 through the agent's relay channel
  std::string name = kDirectName;  // ANSI code page
  std::string address;
  int32_t port = 0;
  int32_t extraNumber = 0;  // carried, never interpreted
  std::string extraText;    // carried, never interpreted
  int32_t siteId = 0;       // the site a stored choice belongs to
};

// The process's one default record: no agent.
inline const CAgent& DefaultAgent() {
  static const CAgent direct;
  return direct;
}
