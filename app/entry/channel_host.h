#pragma once
// The running instance's end of the channel between instances. Requests arrive on the channel's own
// thread, but windows may be found and sent to only on the user-interface thread: the request is posted
// to a hidden window of this host, which looks the target window up by class and title, restores it or
// sends it the command record as WM_COPYDATA, and hands the answer back to the waiting channel thread.
// The channel thread waits for that with a bound, so a user-interface thread stuck elsewhere costs the
// peer a refusal, not a hang.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/os/instance_channel.h"
#include "platform/ui/winuser.h"

namespace app {

// The command record as a window receives it: lParam of WM_COPYDATA points to this structure, whose
// lpData is the record when cbData is exactly its size. Null for anything else.
const platform::CopyDataCommand* CopyDataCommandOf(LPARAM lParam);

constexpr WPARAM SC_RESTORE = 0xF120;

class CInstanceChannelHost {
 public:
  CInstanceChannelHost();
  ~CInstanceChannelHost();
  CInstanceChannelHost(const CInstanceChannelHost&) = delete;
  CInstanceChannelHost& operator=(const CInstanceChannelHost&) = delete;

  // On the user-interface thread, once this process holds the instance lock.
  bool Start(const std::string& socketPath);
  // From now on new requests are refused at once; the one being served (the quit command arrives that
  // way) still gets its answer. The listener itself ends in Stop.
  void Close();
  // On the user-interface thread; idempotent.
  void Stop();
  bool IsRunning() const { return server_.IsRunning(); }
  // How long a request may wait for the user-interface thread.
  void SetServeTimeoutMs(uint32_t ms) { serveTimeoutMs_ = ms; }

 private:
  struct Pending;
  platform::ChannelReply Handle(const platform::ChannelRequest& request);
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  static platform::ChannelReply Serve(const platform::ChannelRequest& request);

  platform::ChannelServer server_;
  HWND window_ = nullptr;
  uint32_t serveTimeoutMs_ = 4000;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> changed_ = std::make_shared<std::condition_variable>();
  bool closed_ = false;    // new requests are refused; guarded by *lock_
  bool stopping_ = false;  // waiting requests give up; guarded by *lock_
};

}  // namespace app
