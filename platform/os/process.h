#pragma once

namespace platform {

// Once at process start, by every program: a write to a closed socket reports EPIPE instead of
// ending the process, and narrow text is UTF-8.
void InitProcess();

}  // namespace platform
