#pragma once
// The GDK back end on X11: each window of the layer is a GDK window of its own (an RGBA visual for the
// layered windows, override-redirect pop-ups for drop-down lists, menus and tooltips); what a window
// presents is kept and shown again on expose. Native events are only collected inside GLib's dispatch
// and turned into messages after it returns, so no window procedure runs inside a GLib callback.

namespace platform::ui::gtk {

// Opens the display (the X11 back end is forced; null: $DISPLAY) and installs the back end. False, and
// the headless back end stays, when no display can be opened. Call before the first window.
bool Install(const char* display = nullptr);

}  // namespace platform::ui::gtk
