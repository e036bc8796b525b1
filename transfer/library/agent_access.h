#pragma once
// The library's reading and making of agent records, in one place.
#include <cstdint>
#include <string>

#if __has_include("foundation/config/agent.h")
#include "foundation/config/agent.h"
#else
// Stand-in until the configuration's agent record is in the build: same fields, same order.
class CAgent {
 public:
  CAgent() = default;
  virtual ~CAgent() = default;
  CAgent(const CAgent&) = default;
  CAgent& operator=(const CAgent&) = default;
  std::string GetName() const { return name; }
  std::string GetIp() const { return address; }

  int32_t connectMode = 0;
  std::string name;
  std::string address;
  int32_t port = 0;
  int32_t extraNumber = 0;
  std::string extraText;
  int32_t siteId = 0;
};
#endif

inline std::string AgentName(const CAgent& agent) { return agent.GetName(); }
inline std::string AgentAddress(const CAgent& agent) { return agent.GetIp(); }
inline int32_t AgentPort(const CAgent& agent) { return agent.port; }
// The library's records start with an empty name, not "Direct".
inline CAgent MakeAgent(const std::string& name, const std::string& address, int32_t port, int32_t mode) {
  CAgent agent;
  agent.connectMode = mode;
  agent.name = name;
  agent.address = address;
  agent.port = port;
  return agent;
}
