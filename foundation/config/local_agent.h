#pragma once
// The user's transfer-line choice per site, kept as XML in the setting "localagent":
//   <AgentInfo><agent siteid="" connectmode="direct|channel" name="" ip="" port=""/>...</AgentInfo>
// One process-wide cache holds the choice last loaded or saved, valid for the site in its site id.
#include "foundation/config/agent.h"

// The choice for the current site; "Direct" (connect mode 0) when none is stored.
CAgent LoadLocalAgent();
// Stores agent as the current site's choice, in memory only (the caller saves the configuration).
void SaveLocalAgent(CAgent agent);
// Back to a freshly constructed cache (for a new process's state in tests).
void ResetLocalAgentCache();
