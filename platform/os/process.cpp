#include "platform/os/process.h"

#include <csignal>

namespace platform {

void InitProcess() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
