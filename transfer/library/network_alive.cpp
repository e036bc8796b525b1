/*
 * Answers from a replaceable check when one is set, otherwise by scanning the system's interfaces;
 * one mutex guards the stored function.
 */
#include "transfer/library/network_alive.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <mutex>

namespace {

std::mutex g_lock;
std::function<bool()> g_check;

// Alive when an interface other than loopback is up and running.
bool SystemNetworkAlive() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool alive = false;
  for (ifaddrs* it = list; it != nullptr && !alive; it = it->ifa_next) {
    const unsigned flags = it->ifa_flags;
    // An interface with no address does not count.
    alive = it->ifa_addr != nullptr && (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return alive;
}

}  // namespace

bool IsNetworkAlive() {
  // The check runs on a copy after the lock is released, so it may call SetNetworkAliveCheck
  // without deadlock.
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    check = g_check;
  }
  return check ? check() : SystemNetworkAlive();
}

void SetNetworkAliveCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_check = std::move(check);
}
