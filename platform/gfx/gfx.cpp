// Images, brushes, pens and the graphics object over Cairo and gdk-pixbuf.
#include "platform/gfx/gfx.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gfx {

namespace {

// Turns 8-bit RGB or RGBA rows into a new premultiplied ARGB32 surface that the caller must
// destroy. Null pixels, empty sizes, other channel counts and a failed allocation all give null,
// which the Image factories turn into a failed image.
cairo_surface_t* SurfaceFromRows(const guchar* src, int w, int h, int rowstride, int channels) {
  if (src == nullptr || w <= 0 || h <= 0 || (channels != 3 && channels != 4)) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Direct access to the pixels has to sit between a flush and a mark_dirty; otherwise Cairo may
  // work from stale contents.
  cairo_surface_flush(surface);
  uint8_t* dst = cairo_image_surface_get_data(surface);
  const int dstride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    // Rows are found through the stride because they may be padded. The cast to size_t keeps the
    // offset of a large image from overflowing int.
    const guchar* s = src + static_cast<size_t>(y) * rowstride;
    uint32_t* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dstride);
    for (int x = 0; x < w; ++x, s += channels) {
      // RGB input counts as opaque, and alpha 255 leaves a channel unchanged: (200 * 255 + 127) /
      // 255 = 200. With alpha 128, a channel of 255 becomes (32640 + 127) / 255 = 128.
      const uint32_t a = channels == 4 ? s[3] : 255;
      // Cairo keeps premultiplied colour, rounded.
      const uint32_t r = (s[0] * a + 127) / 255, g = (s[1] * a + 127) / 255, b = (s[2] * a + 127) / 255;
      // ARGB32 is defined as a native-endian 32-bit word, so shifts build the pixel correctly on
      // either byte order.
      d[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// The pixels are copied, so the caller keeps its reference to the pixbuf and may drop it straight
// afterwards. Samples other than 8 bits give null because the row conversion reads one byte per
// channel.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return nullptr;
  return SurfaceFromRows(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                         gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_n_channels(pixbuf));
}

// Takes straight colour, as Cairo premultiplies by itself: 0x80FF0000 is passed as red 1.0 with
// alpha 128 / 255. The values of GetPixel and SetPixel are already premultiplied and don't belong
// here.
void SetSourceColor(cairo_t* cr, ARGB c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

// A copy of part of an image with a colour matrix applied to its unpremultiplied channels.
cairo_surface_t* ApplyMatrix(cairo_surface_t* src, int sx, int sy, int sw, int sh, const ColorMatrix& m) {
  // The result is only as large as the part, so its pixel (0, 0) stands for (sx, sy) of the
  // source. The part must lie inside src, as nothing here checks it; DrawImage clips it first.
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
  cairo_surface_flush(src);
  const uint8_t* sdata = cairo_image_surface_get_data(src);
  const int sstride = cairo_image_surface_get_stride(src);
  uint8_t* ddata = cairo_image_surface_get_data(out);
  const int dstride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < sh; ++y) {
    // The stride counts bytes, so it is applied to the byte pointer; sx counts pixels, so it is
    // added after the cast.
    const uint32_t* s = reinterpret_cast<const uint32_t*>(sdata + static_cast<size_t>(sy + y) * sstride) + sx;
    uint32_t* d = reinterpret_cast<uint32_t*>(ddata + static_cast<size_t>(y) * dstride);
    for (int x = 0; x < sw; ++x) {
      const uint32_t p = s[x];
      const float a = ((p >> 24) & 0xFF) / 255.0f;
      // The constant 1 lets row 4 of the matrix add a fixed offset to each output channel.
      float in[5] = {0, 0, 0, a, 1};
      // The matrix expects straight colour, so alpha is divided out. A fully transparent pixel has
      // no colour to recover and keeps zeros, which also avoids dividing by zero.
      if (a > 0) {
        in[0] = ((p >> 16) & 0xFF) / 255.0f / a;
        in[1] = ((p >> 8) & 0xFF) / 255.0f / a;
        in[2] = (p & 0xFF) / 255.0f / a;
      }
      float o[4];
      for (int c = 0; c < 4; ++c) {
        float v = 0;
        // A row vector times the matrix: m[k][c] says how much of input k goes into output c.
        for (int k = 0; k < 5; ++k) v += in[k] * m.m[k][c];
        // Without the clamp, a value above 1 would spill into the neighbouring channel's bits when
        // the pixel is packed.
        o[c] = std::clamp(v, 0.0f, 1.0f);
      }
      const uint32_t oa = static_cast<uint32_t>(std::lround(o[3] * 255));
      // Colour is premultiplied again with the new alpha, not the old one. For 0.3 at full alpha,
      // 76.5 rounds to 77.
      auto ch = [&](float v) { return static_cast<uint32_t>(std::lround(v * o[3] * 255)); };
      d[x] = (oa << 24) | (ch(o[0]) << 16) | (ch(o[1]) << 8) | ch(o[2]);
    }
  }
  cairo_surface_mark_dirty(out);
  return out;
}

}  // namespace

// ---- Image ----------------------------------------------------------------------------------------
Image::Image(int width, int height) {
  if (width <= 0 || height <= 0) {
    last_ = Status::InvalidParameter;
    return;
  }
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports a failed creation through an error surface, not null, so the status has to be
  // asked. Dropping that surface makes Ok() false.
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    last_ = Status::OutOfMemory;
  }
}

// Takes over the caller's reference without adding one. A null surface comes with the status that
// says why.
Image::Image(cairo_surface_t* surface, Status status) : surface_(surface), last_(status) {}

Image::~Image() {
  if (surface_) cairo_surface_destroy(surface_);
}

// Decodes a whole encoded image held in memory by feeding it to a pixbuf loader in one write.
// Whatever goes wrong in decoding ends as GenericError.
Image* Image::FromMemory(const void* data, size_t size) {
  if (data == nullptr || size == 0) return new Image(nullptr, Status::InvalidParameter);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  cairo_surface_t* surface = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, static_cast<const guchar*>(data), size, &error);
  if (error) g_clear_error(&error);
  // The loader must be closed before its last reference goes, even after a failed write. Closing
  // also ends the input, so truncated data can still fail here; both steps have to succeed.
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  if (error) g_clear_error(&error);
  if (written && closed) {
    // The pixbuf belongs to the loader, so it is converted before the loader is released.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) surface = SurfaceFromPixbuf(pixbuf);
  }
  g_object_unref(loader);
  return new Image(surface, surface ? Status::Ok : Status::GenericError);
}

Image* Image::FromFile(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    // Errors from the file layer come in the G_FILE_ERROR domain and are reported as FileNotFound.
    // Decoder errors have another domain and become GenericError.
    const bool missing = error && error->domain == G_FILE_ERROR;
    if (error) g_clear_error(&error);
    return new Image(nullptr, missing ? Status::FileNotFound : Status::GenericError);
  }
  cairo_surface_t* surface = SurfaceFromPixbuf(pixbuf);
  g_object_unref(pixbuf);
  return new Image(surface, surface ? Status::Ok : Status::GenericError);
}

// The rows are copied, so the buffer may be freed after the call. The stride is in bytes.
Image* Image::FromPixels(const uint8_t* pixels, int width, int height, int stride, bool hasAlpha) {
  cairo_surface_t* surface = SurfaceFromRows(pixels, width, height, stride, hasAlpha ? 4 : 3);
  return new Image(surface, surface ? Status::Ok : Status::InvalidParameter);
}

// Makes an independent copy: later drawing on one image doesn't show in the other.
Image* Image::CopyOf(Image* other) {
  if (other == nullptr || !other->Ok()) return new Image(nullptr, Status::InvalidParameter);
  auto* copy = new Image(other->GetWidth(), other->GetHeight());
  if (!copy->Ok()) return copy;
  cairo_t* cr = cairo_create(copy->surface_);
  // SOURCE writes colour and alpha as they are instead of blending them with the target.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, other->surface_, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return copy;
}

// Shares the surface rather than copying it, so drawing through either holder shows in both, and
// the caller still has to release its own reference. Other formats are refused because the pixel
// access here assumes 32-bit premultiplied words.
Image* Image::FromSurface(cairo_surface_t* surface) {
  if (surface == nullptr || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return new Image(nullptr, Status::InvalidParameter);
  return new Image(cairo_surface_reference(surface), Status::Ok);
}

int Image::GetWidth() {
  // Asking a failed image for its size records InvalidParameter again, even after an earlier
  // status was read; the comma then returns 0. This is why the getter isn't const.
  if (!surface_) return last_ = Status::InvalidParameter, 0;
  return cairo_image_surface_get_width(surface_);
}

int Image::GetHeight() {
  if (!surface_) return last_ = Status::InvalidParameter, 0;
  return cairo_image_surface_get_height(surface_);
}

Status Image::GetLastStatus() {
  Status s = last_;
  last_ = Status::Ok;
  return s;
}

// A result of 0 can mean a transparent pixel as well as a failed image or a position outside, so
// it can't be used as a bounds test.
ARGB Image::GetPixel(int x, int y) const {
  if (!surface_) return 0;
  if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) || y >= cairo_image_surface_get_height(surface_))
    return 0;
  // Completes pending drawing so that the memory read below is current.
  cairo_surface_flush(surface_);
  const uint8_t* row = cairo_image_surface_get_data(surface_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  return reinterpret_cast<const uint32_t*>(row)[x];
}

// The caller must premultiply: half-transparent red is 0x80800000, not 0x80FF0000. Positions
// outside the image are ignored.
void Image::SetPixel(int x, int y, ARGB premultiplied) {
  if (!surface_) return;
  if (x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) || y >= cairo_image_surface_get_height(surface_))
    return;
  cairo_surface_flush(surface_);
  uint8_t* row = cairo_image_surface_get_data(surface_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_);
  reinterpret_cast<uint32_t*>(row)[x] = premultiplied;
  // Tells Cairo that the pixels changed behind its back, so cached copies aren't used.
  cairo_surface_mark_dirty(surface_);
}

bool Image::SavePng(const std::string& path) const {
  // A failed image gives false without reaching Cairo. Cairo converts to straight alpha while
  // writing, as PNG requires.
  return surface_ && cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// ---- brushes --------------------------------------------------------------------------------------
cairo_pattern_t* SolidBrush::MakePattern() const {
  const ARGB c = color_;
  return cairo_pattern_create_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                   ((c >> 24) & 0xFF) / 255.0);
}

// Copies the usable part of the image into a tile of its own, so the brush doesn't depend on the
// image afterwards. If nothing usable remains, tile_ stays null and Ok() is false.
TextureBrush::TextureBrush(Image* image, WrapMode mode, const Rect& source) : mode_(mode) {
  if (image == nullptr || !image->Ok()) return;
  const int iw = image->GetWidth(), ih = image->GetHeight();
  const int x0 = std::max(source.X, 0), y0 = std::max(source.Y, 0);
  // The part is cut to the image: a source of (-1, 0, 4, 2) on a 10x2 image gives x 0 to 3, a 3x2
  // tile.
  const int x1 = std::min(source.X + source.Width, iw), y1 = std::min(source.Y + source.Height, ih);
  if (x1 <= x0 || y1 <= y0) return;
  tile_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0);
  cairo_t* cr = cairo_create(tile_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // The negative offset puts image pixel (x0, y0) at the tile's corner.
  cairo_set_source_surface(cr, image->Surface(), -x0, -y0);
  cairo_paint(cr);
  cairo_destroy(cr);
}

TextureBrush::~TextureBrush() {
  if (tile_) cairo_surface_destroy(tile_);
}

cairo_pattern_t* TextureBrush::MakePattern() const {
  // A brush without a tile paints nothing, but still returns a pattern so that FillRectangle can
  // use and destroy it like the others.
  if (!tile_) return cairo_pattern_create_rgba(0, 0, 0, 0);
  cairo_pattern_t* p = cairo_pattern_create_for_surface(tile_);
  // With Clamp, the area outside the single tile stays transparent; the edge pixels aren't
  // extended.
  cairo_pattern_set_extend(p, mode_ == WrapMode::Tile ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_NONE);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_matrix_t m;
  // A pattern matrix maps from drawing space to the pattern, hence the minus signs: with dx_ = 10,
  // drawing at x = 10 samples tile column 0.
  cairo_matrix_init_translate(&m, -dx_, -dy_);
  cairo_pattern_set_matrix(p, &m);
  return p;
}

cairo_pattern_t* LinearGradientBrush::MakePattern() const {
  // The gradient axis comes from the brush's rectangle, not from the shape being filled. A
  // vertical one with Y = 10 and Height = 20 runs from y = 10 to y = 30.
  cairo_pattern_t* p = mode_ == LinearGradientMode::Vertical
                           ? cairo_pattern_create_linear(0, rect_.Y, 0, rect_.Y + rect_.Height)
                           : cairo_pattern_create_linear(rect_.X, 0, rect_.X + rect_.Width, 0);
  auto stop = [p](double at, ARGB c) {
    cairo_pattern_add_color_stop_rgba(p, at, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
  };
  stop(0, c1_);
  stop(1, c2_);
  // Fills reaching beyond the rectangle continue with the nearest end colour.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  return p;
}

Font::Font(const std::wstring& family, float sizePx, int style) : family_(family), size_(sizePx), style_(style) {}

// ---- Graphics -------------------------------------------------------------------------------------
Graphics::Graphics(Image* target) {
  // For a failed target cr_ stays null, and the drawing methods check it before they touch Cairo.
  if (target == nullptr || !target->Ok()) return;
  // The extra reference keeps the pixels alive even if the Image is deleted first.
  surface_ = cairo_surface_reference(target->Surface());
  cr_ = cairo_create(surface_);
}

Graphics::Graphics(uint8_t* pixels, int width, int height, int stride) {
  // ARGB32 needs four bytes per pixel, so a width of 10 requires a stride of at least 40; less
  // would make rows overlap.
  if (pixels == nullptr || width <= 0 || height <= 0 ||
      stride < cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width))
    return;
  surface_ = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  cr_ = cairo_create(surface_);
}

Graphics::~Graphics() {
  if (cr_) {
    // For a window's raw bitmap, the flush makes sure that the finished drawing is in the caller's
    // memory.
    cairo_surface_flush(surface_);
    cairo_destroy(cr_);
  }
  if (surface_) cairo_surface_destroy(surface_);
}

void Graphics::Clear(ARGB color) {
  if (!cr_) return;
  cairo_save(cr_);
  // SOURCE replaces what is there, so clearing to a transparent colour really erases instead of
  // blending to no effect. The current clip still limits the area.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  SetSourceColor(cr_, color);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Graphics::ClearRect(const Rect& r) {
  if (!cr_) return;
  cairo_save(cr_);
  // Dropping the transform and clip makes the rectangle plain surface pixels; the restore below
  // brings both back.
  cairo_identity_matrix(cr_);
  cairo_reset_clip(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(cr_, r.X, r.Y, r.Width, r.Height);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

Status Graphics::DrawImage(Image* image, int x, int y) {
  if (image == nullptr) return Status::InvalidParameter;
  // The width is asked only for its side effect: it records InvalidParameter on the image, so the
  // failure also shows in its GetLastStatus.
  if (!image->Ok()) return image->GetWidth(), Status::InvalidParameter;
  const int w = image->GetWidth(), h = image->GetHeight();
  return DrawImage(image, Rect(x, y, w, h), 0, 0, w, h);
}

Status Graphics::DrawImage(Image* image, const Rect& dst) {
  if (image == nullptr) return Status::InvalidParameter;
  if (!image->Ok()) return image->GetWidth(), Status::InvalidParameter;
  return DrawImage(image, dst, 0, 0, image->GetWidth(), image->GetHeight());
}

Status Graphics::DrawImage(Image* image, int x, int y, int srcX, int srcY, int srcW, int srcH) {
  return DrawImage(image, Rect(x, y, srcW, srcH), srcX, srcY, srcW, srcH);
}

Status Graphics::DrawImage(Image* image, const Rect& dst, int srcX, int srcY, int srcW, int srcH,
                           const ImageAttributes* attributes) {
  if (image == nullptr) return Status::InvalidParameter;
  if (!image->Ok()) return image->GetWidth(), Status::InvalidParameter;
  if (!cr_) return Status::GenericError;
  // An empty part or target counts as success with nothing drawn. It also keeps the scale below
  // from dividing by zero.
  if (srcW <= 0 || srcH <= 0 || dst.Width <= 0 || dst.Height <= 0) return Status::Ok;
  const int iw = image->GetWidth(), ih = image->GetHeight();
  // Only the part of the source inside the image is drawn, into the matching part of dst.
  const int x0 = std::max(srcX, 0), y0 = std::max(srcY, 0);
  const int x1 = std::min(srcX + srcW, iw), y1 = std::min(srcY + srcH, ih);
  if (x1 <= x0 || y1 <= y0) return Status::Ok;
  // The scale comes from the requested sizes, before clipping, so a partly outside source keeps
  // its proportions. With srcX = -2, srcW = 10, an image 10 wide and a target 20 wide at 0, x0 =
  // 0, x1 = 8, sx = 2, and the part is drawn from 4, 16 wide.
  const double sx = static_cast<double>(dst.Width) / srcW, sy = static_cast<double>(dst.Height) / srcH;
  const double dx = dst.X + (x0 - srcX) * sx, dy = dst.Y + (y0 - srcY) * sy;
  const double dw = (x1 - x0) * sx, dh = (y1 - y0) * sy;

  // The source is narrowed to the part in both cases, so smoothing at its border can't pull in
  // neighbouring pixels of a sprite sheet. Without a matrix this is a view on the image, not a
  // copy.
  cairo_surface_t* src = attributes && attributes->HasMatrix()
                             ? ApplyMatrix(image->Surface(), x0, y0, x1 - x0, y1 - y0, attributes->Matrix())
                             : cairo_surface_create_for_rectangle(image->Surface(), x0, y0, x1 - x0, y1 - y0);
  cairo_save(cr_);
  // The clip is set in target coordinates, so it must come before the translate and scale.
  cairo_rectangle(cr_, dx, dy, dw, dh);
  cairo_clip(cr_);
  cairo_translate(cr_, dx, dy);
  cairo_scale(cr_, sx, sy);
  cairo_set_source_surface(cr_, src, 0, 0);
  // This pattern is owned by the context and must not be destroyed here.
  cairo_pattern_t* p = cairo_get_source(cr_);
  // Without padding, bilinear sampling at the border would mix in transparency and fade the edges
  // of a stretched image.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  // At scale 1 nearest sampling copies pixels without blurring; the tolerance absorbs rounding of
  // the ratio.
  const bool unscaled = std::fabs(sx - 1) < 1e-9 && std::fabs(sy - 1) < 1e-9;
  cairo_pattern_set_filter(p, unscaled ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(src);
  return Status::Ok;
}

void Graphics::FillRectangle(const Brush& brush, const Rect& r) {
  FillRectangle(brush, RectF(r.X, r.Y, r.Width, r.Height));
}

void Graphics::FillRectangle(const Brush& brush, const RectF& r) {
  if (!cr_ || r.Width <= 0 || r.Height <= 0) return;
  cairo_pattern_t* p = brush.MakePattern();
  cairo_save(cr_);
  cairo_set_source(cr_, p);
  cairo_rectangle(cr_, r.X, r.Y, r.Width, r.Height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  // The context took its own reference in cairo_set_source, so this only drops the one from
  // MakePattern.
  cairo_pattern_destroy(p);
}

void Graphics::DrawRectangle(const Pen& pen, const Rect& r) {
  if (!cr_) return;
  cairo_save(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  SetSourceColor(cr_, pen.GetColor());
  cairo_set_line_width(cr_, pen.GetWidth());
  // The half-pixel shift centres a one-pixel line on pixels: with X = 5 and Width = 3 the sides
  // run at 5.5 and 8.5 and fill columns 5 and 8.
  cairo_rectangle(cr_, r.X + 0.5, r.Y + 0.5, r.Width, r.Height);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Graphics::DrawLine(const Pen& pen, int x1, int y1, int x2, int y2) {
  if (!cr_) return;
  cairo_save(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  SetSourceColor(cr_, pen.GetColor());
  cairo_set_line_width(cr_, pen.GetWidth());
  // Square caps add half the pen width at each end, so both end pixels are covered: from 2 to 5
  // the line spans 2.0 to 6.0, columns 2 to 5.
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE);
  cairo_move_to(cr_, x1 + 0.5, y1 + 0.5);
  cairo_line_to(cr_, x2 + 0.5, y2 + 0.5);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Graphics::SetClip(const Rect& r) {
  if (!cr_) return;
  // Cairo can only narrow a clip, so replacing it needs a reset first. The rectangle is taken in
  // the current transform, and a Restore to an earlier state brings the old clip back.
  cairo_reset_clip(cr_);
  cairo_rectangle(cr_, r.X, r.Y, r.Width, r.Height);
  cairo_clip(cr_);
}

void Graphics::IntersectClip(const Rect& r) {
  if (!cr_) return;
  cairo_rectangle(cr_, r.X, r.Y, r.Width, r.Height);
  cairo_clip(cr_);
}

void Graphics::ResetClip() {
  if (cr_) cairo_reset_clip(cr_);
}

GraphicsState Graphics::Save() {
  // Real states start at 1, so Restore finds no match for this 0 and ignores it.
  if (!cr_) return 0;
  cairo_save(cr_);
  saved_.push_back(nextState_);
  return nextState_++;
}

void Graphics::Restore(GraphicsState state) {
  if (!cr_) return;
  // Restoring a state also drops every state saved after it.
  auto it = std::find(saved_.begin(), saved_.end(), state);
  // An unknown or already restored state is ignored; an extra cairo_restore without its save would
  // put the context into a lasting error.
  if (it == saved_.end()) return;
  // With states 1, 2 and 3 saved, Restore(2) pops 3 and then 2 and leaves 1. The list and Cairo's
  // own stack shrink together.
  while (!saved_.empty()) {
    const GraphicsState top = saved_.back();
    saved_.pop_back();
    cairo_restore(cr_);
    if (top == state) break;
  }
}

void Graphics::TranslateTransform(float dx, float dy) {
  if (cr_) cairo_translate(cr_, dx, dy);
}

void Graphics::ResetTransform() {
  // Undoes all translation at once but leaves the saved states alone, so a later Restore can bring
  // a translation back.
  if (cr_) cairo_identity_matrix(cr_);
}

}  // namespace gfx
