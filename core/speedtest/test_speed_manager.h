#pragma once
// The speed test of the transfer lines: with the UDP engine it measures every agent of the current site
// through a real transfer test of its own transfer object (over the engine the scheduler's object runs);
// with the OXTP engine it pings every OXTP server and turns the echo times into a comparable figure. It
// reports each line's start, progress, result or failure and finally the fastest line to its target
// window as WM_TESTSPEED_PROGRESS. Nothing measured is stored.
//
// Two threads: the test thread walks the lines, the progress thread animates the current line's
// progress. The library's threads report results; the test lock orders a result after the animation.
// Each agent's test is bounded, so a line that never reports cannot hold the test. The current line's
// name has a lock of its own, since every thread reads it. The test length, the animation's step and
// limit, the bound per agent and the echo sender are settable, so tests take milliseconds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "foundation/config/agent.h"
#include "foundation/system/ping.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "platform/ui/winuser.h"
#include "transfer/library/corvane_transfer.h"

// wParam of WM_TESTSPEED_PROGRESS.
enum TestSpeedEvent : int32_t {
  enSpeedLineBegin = 2,   // text 2 the line
  enSpeedLineResult = 3,  // text 2 the line, text 4 its speed, number 100
  enSpeedOver = 4,        // text 2 the best line (empty when none got a speed)
  enSpeedLineFailed = 7,  // text 2 the line
  enSpeedProgress = 8,    // text 2 the line, number the percent
  enSpeedNoAgent = 12,
};

class CTestSpeedManager : public IPingRet,
                          public ITransCallback,
                          public TSingleton<CTestSpeedManager>,
                          public CMultiThread2 {
 public:
  struct Timing {
    int32_t testSeconds = 5;          // the library's test of one agent
    uint32_t progressStepMs = 1000;   // one step of the animation
    uint32_t progressLimitMs = 5000;  // the animation ends after this
    uint32_t agentLimitMs = 60000;    // an agent silent this long counts as failed
  };

  CTestSpeedManager();
  ~CTestSpeedManager() override;

  bool BeepOn();
  bool BeepOff();
  // engine 1 tests the OXTP servers, any other value the agents; refused while a test runs.
  void RequestTestSpeed(int32_t engine);
  void CancelTestSpeed();
  // Appends the current site's agents from the site-list text (ANSI code page) and hands the whole
  // list to the transfer object.
  void SetAgentList(const std::string& siteList);
  void SetTargetWindow(HWND window) { target_.store(window); }

  // Seams for tests.
  void SetTiming(const Timing& timing) { timing_ = timing; }
  void SetPingSeams(const PingSeams& seams) { pingSeams_ = seams; }
  std::vector<CAgent> Agents();
  bool IsBusy() const { return busy_.load() != 0; }

  // IPingRet
  bool ShouldStop() override { return cancel_.load() != 0; }
  void OnPingStep(int32_t echoNumber) override;
  // ITransCallback
  void OnConnectError() override { OnLineFailed(); }
  void OnConnectBroken() override { OnLineFailed(); }
  void OnTestSpeedStep() override;
  void OnTestSpeedEnd(uint32_t bytesSent, uint32_t milliseconds) override;

  void PostTestSpeedMsg(int32_t kind, const std::wstring& textA, const std::wstring& textB, int32_t number);

  void DoWork_Timer();
  void DoWork_Progress();

 private:
  static void TimerEntry(void* self) { static_cast<CTestSpeedManager*>(self)->DoWork_Timer(); }
  static void ProgressEntry(void* self) { static_cast<CTestSpeedManager*>(self)->DoWork_Progress(); }

  void TestOrvixServers();
  void TestAgents();
  void OnLineFailed();
  void EndTest(bool report);
  std::wstring CurrentLine();
  void SetCurrentLine(const std::wstring& name);

  platform::CriticalSection testLock_;
  std::atomic<int32_t> engine_{0};
  std::unique_ptr<platform::Event> startEvent_;
  std::unique_ptr<platform::Event> stepEvent_;
  std::unique_ptr<platform::Event> lineDoneEvent_;
  std::unique_ptr<platform::Event> cancelEvent_;
  std::atomic<HWND> target_{nullptr};
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> cancel_{0};
  std::atomic<uint8_t> busy_{0};
  uint32_t bestSpeed_ = 0;  // under the test lock
  std::wstring bestLine_;   // under the test lock
  std::mutex lineLock_;
  std::wstring currentLine_;
  std::mutex agentsLock_;
  std::vector<CAgent> agents_;
  ICorvaneTransfer* transfer_ = nullptr;
  Timing timing_;
  PingSeams pingSeams_;
  bool started_ = false;
};
