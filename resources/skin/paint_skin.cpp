// Paints the skin's images and packs them into the skin archive (a zip of PNG and BMP images).
// Usage: paint_skin <archive path> [<folder for the loose PNGs>]
// Every picture the windows name is drawn here from code, so the skin's sources stay readable.
#include <cairo.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  std::string data;
};

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

double Channel(unsigned rgb, int shift) { return ((rgb >> shift) & 0xFF) / 255.0; }

void Rgba(cairo_t* cr, unsigned rgb, double a = 1.0) {
  cairo_set_source_rgba(cr, Channel(rgb, 16), Channel(rgb, 8), Channel(rgb, 0), a);
}

void FillRect(cairo_t* cr, double x, double y, double w, double h, unsigned rgb) {
  cairo_rectangle(cr, x, y, w, h);
  Rgba(cr, rgb);
  cairo_fill(cr);
}

// A stop of rgb, each channel raised by lift (a lighter top of the same colour).
void ColourStop(cairo_pattern_t* g, double offset, unsigned rgb, double lift = 0) {
  cairo_pattern_add_color_stop_rgb(g, offset, Channel(rgb, 16) + lift, Channel(rgb, 8) + lift, Channel(rgb, 0) + lift);
}

void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

Entry Png(const std::string& name, int w, int h, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr);
  cairo_destroy(cr);
  Entry e{name, {}};
  cairo_surface_write_to_png_stream(s, AppendPng, &e.data);
  cairo_surface_destroy(s);
  return e;
}

// A 24-bit BMP (bottom-up rows) of an opaque picture.
Entry Bmp(const std::string& name, int w, int h, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const int rowBytes = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + rowBytes * h;
  std::string out(size, '\0');
  auto put32 = [&](int at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
  auto put16 = [&](int at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
  out[0] = 'B', out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  put16(26, 1);
  put16(28, 24);
  put32(34, rowBytes * h);
  const unsigned char* px = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(px + (h - 1 - y) * stride);
    for (int x = 0; x < w; ++x) {
      char* d = &out[54 + y * rowBytes + x * 3];
      d[0] = static_cast<char>(row[x] & 0xFF);
      d[1] = static_cast<char>((row[x] >> 8) & 0xFF);
      d[2] = static_cast<char>((row[x] >> 16) & 0xFF);
    }
  }
  cairo_surface_destroy(s);
  return Entry{name, out};
}

// A rounded face of w x h, shaded from top (lifted by lift) down to bottom, inside a line of border.
void ShadedFace(cairo_t* cr, int w, int h, double radius, unsigned top, double lift, unsigned bottom, unsigned border) {
  RoundRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
  ColourStop(g, 0, top, lift);
  ColourStop(g, 1, bottom);
  cairo_set_source(cr, g);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(g);
  Rgba(cr, border);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// A face of four states side by side (normal, hover, pressed, disabled).
void ButtonStrip(cairo_t* cr, int cw, int h, const unsigned fills[4], unsigned border) {
  for (int i = 0; i < 4; ++i) {
    cairo_save(cr);
    cairo_translate(cr, i * cw, 0);
    ShadedFace(cr, cw, h, 3, fills[i], 0.08, fills[i], border);
    cairo_restore(cr);
  }
}

// Cells of the states side by side, cw pixels each: a face of the state's colour (none without faces),
// and the mark drawn in the state's ink with 2-pixel lines; mark is given the cell's left edge.
void StateCells(cairo_t* cr, double cw, int h, const unsigned* faces, const unsigned inks[4],
                const std::function<void(cairo_t*, double)>& mark) {
  for (int i = 0; i < 4; ++i) {
    const double x = i * cw;
    if (faces != nullptr) FillRect(cr, x, 0, cw, h, faces[i]);
    Rgba(cr, inks[i]);
    cairo_set_line_width(cr, 2);
    mark(cr, x);
  }
}

// A frame for a nine-slice: a soft shadow, and on it a rounded body inside a thin line.
struct FrameLook {
  double shadowAt, shadowSize, shadowRadius, shadowAlpha;
  double bodyAt, bodySize, bodyRadius;
  unsigned body, line;
};

void Frame(cairo_t* cr, const FrameLook& f) {
  RoundRect(cr, f.shadowAt, f.shadowAt, f.shadowSize, f.shadowSize, f.shadowRadius);
  Rgba(cr, 0x000000, f.shadowAlpha);
  cairo_fill(cr);
  RoundRect(cr, f.bodyAt, f.bodyAt, f.bodySize, f.bodySize, f.bodyRadius);
  Rgba(cr, f.body);
  cairo_fill_preserve(cr);
  Rgba(cr, f.line);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// The frame of the dialogs, 64 x 64; the update-check window adds its title band.
constexpr FrameLook kDialogFrame{1, 62, 8, 0.25, 2.5, 59, 7, 0x24313F, 0x4F6A86};

void FileIcon(cairo_t* cr, unsigned accent, const std::function<void(cairo_t*)>& mark) {
  cairo_move_to(cr, 3.5, 1.5);
  cairo_line_to(cr, 10.5, 1.5);
  cairo_line_to(cr, 13.5, 4.5);
  cairo_line_to(cr, 13.5, 14.5);
  cairo_line_to(cr, 3.5, 14.5);
  cairo_close_path(cr);
  Rgba(cr, 0xFFFFFF);
  cairo_fill_preserve(cr);
  Rgba(cr, 0x7A8796);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  Rgba(cr, accent);
  if (mark) mark(cr);
}

std::vector<Entry> PaintAll() {
  std::vector<Entry> out;
  // Dialog frame: 20-pixel corners around a body that stretches (drawn as a nine-slice).
  out.push_back(Png("CommonDialog.png", 64, 64, [](cairo_t* cr) { Frame(cr, kDialogFrame); }));
  // Title bar strip: a horizontal three-slice (caps of a third of its width).
  out.push_back(Png("title_bar.png", 30, 32, [](cairo_t* cr) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 32);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.20, 0.45, 0.75);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.12, 0.30, 0.55);
    RoundRect(cr, 0, 0, 30, 40, 6);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }));
  out.push_back(Png("v_separator.png", 4, 30, [](cairo_t* cr) {
    cairo_rectangle(cr, 1, 0, 2, 30);
    Rgba(cr, 0x4F6A86, 0.8);
    cairo_fill(cr);
  }));
  const unsigned blue[4] = {0x2F6FB5, 0x3C86D6, 0x235A94, 0x5A6570};
  out.push_back(Png("button.png", 4 * 72, 28, [&](cairo_t* cr) { ButtonStrip(cr, 72, 28, blue, 0x1B4475); }));
  const unsigned grey[4] = {0x3A4654, 0x4A5868, 0x2C3642, 0x353C44};
  out.push_back(Png("button_gray.png", 4 * 72, 28, [&](cairo_t* cr) { ButtonStrip(cr, 72, 28, grey, 0x5A6A7C); }));
  // Caption buttons, four states of 16x16 each; pressed is the ink of the pressed state.
  auto caption = [&](const char* name, unsigned pressed, const std::function<void(cairo_t*, double)>& mark) {
    out.push_back(Png(name, 64, 16, [pressed, mark](cairo_t* cr) {
      const unsigned inks[4] = {0xC8C8C8, 0xFFFFFF, pressed, 0x707070};
      StateCells(cr, 16, 16, nullptr, inks, mark);
    }));
  };
  // Close button: red while pressed.
  caption("close.png", 0xE04040, [](cairo_t* cr, double x) {
    cairo_move_to(cr, x + 4, 4);
    cairo_line_to(cr, x + 12, 12);
    cairo_move_to(cr, x + 12, 4);
    cairo_line_to(cr, x + 4, 12);
    cairo_stroke(cr);
  });
  // The main window's: minimise, maximise, restore, settings.
  constexpr unsigned kCaptionPressed = 0x5AB0FF;
  caption("min.png", kCaptionPressed, [](cairo_t* cr, double x) {
    cairo_move_to(cr, x + 3, 12);
    cairo_line_to(cr, x + 13, 12);
    cairo_stroke(cr);
  });
  caption("max.png", kCaptionPressed, [](cairo_t* cr, double x) {
    cairo_rectangle(cr, x + 3, 3, 10, 10);
    cairo_stroke(cr);
  });
  caption("restore.png", kCaptionPressed, [](cairo_t* cr, double x) {
    cairo_set_line_width(cr, 1.5);
    cairo_rectangle(cr, x + 3, 6, 7, 7);
    cairo_move_to(cr, x + 6, 6);
    cairo_line_to(cr, x + 6, 3);
    cairo_line_to(cr, x + 13, 3);
    cairo_line_to(cr, x + 13, 10);
    cairo_line_to(cr, x + 10, 10);
    cairo_stroke(cr);
  });
  caption("setting_btn.png", kCaptionPressed, [](cairo_t* cr, double x) {
    cairo_arc(cr, x + 8, 8, 4, 0, 2 * M_PI);
    cairo_stroke(cr);
    for (int k = 0; k < 8; ++k) {
      const double a = k * M_PI / 4;
      cairo_move_to(cr, x + 8 + 5 * std::cos(a), 8 + 5 * std::sin(a));
      cairo_line_to(cr, x + 8 + 7 * std::cos(a), 8 + 7 * std::sin(a));
    }
    cairo_stroke(cr);
  });
  // The tab strip's tabs, four states of 130x45: the selected tab and the others.
  const unsigned selectedTab[4] = {0x2F6FB5, 0x3C86D6, 0x235A94, 0x2F6FB5};
  out.push_back(Png("label1.png", 4 * 130, 45, [&](cairo_t* cr) { ButtonStrip(cr, 130, 45, selectedTab, 0x1B4475); }));
  const unsigned otherTab[4] = {0x1C2733, 0x2A3846, 0x17202A, 0x1C2733};
  out.push_back(Png("label2.png", 4 * 130, 45, [&](cairo_t* cr) { ButtonStrip(cr, 130, 45, otherTab, 0x2E3C4B); }));
  // The maximised main window's background: no rounded corners, no shadow.
  out.push_back(Png("CommonDialogMax.png", 64, 64, [](cairo_t* cr) {
    FillRect(cr, 0, 0, 64, 64, 0x24313F);
  }));
  // Task row start/stop button, four cells of 24x24: stop, stop hot, start, start hot.
  out.push_back(Png("stopstart.png", 4 * 24, 24, [](cairo_t* cr) {
    for (int i = 0; i < 4; ++i) {
      const double x = i * 24;
      Rgba(cr, i % 2 ? 0xFFFFFF : 0xC8C8C8);
      if (i < 2) {
        cairo_rectangle(cr, x + 7, 6, 3, 12);
        cairo_rectangle(cr, x + 14, 6, 3, 12);
      } else {
        cairo_move_to(cr, x + 8, 6);
        cairo_line_to(cr, x + 18, 12);
        cairo_line_to(cr, x + 8, 18);
        cairo_close_path(cr);
      }
      cairo_fill(cr);
    }
  }));
  // Busy indicator: 8 frames of 22 pixels, a ring of dots turning.
  out.push_back(Png("waiting.png", 8 * 22, 22, [](cairo_t* cr) {
    for (int f = 0; f < 8; ++f)
      for (int d = 0; d < 8; ++d) {
        const double a = d * M_PI / 4;
        const double alpha = 0.15 + 0.85 * (((d - f + 8) % 8) == 0 ? 1.0 : ((8 - (d - f + 8) % 8) / 8.0) * 0.6);
        cairo_arc(cr, f * 22 + 11 + 7 * std::cos(a), 11 + 7 * std::sin(a), 2, 0, 2 * M_PI);
        Rgba(cr, 0x5AB0FF, alpha);
        cairo_fill(cr);
      }
  }));
  // Done mark of an unzip line: two cells, normal and hovered.
  out.push_back(Png("ok.png", 32, 16, [](cairo_t* cr) {
    for (int i = 0; i < 2; ++i) {
      const double x = i * 16;
      cairo_arc(cr, x + 8, 8, 7, 0, 2 * M_PI);
      Rgba(cr, i == 0 ? 0x2FA84F : 0x45C86A);
      cairo_fill(cr);
      Rgba(cr, 0xFFFFFF);
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, x + 4.5, 8.5);
      cairo_line_to(cr, x + 7, 11);
      cairo_line_to(cr, x + 11.5, 5.5);
      cairo_stroke(cr);
    }
  }));
  out.push_back(Png("folder.png", 16, 16, [](cairo_t* cr) {
    FillRect(cr, 1, 3, 6, 3, 0xD9A23A);
    FillRect(cr, 1, 5, 14, 9, 0xF2C257);
  }));
  // Frame of the skinned pop-up menu: a nine-slice with 10-pixel borders, a soft shadow round a light
  // body with a thin grey line.
  out.push_back(Png("FeastMenu.png", 32, 32, [](cairo_t* cr) {
    Frame(cr, FrameLook{0, 32, 5, 0.18, 1.5, 28, 3, 0xFFFFFF, 0x9AA8B4});
  }));
  // Column header of the lists: the band, the two sort arrows (strips of 4 cells of 8x8, cell 0 used)
  // and the separator after a resizable column.
  out.push_back(Png("renderlist\\navigation.png", 8, 32, [](cairo_t* cr) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 32);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.22, 0.27, 0.33);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.15, 0.19, 0.24);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
  }));
  for (const bool up : {true, false}) {
    out.push_back(Png(up ? "renderlist\\titleup.png" : "renderlist\\titledownload.png", 32, 8, [up](cairo_t* cr) {
      for (int c = 0; c < 4; ++c) {
        cairo_move_to(cr, c * 8 + 1, up ? 6 : 2);
        cairo_line_to(cr, c * 8 + 7, up ? 6 : 2);
        cairo_line_to(cr, c * 8 + 4, up ? 2 : 6);
        cairo_close_path(cr);
        Rgba(cr, c == 0 ? 0xC8C8C8 : 0x8090A0);
        cairo_fill(cr);
      }
    }));
  }
  out.push_back(Png("SettingWnd\\VerticalLine.png", 2, 20, [](cairo_t* cr) {
    FillRect(cr, 0, 0, 1, 20, 0x0E1216);
    FillRect(cr, 1, 0, 1, 20, 0x4A5664);
  }));
  // The one picture of the skin kept as BMP: an opaque logo tile.
  out.push_back(Bmp("logo.bmp", 48, 48, [](cairo_t* cr) {
    Rgba(cr, 0x1F5FA8);
    cairo_paint(cr);
    Rgba(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 6);
    cairo_arc(cr, 24, 24, 14, M_PI / 4, 7 * M_PI / 4);
    cairo_stroke(cr);
  }));
  // File-type icons for runs without an icon theme.
  auto lines = [](cairo_t* cr) {
    for (int y = 6; y <= 12; y += 2) cairo_rectangle(cr, 5, y, 7, 1);
    cairo_fill(cr);
  };
  out.push_back(Png("filetype\\file.png", 16, 16, [](cairo_t* cr) { FileIcon(cr, 0x7A8796, nullptr); }));
  out.push_back(Png("filetype\\text.png", 16, 16, [&](cairo_t* cr) { FileIcon(cr, 0x4A6FA5, lines); }));
  out.push_back(Png("filetype\\image.png", 16, 16, [](cairo_t* cr) {
    FileIcon(cr, 0x3FA34D, [](cairo_t* c) {
      cairo_move_to(c, 5, 13);
      cairo_line_to(c, 8, 8);
      cairo_line_to(c, 12, 13);
      cairo_close_path(c);
      cairo_fill(c);
    });
  }));
  out.push_back(Png("filetype\\archive.png", 16, 16, [](cairo_t* cr) {
    FileIcon(cr, 0xB07D2B, [](cairo_t* c) {
      for (int y = 3; y <= 11; y += 2) cairo_rectangle(c, 8, y, 2, 1);
      cairo_rectangle(c, 7, 12, 4, 2);
      cairo_fill(c);
    });
  }));
  out.push_back(Png("filetype\\media.png", 16, 16, [](cairo_t* cr) {
    FileIcon(cr, 0xA04AA5, [](cairo_t* c) {
      cairo_move_to(c, 6, 6);
      cairo_line_to(c, 11, 9);
      cairo_line_to(c, 6, 12);
      cairo_close_path(c);
      cairo_fill(c);
    });
  }));
  // The folder view's path bar buttons, four states of 42 x 26 each, and the drive row's icon.
  const auto pathButton = [&](const char* name, const std::function<void(cairo_t*, double)>& mark) {
    out.push_back(Png(name, 4 * 42, 26, [mark](cairo_t* cr) {
      const unsigned faces[4] = {0x505050, 0x606060, 0x0DA0FD, 0x3A3A3A};
      const unsigned inks[4] = {0xFAFAFA, 0xFAFAFA, 0xFAFAFA, 0x808080};
      StateCells(cr, 42, 26, faces, inks, mark);
    }));
  };
  pathButton("back.png", [](cairo_t* cr, double x) {
    cairo_move_to(cr, x + 24, 7);
    cairo_line_to(cr, x + 17, 13);
    cairo_line_to(cr, x + 24, 19);
    cairo_stroke(cr);
  });
  pathButton("search.png", [](cairo_t* cr, double x) {
    cairo_arc(cr, x + 19, 12, 5, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 23, 16);
    cairo_line_to(cr, x + 27, 20);
    cairo_stroke(cr);
  });
  out.push_back(Png("disk.png", 16, 16, [](cairo_t* cr) {
    FillRect(cr, 1, 4, 14, 8, 0xB0B0B0);
    FillRect(cr, 2, 9, 12, 1, 0x404040);
    FillRect(cr, 11, 6, 2, 2, 0x2FE05F);
  }));
  return out;
}

// The pictures of the buttons, check boxes, scrollbars, combo boxes and message boxes.
void PaintControls(std::vector<Entry>& out) {
  // Dialog button, four states of 60x24.
  const unsigned common[4] = {0x2F6FB5, 0x3C86D6, 0x235A94, 0x6A737C};
  out.push_back(Png("CommonButton.png", 4 * 60, 24, [&](cairo_t* cr) { ButtonStrip(cr, 60, 24, common, 0x1B4475); }));
  // The count badge of the tab buttons: a red dot.
  out.push_back(Png("tip4.png", 16, 16, [](cairo_t* cr) {
    cairo_arc(cr, 8, 8, 7, 0, 2 * M_PI);
    Rgba(cr, 0xE53935);
    cairo_fill_preserve(cr);
    Rgba(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }));
  // Check box: 9 cells of 13x13: unchecked, indeterminate, checked; the same disabled; the same hovered.
  out.push_back(Png("COMMON_BTN_CHECK.png", 9 * 13, 13, [](cairo_t* cr) {
    for (int i = 0; i < 9; ++i) {
      const int look = i / 3, mark = i % 3;
      const double x = i * 13;
      cairo_rectangle(cr, x + 0.5, 0.5, 12, 12);
      Rgba(cr, look == 1 ? 0xE0E0E0 : 0xFFFFFF);
      cairo_fill_preserve(cr);
      Rgba(cr, look == 1 ? 0xA0A0A0 : look == 2 ? 0x3C86D6 : 0x6A7A8A);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      Rgba(cr, look == 1 ? 0x909090 : 0x2F6FB5);
      if (mark == 1) {
        cairo_rectangle(cr, x + 3, 5, 7, 3);
        cairo_fill(cr);
      } else if (mark == 2) {
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, x + 2.5, 6.5);
        cairo_line_to(cr, x + 5.5, 9.5);
        cairo_line_to(cr, x + 10.5, 3.5);
        cairo_stroke(cr);
      }
    }
  }));
  // Scrollbar parts in one column of 16 pixels: arrows at 0 and 16, thumb caps and middle at 32 to 48,
  // the track at 64.
  out.push_back(Png("scrollbar.png", 16, 80, [](cairo_t* cr) {
    for (int a = 0; a < 2; ++a) {
      const double y = a * 16;
      FillRect(cr, 0, y, 16, 16, 0xE4E8EC);
      Rgba(cr, 0x5A6A7C);
      if (a == 0) {
        cairo_move_to(cr, 4, y + 10);
        cairo_line_to(cr, 8, y + 5);
        cairo_line_to(cr, 12, y + 10);
      } else {
        cairo_move_to(cr, 4, y + 6);
        cairo_line_to(cr, 8, y + 11);
        cairo_line_to(cr, 12, y + 6);
      }
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    // Thumb: rounded caps of 4 pixels around a middle of 8 that tiles.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 32, 16, 16);
    cairo_clip(cr);
    RoundRect(cr, 2.5, 32.5, 11, 15, 3);
    Rgba(cr, 0x8FA3B8);
    cairo_fill_preserve(cr);
    Rgba(cr, 0x6A7F96);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_restore(cr);
    FillRect(cr, 0, 64, 16, 16, 0xF2F4F6);
    FillRect(cr, 7, 64, 2, 16, 0xE2E6EA);
  }));
  // The combo box's arrow button, normal and while the list is shown (opaque BMPs of 20x22).
  for (int pushed = 0; pushed < 2; ++pushed) {
    out.push_back(Bmp(pushed ? "combobox_pushed.bmp" : "combobox.bmp", 20, 22, [pushed](cairo_t* cr) {
      Rgba(cr, pushed ? 0xD6E4F2 : 0xF4F6F8);
      cairo_paint(cr);
      FillRect(cr, 0, 0, 1, 22, 0xD0D0D0);
      Rgba(cr, pushed ? 0x2F6FB5 : 0x5A6A7C);
      cairo_move_to(cr, 6, 9);
      cairo_line_to(cr, 14, 9);
      cairo_line_to(cr, 10, 14);
      cairo_close_path(cr);
      cairo_fill(cr);
    }));
  }
  // The message box's warning sign.
  out.push_back(Png("mbicon\\warning.png", 40, 40, [](cairo_t* cr) {
    cairo_move_to(cr, 20, 3);
    cairo_line_to(cr, 38, 36);
    cairo_line_to(cr, 2, 36);
    cairo_close_path(cr);
    Rgba(cr, 0xF5B225);
    cairo_fill_preserve(cr);
    Rgba(cr, 0xB07D10);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    FillRect(cr, 18.5, 13, 3, 13, 0x2A2A2A);
    cairo_arc(cr, 20, 31, 2, 0, 2 * M_PI);
    cairo_fill(cr);
  }));
  // The program's icon (its icon resource), 32x32.
  out.push_back(Png("app_icon.png", 32, 32, [](cairo_t* cr) {
    RoundRect(cr, 1, 1, 30, 30, 6);
    Rgba(cr, 0x1F5FA8);
    cairo_fill(cr);
    Rgba(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 4);
    cairo_arc(cr, 16, 16, 9, M_PI / 4, 7 * M_PI / 4);
    cairo_stroke(cr);
  }));
}

}  // namespace


// The updater's progress bar: a track and a bar, each 10 pixels high with 5-pixel caps around a
// 10-pixel middle that is tiled.
void PaintProgressBar(std::vector<Entry>& out) {
  const auto bar = [](unsigned top, unsigned bottom, unsigned border) {
    return [=](cairo_t* cr) { ShadedFace(cr, 20, 10, 4, top, 0, bottom, border); };
  };
  out.push_back(Png("WindowLessProgress\\progressbkg.png", 20, 10, bar(0x1A232E, 0x2A3642, 0x4F6A86)));
  out.push_back(Png("WindowLessProgress\\progress.png", 20, 10, bar(0x6FC3FF, 0x2F80D0, 0x2A6DB0)));
}

// The name "Corvane" stroked letter by letter from x on, on a baseline at y 20 with a cap height of
// 16 and an x-height of 10.5 (no font here: the picture must not depend on the build machine's fonts).
// The letters stand apart, each its own run of columns.
void WordMark(cairo_t* cr, double x) {
  constexpr double kBase = 20, kTop = 9.5, kMid = 14.75, kBowl = 5.25, kGap = 4.5;
  cairo_set_line_width(cr, 2.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  Rgba(cr, 0xE8EEF4);
  const auto stroke = [cr] { cairo_stroke(cr); };
  // C: an arc open to the right.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + 7.5, 12, 7.5, 0.75, 2 * M_PI - 0.75);
  stroke();
  x += 13 + kGap;
  // o
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + kBowl, kMid, kBowl, 0, 2 * M_PI);
  stroke();
  x += 2 * kBowl + kGap;
  // r: a stem and its shoulder.
  cairo_move_to(cr, x, kTop);
  cairo_line_to(cr, x, kBase);
  cairo_move_to(cr, x, 14);
  cairo_curve_to(cr, x, 10.5, x + 3, kTop, x + 6, 10);
  stroke();
  x += 6 + kGap;
  // v
  cairo_move_to(cr, x, kTop);
  cairo_line_to(cr, x + 4.5, kBase);
  cairo_line_to(cr, x + 9, kTop);
  stroke();
  x += 9 + kGap;
  // a: a bowl and the stem on its right.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + kBowl, kMid, kBowl, 0, 2 * M_PI);
  cairo_move_to(cr, x + 2 * kBowl, kTop);
  cairo_line_to(cr, x + 2 * kBowl, kBase);
  stroke();
  x += 2 * kBowl + kGap;
  // n: a stem and an arch.
  cairo_move_to(cr, x, kTop);
  cairo_line_to(cr, x, kBase);
  cairo_move_to(cr, x, 14);
  cairo_arc(cr, x + 4, 14, 4, M_PI, 2 * M_PI);
  cairo_line_to(cr, x + 8, kBase);
  stroke();
  x += 8 + kGap;
  // e: the bar, then the bowl round from its right end, open at the lower right.
  cairo_move_to(cr, x, kMid);
  cairo_line_to(cr, x + 2 * kBowl, kMid);
  cairo_arc_negative(cr, x + kBowl, kMid, kBowl, 0, 0.8);
  stroke();
}

// The pictures of the update-check and login windows.
void PaintAppWindows(std::vector<Entry>& out) {
  // The update-check window's frame: the dialog frame with a title band, drawn as a nine-slice.
  out.push_back(Png("CommonDialog3.png", 64, 64, [](cairo_t* cr) {
    Frame(cr, kDialogFrame);
    cairo_rectangle(cr, 3, 3, 58, 17);
    Rgba(cr, 0x2F6FB5, 0.55);
    cairo_fill(cr);
  }));
  // The second dialog button, four states of 60x24 in grey.
  const unsigned second[4] = {0x4A5868, 0x5A6A7C, 0x3A4654, 0x6A737C};
  out.push_back(Png("CommonButton2.png", 4 * 60, 24, [&](cairo_t* cr) { ButtonStrip(cr, 60, 24, second, 0x2C3642); }));
  // The login window's logo: a mark and a wordmark.
  out.push_back(Png("Hestorn\\Sync_logo.png", 236, 24, [](cairo_t* cr) {
    cairo_arc(cr, 12, 12, 10, 0, 2 * M_PI);
    Rgba(cr, 0x3C86D6);
    cairo_fill(cr);
    Rgba(cr, 0xFFFFFF);
    cairo_set_line_width(cr, 2.5);
    cairo_arc(cr, 12, 12, 5, 0.3, 2 * M_PI - 0.3);
    cairo_stroke(cr);
    WordMark(cr, 34);
  }));
}

// The pictures of the settings window: the frame of a speed-test row's progress bar and the help
// pictures of the two transfer path types (a local folder tree and where its files land remotely).
void PaintSettingsWindow(std::vector<Entry>& out) {
  out.push_back(Png("renderlist\\pro.png", 114, 16, [](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 113, 15, 3);
    Rgba(cr, 0xE4E8EC);
    cairo_fill_preserve(cr);
    Rgba(cr, 0x9AA6B2);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }));
  // Boxes for folders, small bars for files; the first type (0) lays the files flat into the folder
  // shown, the second (1) keeps their local tree.
  const auto help = [](bool keepTree, bool chinese) {
    return [=](cairo_t* cr) {
      FillRect(cr, 0, 0, 465, 178, 0xF4F6F8);
      const auto box = [cr](double x, double y, double w, double h, unsigned fill) {
        RoundRect(cr, x, y, w, h, 3);
        Rgba(cr, fill);
        cairo_fill(cr);
      };
      box(20, 30, 150, 120, 0xDDE6EF);  // local
      box(295, 30, 150, 120, chinese ? 0xE6EFDD : 0xDDEFE6);  // remote
      box(35, 50, 60, 18, 0xF2C14E);
      box(55, 80, 60, 18, 0xF2C14E);
      box(75, 110, 70, 10, 0x7A8796);
      box(75, 126, 70, 10, 0x7A8796);
      cairo_move_to(cr, 185, 90);
      cairo_line_to(cr, 275, 90);
      Rgba(cr, 0x3C86D6);
      cairo_set_line_width(cr, 3);
      cairo_stroke(cr);
      cairo_move_to(cr, 283, 90);
      cairo_line_to(cr, 271, 82);
      cairo_line_to(cr, 271, 98);
      cairo_close_path(cr);
      cairo_fill(cr);
      if (keepTree) {
        box(310, 50, 60, 18, 0xF2C14E);
        box(330, 80, 60, 18, 0xF2C14E);
        box(350, 110, 70, 10, 0x7A8796);
        box(350, 126, 70, 10, 0x7A8796);
      } else {
        box(310, 60, 70, 10, 0x7A8796);
        box(310, 76, 70, 10, 0x7A8796);
      }
    };
  };
  out.push_back(Png("help1_CHS.png", 465, 178, help(false, true)));
  out.push_back(Png("help1_EN.png", 465, 178, help(false, false)));
  out.push_back(Png("help2_CHS.png", 465, 178, help(true, true)));
  out.push_back(Png("help2_EN.png", 465, 178, help(true, false)));
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paint_skin <archive> [<png folder>]\n");
    return 2;
  }
  std::vector<Entry> entries = PaintAll();
  PaintControls(entries);
  PaintAppWindows(entries);
  PaintProgressBar(entries);
  PaintSettingsWindow(entries);
  int err = 0;
  zip_t* z = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    std::fprintf(stderr, "paint_skin: cannot create %s\n", argv[1]);
    return 1;
  }
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    if (src == nullptr || zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      std::fprintf(stderr, "paint_skin: cannot add %s\n", e.name.c_str());
      zip_discard(z);
      return 1;
    }
  }
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "paint_skin: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc > 2) {
    for (const Entry& e : entries) {
      std::string file = e.name;
      for (char& c : file)
        if (c == '\\') c = '_';
      FILE* f = std::fopen((std::string(argv[2]) + "/" + file).c_str(), "wbe");
      if (f) {
        std::fwrite(e.data.data(), 1, e.data.size(), f);
        std::fclose(f);
      }
    }
  }
  return 0;
}
