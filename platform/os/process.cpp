#include "platform/os/process.h"

#include <clocale>
#include <csignal>

namespace platform {

void InitProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // The narrow character type is UTF-8, the system's ANSI code page here.
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace platform
