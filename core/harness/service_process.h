#pragma once
// The local service as a program of its own (corvane-service), started for a test on free loopback
// ports: the relay message and data servers of the UDP engine and the OXTP endpoint. Its ready file tells
// the ports. A test can freeze it (SIGSTOP) to make the client's link stall, and let it go on. The
// service dies with the thread that started it (start it from one that outlives it) and inherits none
// of its descriptors.
#include <sys/types.h>

#include <string>
#include <vector>

namespace core_harness {

class CServiceProcess {
 public:
  CServiceProcess() = default;
  ~CServiceProcess() { Stop(); }
  CServiceProcess(const CServiceProcess&) = delete;
  CServiceProcess& operator=(const CServiceProcess&) = delete;

  // Starts program with the relay part and, with an OXTP password, the OXTP endpoint for the one
  // account user (the password reaches it through its environment only). Storage under storageRoot.
  bool Start(const std::string& program, const std::string& storageRoot, const std::string& workDir,
             const std::string& oxtpUser, const std::string& oxtpPassword);
  void Stop();
  void Pause();
  void Resume();

  // Options of the relay part ("name=value", each passed with --opt), set before Start.
  std::vector<std::string> relayOptions;
  int msgPort = 0;
  int dataPort = 0;
  int oxtpPort = 0;

 private:
  pid_t pid_ = 0;
};

}  // namespace core_harness
