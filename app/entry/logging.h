#pragma once
// Start and stop of the log module for the main program: file "CorvaneSync.log", level from "log.xml"
// of the program folder (element log/loglevel), 6 when the file, the element or its number is missing.
#include <cstdint>
#include <string>

namespace app {

// The level that the log.xml at path gives.
int32_t ReadLogLevel(const std::wstring& path);
void StartLogging();
void StopLogging();

}  // namespace app
