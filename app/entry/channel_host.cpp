/*
 * Carries a request from the channel thread to the user-interface thread and its answer back.
 * Handle queues a shared record to the hidden window and sleeps on a condition variable;
 * WindowProc runs Serve on the record, stores the reply and wakes it. One mutex guards the two
 * stop flags and the record's outcome. Start must come before requests can be served, and Stop
 * ends the waits before it stops the server and removes the window.
 */
#include "app/entry/channel_host.h"

#include <chrono>

#include "app/entry/app_instance.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"

namespace app {
namespace {

constexpr wchar_t kHostClass[] = L"CorvaneSyncChannel";
constexpr UINT WM_CHANNEL_REQUEST = WM_APP + 0x70;

}  // namespace

// One request on its way to the user-interface thread and back; shared by both, since the channel thread
// may give up waiting before the window has served it.
struct CInstanceChannelHost::Pending {
  platform::ChannelRequest request;
  platform::ChannelReply reply;
  bool done = false;
  // Shared with the host, so a record served after its waiter gave up still has a valid mutex and
  // condition variable.
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<std::condition_variable> changed;
};

// The result points into the sender's buffer, so it must not be kept after the message is handled.
const platform::CopyDataCommand* CopyDataCommandOf(LPARAM lParam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  if (data == nullptr || data->cbData != sizeof(platform::CopyDataCommand) || data->lpData == nullptr) return nullptr;
  return static_cast<const platform::CopyDataCommand*>(data->lpData);
}

CInstanceChannelHost::CInstanceChannelHost() = default;

CInstanceChannelHost::~CInstanceChannelHost() { Stop(); }

bool CInstanceChannelHost::Start(const std::string& socketPath) {
  if (server_.IsRunning()) return true;
  WNDCLASSEXW wc;
  if (!GetClassInfoExW(nullptr, kHostClass, &wc)) {
    wc.lpfnWndProc = &CInstanceChannelHost::WindowProc;
    wc.lpszClassName = kHostClass;
    RegisterClassExW(&wc);
  }
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                            nullptr);
  if (window_ == nullptr) return false;
  {
    // A restarted life reuses this host after Stop set both flags; they are cleared before the
    // server starts, or its first requests would be refused.
    std::lock_guard<std::mutex> guard(*lock_);
    closed_ = false;
    stopping_ = false;
  }
  if (!server_.Start(socketPath, [this](const platform::ChannelRequest& r) { return Handle(r); })) {
    DestroyWindow(window_);
    window_ = nullptr;
    return false;
  }
  return true;
}

void CInstanceChannelHost::Close() {
  std::lock_guard<std::mutex> guard(*lock_);
  closed_ = true;
}

void CInstanceChannelHost::Stop() {
  {
    std::lock_guard<std::mutex> guard(*lock_);
    closed_ = true;
    stopping_ = true;
    // Wakes a waiting Handle at once, as this thread cannot serve its request while it is in Stop.
    changed_->notify_all();
  }
  server_.Stop();
  if (window_ != nullptr) {
    // Requests still queued for the window are answered by nobody; their records go with the queue's
    // last reader below.
    MSG msg;
    while (PeekMessageW(&msg, window_, WM_CHANNEL_REQUEST, WM_CHANNEL_REQUEST, PM_REMOVE)) {
      delete reinterpret_cast<std::shared_ptr<Pending>*>(msg.lParam);
    }
    DestroyWindow(window_);
    window_ = nullptr;
  }
}

platform::ChannelReply CInstanceChannelHost::Handle(const platform::ChannelRequest& request) {
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  pending->lock = lock_;
  pending->changed = changed_;
  std::unique_lock<std::mutex> guard(*lock_);
  if (closed_) return {};
  // The message owns this heap-held reference: WindowProc or the drain in Stop frees it, or the
  // branch below if posting fails.
  auto* posted = new std::shared_ptr<Pending>(pending);
  if (!PostMessageW(window_, WM_CHANNEL_REQUEST, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return {};
  }
  // Waiting releases the mutex, which WindowProc needs to store the reply. By default this gives
  // up after 4000 ms, before the 5000 ms that HandOverTiming allows the sender.
  changed_->wait_for(guard, std::chrono::milliseconds(serveTimeoutMs_), [&] { return pending->done || stopping_; });
  return pending->done ? pending->reply : platform::ChannelReply{};
}

platform::ChannelReply CInstanceChannelHost::Serve(const platform::ChannelRequest& request) {
  const std::wstring cls = Utf8ToWide(request.windowClass);
  const std::wstring title = Utf8ToWide(request.windowTitle);
  HWND target = FindWindowW(cls.c_str(), title.c_str());
  platform::ChannelReply reply;
  reply.found = target != nullptr;
  if (target == nullptr) return reply;
  if (request.op == platform::ChannelRequest::kRestore) {
    PostMessageW(target, WM_SYSCOMMAND, SC_RESTORE, 0);
  } else if (request.op == platform::ChannelRequest::kCommand) {
    platform::CopyDataCommand command = request.command;
    COPYDATASTRUCT data;
    data.dwData = 0;
    data.cbData = sizeof command;
    data.lpData = &command;
    // Blocks until the window has handled the command, so the local record outlives its use.
    reply.result = SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  } else if (request.op == platform::ChannelRequest::kIdentity) {
    std::wstring platform, user, password, userId;
    CAppInstance::Get().GetStoredIdentity(platform, user, password, userId);
    password.assign(password.size(), L'\0');
    reply.platform = WideToUtf8(platform);
    reply.user = WideToUtf8(user);
    reply.userId = WideToUtf8(userId);
  }
  return reply;
}

LRESULT CInstanceChannelHost::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_CHANNEL_REQUEST) return DefWindowProcW(hwnd, msg, wParam, lParam);
  std::unique_ptr<std::shared_ptr<Pending>> posted(reinterpret_cast<std::shared_ptr<Pending>*>(lParam));
  Pending& pending = **posted;
  // Served without the mutex: a quit command may lead to Close, which locks the same non-recursive
  // mutex and would deadlock.
  const platform::ChannelReply reply = Serve(pending.request);
  std::lock_guard<std::mutex> guard(*pending.lock);
  pending.reply = reply;
  pending.done = true;
  pending.changed->notify_all();
  return 0;
}

}  // namespace app
