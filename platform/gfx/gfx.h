#pragma once
// Drawing: the image, brush, pen, text and graphics operations that the toolkit draws with, over Cairo,
// Pango and gdk-pixbuf. Colours are 0xAARRGGBB; coordinates are pixels; every image and every window
// surface is a premultiplied ARGB32 Cairo image surface.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_pattern cairo_pattern_t;

namespace gfx {

using ARGB = uint32_t;

enum class Status { Ok = 0, GenericError = 1, InvalidParameter = 2, OutOfMemory = 3, FileNotFound = 10 };

struct Rect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  Rect() = default;
  Rect(int x, int y, int w, int h) : X(x), Y(y), Width(w), Height(h) {}
};
struct RectF {
  float X = 0, Y = 0, Width = 0, Height = 0;
  RectF() = default;
  RectF(float x, float y, float w, float h) : X(x), Y(y), Width(w), Height(h) {}
};
struct SizeF {
  float Width = 0, Height = 0;
};

// An image: owns one ARGB32 surface. A failed image (missing file, undecodable data) has no surface;
// every use of it reports a failure through GetLastStatus, which resets the status it returns.
class Image {
 public:
  Image(int width, int height);  // transparent
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // PNG, BMP and whatever gdk-pixbuf decodes. Never null: a failed image is returned instead.
  static Image* FromFile(const std::string& path);
  static Image* FromMemory(const void* data, size_t size);
  // From 8-bit RGB or RGBA rows (not premultiplied), as image decoders give them.
  static Image* FromPixels(const uint8_t* pixels, int width, int height, int stride, bool hasAlpha);
  // A copy of another image (a failed image for a failed one).
  static Image* CopyOf(Image* other);
  // Takes a reference to an ARGB32 surface.
  static Image* FromSurface(cairo_surface_t* surface);

  int GetWidth();
  int GetHeight();
  Status GetLastStatus();
  bool Ok() const { return surface_ != nullptr; }
  cairo_surface_t* Surface() { return surface_; }

  // Premultiplied 0xAARRGGBB of one pixel (0 outside); for tests and hit checks.
  ARGB GetPixel(int x, int y) const;
  void SetPixel(int x, int y, ARGB premultiplied);
  bool SavePng(const std::string& path) const;

 private:
  explicit Image(cairo_surface_t* surface, Status status);
  cairo_surface_t* surface_ = nullptr;
  Status last_ = Status::Ok;
};
using Bitmap = Image;

enum class WrapMode { Tile, Clamp };

class Brush {
 public:
  virtual ~Brush() = default;
  // A new pattern for the current transform of the graphics (caller destroys it).
  virtual cairo_pattern_t* MakePattern() const = 0;
};

class SolidBrush : public Brush {
 public:
  explicit SolidBrush(ARGB color) : color_(color) {}
  void SetColor(ARGB color) { color_ = color; }
  ARGB GetColor() const { return color_; }
  cairo_pattern_t* MakePattern() const override;

 private:
  ARGB color_;
};

// A brush that repeats a part of an image; its origin is moved with TranslateTransform.
class TextureBrush : public Brush {
 public:
  TextureBrush(Image* image, WrapMode mode, const Rect& source);
  ~TextureBrush() override;
  void TranslateTransform(float dx, float dy) { dx_ += dx, dy_ += dy; }
  bool Ok() const { return tile_ != nullptr; }
  cairo_pattern_t* MakePattern() const override;

 private:
  cairo_surface_t* tile_ = nullptr;
  WrapMode mode_;
  float dx_ = 0, dy_ = 0;
};

enum class LinearGradientMode { Horizontal, Vertical };
class LinearGradientBrush : public Brush {
 public:
  LinearGradientBrush(const Rect& rect, ARGB color1, ARGB color2, LinearGradientMode mode)
      : rect_(rect), c1_(color1), c2_(color2), mode_(mode) {}
  cairo_pattern_t* MakePattern() const override;

 private:
  Rect rect_;
  ARGB c1_, c2_;
  LinearGradientMode mode_;
};

class Pen {
 public:
  explicit Pen(ARGB color, float width = 1.0f) : color_(color), width_(width) {}
  ARGB GetColor() const { return color_; }
  float GetWidth() const { return width_; }

 private:
  ARGB color_;
  float width_;
};

enum FontStyle { FontStyleRegular = 0, FontStyleBold = 1, FontStyleItalic = 2, FontStyleUnderline = 4,
                 FontStyleStrikeout = 8 };

class Font {
 public:
  // size in pixels. A family that no installed font has falls back to the generic sans-serif family.
  Font(const std::wstring& family, float sizePx, int style = FontStyleRegular);
  const std::wstring& Family() const { return family_; }
  float Size() const { return size_; }
  int Style() const { return style_; }

 private:
  std::wstring family_;
  float size_;
  int style_;
};

enum class StringAlignment { Near = 0, Center = 1, Far = 2 };
enum StringFormatFlags { StringFormatFlagsNoWrap = 0x1000, StringFormatFlagsNoClip = 0x4000 };
enum class HotkeyPrefix { None = 0, Show = 1, Hide = 2 };

class StringFormat {
 public:
  StringFormat() = default;
  explicit StringFormat(int flags) : flags_(flags) {}
  void SetAlignment(StringAlignment a) { align_ = a; }
  void SetLineAlignment(StringAlignment a) { lineAlign_ = a; }
  void SetFormatFlags(int flags) { flags_ = flags; }
  void SetHotkeyPrefix(HotkeyPrefix p) { prefix_ = p; }
  StringAlignment GetAlignment() const { return align_; }
  StringAlignment GetLineAlignment() const { return lineAlign_; }
  int GetFormatFlags() const { return flags_; }
  HotkeyPrefix GetHotkeyPrefix() const { return prefix_; }

 private:
  StringAlignment align_ = StringAlignment::Near;
  StringAlignment lineAlign_ = StringAlignment::Near;
  int flags_ = 0;
  HotkeyPrefix prefix_ = HotkeyPrefix::None;
};

// A 5x5 colour matrix over (r, g, b, a, 1) rows, as image attributes apply it.
struct ColorMatrix {
  float m[5][5] = {};
};
class ImageAttributes {
 public:
  void SetColorMatrix(const ColorMatrix& matrix) { matrix_ = matrix, set_ = true; }
  bool HasMatrix() const { return set_; }
  const ColorMatrix& Matrix() const { return matrix_; }

 private:
  ColorMatrix matrix_;
  bool set_ = false;
};

using GraphicsState = unsigned;

class Graphics {
 public:
  // Draws on an image, or on raw ARGB32 pixels (a window's bitmap) that outlive the graphics.
  explicit Graphics(Image* target);
  Graphics(uint8_t* pixels, int width, int height, int stride);
  ~Graphics();
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  bool Ok() const { return cr_ != nullptr; }
  cairo_t* Cairo() { return cr_; }

  void Clear(ARGB color);
  // Clears a rectangle to transparent (ignores clip and transform).
  void ClearRect(const Rect& rect);

  // The whole image at its own size.
  Status DrawImage(Image* image, int x, int y);
  // The whole image stretched into dst.
  Status DrawImage(Image* image, const Rect& dst);
  // The source part stretched into dst; attributes apply a colour matrix.
  Status DrawImage(Image* image, const Rect& dst, int srcX, int srcY, int srcW, int srcH,
                   const ImageAttributes* attributes = nullptr);
  // The source part at its own size with its corner at (x, y).
  Status DrawImage(Image* image, int x, int y, int srcX, int srcY, int srcW, int srcH);

  void FillRectangle(const Brush& brush, const Rect& rect);
  void FillRectangle(const Brush& brush, const RectF& rect);
  // One-pixel pens draw on pixel centres, so a rectangle (x, y, w, h) covers columns x to x + w.
  void DrawRectangle(const Pen& pen, const Rect& rect);
  void DrawLine(const Pen& pen, int x1, int y1, int x2, int y2);

  void DrawString(const std::wstring& text, const Font& font, const RectF& layout, const StringFormat* format,
                  const Brush& brush);
  // The size the text takes in the layout box (its height 0 means unlimited).
  RectF MeasureString(const std::wstring& text, const Font& font, const RectF& layout,
                      const StringFormat* format);

  void SetClip(const Rect& rect);        // replaces the clip
  void IntersectClip(const Rect& rect);  // narrows it
  void ResetClip();
  GraphicsState Save();
  void Restore(GraphicsState state);
  void TranslateTransform(float dx, float dy);
  void ResetTransform();

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::vector<GraphicsState> saved_;  // one cairo save per entry
  GraphicsState nextState_ = 1;
};

// One line of text laid out as the text drawing lays it out, for a text edit's caret and selection:
// the leading and trailing edges of each character and the grapheme clusters (a Chinese character, a
// letter with its combining marks, an emoji sequence) that a caret steps over as one. Indexes count the
// wide characters of the text.
class TextLine {
 public:
  TextLine(const std::wstring& text, const Font& font);
  ~TextLine();
  TextLine(const TextLine&) = delete;
  TextLine& operator=(const TextLine&) = delete;

  bool Ok() const { return layout_ != nullptr; }
  int Length() const { return static_cast<int>(offsets_.size()) - 1; }
  int Width() const { return width_; }
  // x of the character's leading (or trailing) edge; index == Length() gives the end of the line.
  int CPtoX(int index, bool trailing) const;
  // The character at x and whether x lies on its trailing half; left of the line (0, false), right of it
  // (Length() - 1, true).
  void XtoCP(int x, int* index, bool* trailing) const;
  // Whether a caret may stand before index (0 and Length() always).
  bool IsCaretStop(int index) const;

 private:
  void* layout_ = nullptr;     // PangoLayout
  std::vector<int> offsets_;   // UTF-8 byte offset of each character, and of the end
  std::vector<bool> stops_;
  int width_ = 0;
};

// Installs the face-name aliases of the system's text faces ("微软雅黑", "宋体") over the installed CJK
// fonts. Runs once, before the first text is laid out; every text entry calls it.
void InitFonts();
// Whether a family reaches an installed font (through the aliases too).
bool FontFamilyInstalled(const std::wstring& family);
// The family that fontconfig resolves a face name to.
std::string ResolvedFontFamily(const std::wstring& family);

}  // namespace gfx
