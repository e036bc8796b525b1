/*
 * Captures what the screen shows where a window stands, as a PNG file or as a single pixel. Both
 * functions take the window's number as text, open a display connection for that one call and
 * translate window coordinates into root coordinates. They then read from the root window, so
 * whatever covers the window at that moment is captured with it.
 */
#include "app/entry/tests/x_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>

#include <cstdint>

bool SaveXWindowPicture(const std::string& id, const std::string& path) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = std::stoul(id);
  XWindowAttributes attributes;
  bool ok = false;
  if (XGetWindowAttributes(display, window, &attributes)) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attributes.width, attributes.height);
      unsigned char* data = cairo_image_surface_get_data(s);
      // Cairo may pad its rows, so the pixel at (col, row) lies at row * stride + col * 4, not at
      // a multiple of the width.
      const int stride = cairo_image_surface_get_stride(s);
      for (int row = 0; row < attributes.height; ++row)
        for (int col = 0; col < attributes.width; ++col)
          *reinterpret_cast<uint32_t*>(data + row * stride + col * 4) = static_cast<uint32_t>(XGetPixel(image, col, row));
      // Cairo must be told that the pixels were written behind its back before the surface is used
      // again.
      cairo_surface_mark_dirty(s);
      ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(s);
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return ok;
}


bool XWindowPixel(const std::string& id, int x, int y, uint32_t* rgb) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int rootX = 0, rootY = 0;
  Window child;
  bool ok = false;
  if (XTranslateCoordinates(display, std::stoul(id), DefaultRootWindow(display), x, y, &rootX, &rootY, &child)) {
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), rootX, rootY, 1, 1, AllPlanes, ZPixmap)) {
      *rgb = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
      XDestroyImage(image);
      ok = true;
    }
  }
  XCloseDisplay(display);
  return ok;
}
