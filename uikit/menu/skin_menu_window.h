#pragma once
// The skinned menu on the screen: each level is a layered, top-most pop-up of class "Skin_Menu" (an
// override-redirect window of the layer), and the whole menu is tracked by a modal loop on the calling
// thread that returns the chosen command id instead of sending it. The loop takes the mouse (the owner
// window holds the capture, with a keyboard grab of the display beside it) and the keys, and dispatches
// every other message, so the program's other windows keep painting and their timers keep running.
//
// A pop-up's state outlives its window until the loop is idle or the tracking ends: messages already
// on their way may still name a window that has just gone.
#include <cstdint>

#include "uikit/menu/skin_menu.h"

// Private messages of the pop-up windows.
constexpr UINT MN_SETMENU = 0x1E0;
constexpr UINT MN_GETHMENU = 0x1E1;
constexpr UINT MN_SIZEWINDOW = 0x1E2;
constexpr UINT MN_OPENSUBMENU = 0x1E3;
constexpr UINT MN_CLOSESUBMENU = 0x1E4;
constexpr UINT MN_SELECTITEM = 0x1E5;
constexpr UINT MN_CANCELMENU = 0x1E6;
constexpr UINT MN_SELECTFIRST = 0x1E7;
constexpr UINT MN_GETPOPUP = 0x1EA;
constexpr UINT MN_FINDWINDOW = 0x1EB;
constexpr UINT MN_SHOWNOACTIVATE = 0x1EC;
constexpr UINT MN_BUTTONDOWN = 0x1ED;
constexpr UINT MN_MOUSEMOVE = 0x1EE;
constexpr UINT MN_BUTTONUP = 0x1EF;
constexpr UINT MN_STARTOPENTIMER = 0x1F0;
constexpr UINT MN_DBLCLK = 0x1F1;
constexpr UINT MN_ENDMENU = 0x1F4;

constexpr UINT_PTR kSkinMenuHideTimer = 0xFFFF;
constexpr UINT_PTR kSkinMenuOpenTimer = 0xFFFE;
constexpr UINT kSkinMenuTimerMs = 100;

// SkinPopupState::flags
constexpr uint32_t kPopupTop = 0x1;
constexpr uint32_t kPopupChildOpen = 0x4;
constexpr uint32_t kPopupPressOnFocused = 0x10;
constexpr uint32_t kPopupReturnCommand = 0x20;
constexpr uint32_t kPopupButtonDownAtStart = 0x40;
constexpr uint32_t kPopupAboutToHide = 0x200;
constexpr uint32_t kPopupOpenTimer = 0x400;
constexpr uint32_t kPopupHideTimer = 0x800;
constexpr uint32_t kPopupDestroyed = 0x1000;
constexpr uint32_t kPopupDeferFree = 0x2000;
constexpr uint32_t kPopupFreePending = 0x4000;
constexpr uint32_t kPopupEnding = 0x10000;
constexpr uint32_t kPopupNested = 0x40000;
constexpr uint32_t kPopupRight = 0x200000;
constexpr uint32_t kPopupLeft = 0x400000;
constexpr uint32_t kPopupUp = 0x800000;
constexpr uint32_t kPopupDown = 0x1000000;
constexpr uint32_t kPopupDirectionValid = 0x2000000;
constexpr uint32_t kPopupDirections = kPopupRight | kPopupLeft | kPopupUp | kPopupDown;

// SkinMenuTrackState::flags
constexpr uint32_t kTrackOn = 0x1;
constexpr uint32_t kTrackLoop = 0x2;
constexpr uint32_t kTrackPress = 0x4;
constexpr uint32_t kTrackButtonDownAtStart = 0x20;
constexpr uint32_t kTrackCapture = 0x800;

struct SkinMenuTrackState;
class CSkinMenuWindow;

struct SkinPopupState {
  uint32_t flags = 0;
  HWND ownerWindow = nullptr;
  HWND window = nullptr;
  HWND childWindow = nullptr;
  HWND parentWindow = nullptr;
  CSkinMenu* menu = nullptr;  // one reference held
  HWND deepestWindow = nullptr;
  SkinPopupState* top = nullptr;
  SkinPopupState* next = nullptr;  // the nested pop-ups of one tracking
  int32_t focusIndex = -1;
  int32_t openIndex = -1;
  CSkinMenuWindow* windowObject = nullptr;
};

struct SkinMenuTrackState {
  SkinPopupState* top = nullptr;
  uint32_t flags = 0;
  POINT lastPoint;
  int32_t inputMode = -1;  // 1 keyboard, -1 mouse
  uint32_t result = 0;
  SkinMenuTrackState** holder = nullptr;
};

class CSkinMenuWindow {
 public:
  CSkinMenuWindow() = default;
  ~CSkinMenuWindow();
  CSkinMenuWindow(const CSkinMenuWindow&) = delete;
  CSkinMenuWindow& operator=(const CSkinMenuWindow&) = delete;

  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  HWND window = nullptr;
  SkinPopupState* popup = nullptr;  // owned while the object lives
  SkinMenuTrackState* tracking = nullptr;
};

// Brings the owner to the foreground and tracks the menu with its bottom-left corner at the screen point;
// the chosen command id, or 0.
uint32_t ShowSkinContextMenu(CSkinMenu* menu, HWND owner, int x, int y);
// Tracks the menu; an empty holder gets a tracking state for this call only.
uint32_t SkinTrackPopupMenu(SkinMenuTrackState** holder, CSkinMenu* menu, int x, int y, HWND owner);
bool RegisterSkinMenuClass();
LRESULT SkinMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The pop-up state of a menu window, or null.
SkinPopupState* SkinPopupOf(HWND hwnd);
// The tracking running on this thread, or null (for tests that look inside while the loop runs).
SkinMenuTrackState* CurrentSkinMenuTracking();
