#pragma once
// The records of the site list: a site, the relay message server of a site, an OXTP server.
#include <cstdint>
#include <string>

struct SiteInfo {
  int32_t id = 0;
  std::string name;
  std::string url;  // login address: scheme, host, optional port and path
  std::string spareText1;
  std::string spareText2;
  int32_t spareNumber1 = 0;
  int32_t spareNumber2 = 0;
  bool listed = false;  // offered in the login window's site choice
  std::string spareText3;
  bool usenetty = false;  // the login uses the framed protocol on TCP
  int32_t port = 8888;    // framed-protocol login port
};

struct VarnelMsgInfo {
  int32_t siteId = 0;
  std::string address;
  int32_t port = 0;
};

struct OrvixServerInfo {
  std::wstring name;
  std::wstring host;
  int32_t tcpPort = 0;
  int32_t udpPort = 0;
};
