#pragma once
// The machine's network interfaces as getifaddrs reports them, in its order (in place of the adapter
// list of the IP helper).
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct InterfaceFact {
  std::string name;
  bool loopback = false;
  bool up = false;
  bool hasMac = false;
  std::array<uint8_t, 6> mac{};
  std::vector<in_addr> ipv4;
};

// Empty when the list cannot be read.
std::vector<InterfaceFact> ListInterfaces();

}  // namespace platform
