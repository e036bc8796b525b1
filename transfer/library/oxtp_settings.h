#pragma once
// Settings of the library's OXTP jobs.
#include <string>

// The cookie every job of the library carries; a setting whose default is the fixed text.
std::string OxtpCookie();
void SetOxtpCookie(const std::string& cookie);
// Hands the full path of the oxcp program to the OXTP job manager (nothing without the manager).
void SetOrvixProgramPath(const std::string& path);
