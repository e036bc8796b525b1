// The notification area on X11: each icon is a status icon that docks into the XEmbed tray host, and
// a balloon is a notice sent to the desktop's notification server. A new tray host (its manager
// selection taken again) makes the layer forget the icons and tell the windows, as a restarted shell
// does. Everything here runs inside GLib's dispatch, so it only posts messages.
#include "platform/ui/gtk/gtk_notify.h"
#include "platform/ui/shellapi.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// GtkStatusIcon is the toolkit's one way to a tray icon on X11; it is kept although marked old.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::ui::gtk {

namespace {

// Here wchar_t holds a whole code point, so each one is encoded on its own: U+6E32 becomes the
// three bytes E6 B8 B2.
std::string Utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    gchar buf[8];
    // g_unichar_to_utf8 returns the byte count and writes no terminator, so append must be given
    // the length.
    out.append(buf, g_unichar_to_utf8(static_cast<gunichar>(c), buf));
  }
  return out;
}

// Copies the icon's pixels into a new pixbuf that the caller must unref. Null when the icon yields
// no pixels.
GdkPixbuf* PixbufOf(HICON icon) {
  int w = 0, h = 0;
  const std::vector<uint8_t>* px = nullptr;
  if (!GetIconPixels(icon, &w, &h, &px)) return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  // Pixbuf rows may be padded, so the target steps by rowstride, while the source rows are exactly
  // w * 4 bytes.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = &(*px)[(static_cast<size_t>(y) * w + x) * 4];  // premultiplied B, G, R, A
      guchar* d = dst + y * stride + x * 4;
      const int a = s[3];
      // GdkPixbuf wants straight alpha, so the premultiplication is undone: 64 at alpha 128 gives
      // 64 * 255 / 128 = 127. Alpha 0 must not reach the division, and min caps a colour larger
      // than its alpha.
      auto un = [a](int v) { return a == 0 ? 0 : std::min(255, v * 255 / a); };
      d[0] = static_cast<guchar>(un(s[2]));
      d[1] = static_cast<guchar>(un(s[1]));
      d[2] = static_cast<guchar>(un(s[0]));
      d[3] = static_cast<guchar>(a);
    }
  return pb;
}

// Icons are kept by window and id, and the handlers find their entry again through that key.
// Balloons are heap records outside the icon map, because a notice ends when its "closed" signal
// arrives and not when its icon goes.
class GtkNotifyArea : public NotifyArea {
 public:
  GtkNotifyArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkScreen* screen = gdk_display_get_default_screen(display);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // The tray selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    managerAtom_ = XInternAtom(x, "MANAGER", False);
    selectionAtom_ = XInternAtom(x, selection.c_str(), False);
    GdkWindow* root = gdk_screen_get_root_window(screen);
    // The new tray host announces itself to the root window.
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    // The filter keeps a raw pointer to this object, so the object must outlive the root window's
    // filter.
    gdk_window_add_filter(root, RootFilter, this);
  }

  bool Add(const NotifyIconState& state) override {
    Entry& e = icons_[{state.hwnd, state.id}];
    e.state = state;
    e.icon = gtk_status_icon_new();
    Apply(e);
    g_signal_connect(e.icon, "button-press-event", G_CALLBACK(OnButton), this);
    g_signal_connect(e.icon, "button-release-event", G_CALLBACK(OnButton), this);
    // OnButton is handed the status icon and not the entry, so the map key travels on the icon
    // itself.
    g_object_set_data(G_OBJECT(e.icon), "corvane-hwnd", state.hwnd);
    g_object_set_data(G_OBJECT(e.icon), "corvane-id", GUINT_TO_POINTER(state.id));
    gtk_status_icon_set_visible(e.icon, TRUE);
    return true;
  }

  bool Modify(const NotifyIconState& state) override {
    auto it = icons_.find({state.hwnd, state.id});
    if (it == icons_.end()) return false;
    it->second.state = state;
    Apply(it->second);
    return true;
  }

  bool Remove(HWND hwnd, UINT id) override {
    auto it = icons_.find({hwnd, id});
    if (it == icons_.end()) return false;
    // An open notice is closed along with its icon. The Balloon record is not freed here;
    // OnBalloonClosed does that.
    for (Balloon* b : balloons_)
      if (b->hwnd == hwnd && b->id == id && b->notice) notify_notification_close(b->notice, nullptr);
    gtk_status_icon_set_visible(it->second.icon, FALSE);
    g_object_unref(it->second.icon);
    icons_.erase(it);
    return true;
  }

  // Returns true once the server has accepted the notice. From then on the "closed" signal ends
  // the life of the Balloon; on failure both it and the notice are released here.
  bool ShowBalloon(const NotifyIconState& state, const BalloonRecord& record) override {
    // The connection to the notification server is set up at the first balloon, and tried again at
    // the next one if it fails.
    if (!notify_is_initted() && !notify_init(g_get_prgname() ? g_get_prgname() : "CorvaneSync")) return false;
    auto* b = new Balloon{this, state.hwnd, state.id, state.callbackMessage, nullptr, false};
    b->notice = notify_notification_new(Utf8(record.title).c_str(), Utf8(record.text).c_str(), nullptr);
    if (GdkPixbuf* pb = PixbufOf(record.icon)) {
      notify_notification_set_image_from_pixbuf(b->notice, pb);
      g_object_unref(pb);
    }
    // "default" is the action a server runs when the notice itself is clicked, which stands for a
    // click on the balloon.
    notify_notification_add_action(b->notice, "default", "Open", OnBalloonAction, b, nullptr);
    g_signal_connect(b->notice, "closed", G_CALLBACK(OnBalloonClosed), b);
    GError* error = nullptr;
    if (!notify_notification_show(b->notice, &error)) {
      if (error) g_error_free(error);
      g_object_unref(b->notice);
      delete b;
      return false;
    }
    // Listed only after a successful show, so the failure path above has nothing to take out of
    // the list.
    balloons_.push_back(b);
    PostMessageW(state.hwnd, state.callbackMessage, state.id, NIN_BALLOONSHOW);
    return true;
  }

  bool IconRect(HWND hwnd, UINT id, RECT* rect) override {
    auto it = icons_.find({hwnd, id});
    // An icon that no tray has taken in has no place on the screen, so there is no rectangle to
    // give.
    if (it == icons_.end() || !gtk_status_icon_is_embedded(it->second.icon)) return false;
    GdkRectangle area = {};
    if (!gtk_status_icon_get_geometry(it->second.icon, nullptr, &area, nullptr)) return false;
    *rect = RECT{area.x, area.y, area.x + area.width, area.y + area.height};
    // The rectangle is already written at this point, but it has meaning only when the result is
    // true.
    return area.width > 0 && area.height > 0;
  }

 private:
  struct Entry {
    NotifyIconState state;
    GtkStatusIcon* icon = nullptr;
    // Time, button and kind of the last press, from which OnButton tells a double click. Button 0
    // at the start matches no real button, so a first press is never a double.
    guint32 lastPress = 0;
    guint lastButton = 0;
    bool lastWasDouble = false;
  };
  struct Balloon {
    GtkNotifyArea* area;
    HWND hwnd;
    UINT id;
    UINT message;
    NotifyNotification* notice;
    // Set by a click, so that the close which follows does not also report a timeout or a hide.
    bool clicked;
  };

  // Pushes the entry's icon and tip to the status icon; used by both Add and Modify. A state
  // without an icon gets the stock application icon, and if no pixels can be had the picture is
  // left as it was.
  void Apply(Entry& e) {
    HICON icon = e.state.icon ? e.state.icon : LoadIconW(nullptr, IDI_APPLICATION);
    if (GdkPixbuf* pb = PixbufOf(icon)) {
      gtk_status_icon_set_from_pixbuf(e.icon, pb);
      g_object_unref(pb);
    }
    gtk_status_icon_set_tooltip_text(e.icon, Utf8(e.state.tip).c_str());
  }

  static gboolean OnButton(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkNotifyArea*>(data);
    auto* hwnd = static_cast<HWND>(g_object_get_data(G_OBJECT(icon), "corvane-hwnd"));
    const UINT id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(icon), "corvane-id"));
    auto it = self->icons_.find({hwnd, id});
    if (it == self->icons_.end()) return TRUE;
    Entry& e = it->second;
    UINT down = event->button == 1 ? WM_LBUTTONDOWN : event->button == 3 ? WM_RBUTTONDOWN
                                  : event->button == 2 ? WM_MBUTTONDOWN : 0;
    // GDK sends its own double and triple press events in addition to the plain presses. They are
    // dropped, since doubles are worked out below from the plain ones.
    if (down == 0 || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return TRUE;
    // The button messages are numbered down, up, double click in a row: 0x201, 0x202, 0x203 for
    // the left button.
    UINT msg = down + 1;  // the button's up
    if (event->type == GDK_BUTTON_PRESS) {
      // The second press of a quick pair is the double click, as the shell reports it.
      const bool isDouble = !e.lastWasDouble && e.lastButton == event->button &&
                            event->time - e.lastPress <= GetDoubleClickTime();
      // A double cannot start another one: three quick presses of one button give down, double
      // click, down.
      msg = isDouble ? down + 2 : down;
      e.lastWasDouble = isDouble;
      e.lastButton = event->button;
      e.lastPress = event->time;
    }
    PostMessageW(hwnd, e.state.callbackMessage, id, static_cast<LPARAM>(msg));
    return TRUE;
  }

  static void OnBalloonAction(NotifyNotification*, char*, gpointer data) {
    auto* b = static_cast<Balloon*>(data);
    b->clicked = true;
    PostMessageW(b->hwnd, b->message, b->id, NIN_BALLOONUSERCLICK);
  }

  // Last step of a balloon: reports how it ended, takes the record off the list, then drops the
  // reference from ShowBalloon and frees the record. Nothing may use b afterwards.
  static void OnBalloonClosed(NotifyNotification* notice, gpointer data) {
    auto* b = static_cast<Balloon*>(data);
    const gint reason = notify_notification_get_closed_reason(notice);
    // Expired or dismissed: the balloon timed out; taken away by the program: hidden.
    if (!b->clicked) PostMessageW(b->hwnd, b->message, b->id, reason == 3 ? NIN_BALLOONHIDE : NIN_BALLOONTIMEOUT);
    auto& list = b->area->balloons_;
    list.erase(std::remove(list.begin(), list.end(), b), list.end());
    g_object_unref(notice);
    delete b;
  }

  static GdkFilterReturn RootFilter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    // A MANAGER message carries the selection taken in data.l[1], so other managers' announcements
    // are passed over. The event goes on to GDK in either case.
    auto* self = static_cast<GtkNotifyArea*>(data);
    const XEvent* e = static_cast<const XEvent*>(xevent);
    if (e->type == ClientMessage && e->xclient.message_type == self->managerAtom_ &&
        static_cast<Atom>(e->xclient.data.l[1]) == self->selectionAtom_ && self->restartIdle_ == 0)
      self->restartIdle_ = g_idle_add(
          [](gpointer d) -> gboolean {
            // Cleared before the call, so that an announcement coming in from here on can schedule
            // a new restart.
            static_cast<GtkNotifyArea*>(d)->restartIdle_ = 0;
            NotifyTrayRestarted();
            return G_SOURCE_REMOVE;
          },
          self);
    return GDK_FILTER_CONTINUE;
  }

  std::map<std::pair<HWND, UINT>, Entry> icons_;
  std::vector<Balloon*> balloons_;
  Atom managerAtom_ = 0;
  Atom selectionAtom_ = 0;
  // Source id of the pending restart, 0 when there is none. Several announcements before the idle
  // runs thus cause one restart.
  guint restartIdle_ = 0;
};

}  // namespace

void InstallNotifyArea() {
  // Built at the first call, which needs an open default display; later calls reuse the same
  // object.
  static GtkNotifyArea* area = new GtkNotifyArea();  // lives with the display
  platform::ui::InstallNotifyArea(area);
}

}  // namespace platform::ui::gtk
