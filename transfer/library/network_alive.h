#pragma once
// Whether the system has a working network: the failover of a connection moves to the next agent only
// then. A seam, since tests run where only loopback exists.
#include <functional>

bool IsNetworkAlive();
// Replaces the check (an empty function restores the system's); for tests.
void SetNetworkAliveCheck(std::function<bool()> check);
