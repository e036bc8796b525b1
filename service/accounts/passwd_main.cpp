// corvane-passwd: prints the account line of the local service's accounts file for a password read
// from standard input (never from the command line):
//   printf '%s' "$password" | corvane-passwd NAME USERID [FLAG ...]
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "service/accounts/accounts.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: corvane-passwd NAME USERID [FLAG ...] < password\n", stderr);
    return 2;
  }
  std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  if (password.empty()) {
    std::fputs("corvane-passwd: no password on standard input\n", stderr);
    return 2;
  }
  std::string line = std::string(argv[1]) + " " + argv[2] + " " + service::HashPassword(password);
  for (int i = 3; i < argc; ++i) line += std::string(" ") + argv[i];
  std::string error;
  if (!service::ParseAccountLine(line, &error)) {
    std::fprintf(stderr, "corvane-passwd: %s\n", error.c_str());
    return 2;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
