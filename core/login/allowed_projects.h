#pragma once
// The process-wide list of project ids a framed login allows the account to see. An empty list allows
// every project, so HTTP logins (which fill nothing) see them all. Guarded by a lock of its own: the
// login job fills it on a pool thread while the windows may read it.
#include <string>

void AddAllowedProjectId(const std::string& id);  // empty ids are ignored
bool IsAllowedProjectId(const std::wstring& id);
void ClearAllowedProjectIds();
