/*
 * One thread adds sites, servers and user data to a configuration that has no file open, while
 * another reads them and keeps changing the current site. The values seen depend on timing, so the
 * test mainly shows that the shared object survives this.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/config/config_db.h"

// Pool threads fill the site list and the user record while the user-interface thread reads them.
TEST(ConfigThreads, WritersAndReadersShareTheObject) {
  CConfigDb cfg;
  cfg.AddOrUpdateSite(1, "East", "http://east.example", false, 8888);
  cfg.SelectSite("East");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      cfg.AddOrUpdateSite(i % 50, "site" + std::to_string(i % 50), "http://h" + std::to_string(i), false, i);
      cfg.AddOrUpdateVarnelMsg(i % 7, "10.0.0." + std::to_string(i % 250), i);
      cfg.SetTokenKey("token" + std::to_string(i));
      cfg.SetLoginUserId(std::to_string(i));
      cfg.AddOrvixServer(L"n", L"h", i, i);
    }
    done = true;
  });
  size_t seen = 0;
  // Reads at least 2000 times and goes on until the writer has finished, so the two overlap.
  for (int i = 0; i < 2000 || !done; ++i) {
    seen += cfg.GetSites().size();
    SiteInfo current;
    if (cfg.GetCurrentSite(current)) seen += current.url.size();
    std::string address;
    int32_t port = 0;
    cfg.GetVarnelMsg(address, port);
    seen += cfg.GetUserInfo().tokenKey.size() + static_cast<size_t>(cfg.GetLoginUserId() > 0);
    seen += cfg.GetOrvixServerName(i % 10).size();
    cfg.SelectSite("site" + std::to_string(i % 50));
    if (i > 1000000) break;  // bounded even if the writer stalls
  }
  writer.join();
  EXPECT_GT(seen, 0u);
  // The ids i % 50 run from 0 to 49, and the site with id 1 added at the start is updated, not
  // doubled.
  EXPECT_EQ(cfg.GetSites().size(), 50u);
}
