#pragma once
// The debugger output: where services report their own failures (the logger never writes those into its
// file). Goes to stderr unless a sink is installed; tests install one to capture the messages.
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using DebugSink = std::function<void(std::string_view)>;

void OutputDebugString(std::string_view text);
void OutputDebugString(std::wstring_view text);

// Installs a sink (an empty one restores stderr) and returns the previous one.
DebugSink SetDebugSink(DebugSink sink);

}  // namespace platform
