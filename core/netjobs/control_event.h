#pragma once
// CControlEvent: the base of the network request jobs (logins, site list, balance, update check). Each
// run is one request and one answer over a connection of its own, driven by the worker pool in short
// steps: connect, send, receive, then the answer goes to the derived job. A step that moved the exchange
// on is followed at once by the next; otherwise the job waits until its connection can move on, at most
// 200 ms, so that an answer on a fast link is taken as soon as it is there.
//
// Every step polls and returns, so a host that never answers cannot hold a pool thread: the connect and
// the send are non-blocking too, and the whole exchange has one allowance (30 s) counted from SetServer.
// A run ends with at most one report: an answer (DataRetOK) or one RetError code. A failed send is
// retried on a fresh connection while the allowance lasts and reported once when it runs out.
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "foundation/base/thread_pool.h"
#include "foundation/net/socket_link.h"
#include "platform/sync/clock.h"
#include "platform/sync/wait.h"

class CRenderEvent : public CThreadJob {};

class CControlEvent : public CRenderEvent {
 public:
  static constexpr uint32_t kDefaultStepMs = 200;
  static constexpr uint32_t kDefaultAllowanceMs = 30000;

  enum ConnectionState : int32_t { kDone = 5000, kConnect = 5001, kSend = 5002, kReceive = 5003 };
  // Codes of RetError.
  enum RetCode : int32_t {
    kRetExpired = 0,        // not connected within the allowance
    kRetConnectFailed = 1,  // name, refusal, TLS
    kRetNotSent = 2,        // the request could not be sent within the allowance
    kRetNoAnswer = 3,       // sent, but no whole answer came within the allowance
    kRetTooLong = 4,        // the answer passed the link's bound (16 MiB)
  };

  CControlEvent();
  ~CControlEvent() override;

  void DoThreadJob() override;
  // Any thread: no further step runs; the run ends without a report.
  void Cancel() override;
  // Taken back by the pool (CThreadPoolHelp::RemoveJob): off the list, and the cancel that came with
  // it does not carry over to the next run.
  void OnFinish() override {
    stopRequest_.store(false);
    listed_.store(false);
  }

  // Hands the job to the worker pool; false while it is still listed there from an earlier submission,
  // or when no pool runs. The owner calls SetServer first, and only when IsListed() is false.
  bool Submit();
  bool IsListed() const { return listed_.load(); }

  // Prepares the next run; the owner calls it before every submission, never while the job is listed
  // in the pool. Starts the run's allowance.
  void SetServer(const std::string& host, int32_t port, bool useTls);

  // Seams for tests: the pause between steps and the allowance of a run, and the clock the allowance is
  // counted on (null: the system's).
  void SetTiming(uint32_t stepMs, uint32_t allowanceMs) {
    stepMs_ = stepMs;
    allowanceMs_ = allowanceMs;
  }
  void SetClock(const platform::Clock* clock) { clock_ = clock; }

  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  bool UsesTls() const { return useTls_; }
  int32_t State() const { return connectionState_; }

 protected:
  // One step; true = call again.
  virtual bool Step();
  // The complete request bytes; built afresh for each send attempt. Empty: nothing to send.
  virtual std::string MakeRequest() { return std::string(); }
  // The answer is in Answer()/AnswerLength().
  virtual void DataRetOK() {}
  virtual void RetError(int32_t /*code*/) {}
  // True once the bytes received so far are a whole answer and no further read is needed. By default
  // the first bytes are the whole answer; the jobs whose answers carry their length say when it is met.
  virtual bool IsAnswerComplete(const char* data, int32_t length) const;

  // The checks at the head of a sign-in answer's body: false for an empty text or a "404 Not Found" page
  // (no result of the service's own); otherwise true, with tree holding the JSON read from text, or
  // nothing when it is not JSON.
  static bool ReadJsonAnswer(const std::string& text, boost::property_tree::ptree* tree);

  // The bytes of the last answer, whole (zero-terminated, but use the length).
  const char* Answer() const { return answer_.c_str(); }
  int32_t AnswerLength() const { return static_cast<int32_t>(answer_.size()); }

 private:
  void ResetConnection();
  uint32_t Now() const;
  bool Expired() const;
  // What a step may change; equal before and after a step that only waited.
  std::tuple<int32_t, int32_t, size_t, int32_t, int32_t> Progress() const;
  void PauseForConnection();
  bool StepConnect();
  bool StepSend();
  bool StepReceive();
  bool HandAnswerOn();

  int32_t phase_ = 0;
  std::atomic<bool> stopRequest_{false};
  std::atomic<bool> listed_{false};
  platform::Event stopWake_{false, false};
  int32_t connectionState_ = kConnect;
  std::unique_ptr<CSocketLink> link_;
  std::string host_;
  int32_t port_ = 0;
  bool useTls_ = false;
  std::string answer_;

  const platform::Clock* clock_ = nullptr;
  uint32_t startTick_ = 0;  // SetServer: the allowance runs from here
  uint32_t stepMs_ = kDefaultStepMs;
  uint32_t allowanceMs_ = kDefaultAllowanceMs;
  std::string request_;     // the bytes of the current send attempt
  size_t requestSent_ = 0;  // how many of them are out
  bool sendFailed_ = false;  // a send attempt of this run failed
};
