#pragma once

namespace platform {

// Once at process start, by every program: a write to a closed socket reports EPIPE instead of
// ending the process.
void InitProcess();

}  // namespace platform
