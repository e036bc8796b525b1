/*
 * Builds one record per interface from getifaddrs, which reports an entry per address, so an
 * interface can appear several times. Entries are merged by name, each adding its hardware or IPv4
 * address.
 */
#include "platform/net/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstring>

namespace platform {

std::vector<InterfaceFact> ListInterfaces() {
  std::vector<InterfaceFact> facts;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return facts;
  // The returned reference lasts only until the next push_back, so it is fetched anew for each
  // entry.
  auto factFor = [&facts](const ifaddrs* a) -> InterfaceFact& {
    for (auto& f : facts)
      if (f.name == a->ifa_name) return f;
    InterfaceFact f;
    f.name = a->ifa_name;
    f.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    f.up = (a->ifa_flags & IFF_UP) != 0;
    facts.push_back(std::move(f));
    return facts.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceFact& f = factFor(a);
    // An interface without an address is still listed.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Hardware addresses of other lengths leave hasMac false.
      if (ll->sll_halen == 6) {
        std::memcpy(f.mac.data(), ll->sll_addr, 6);
        f.hasMac = true;
      }
    } else if (a->ifa_addr->sa_family == AF_INET) {
      f.ipv4.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    }
  }
  freeifaddrs(list);
  return facts;
}

}  // namespace platform
