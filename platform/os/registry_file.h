#pragma once
// The machine's registry values that the installer leaves for the program, kept in a small key-value
// file in the program folder ("machine.reg"), since the installer puts both there:
//
//   [SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Corvane\CorvaneSync]
//   FirstRun=1
//
// A key is a bracketed line, a value a name=text line below it; key and value names compare without
// regard to case, as the registry's do. Lines that are neither, and blank lines, are skipped.
#include <string>

namespace platform {

enum class RegistryRead {
  kOk,            // the value was read
  kKeyMissing,    // the key is not there (or the file is missing or unreadable)
  kValueMissing,  // the key is there, the value not
};

// The file of the machine's values in the program folder.
std::string MachineRegistryPath();

RegistryRead ReadMachineRegistryString(const std::string& key, const std::string& valueName, std::string* out);
// The same on a given file (tests and the reader above).
RegistryRead ReadRegistryString(const std::string& file, const std::string& key, const std::string& valueName,
                                std::string* out);

// Sets a value of a key that is there (a missing key is not made: false); the file is replaced whole
// through a temporary file, so a reader never sees half of it.
bool WriteMachineRegistryString(const std::string& key, const std::string& valueName, const std::string& text);
bool WriteRegistryString(const std::string& file, const std::string& key, const std::string& valueName,
                         const std::string& text);

}  // namespace platform
