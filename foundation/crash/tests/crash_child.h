#pragma once
// The secrets that corvane_crash_child's "secret" crash holds when it faults.
constexpr char kChildPassword[] = "Qz7!mV2#pL9xw";  // 13 characters, as a typed password
constexpr char kChildToken[] = "tok-5d1f3a9e7c2b4806";
