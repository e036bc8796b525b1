/*
 * Turns the messages recorded by a target into plain progress entries and picks them by kind, so
 * that tests compare texts and numbers without unpacking message parameters.
 */
#pragma once
// What the speed test's tests share: the progress messages as the transfer-line page would see them.
#include <string>
#include <vector>

#include "core/harness/message_target.h"
#include "core/speedtest/test_speed_manager.h"

namespace speed_test {

struct Progress {
  int kind;
  std::wstring line;
  std::wstring text;
  int number;
};

inline std::vector<Progress> ProgressOf(const std::vector<core_harness::RecordedMessage>& seen) {
  std::vector<Progress> out;
  for (const auto& m : seen) {
    // The texts and the number come from the item, so a progress message recorded without one is
    // left out.
    if (m.msg != WM_TESTSPEED_PROGRESS || !m.hasItem) continue;
    out.push_back({static_cast<int>(m.wParam), m.item.text2, m.item.text4, m.item.number});
  }
  return out;
}

inline bool HasKind(const std::vector<core_harness::RecordedMessage>& seen, int kind) {
  for (const auto& p : ProgressOf(seen))
    if (p.kind == kind) return true;
  return false;
}

inline std::vector<Progress> OfKind(const std::vector<Progress>& all, int kind) {
  std::vector<Progress> out;
  for (const auto& p : all)
    if (p.kind == kind) out.push_back(p);
  return out;
}

}  // namespace speed_test
