/*
 * Turns every callback into one line of text, the event's name first and its arguments after it,
 * separated by bars, and keeps the lines in the order they arrive. The reporting thread appends
 * while the test thread searches, counts or waits, so one mutex guards the list and readers get
 * copies. A hook can run after an append, on the reporting thread, to let a test act in the middle
 * of an event.
 */
#pragma once
// An ITransCallback that writes every call down as one line of text, for the tests to wait for and read.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/text_convert.h"
#include "foundation/testing/wait_for.h"
#include "transfer/library/corvane_transfer.h"

class RecordingCallback : public ITransCallback {
 public:
  void OnConnecting() override { Add("Connecting"); }
  void OnConnectOk() override { Add("ConnectOk"); }
  void OnConnectError() override { Add("ConnectError"); }
  void OnConnectBroken() override { Add("ConnectBroken"); }
  // A path "/a.bin" with size 4096 is recorded as "FileBegin|/a.bin|4096".
  void OnFileBegin(const wchar_t* path, uint64_t size) override { Add("FileBegin|" + W(path) + "|" + std::to_string(size)); }
  void OnFileDone(const wchar_t* path) override { Add("FileDone|" + W(path)); }
  void OnFileError(const wchar_t* path, const wchar_t* text) override { Add("FileError|" + W(path) + "|" + W(text)); }
  void OnFileList(const wchar_t* listing) override { Add("FileList|" + W(listing)); }
  void OnCreateDir(const wchar_t* path, bool ok) override { Add("CreateDir|" + W(path) + "|" + B(ok)); }
  void OnDeleteRemote(const wchar_t* path, bool ok) override { Add("Delete|" + W(path) + "|" + B(ok)); }
  void OnRenameRemote(const wchar_t* path, bool ok) override { Add("Rename|" + W(path) + "|" + B(ok)); }
  void OnUnzipResult(const wchar_t* text, bool ok) override { Add("UnzipResult|" + W(text) + "|" + B(ok)); }
  void OnUnzipEnd() override { Add("UnzipEnd"); }
  void OnRemoteProgress(uint64_t files, uint64_t bytes, int32_t code) override {
    Add("RemoteProgress|" + std::to_string(files) + "|" + std::to_string(bytes) + "|" + std::to_string(code));
  }
  void OnCancelFile(const wchar_t* path, bool upload) override { Add("CancelFile|" + W(path) + "|" + B(upload)); }
  void OnSetRemoteDir(const wchar_t* folder, const wchar_t* text, int32_t value) override {
    Add("SetRemoteDir|" + W(folder) + "|" + W(text) + "|" + std::to_string(value));
  }
  void OnCancelAck(const wchar_t* path, bool upload) override { Add("CancelAck|" + W(path) + "|" + B(upload)); }
  void OnTestSpeedStep() override { Add("SpeedStep"); }
  // The figures and the line are stored under one lock, so a test that has found "SpeedEnd"
  // through a reader below also sees both figures. This does not go through Add, so the hook does
  // not run for it.
  void OnTestSpeedEnd(uint32_t bytes, uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    speedBytes = bytes;
    speedMs = ms;
    lines_.push_back("SpeedEnd");
  }
  void OnCheckFileBegin(const wchar_t* path) override { Add("CheckBegin|" + W(path)); }
  void OnCheckFileEnd(const wchar_t* path, int32_t error) override {
    Add("CheckEnd|" + W(path) + "|" + std::to_string(error));
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Compares the whole line, arguments included; Find and Count compare only its start.
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // True once a line starting with prefix was recorded (within limitMs).
  bool WaitPrefix(const std::string& prefix, uint32_t limitMs = testing_support::kLongWait) {
    return testing_support::WaitFor([&] { return !Find(prefix).empty(); }, limitMs);
  }
  // Returns the earliest match, or an empty string when there is none, which WaitPrefix relies on.
  // rfind with position 0 tests the start of the line only.
  std::string Find(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
  // A short prefix takes in several events: "Connect" counts ConnectOk as well as ConnectError.
  // End it with the bar to count one event that has arguments.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Drops the lines only; the speed figures and the hook stay.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Runs on the reporting thread after each line is written down, so a test can act at the exact moment of
  // an event; set it before the calls that report.
  void SetOnLine(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onLine_ = std::move(hook);
  }
  uint32_t speedBytes = 0, speedMs = 0;

 private:
  // A null pointer is recorded like an empty text.
  static std::string W(const wchar_t* text) { return WideToUtf8(text ? text : L""); }
  static std::string B(bool v) { return v ? "1" : "0"; }
  void Add(std::string line) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      // The hook is copied here and called after the lock is released, so it may itself call Lines
      // or Has; under the lock those would deadlock on this non-recursive mutex.
      hook = onLine_;
    }
    if (hook) hook(line);
  }
  std::mutex mutex_;
  std::function<void(const std::string&)> onLine_;
  std::vector<std::string> lines_;
};
