/*
 * Measures the transfer lines one after another and reports to the target window by posted
 * messages. RequestTestSpeed sets startEvent_, which runs DoWork_Timer; that walks either the OXTP
 * servers, pinged on the test thread itself, or the agents, whose results come back through
 * callbacks that set lineDoneEvent_. OnTestSpeedEnd keeps the best line for both, and EndTest
 * clears the state for the next request. BeepOn must come first, since it creates the events that
 * requests and callbacks rely on.
 */
#include "core/speedtest/test_speed_manager.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include "core/messages/window_messages.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/xml/xml_document.h"
#include "platform/sync/clock.h"

using platform::ScopedLock;

namespace {

int32_t Decimal(const std::wstring& text) { return LeadingInt(WideToAnsi(text)); }

// Bytes per second from the bytes sent and the time used, as the line's figure: the count rounded to a
// float first, the result truncated; 0 without time.
uint32_t SpeedOf(uint32_t sent, uint32_t used) {
  if (used == 0) return 0;
  // For example, 128 bytes in 64 ms give 128 / 64 * 1000 = 2000.
  const double speed = static_cast<double>(static_cast<float>(sent)) / used * 1000.0;
  // Converting a double beyond the range of uint32_t is undefined in C++, so large figures stop at
  // the maximum.
  if (speed >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(speed);
}

// The library keeps every object it made until the process ends; so do we, so that they stay reachable.
std::vector<ICorvaneTransfer*>& TransferObjects() {
  static auto* objects = new std::vector<ICorvaneTransfer*>();
  return *objects;
}

}  // namespace

CTestSpeedManager::CTestSpeedManager() = default;

CTestSpeedManager::~CTestSpeedManager() { BeepOff(); }

bool CTestSpeedManager::BeepOn() {
  if (started_) return true;
  // The transfer object is made once and kept through BeepOff, so a later BeepOn uses it again.
  if (transfer_ == nullptr) {
    transfer_ = CreateCorvaneTransfer();
    if (transfer_ != nullptr) TransferObjects().push_back(transfer_);
  }
  // The events must exist before AddEventTask receives their raw pointers. This code resets the
  // start, line-done and cancel events by explicit calls, but never stepEvent_.
  startEvent_ = std::make_unique<platform::Event>(true, false);
  stepEvent_ = std::make_unique<platform::Event>(false, false);
  lineDoneEvent_ = std::make_unique<platform::Event>(true, false);
  cancelEvent_ = std::make_unique<platform::Event>(true, false);
  AddEventTask(&TimerEntry, startEvent_.get(), this);
  AddEventTask(&ProgressEntry, stepEvent_.get(), this);
  started_ = true;
  return Start();
}

bool CTestSpeedManager::BeepOff() {
  if (!started_) return true;
  LOG4("Enter");
  // Cancelling before Stop wakes a test thread that may be waiting up to agentLimitMs for an
  // agent, and cuts the animation's pause short.
  CancelTestSpeed();
  cancel_.store(1);
  Stop();
  // The threads and their event tasks use these events through raw pointers, so they are released
  // only after Stop.
  startEvent_.reset();
  stepEvent_.reset();
  lineDoneEvent_.reset();
  cancelEvent_.reset();
  started_ = false;
  LOG4("Out");
  return true;
}

void CTestSpeedManager::RequestTestSpeed(int32_t engine) {
  if (busy_.load() != 0 || !started_) {
    LOG4("Testing...");
    return;
  }
  engine_.store(engine);
  SetCurrentLine(L"");
  {
    ScopedLock lock(testLock_);
    bestSpeed_ = 0;
    bestLine_.clear();
  }
  running_.store(1);
  cancel_.store(0);
  busy_.store(1);
  // A cancel made while no test ran leaves this event set; without the reset it would end the
  // first agent's wait at once.
  cancelEvent_->Reset();
  // Set last, because the test thread may start immediately and reads the engine and flags stored
  // above.
  startEvent_->Set();
  LOG4("Begin Test");
}

// Only signals and does not wait: the test thread notices the flag or the event and finishes
// through EndTest, so IsBusy may stay true for a while. Before BeepOn there is no event to set.
void CTestSpeedManager::CancelTestSpeed() {
  LOG4("");
  running_.store(0);
  cancel_.store(1);
  if (cancelEvent_) cancelEvent_->Set();
}

void CTestSpeedManager::SetAgentList(const std::string& siteList) {
  CXmlDocument doc;
  doc.ParseString(AnsiToWide(siteList));
  doc.ResetPos();
  const int32_t current = CConfigDb::Instance()->GetCurrentSiteId();
  std::vector<CAgent> found;
  if (doc.FindElement() && doc.EnterElement()) {
    while (doc.FindElement(L"site")) {
      if (Decimal(doc.GetAttribute(L"id")) != current || !doc.EnterElement()) continue;
      while (doc.FindElement(L"agent")) {
        if (!doc.EnterElement()) continue;
        while (doc.FindElement(L"server")) {
          CAgent agent;
          agent.connectMode = 1;
          agent.name = WideToAnsi(doc.GetAttribute(L"name"));
          agent.address = WideToAnsi(doc.GetAttribute(L"host"));
          agent.port = Decimal(doc.GetAttribute(L"tport"));
          found.push_back(agent);
        }
        doc.LeaveElement();
      }
      doc.LeaveElement();
    }
  }
  std::lock_guard<std::mutex> lock(agentsLock_);
  agents_.insert(agents_.end(), found.begin(), found.end());
  // The transfer object receives the address of the member list, not of the newly found agents, so
  // it sees earlier entries too.
  if (transfer_ != nullptr) transfer_->SetAgentList(&agents_);
}

// Returns a copy, so TestAgents can walk its list without the lock while SetAgentList appends to
// the member.
std::vector<CAgent> CTestSpeedManager::Agents() {
  std::lock_guard<std::mutex> lock(agentsLock_);
  return agents_;
}

std::wstring CTestSpeedManager::CurrentLine() {
  std::lock_guard<std::mutex> lock(lineLock_);
  return currentLine_;
}

void CTestSpeedManager::SetCurrentLine(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(lineLock_);
  currentLine_ = name;
}

void CTestSpeedManager::PostTestSpeedMsg(int32_t kind, const std::wstring& textA, const std::wstring& textB,
                                         int32_t number) {
  const HWND window = target_.load();
  // Without a target window the report is dropped before anything is allocated.
  if (window == nullptr) return;
  auto* item = new _UIMsgItem();
  item->text2 = textA;
  item->text4 = textB;
  item->number = number;
  PostUIMsgItem(window, WM_TESTSPEED_PROGRESS, static_cast<WPARAM>(kind), item);
}

// ---- callbacks --------------------------------------------------------------------------------------

void CTestSpeedManager::OnPingStep(int32_t echoNumber) {
  // Echo 2 gives 2 / 5.0 * 100 = 40 percent; anything above 100 is capped below.
  const int32_t percent = static_cast<int32_t>(echoNumber / 5.0 * 100);
  PostTestSpeedMsg(enSpeedProgress, CurrentLine(), L"", percent > 100 ? 100 : percent);
}

// For agents the line's begin is reported from here, not from TestAgents, and the event starts
// DoWork_Progress on the other thread.
void CTestSpeedManager::OnTestSpeedStep() {
  PostTestSpeedMsg(enSpeedLineBegin, CurrentLine(), L"", 0);
  if (stepEvent_) stepEvent_->Set();
}

void CTestSpeedManager::OnLineFailed() {
  PostTestSpeedMsg(enSpeedLineFailed, CurrentLine(), L"", 0);
  if (lineDoneEvent_) lineDoneEvent_->Set();
}

void CTestSpeedManager::OnTestSpeedEnd(uint32_t bytesSent, uint32_t milliseconds) {
  // DoWork_Progress holds this lock for its whole run, so a result waits here until the animation
  // has posted its last step.
  ScopedLock lock(testLock_);
  uint32_t speed = SpeedOf(bytesSent, milliseconds);
  const bool orvix = engine_.load() == 1;
  // Scales the small ping figure: 2000 from the echoes becomes 2048000.
  if (orvix) speed *= 1024;
  const std::wstring line = CurrentLine();
  // Strictly greater, so the earlier line wins a tie and a line with speed 0 is never named best.
  if (speed > bestSpeed_) {
    bestSpeed_ = speed;
    bestLine_ = line;
  }
  const std::wstring text = FormatSpeed(speed);
  LOG4("Agent:%s test over,send:%d, usetime:%d", WideToUtf8(line).c_str(), static_cast<int>(bytesSent),
       static_cast<int>(milliseconds));
  PostTestSpeedMsg(enSpeedLineResult, line, text, 100);
  // A ping result is delivered on the test thread, where nobody waits for the event. Setting it
  // would leave it signalled and end the first wait of a later agent test.
  if (!orvix && lineDoneEvent_) lineDoneEvent_->Set();
}

// ---- threads ----------------------------------------------------------------------------------------

void CTestSpeedManager::EndTest(bool report) {
  std::wstring best;
  {
    // Taking the lock also waits for a running animation to leave. Since cancel_ is cleared only
    // afterwards, the animation cannot miss a cancel.
    ScopedLock lock(testLock_);
    best = bestLine_;
    bestSpeed_ = 0;
    bestLine_.clear();
  }
  SetCurrentLine(L"");
  running_.store(0);
  cancel_.store(0);
  // Cleared after the other flags: RequestTestSpeed accepts a new test once this is 0, and a later
  // store to running_ or cancel_ would overwrite what it set.
  busy_.store(0);
  // Last: a window told that the test is over may ask for the next one at once.
  if (report) PostTestSpeedMsg(enSpeedOver, best, L"", 0);
}

void CTestSpeedManager::DoWork_Timer() {
  // Reset before the work, not after it: a request that arrives as soon as EndTest clears busy_
  // sets the event again and must not be lost.
  startEvent_->Reset();
  if (engine_.load() == 1) {
    TestOrvixServers();
  } else {
    TestAgents();
  }
}

void CTestSpeedManager::TestOrvixServers() {
  CConfigDb* config = CConfigDb::Instance();
  for (int32_t i = 0;; ++i) {
    // The configured servers have no count here; the first empty name ends the walk.
    const std::wstring name = config->GetOrvixServerName(i);
    if (name.empty() || cancel_.load() != 0) break;
    SetCurrentLine(name);
    PostTestSpeedMsg(enSpeedLineBegin, name, L"", 0);
    std::wstring host;
    int32_t tcpPort = 0;
    int32_t udpPort = 0;
    config->GetOrvixServer(i, host, tcpPort, udpPort);
    int32_t lost = 0;
    int32_t total = 0;
    if (!PingHost(WideToAnsi(host), lost, total, this, pingSeams_)) {
      PostTestSpeedMsg(enSpeedLineFailed, CurrentLine(), L"", 0);
    } else {
      OnTestSpeedEnd(static_cast<uint32_t>((kPingEchoes - lost) * 32), static_cast<uint32_t>(total));
    }
  }
  // A cancelled ping round also ends with enSpeedOver, naming the best line so far, whereas a
  // cancelled agent test ends without it.
  EndTest(true);
}

void CTestSpeedManager::TestAgents() {
  const std::vector<CAgent> agents = Agents();
  if (agents.empty()) {
    LOG4("Agent size = 0");
    PostTestSpeedMsg(enSpeedNoAgent, L"", L"", 0);
    EndTest(false);
    return;
  }
  for (const CAgent& agent : agents) {
    SetCurrentLine(AnsiToWide(agent.name));
    ITransConnection* connection =
        transfer_ ? transfer_->CreateDirectConnection(agent.address, agent.port) : nullptr;
    if (connection == nullptr) {
      PostTestSpeedMsg(enSpeedLineFailed, CurrentLine(), L"", 0);
      continue;
    }
    connection->SetCallback(this);
    connection->TestSpeed(timing_.testSeconds);
    LOG4("Agent:%s, test speed begin.", agent.name.c_str());
    // The result is the position in the list: 0 for a cancel, 1 for a finished line. The latter
    // needs no branch below, as the callback has already posted the result or failure.
    const int woken = platform::WaitAny({cancelEvent_.get(), lineDoneEvent_.get()}, timing_.agentLimitMs);
    connection->BeepOff();
    // Reset after the connection is ended, so a report that came in meanwhile does not end the
    // next agent's wait.
    lineDoneEvent_->Reset();
    if (woken == 0) {
      cancelEvent_->Reset();
      if (cancel_.load() != 0) {
        EndTest(false);
        return;
      }
    } else if (woken == platform::kWaitTimeout) {
      // The line never reported: it counts as failed, and the next one is measured.
      LOG4("Agent:%s, test speed timed out.", agent.name.c_str());
      PostTestSpeedMsg(enSpeedLineFailed, CurrentLine(), L"", 0);
    }
  }
  // Catches a cancel that no wait picked up, such as one that arrives just after the last line
  // finished.
  if (cancel_.load() != 0) {
    EndTest(false);
    return;
  }
  EndTest(true);
  LOG4("Test Speed over.");
}

void CTestSpeedManager::DoWork_Progress() {
  ScopedLock lock(testLock_);
  const uint32_t start = platform::GetTickCount();
  int32_t percent = 0;
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
  // it is 512 ms.
  while (cancel_.load() == 0 && running_.load() == 1 && platform::GetTickCount() - start <= timing_.progressLimitMs) {
    // Steps run 20, 40, 60, 80, 100 and then stay at 100 while time remains.
    percent = percent + 20 > 100 ? 100 : percent + 20;
    PostTestSpeedMsg(enSpeedProgress, CurrentLine(), L"", percent);
    // A cancel ends the pause early.
    if (cancelEvent_->Wait(timing_.progressStepMs)) break;
  }
}
