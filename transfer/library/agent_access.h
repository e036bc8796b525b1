#pragma once
// The library's reading and making of agent records, in one place. The record is the configuration's,
// so that agent lists cross between the main program and the library unchanged.
#include <cstdint>
#include <string>

#include "foundation/config/agent.h"

inline std::string AgentName(const CAgent& agent) { return agent.GetName(); }
inline std::string AgentAddress(const CAgent& agent) { return agent.GetIp(); }
inline int32_t AgentPort(const CAgent& agent) { return agent.port; }
// Every field set here: the library's records do not take the main program's "Direct" default.
inline CAgent MakeAgent(const std::string& name, const std::string& address, int32_t port, int32_t mode) {
  CAgent agent;
  agent.connectMode = mode;
  agent.name = name;
  agent.address = address;
  agent.port = port;
  return agent;
}
