// Text in a layout box with Pango, and the fontconfig aliases of the system's face names.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/gfx/gfx.h"

namespace gfx {

namespace {

// The face names the windows ask for reach the installed CJK fonts through these aliases, so that text
// lays out the same on every machine with the packages of the project installed.
constexpr const char kAliases[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <alias binding="same">
    <family>微软雅黑</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Sans CJK SC</family><family>sans-serif</family></prefer>
  </alias>
  <alias binding="same">
    <family>宋体</family>
    <prefer><family>WenQuanYi Micro Hei</family><family>Noto Serif CJK SC</family><family>Noto Sans CJK SC</family><family>sans-serif</family></prefer>
  </alias>
</fontconfig>
)";

// Encodes wide text as UTF-8, taking each wchar_t as one whole code point. Every input character
// therefore yields exactly one encoded character of 1 to 4 bytes, which the offset tables of
// TextLine and the underline range in Layout depend on.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Surrogate values and anything above U+10FFFF have no UTF-8 form, so they become U+FFFD,
    // which takes three bytes in the branch below 0x10000.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // For example, U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Removes the "&" prefixes: "&&" stands for "&"; the character after a single "&" is the hotkey, which
// Show underlines. Returns the byte offset of the hotkey in the UTF-8 result, or -1.
std::wstring StripPrefix(const std::wstring& text, HotkeyPrefix mode, int* hotkeyIndex) {
  *hotkeyIndex = -1;
  // In this mode every "&" is literal text and the index stays -1.
  if (mode == HotkeyPrefix::None) return text;
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone "&" at the very end has nothing to mark and is kept as text. "A&&B&C" becomes "A&BC"
    // with index 3: the index counts wide characters of the stripped text, and Layout converts it
    // to bytes. Only the first hotkey is recorded.
    if (text[i] == L'&' && i + 1 < text.size()) {
      ++i;
      if (text[i] != L'&' && *hotkeyIndex < 0) *hotkeyIndex = static_cast<int>(out.size());
    }
    out += text[i];
  }
  return out;
}

// A layout ready to draw, with its pixel position and size. It has no destructor: whoever calls
// Layout owns the reference and must either unref it or keep it, as TextLine does.
struct Laid {
  PangoLayout* layout = nullptr;
  double x = 0, y = 0;  // where the layout's origin goes
  int width = 0, height = 0;
};

// The one place where text is shaped. DrawString, MeasureString and TextLine all go through it, so
// measured and drawn text agree as long as the same font, box and format are passed. A null format
// means a default StringFormat.
Laid Layout(cairo_t* cr, const std::wstring& text, const Font& font, const RectF& box, const StringFormat* format) {
  InitFonts();
  Laid laid;
  laid.layout = pango_cairo_create_layout(cr);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  // With metrics hinting off, glyph advances are not rounded to whole pixels.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(pango_layout_get_context(laid.layout), options);
  cairo_font_options_destroy(options);
  // The layout's context was changed behind its back, so Pango must be told to drop anything
  // computed with the former options.
  pango_layout_context_changed(laid.layout);

  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, ToUtf8(font.Family()).c_str());
  // An absolute size is in device units rather than points, so the screen resolution does not
  // scale it. Pango counts in 1/1024 units: size 12 becomes 12288.
  pango_font_description_set_absolute_size(desc, font.Size() * PANGO_SCALE);
  pango_font_description_set_weight(desc, (font.Style() & FontStyleBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, (font.Style() & FontStyleItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(laid.layout, desc);
  pango_font_description_free(desc);

  StringFormat plain;
  const StringFormat& fmt = format ? *format : plain;
  int hotkey = -1;
  const std::wstring shown = StripPrefix(text, fmt.GetHotkeyPrefix(), &hotkey);
  const std::string utf8 = ToUtf8(shown);
  pango_layout_set_text(laid.layout, utf8.c_str(), static_cast<int>(utf8.size()));

  PangoAttrList* attrs = pango_attr_list_new();
  if (font.Style() & FontStyleUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (font.Style() & FontStyleStrikeout) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
  if (hotkey >= 0 && fmt.GetHotkeyPrefix() == HotkeyPrefix::Show) {
    // Pango attribute ranges are in UTF-8 bytes, so the text before the hotkey is encoded just to
    // count it. With "éx" and hotkey 1, the range is bytes 2 to 3.
    const size_t start = ToUtf8(shown.substr(0, hotkey)).size();
    const size_t len = ToUtf8(shown.substr(hotkey, 1)).size();
    PangoAttribute* u = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    u->start_index = static_cast<guint>(start);
    u->end_index = static_cast<guint>(start + len);
    // The list takes ownership of the attribute, so u is not freed here.
    pango_attr_list_insert(attrs, u);
  }
  pango_layout_set_attributes(laid.layout, attrs);
  // The layout holds its own reference to the list by now.
  pango_attr_list_unref(attrs);

  const bool noWrap = (fmt.GetFormatFlags() & StringFormatFlagsNoWrap) != 0;
  // Wrapping needs a positive width; a box of width 0 means unlimited room, like the no-wrap flag.
  // WORD_CHAR breaks inside a word only when the word alone is too wide for a line.
  if (!noWrap && box.Width > 0) {
    pango_layout_set_width(laid.layout, static_cast<int>(box.Width * PANGO_SCALE));
    pango_layout_set_wrap(laid.layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(laid.layout, fmt.GetAlignment() == StringAlignment::Center ? PANGO_ALIGN_CENTER
                                            : fmt.GetAlignment() == StringAlignment::Far  ? PANGO_ALIGN_RIGHT
                                                                                          : PANGO_ALIGN_LEFT);
  } else {
    pango_layout_set_width(laid.layout, -1);
  }
  PangoRectangle logical;
  pango_layout_get_pixel_extents(laid.layout, nullptr, &logical);
  laid.width = logical.width;
  laid.height = logical.height;
  laid.x = box.X;
  laid.y = box.Y;
  // In effect this is the no-wrap case with a real width. The layout has no width of its own
  // there, so Pango cannot align it and the origin is shifted instead: X 10, width 100 and text 40
  // wide give 40 when centered. Text wider than the box sticks out on the left for Far and on both
  // sides for Center.
  if ((noWrap || box.Width <= 0) && box.Width > 0) {
    if (fmt.GetAlignment() == StringAlignment::Center) laid.x += (box.Width - logical.width) / 2.0;
    else if (fmt.GetAlignment() == StringAlignment::Far) laid.x += box.Width - logical.width;
  } else if (box.Width > 0) {
    laid.x += 0;  // Pango aligned the lines within the width
  }
  // Pango has no vertical alignment, so the block as a whole is moved, whether or not it wrapped.
  // A height of 0 leaves it at the top.
  if (box.Height > 0) {
    if (fmt.GetLineAlignment() == StringAlignment::Center) laid.y += (box.Height - logical.height) / 2.0;
    else if (fmt.GetLineAlignment() == StringAlignment::Far) laid.y += box.Height - logical.height;
  }
  // The origin goes to a whole pixel, halves upward (12.5 becomes 13, -2.5 becomes -2), so the
  // same text does not blur differently from one position to the next.
  laid.x = std::floor(laid.x + 0.5);
  laid.y = std::floor(laid.y + 0.5);
  return laid;
}

}  // namespace

// Runs its setup once per process, also when several threads arrive together; later callers wait
// until it is finished. If fontconfig cannot load, the setup is not tried again and text uses
// whatever defaults Pango has.
void InitFonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return;
    // The aliases are added to the loaded system configuration before it becomes current, so every
    // later match sees both.
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kAliases), FcTrue);
    FcConfigSetCurrent(config);
    // A font map made before (by the window system's start) learns the aliases too.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);  // FcConfigSetCurrent holds its own reference
  });
}

// Asks fontconfig which family it would really use for a name. Passing nullptr as the
// configuration means the current one, hence InitFonts first.
std::string ResolvedFontFamily(const std::wstring& family) {
  InitFonts();
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(""));
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(ToUtf8(family).c_str()));
  // Both substitutions must come before FcFontMatch: the first applies the configured rules,
  // aliases included, and the second fills in the properties still unset.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string name;
  FcChar8* value = nullptr;
  // value points into match, so the name is copied out before the pattern is destroyed.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch) name = reinterpret_cast<char*>(value);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return name;
}

// fontconfig answers nearly any request with its closest font, so getting a result proves nothing;
// the resolved name has to equal the requested one exactly, including case.
bool FontFamilyInstalled(const std::wstring& family) {
  const std::string resolved = ResolvedFontFamily(family);
  if (resolved.empty()) return false;
  // An alias of ours reaches an installed font; any other name only when fontconfig found it itself.
  return resolved == ToUtf8(family) || family == L"微软雅黑" || family == L"宋体";
}

void Graphics::DrawString(const std::wstring& text, const Font& font, const RectF& box, const StringFormat* format,
                          const Brush& brush) {
  if (!cr_ || text.empty()) return;
  // Save and restore bracket the whole drawing, so neither the clip nor the source leaks into the
  // caller's later drawing.
  cairo_save(cr_);
  const bool clip = !(format && (format->GetFormatFlags() & StringFormatFlagsNoClip));
  // A box without a positive width and height sets no clip; otherwise a zero-sized box, which asks
  // for unlimited room, would hide the text.
  if (clip && box.Width > 0 && box.Height > 0) {
    cairo_rectangle(cr_, box.X, box.Y, box.Width, box.Height);
    cairo_clip(cr_);
  }
  Laid laid = Layout(cr_, text, font, box, format);
  cairo_pattern_t* p = brush.MakePattern();
  cairo_set_source(cr_, p);
  // Pango takes the current point as the top left corner of the layout, not as a baseline.
  cairo_move_to(cr_, laid.x, laid.y);
  pango_cairo_show_layout(cr_, laid.layout);
  cairo_pattern_destroy(p);
  g_object_unref(laid.layout);
  cairo_restore(cr_);
}

// Lays the text out without drawing it. The result is the rounded origin after alignment plus the
// logical size, not the box passed in; empty text keeps the box's corner with size 0.
RectF Graphics::MeasureString(const std::wstring& text, const Font& font, const RectF& box, const StringFormat* format) {
  if (!cr_ || text.empty()) return RectF(box.X, box.Y, 0, 0);
  Laid laid = Layout(cr_, text, font, box, format);
  RectF out(static_cast<float>(laid.x), static_cast<float>(laid.y), static_cast<float>(laid.width),
            static_cast<float>(laid.height));
  g_object_unref(laid.layout);
  return out;
}

// ---- one line for an edit -------------------------------------------------------------------------
TextLine::TextLine(const std::wstring& text, const Font& font) {
  // Shaping needs a cairo context but no pixels, so a 1 by 1 surface is enough. The layout
  // outlives both.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  StringFormat oneLine(StringFormatFlagsNoWrap);
  Laid laid = Layout(cr, text, font, RectF(0, 0, 0, 0), &oneLine);
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  // The reference passes to the object, and the destructor releases it.
  layout_ = laid.layout;
  width_ = laid.width;
  // Maps each wide index to its UTF-8 byte offset, with the total length as an extra last entry:
  // "aé中" gives 0, 1, 3, 6. The table describes the unstripped text, so the layout must hold that
  // same text.
  int at = 0;
  for (wchar_t wc : text) {
    offsets_.push_back(at);
    at += static_cast<int>(ToUtf8(std::wstring(1, wc)).size());
  }
  offsets_.push_back(at);
  gint count = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(static_cast<PangoLayout*>(layout_), &count);
  // Pango's attributes are per character, so they share the wide index. Both ends stay stops;
  // inside, a position between a base letter and its combining mark is not one.
  stops_.assign(offsets_.size(), true);
  for (size_t i = 1; i + 1 < offsets_.size(); ++i)
    stops_[i] = static_cast<gint>(i) < count ? attrs[i].is_cursor_position != 0 : true;
}

TextLine::~TextLine() {
  if (layout_) g_object_unref(static_cast<PangoLayout*>(layout_));
}

// Gives the x of a character's leading or trailing edge. Indexes outside the text are clamped, and
// the end position is the full width.
int TextLine::CPtoX(int index, bool trailing) const {
  if (layout_ == nullptr || Length() == 0) return 0;
  index = std::clamp(index, 0, Length());
  if (index == Length()) return width_;
  PangoLayoutLine* line = pango_layout_get_line_readonly(static_cast<PangoLayout*>(layout_), 0);
  int x = 0;
  pango_layout_line_index_to_x(line, offsets_[index], trailing ? 1 : 0, &x);
  return static_cast<int>(std::lround(static_cast<double>(x) / PANGO_SCALE));
}

// The reverse of CPtoX: finds the character under x and which half was hit. Left of the text gives
// the first character's leading edge, right of it the last one's trailing edge.
void TextLine::XtoCP(int x, int* index, bool* trailing) const {
  *index = 0;
  *trailing = false;
  if (layout_ == nullptr || Length() == 0) return;
  if (x < 0) return;
  if (x >= width_) {
    *index = Length() - 1;
    *trailing = true;
    return;
  }
  PangoLayoutLine* line = pango_layout_get_line_readonly(static_cast<PangoLayout*>(layout_), 0);
  int byteIndex = 0, trail = 0;
  pango_layout_line_x_to_index(line, x * PANGO_SCALE, &byteIndex, &trail);
  // Finds the last character starting at or before the byte. With offsets 0, 1, 3, 6 and byte 3,
  // upper_bound stops at entry 3, and one less gives character 2.
  const auto it = std::upper_bound(offsets_.begin(), offsets_.end(), byteIndex);
  *index = std::clamp(static_cast<int>(it - offsets_.begin()) - 1, 0, Length() - 1);
  *trailing = trail > 0;
}

// Positions at or beyond either end always count as stops, which also keeps the lookup in range.
bool TextLine::IsCaretStop(int index) const {
  if (index <= 0 || index >= Length()) return true;
  return stops_[static_cast<size_t>(index)];
}

}  // namespace gfx
