#pragma once
// What a window last painted into its memory surface, saved as a PNG that a window test keeps for
// people to look at. The surface's rows are premultiplied 32-bit pixels from the top, as Cairo's
// ARGB32 images are, so the bits are written as they are.
#include <cairo.h>

#include <string>

#include "uikit/draw_helpers.h"

namespace testing_support {

// False when the window has no surface yet or the file cannot be written.
inline bool SavePicture(const CMemoryDib& surface, const std::string& path) {
  if (surface.bits == nullptr) return false;
  cairo_surface_t* s = cairo_image_surface_create_for_data(surface.bits, CAIRO_FORMAT_ARGB32, surface.width,
                                                           surface.height, surface.width * 4);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace testing_support
