// Our headers come before the X11 ones, whose macros (Status, None, ...) would break them.
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/gtk/uri_list.h"
#include "platform/gfx/gfx.h"
#include "platform/sync/clock.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_notify.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace platform::ui::gtk {

namespace {

constexpr const char* kHwndKey = "corvane-hwnd";

struct NativeWindow {
  GdkWindow* window = nullptr;
  cairo_surface_t* picture = nullptr;  // the last presented picture, shown again on expose
  bool overrideRedirect = false;
  // A top-level window is mapped or withdrawn again only once the window manager has answered the
  // last change (WM_STATE set, or taken away), as ICCCM asks of clients: a window withdrawn while the
  // manager still takes it on and mapped again at once can be lost in its handling, left unmapped for
  // good while the layer takes it for shown (the login window, hidden at its start and shown a moment
  // later when the site list comes). What is asked meanwhile waits for that answer; only the last
  // wish counts.
  bool wanted = false;     // what the layer asked for
  bool activate = false;   // of the wanted show
  bool requested = false;  // what the server was last asked for: mapped or withdrawn
  bool managed = false;    // WM_STATE says Normal or Iconic
  bool answering = false;  // the manager has not answered `requested` yet
  guint answerTimer = 0;   // ends a wait for an answer that never comes
};

// A manager that never answers (one that hangs, or keeps no WM_STATE) holds a window's next change
// this long at most.
constexpr guint kManagerAnswerMs = 2000;

// _NET_WM_MOVERESIZE's action that ends a move the manager runs.
constexpr long kMoveResizeCancel = 11;

WPARAM KeyvalToVk(guint keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + (keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + (keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + (keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return VK_F1 + (keyval - GDK_KEY_F1);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return 0x60 + (keyval - GDK_KEY_KP_0);
  switch (keyval) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R: return VK_MENU;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space: return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return VK_NEXT;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Insert: return VK_INSERT;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_minus: return 0xBD;
    case GDK_KEY_equal: return 0xBB;
    case GDK_KEY_comma: return 0xBC;
    case GDK_KEY_period: return 0xBE;
    case GDK_KEY_slash: return 0xBF;
    default: return 0;
  }
}

// The characters Win32 gives for keys that an input method does not commit.
wchar_t ControlChar(WPARAM vk, guint state) {
  switch (vk) {
    case VK_BACK: return 8;
    case VK_TAB: return 9;
    case VK_RETURN: return 13;
    case VK_ESCAPE: return 27;
    default: break;
  }
  if ((state & GDK_CONTROL_MASK) && vk >= 'A' && vk <= 'Z') return static_cast<wchar_t>(vk - 'A' + 1);
  return 0;
}

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GdkDisplay* display) : display_(display) {
    im_ = gtk_im_multicontext_new();
    g_signal_connect(im_, "commit", G_CALLBACK(OnCommit), this);
    gdk_event_handler_set(OnEvent, this, nullptr);
  }
  ~GtkBackend() override {
    gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    for (GdkEvent* e : pending_) gdk_event_free(e);
    for (auto& [h, w] : windows_) Forget(w);
    g_object_unref(im_);
  }

  const char* Name() const override { return "gtk"; }
  uint32_t TickCount() override { return platform::GetTickCount(); }

  bool CreateNative(const NativeWindowParams& params) override {
    GdkScreen* screen = gdk_display_get_default_screen(display_);
    GdkWindowAttr attr = {};
    attr.x = params.rect.left;
    attr.y = params.rect.top;
    attr.width = std::max<int>(1, params.rect.right - params.rect.left);
    attr.height = std::max<int>(1, params.rect.bottom - params.rect.top);
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.window_type = params.overrideRedirect ? GDK_WINDOW_TEMP : GDK_WINDOW_TOPLEVEL;
    attr.event_mask = GDK_EXPOSURE_MASK | GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                      GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                      GDK_KEY_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                      GDK_FOCUS_CHANGE_MASK | GDK_STRUCTURE_MASK;
    // Property changes tell when the window manager has taken a top-level window on or let it go.
    if (!params.overrideRedirect) attr.event_mask |= GDK_PROPERTY_CHANGE_MASK;
    gint mask = GDK_WA_X | GDK_WA_Y;
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba != nullptr) {
      attr.visual = rgba;
      mask |= GDK_WA_VISUAL;
    }
    const std::string title = Utf8(params.title);
    attr.title = const_cast<char*>(title.c_str());
    mask |= GDK_WA_TITLE;
    GdkWindow* w = gdk_window_new(nullptr, &attr, mask);
    if (w == nullptr) return false;
    g_object_set_data(G_OBJECT(w), kHwndKey, params.hwnd);
    if (!params.overrideRedirect) {
      gdk_window_set_decorations(w, static_cast<GdkWMDecoration>(0));
      if (params.exStyle & WS_EX_TOOLWINDOW) {
        gdk_window_set_skip_taskbar_hint(w, TRUE);
        gdk_window_set_skip_pager_hint(w, TRUE);
      }
      if (params.exStyle & WS_EX_TOPMOST) gdk_window_set_keep_above(w, TRUE);
      if (params.exStyle & WS_EX_NOACTIVATE) gdk_window_set_accept_focus(w, FALSE);
      auto owner = windows_.find(params.owner);
      if (owner != windows_.end()) gdk_window_set_transient_for(w, owner->second.window);
      const std::string cls = Utf8(params.className);
      GdkGeometry geometry = {};
      (void)geometry;
      gdk_window_set_role(w, cls.c_str());
      // Every top-level window takes part in XDND; whether it takes a drop is asked when one comes.
      gdk_window_register_dnd(w);
    }
    NativeWindow nw;
    nw.window = w;
    nw.overrideRedirect = params.overrideRedirect;
    windows_[params.hwnd] = nw;
    return true;
  }

  void DestroyNative(HWND hwnd) override {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    if (grab_ == hwnd) UngrabPointer();
    if (keyboardGrab_ == hwnd) UngrabKeyboard();
    if (drop_.window == hwnd) {
      gdk_drop_finish(drop_.context, FALSE, drop_.time);
      g_object_unref(drop_.context);
      drop_ = {};
    }
    if (focusOnShow_ == hwnd) focusOnShow_ = nullptr;
    Forget(it->second);
    windows_.erase(it);
    // Events already collected for it are left; they find no window.
  }

  void ShowNative(HWND hwnd, bool show, bool activate) override {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    it->second.wanted = show;
    if (show) it->second.activate = activate;
    ApplyVisibility(hwnd, it->second);
  }

  void MoveNative(HWND hwnd, const RECT& r) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    gdk_window_move_resize(w, r.left, r.top, std::max<int>(1, r.right - r.left), std::max<int>(1, r.bottom - r.top));
  }

  void RaiseNative(HWND hwnd, bool topmost) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    auto it = windows_.find(hwnd);
    if (!it->second.overrideRedirect) gdk_window_set_keep_above(w, topmost);
    gdk_window_raise(w);
  }

  void SetTitleNative(HWND hwnd, const std::wstring& title) override {
    if (GdkWindow* w = Win(hwnd)) gdk_window_set_title(w, Utf8(title).c_str());
  }

  void FocusNative(HWND hwnd) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    // A window whose mapping waits for the window manager takes the focus once it is mapped.
    focusOnShow_ = gdk_window_is_visible(w) ? nullptr : hwnd;
    if (focusOnShow_ == nullptr) gdk_window_focus(w, GDK_CURRENT_TIME);
    gtk_im_context_set_client_window(im_, w);
    gtk_im_context_focus_in(im_);
  }

  void IconifyNative(HWND hwnd, bool iconic) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    if (iconic) {
      gdk_window_iconify(w);
    } else {
      // An iconified window is unmapped: mapping it again is what brings it back.
      gdk_window_show(w);
      gdk_window_deiconify(w);
      Repaint(hwnd);
    }
    gdk_display_flush(display_);
  }

  // A GtkMenu run in a nested loop until it is done; the menu's own windows get their events from GTK.
  int TrackMenuNative(HWND owner, const std::vector<std::wstring>& items, POINT screenPt) override {
    GtkWidget* menu = gtk_menu_new();
    struct Run {
      int chosen = -1;
      GMainLoop* loop = nullptr;
    } run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    for (size_t i = 0; i < items.size(); ++i) {
      GtkWidget* item = gtk_menu_item_new_with_label(Utf8(items[i]).c_str());
      g_object_set_data(G_OBJECT(item), "corvane-index", GINT_TO_POINTER(static_cast<int>(i)));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                         static_cast<Run*>(data)->chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "corvane-index"));
                       }), &run);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                       // "activate" of the item follows the menu's deactivation: quit after it.
                       g_idle_add(+[](gpointer d) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(d)); return FALSE; },
                                  static_cast<Run*>(data)->loop);
                     }), &run);
    // Anchored to a one-pixel rectangle at the point on the owner's window, or the root window.
    GdkWindow* anchor = Win(owner);
    GdkRectangle at{screenPt.x, screenPt.y, 1, 1};
    if (anchor != nullptr) {
      gint ox = 0, oy = 0;
      gdk_window_get_origin(anchor, &ox, &oy);
      at.x -= ox, at.y -= oy;
    } else {
      anchor = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    }
    const HWND grab = grab_;
    if (grab != nullptr) UngrabPointer();
    gdk_event_handler_set([](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(menu), anchor, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    if (gtk_widget_get_visible(menu)) g_main_loop_run(run.loop);
    gdk_event_handler_set(OnEvent, this, nullptr);
    gtk_widget_destroy(menu);
    g_main_loop_unref(run.loop);
    gdk_display_flush(display_);
    return run.chosen;
  }

  void Present(HWND hwnd, const uint8_t* pixels, int width, int height, int stride) override {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    NativeWindow& nw = it->second;
    if (nw.picture == nullptr || cairo_image_surface_get_width(nw.picture) != width ||
        cairo_image_surface_get_height(nw.picture) != height) {
      if (nw.picture) cairo_surface_destroy(nw.picture);
      nw.picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    cairo_surface_flush(nw.picture);
    uint8_t* dst = cairo_image_surface_get_data(nw.picture);
    const int dstride = cairo_image_surface_get_stride(nw.picture);
    for (int y = 0; y < height; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * dstride, pixels + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(width) * 4);
    cairo_surface_mark_dirty(nw.picture);
    Repaint(hwnd);
    gdk_display_flush(display_);
  }

  // One seat grab serves the pointer capture and a menu's keyboard grab; it is taken again whenever
  // either changes, on the pointer's window when there is one.
  void GrabPointer(HWND hwnd) override {
    grab_ = hwnd;
    Regrab();
  }

  void UngrabPointer() override {
    if (grab_ == nullptr) return;
    grab_ = nullptr;
    Regrab();
  }

  void GrabKeyboard(HWND hwnd) override {
    keyboardGrab_ = hwnd;
    Regrab();
  }

  void UngrabKeyboard() override {
    if (keyboardGrab_ == nullptr) return;
    keyboardGrab_ = nullptr;
    Regrab();
  }

  void ApplyCursor(HWND hwnd, HCURSOR cursor) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    GdkCursorType type = GDK_LEFT_PTR;
    switch (cursor) {
      case IDC_HAND: type = GDK_HAND2; break;
      case IDC_IBEAM: type = GDK_XTERM; break;
      case IDC_WAIT: type = GDK_WATCH; break;
      case IDC_SIZEWE: type = GDK_SB_H_DOUBLE_ARROW; break;
      case IDC_SIZENS: type = GDK_SB_V_DOUBLE_ARROW; break;
      case IDC_SIZEALL: type = GDK_FLEUR; break;
      default: break;
    }
    GdkCursor* c = gdk_cursor_new_for_display(display_, type);
    gdk_window_set_cursor(w, c);
    if (c) g_object_unref(c);
  }

  POINT CursorPos() override {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return POINT{x, y};
  }

  bool BeginMoveDrag(HWND hwnd, POINT pt) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display_);
    if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_MOVERESIZE")))
      return false;  // no window manager: the layer moves the window itself
    // With the press's own time: the server hands the press's grab over to the manager, and a manager
    // that checks the time sees the move belongs to that press.
    gdk_window_begin_move_drag(w, 1, pt.x, pt.y, pressTime_);
    gdk_display_flush(display_);
    return true;
  }

  void EndMoveDrag(HWND hwnd) override {
    GdkWindow* w = Win(hwnd);
    if (w == nullptr) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    XClientMessageEvent message = {};
    message.type = ClientMessage;
    message.window = GDK_WINDOW_XID(w);
    message.message_type = gdk_x11_get_xatom_by_name_for_display(display_, "_NET_WM_MOVERESIZE");
    message.format = 32;
    message.data.l[2] = kMoveResizeCancel;
    message.data.l[3] = 1;  // the left button
    message.data.l[4] = 1;  // from a normal program
    const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(display_)));
    XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, reinterpret_cast<XEvent*>(&message));
    gdk_display_flush(display_);
  }

  void Pump(uint32_t timeoutMs) override {
    GMainContext* ctx = g_main_context_default();
    if (timeoutMs > 0 && pending_.empty()) {
      guint source = g_timeout_add(timeoutMs, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
      g_main_context_iteration(ctx, TRUE);
      GSource* s = g_main_context_find_source_by_id(ctx, source);
      if (s) g_source_destroy(s);
    }
    for (int i = 0; i < 1000 && g_main_context_iteration(ctx, FALSE); ++i) {}
    // Outside GLib's dispatch now: the collected events become messages.
    std::vector<GdkEvent*> events;
    events.swap(pending_);
    for (GdkEvent* e : events) {
      Handle(e);
      gdk_event_free(e);
    }
  }

  void Wake() override { g_main_context_wakeup(g_main_context_default()); }

  void SetImeCaret(HWND hwnd, const RECT& r) override {
    if (Win(hwnd) == nullptr) return;
    GdkRectangle area = {r.left, r.top, r.right - r.left, r.bottom - r.top};
    gtk_im_context_set_cursor_location(im_, &area);
  }

  bool SetClipboard(const std::wstring& text) override {
    GtkClipboard* cb = gtk_clipboard_get_for_display(display_, GDK_SELECTION_CLIPBOARD);
    const std::string utf8 = Utf8(text);
    gtk_clipboard_set_text(cb, utf8.c_str(), static_cast<gint>(utf8.size()));
    gtk_clipboard_store(cb);
    return true;
  }

  bool GetClipboard(std::wstring* text) override {
    GtkClipboard* cb = gtk_clipboard_get_for_display(display_, GDK_SELECTION_CLIPBOARD);
    gchar* t = gtk_clipboard_wait_for_text(cb);  // runs GLib only; events are just collected meanwhile
    if (t == nullptr) return false;
    *text = Wide(t);
    g_free(t);
    return true;
  }

  RECT ScreenRect() override {
    GdkRectangle g = {};
    if (GdkMonitor* m = Monitor()) gdk_monitor_get_geometry(m, &g);
    return RECT{g.x, g.y, g.x + g.width, g.y + g.height};
  }

  RECT WorkArea() override {
    GdkRectangle g = {};
    if (GdkMonitor* m = Monitor()) gdk_monitor_get_workarea(m, &g);
    return RECT{g.x, g.y, g.x + g.width, g.y + g.height};
  }

  bool ChooseFiles(HWND owner, const std::string& title, const std::string& startFolder, std::string* folder,
                   std::vector<std::string>* names) override {
    GtkWidget* dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", startFolder);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    std::vector<std::string> paths;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f != nullptr; f = f->next) {
        paths.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    CloseChooser(dialog);
    if (paths.empty()) return false;
    // The callers join folder and name; files from several folders (a search, recent files) keep
    // their whole path below the root.
    const std::string first = FolderOf(paths.front());
    bool oneFolder = true;
    for (const auto& p : paths) oneFolder = oneFolder && FolderOf(p) == first;
    *folder = oneFolder ? first : std::string("/");
    names->clear();
    for (const auto& p : paths) names->push_back(p.substr(oneFolder ? first.size() + (first == "/" ? 0 : 1) : 1));
    return true;
  }

  int ChooseFolder(HWND owner, const std::string& title, const std::string& startFolder,
                   std::string* folder) override {
    GtkWidget* dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", startFolder);
    int result = 1;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        *folder = path;
        g_free(path);
        result = 0;
      }
    }
    CloseChooser(dialog);
    return result;
  }

 private:
  static std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  }

  // GTK's file chooser, modal, above the owner when there is one; local files only.
  GtkWidget* NewChooser(HWND owner, const std::string& title, GtkFileChooserAction action, const char* accept,
                        const std::string& startFolder) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (!startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_realize(dialog);
    if (GdkWindow* o = Win(owner)) gdk_window_set_transient_for(gtk_widget_get_window(dialog), o);
    return dialog;
  }

  static void CloseChooser(GtkWidget* dialog) {
    gtk_widget_destroy(dialog);
    // Let the server see it go before the caller carries on.
    for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }

  static std::string Utf8(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
      gchar buf[8];
      const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
      out.append(buf, n);
    }
    return out;
  }
  static std::wstring Wide(const char* utf8) {
    std::wstring out;
    for (const char* p = utf8; p && *p; p = g_utf8_next_char(p)) out += static_cast<wchar_t>(g_utf8_get_char(p));
    return out;
  }

  GdkMonitor* Monitor() {
    GdkMonitor* m = gdk_display_get_primary_monitor(display_);
    return m ? m : gdk_display_get_monitor(display_, 0);
  }

  void Regrab() {
    GdkSeat* seat = gdk_display_get_default_seat(display_);
    if (seated_) gdk_seat_ungrab(seat);
    seated_ = false;
    GdkWindow* w = Win(grab_ != nullptr ? grab_ : keyboardGrab_);
    if (w != nullptr && gdk_window_is_visible(w)) {
      int caps = 0;
      if (grab_ != nullptr) caps |= GDK_SEAT_CAPABILITY_ALL_POINTING;
      if (keyboardGrab_ != nullptr) caps |= GDK_SEAT_CAPABILITY_KEYBOARD;
      seated_ = gdk_seat_grab(seat, w, static_cast<GdkSeatCapabilities>(caps), TRUE, nullptr, nullptr, nullptr,
                              nullptr) == GDK_GRAB_SUCCESS;
    }
    if (!seated_) grab_ = nullptr;
    gdk_display_flush(display_);
  }

  GdkWindow* Win(HWND hwnd) {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second.window;
  }

  HWND HwndOf(GdkWindow* w) {
    if (w == nullptr) return nullptr;
    auto* h = static_cast<HWND>(g_object_get_data(G_OBJECT(w), kHwndKey));
    return windows_.count(h) ? h : nullptr;
  }

  void Forget(NativeWindow& nw) {
    StopAnswerWait(nw);
    if (nw.picture) cairo_surface_destroy(nw.picture);
    nw.picture = nullptr;
    if (nw.window) {
      g_object_set_data(G_OBJECT(nw.window), kHwndKey, nullptr);
      gdk_window_destroy(nw.window);
    }
    nw.window = nullptr;
  }

  // Asks the server for the wanted visibility, unless the window manager has yet to answer the
  // last request (then its answer brings the call again).
  void ApplyVisibility(HWND hwnd, NativeWindow& nw) {
    if (nw.answering && !ManagerPresent()) nw.answering = false;  // no answer comes from a manager gone
    if (nw.answering || nw.wanted == nw.requested) return;
    nw.requested = nw.wanted;
    if (nw.requested) {
      gdk_window_set_focus_on_map(nw.window, nw.activate);
      if (nw.activate) gdk_window_show(nw.window);
      else gdk_window_show_unraised(nw.window);
      if (focusOnShow_ == hwnd) {
        focusOnShow_ = nullptr;
        if (nw.activate) gdk_window_focus(nw.window, GDK_CURRENT_TIME);
      }
      Repaint(hwnd);
    } else {
      gdk_window_hide(nw.window);
    }
    gdk_display_flush(display_);
    // Pop-ups are no manager's; without a manager the server maps and unmaps at once.
    nw.answering = !nw.overrideRedirect && ManagerPresent() && nw.managed != nw.requested;
    if (nw.answering) StartAnswerWait(hwnd, nw);
  }

  struct AnswerWait {
    GtkBackend* backend;
    HWND hwnd;
  };
  void StartAnswerWait(HWND hwnd, NativeWindow& nw) {
    StopAnswerWait(nw);
    nw.answerTimer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kManagerAnswerMs,
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<AnswerWait*>(data);
          wait->backend->OnAnswerLate(wait->hwnd);
          return G_SOURCE_REMOVE;
        },
        new AnswerWait{this, hwnd}, [](gpointer data) { delete static_cast<AnswerWait*>(data); });
  }
  void StopAnswerWait(NativeWindow& nw) {
    if (nw.answerTimer != 0) g_source_remove(nw.answerTimer);
    nw.answerTimer = 0;
  }
  // No answer within the bound: the last wish goes to the server anyway.
  void OnAnswerLate(HWND hwnd) {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    NativeWindow& nw = it->second;
    nw.answerTimer = 0;  // this source ends with the call
    if (!nw.answering) return;
    nw.answering = false;
    ApplyVisibility(hwnd, nw);
  }

  // Asked of the server each time (GDK's own answer is cached and looked up again only every few
  // seconds, so a manager started after this process would be missed): the root's check window, which
  // a running manager keeps and names again on itself.
  bool ManagerPresent() {
    const Atom check = gdk_x11_get_xatom_by_name_for_display(display_, "_NET_SUPPORTING_WM_CHECK");
    const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(display_)));
    const Window window = ReadFirstItem(root, check, XA_WINDOW);
    return window != 0 && ReadFirstItem(window, check, XA_WINDOW) == window;
  }

  // The first 32-bit item of a property of that type, 0 when there is none (or the window is gone:
  // a check window left by a manager that ended).
  unsigned long ReadFirstItem(Window on, Atom property, Atom type) {
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display_);
    const int result = XGetWindowProperty(x, on, property, 0, 1, False, type, &actual, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display_);
    unsigned long value = 0;
    if (result == Success && data != nullptr && format == 32 && count == 1)
      value = reinterpret_cast<const unsigned long*>(data)[0];
    if (data != nullptr) XFree(data);
    return value;
  }

  // The manager's answer: WM_STATE of the window changed.
  void OnWmState(HWND hwnd) {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return;
    NativeWindow& nw = it->second;
    nw.managed = ReadManaged(nw.window);
    // A manager taking a window on may have placed it without telling it (no event for a frame put
    // where the window asked to be): where it stands once managed is read off the server.
    if (nw.managed) {
      gint x = 0, y = 0;
      gdk_window_get_origin(nw.window, &x, &y);
      NoteScreenPlace(hwnd, x, y);
    }
    if (!nw.answering || nw.managed != nw.requested) return;
    nw.answering = false;
    StopAnswerWait(nw);
    ApplyVisibility(hwnd, nw);
  }

  // The window stands at (x, y) of the screen: the layer is told when that is news.
  void NoteScreenPlace(HWND hwnd, int x, int y) {
    RECT r;
    if (!GetWindowRect(hwnd, &r) || (x == r.left && y == r.top)) return;
    NativeMoved(hwnd, RECT{x, y, x + (r.right - r.left), y + (r.bottom - r.top)});
  }

  // True while WM_STATE is there and not WithdrawnState (0).
  bool ReadManaged(GdkWindow* w) {
    const Atom wmState = gdk_x11_get_xatom_by_name_for_display(display_, "WM_STATE");
    return ReadFirstItem(GDK_WINDOW_XID(w), wmState, wmState) != 0;
  }


  void Repaint(HWND hwnd) {
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || it->second.picture == nullptr || !gdk_window_is_visible(it->second.window)) return;
    GdkWindow* w = it->second.window;
    cairo_rectangle_int_t all = {0, 0, gdk_window_get_width(w), gdk_window_get_height(w)};
    cairo_region_t* region = cairo_region_create_rectangle(&all);
    GdkDrawingContext* dc = gdk_window_begin_draw_frame(w, region);
    cairo_t* cr = gdk_drawing_context_get_cairo_context(dc);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, it->second.picture, 0, 0);
    cairo_paint(cr);
    gdk_window_end_draw_frame(w, dc);
    cairo_region_destroy(region);
  }

  static void OnEvent(GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->HwndOf(event->any.window) == nullptr) {
      gtk_main_do_event(event);  // the clipboard's own windows
      return;
    }
    self->pending_.push_back(gdk_event_copy(event));
  }

  static void OnCommit(GtkIMContext*, gchar* text, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    for (const wchar_t c : Wide(text)) NativeChar(self->keyWindow_, c);
  }

  void Handle(GdkEvent* e) {
    HWND hwnd = HwndOf(e->any.window);
    if (hwnd == nullptr) return;
    switch (e->type) {
      case GDK_EXPOSE: Repaint(hwnd); NativeExpose(hwnd); break;
      case GDK_MOTION_NOTIFY:
        NativeMouse(hwnd, MouseAction::kMove, MouseButton::kNone,
                    POINT{static_cast<LONG>(e->motion.x_root), static_cast<LONG>(e->motion.y_root)});
        break;
      case GDK_BUTTON_PRESS:
      case GDK_BUTTON_RELEASE: {
        MouseButton b = e->button.button == 1   ? MouseButton::kLeft
                        : e->button.button == 3 ? MouseButton::kRight
                        : e->button.button == 2 ? MouseButton::kMiddle
                                                : MouseButton::kNone;
        if (b == MouseButton::kNone) break;
        if (b == MouseButton::kLeft && e->type == GDK_BUTTON_PRESS) pressTime_ = e->button.time;
        NativeMouse(hwnd, e->type == GDK_BUTTON_PRESS ? MouseAction::kDown : MouseAction::kUp, b,
                    POINT{static_cast<LONG>(e->button.x_root), static_cast<LONG>(e->button.y_root)});
        break;
      }
      case GDK_SCROLL: {
        POINT pt{static_cast<LONG>(e->scroll.x_root), static_cast<LONG>(e->scroll.y_root)};
        int delta = 0;
        bool horizontal = false;
        switch (e->scroll.direction) {
          case GDK_SCROLL_UP: delta = WHEEL_DELTA; break;
          case GDK_SCROLL_DOWN: delta = -WHEEL_DELTA; break;
          case GDK_SCROLL_LEFT: delta = -WHEEL_DELTA, horizontal = true; break;
          case GDK_SCROLL_RIGHT: delta = WHEEL_DELTA, horizontal = true; break;
          case GDK_SCROLL_SMOOTH:
            smoothY_ += e->scroll.delta_y;
            while (smoothY_ >= 1.0) delta -= WHEEL_DELTA, smoothY_ -= 1.0;
            while (smoothY_ <= -1.0) delta += WHEEL_DELTA, smoothY_ += 1.0;
            break;
        }
        if (delta != 0)
          NativeMouse(hwnd, horizontal ? MouseAction::kHWheel : MouseAction::kWheel, MouseButton::kNone, pt, delta);
        break;
      }
      case GDK_LEAVE_NOTIFY:
        if (e->crossing.detail != GDK_NOTIFY_INFERIOR && e->crossing.mode == GDK_CROSSING_NORMAL)
          NativeMouseLeave(hwnd);
        break;
      case GDK_KEY_PRESS:
      case GDK_KEY_RELEASE: {
        const bool down = e->type == GDK_KEY_PRESS;
        const WPARAM vk = KeyvalToVk(e->key.keyval);
        const bool repeat = down && vk != 0 && keysDown_[vk & 0xFF];
        if (vk != 0) {
          keysDown_[vk & 0xFF] = down;
          NativeKey(hwnd, down, vk, e->key.hardware_keycode >= 8 ? e->key.hardware_keycode - 8 : 0, repeat);
        }
        keyWindow_ = hwnd;
        const bool ctrl = (e->key.state & GDK_CONTROL_MASK) != 0;
        const bool shift = (e->key.state & GDK_SHIFT_MASK) != 0;
        bool committed = false;
        // Control with a letter is a command (Ctrl+C); with Shift as well it may start the input
        // method's own entry (Ctrl+Shift+U and a code point).
        if (!ctrl || shift) {
          gtk_im_context_set_client_window(im_, e->any.window);
          committed = gtk_im_context_filter_keypress(im_, &e->key);
        }
        if (down && !committed) {
          if (wchar_t c = ControlChar(vk, e->key.state)) NativeChar(hwnd, c);
        }
        break;
      }
      case GDK_FOCUS_CHANGE:
        if (e->focus_change.in) gtk_im_context_focus_in(im_);
        else gtk_im_context_focus_out(im_);
        NativeFocus(hwnd, e->focus_change.in);
        break;
      case GDK_CONFIGURE:
        // The place the event gives: the manager's own (a synthetic event, in root coordinates) or the
        // server's, which GDK turned into root coordinates when the event came. Asked of the server
        // again now, the answer could be that of a frame the manager is still placing.
        NoteScreenPlace(hwnd, e->configure.x, e->configure.y);
        break;
      case GDK_DELETE: NativeClose(hwnd); break;
      case GDK_PROPERTY_NOTIFY:
        if (e->property.atom == gdk_atom_intern_static_string("WM_STATE")) OnWmState(hwnd);
        break;
      case GDK_WINDOW_STATE:
        if (e->window_state.changed_mask & GDK_WINDOW_STATE_ICONIFIED)
          NativeIconified(hwnd, (e->window_state.new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
        break;
      case GDK_DRAG_ENTER:
      case GDK_DRAG_MOTION:
        gdk_drag_status(e->dnd.context, AcceptsFiles(hwnd) && OffersUriList(e->dnd.context) ? GDK_ACTION_COPY
                                                                                             : static_cast<GdkDragAction>(0),
                        e->dnd.time);
        break;
      case GDK_DROP_START: {
        GdkDragContext* context = e->dnd.context;
        if (!AcceptsFiles(hwnd) || !OffersUriList(context) || drop_.context != nullptr) {
          gdk_drop_finish(context, FALSE, e->dnd.time);
          break;
        }
        drop_.context = GDK_DRAG_CONTEXT(g_object_ref(context));
        drop_.window = hwnd;
        drop_.point = POINT{static_cast<LONG>(e->dnd.x_root), static_cast<LONG>(e->dnd.y_root)};
        drop_.time = e->dnd.time;
        gdk_selection_convert(e->any.window, gdk_drag_get_selection(context), gdk_atom_intern_static_string("text/uri-list"),
                              e->dnd.time);
        break;
      }
      case GDK_SELECTION_NOTIFY: {
        if (drop_.context == nullptr || drop_.window != hwnd) break;
        guchar* data = nullptr;
        GdkAtom type;
        gint format = 0;
        const gint length = gdk_selection_property_get(e->any.window, &data, &type, &format);
        std::vector<std::wstring> paths;
        if (data != nullptr && length > 0) paths = FilePathsFromUriList(std::string(reinterpret_cast<char*>(data), length));
        g_free(data);
        const bool taken = !paths.empty() && NativeDropFiles(hwnd, drop_.point, std::move(paths));
        gdk_drop_finish(drop_.context, taken, drop_.time);
        g_object_unref(drop_.context);
        drop_ = {};
        break;
      }
      default: break;
    }
  }

  static bool OffersUriList(GdkDragContext* context) {
    const GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
    return false;
  }

  // The drop whose data is on its way (one at a time, as XDND has it).
  struct PendingDrop {
    GdkDragContext* context = nullptr;
    HWND window = nullptr;
    POINT point{0, 0};
    guint32 time = 0;
  };

  GdkDisplay* display_;
  PendingDrop drop_;
  GtkIMContext* im_ = nullptr;
  std::map<HWND, NativeWindow> windows_;
  std::vector<GdkEvent*> pending_;
  HWND grab_ = nullptr;
  HWND keyboardGrab_ = nullptr;
  bool seated_ = false;  // a seat grab is held
  HWND keyWindow_ = nullptr;
  HWND focusOnShow_ = nullptr;  // given the focus while not mapped yet
  guint32 pressTime_ = GDK_CURRENT_TIME;  // the server time of the left button's last press
  bool keysDown_[256] = {};
  double smoothY_ = 0;
};

}  // namespace

bool Install(const char* display) {
  gdk_set_allowed_backends("x11");
  gfx::InitFonts();  // before the toolkit's font map exists
  if (display != nullptr) g_setenv("DISPLAY", display, TRUE);
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return false;
  InstallBackend(std::make_unique<GtkBackend>(d));
  InstallNotifyArea();
  return true;
}

}  // namespace platform::ui::gtk
