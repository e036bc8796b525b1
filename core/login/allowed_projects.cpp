/*
 * Keeps the project ids of a sign-in in one list, where adding, looking up and clearing take the
 * same lock. The list is built on first use.
 */
#include "core/login/allowed_projects.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/base/text_convert.h"

namespace {
std::mutex g_lock;
std::vector<std::wstring>& Ids() {
  static auto* ids = new std::vector<std::wstring>();  // lives to the end of the process
  return *ids;
}
}  // namespace

void AddAllowedProjectId(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(g_lock);
  Ids().push_back(AnsiToWide(id));
}

bool IsAllowedProjectId(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Whole strings are compared, so with 12 and 15 listed, 120 is refused.
  return Ids().empty() || std::find(Ids().begin(), Ids().end(), id) != Ids().end();
}

void ClearAllowedProjectIds() {
  std::lock_guard<std::mutex> lock(g_lock);
  Ids().clear();
}
