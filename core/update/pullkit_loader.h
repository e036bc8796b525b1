#pragma once
// The download library Pullkit, loaded once per process from the program folder by the process-wide
// start and freed by its shutdown. Until it is loaded, and after it is freed, no fetch is available and
// every update download fails at once; a missing library or export is not reported here.
#include "outside/pullkit/pullkit.h"

// Loads "Pullkit.so" from the program folder and looks up its export; true when the export is available.
// Calling it again while loaded changes nothing.
bool LoadPullkitLibrary();
// Frees the library and forgets the export. Only while no download runs.
void FreePullkitLibrary();
// The export, or null.
PullkitFetchFn GetPullkitFetch();
