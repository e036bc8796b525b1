#pragma once
// The process-wide start and shutdown of one run of the main program: the services every window of the
// run needs come up before the first window and go down after the last, in an order the services rely
// on (the tasks' last states reach the history before the task states go, the login job is cancelled
// before its holder goes, the worker pool stops before what its jobs use, the configuration is saved
// once every other user of it has stopped, the log module stops last).
namespace app {

void GlobalStartup();
void GlobalShutdown();

}  // namespace app
