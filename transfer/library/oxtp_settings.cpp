/*
 * Keeps one process-wide cookie behind a mutex; reading returns a copy, which a later set leaves
 * unchanged.
 */
#include "transfer/library/oxtp_settings.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::string g_cookie = "Tan wafer dough!";
}  // namespace

std::string OxtpCookie() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_cookie;
}

void SetOxtpCookie(const std::string& cookie) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_cookie = cookie;
}
