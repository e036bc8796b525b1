/*
 * Keeps the process-wide table that maps a part's name to its summary and factory, and reads a
 * part's text options. Parts enter through RegisterServicePart and are later made by
 * CreateServicePart; the table is reached only while RegistryLock is held.
 */
#include "service/core/service_part.h"

#include <cstdlib>
#include <mutex>

namespace service {
namespace {

struct Entry {
  std::string summary;
  ServicePartFactory factory;
};

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, Entry>& Registry() {
  // Built on first use, so a registration made during static initialization finds the table ready
  // whatever the order of the source files.
  static std::map<std::string, Entry> registry;
  return registry;
}

}  // namespace

std::string ServiceContext::Option(const std::string& key, const std::string& fallback) const {
  const auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

long ServiceContext::OptionInt(const std::string& key, long fallback) const {
  const auto it = options.find(key);
  if (it == options.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  // Trailing text rejects the whole value: "12x" gives the fallback, not 12.
  return end && *end == '\0' ? value : fallback;
}

bool RegisterServicePart(const char* name, const char* summary, ServicePartFactory factory) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  // The first registration of a name stays; a later one changes nothing and returns false.
  return Registry().emplace(name, Entry{summary ? summary : "", factory}).second;
}

std::unique_ptr<ServicePart> CreateServicePart(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  const auto it = Registry().find(name);
  if (it == Registry().end() || it->second.factory == nullptr) return nullptr;
  // The factory runs with the lock held, so it must not call back into these registry functions.
  return it->second.factory();
}

std::vector<std::pair<std::string, std::string>> ListServiceParts() {
  std::lock_guard<std::mutex> lock(RegistryLock());
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, entry] : Registry()) list.emplace_back(name, entry.summary);
  return list;
}

}  // namespace service
