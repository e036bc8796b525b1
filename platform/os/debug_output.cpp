/*
 * Sends diagnostic text to the installed sink, or to stderr when the sink is empty. One mutex
 * covers both output and replacing the sink, so a sink is never swapped while it runs.
 */
#include "platform/os/debug_output.h"

#include <unistd.h>

#include <mutex>

namespace platform {
namespace {
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
DebugSink& Sink() {
  static DebugSink sink;
  return sink;
}
std::string Narrow(std::wstring_view text) {
  // Debug texts are ASCII; anything else is shown as '?', which is enough for a diagnostic channel.
  std::string out;
  out.reserve(text.size());
  // wchar_t is signed on some platforms, hence the lower bound.
  for (wchar_t c : text) out.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}
}  // namespace

void OutputDebugString(std::string_view text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    // Runs with the non-recursive mutex held: a sink must not call OutputDebugString or
    // SetDebugSink.
    Sink()(text);
    return;
  }
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void OutputDebugString(std::wstring_view text) { OutputDebugString(std::string_view(Narrow(text))); }

DebugSink SetDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  DebugSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace platform
