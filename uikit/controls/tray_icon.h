#pragma once
// One icon in the notification area: it stays there when the tray host restarts (the icon is added
// again when the "TaskbarCreated" message arrives), shows balloon notices, and hands the icon's mouse
// messages to a listener (the main window) and an optional plain callback. All icons of the process
// share one hidden message window that receives the notifications; they and it belong to the
// user-interface thread.
#include <cstdint>
#include <string>

#include "platform/ui/shellapi.h"

class CTrayIcon;

// The tray icons' callback message.
constexpr UINT WM_TRAY_ICON_NOTIFY = 0x1A10;

class ITrayIconListener {
 public:
  virtual ~ITrayIconListener() = default;
  virtual void OnTrayIconMouseMove(CTrayIcon*) {}
  virtual void OnTrayIconLButtonDown(CTrayIcon*) {}
  virtual void OnTrayIconLButtonUp(CTrayIcon*) {}
  virtual void OnTrayIconLButtonDblClk(CTrayIcon*) {}
  virtual void OnTrayIconRButtonDown(CTrayIcon*) {}
  virtual void OnTrayIconRButtonUp(CTrayIcon*) {}
  virtual void OnTrayIconRButtonDblClk(CTrayIcon*) {}
  virtual void OnTrayIconMButtonDown(CTrayIcon*) {}
  virtual void OnTrayIconMButtonUp(CTrayIcon*) {}
  virtual void OnTrayIconMButtonDblClk(CTrayIcon*) {}
  virtual void OnTrayIconSelect(CTrayIcon*) {}
  virtual void OnTrayIconBalloonShow(CTrayIcon*) {}
  virtual void OnTrayIconBalloonHide(CTrayIcon*) {}
  virtual void OnTrayIconBalloonTimeout(CTrayIcon*) {}
  virtual void OnTrayIconBalloonUserClick(CTrayIcon*) {}
  // Calls the handler of the notification; 0x401 and unknown values call nothing.
  virtual void OnTrayIconMessage(CTrayIcon* icon, LPARAM notification);
};

class CTrayIcon {
 public:
  using Callback = void (*)(CTrayIcon* icon, LPARAM notification);
  static constexpr size_t kTipSize = 128;

  CTrayIcon();
  virtual ~CTrayIcon();
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  virtual void SetTooltip(const wchar_t* tip);
  // An unchanged value gives true at once; otherwise whether the shell call succeeded.
  virtual bool SetVisible(bool visible);
  virtual void SetIcon(HICON icon, bool destroyOld);
  virtual void OnMessage(LPARAM notification);

  void ShowBalloon(std::wstring text, std::wstring title);
  // The shared hidden window (made on first use; null when its class cannot be registered).
  static HWND GetMessageWindow();

  uint32_t id;
  wchar_t tooltip[kTipSize] = {};
  bool shown = false;
  HICON icon = nullptr;
  bool destroyIcon = false;
  Callback callback = nullptr;
  ITrayIconListener* listener = nullptr;

 private:
  NOTIFYICONDATAW MakeData() const;
  bool Add();
  static LRESULT MessageWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};
