#include "uikit/resources/icon_help.h"

#include <gtk/gtk.h>

#include "foundation/base/text_convert.h"
#include "uikit/resources/skin_help.h"

namespace {

constexpr int kIconSize = 16;

// The skin picture that stands for a content type when no icon theme answers.
const wchar_t* FallbackFor(const std::string& type) {
  if (type.rfind("text/", 0) == 0) return L"filetype\\text.png";
  if (type.rfind("image/", 0) == 0) return L"filetype\\image.png";
  if (type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0) return L"filetype\\media.png";
  static const char* const archives[] = {"application/zip", "application/x-tar", "application/gzip",
                                         "application/x-7z-compressed", "application/vnd.rar",
                                         "application/x-compressed-tar", "application/x-bzip"};
  for (const char* a : archives)
    if (type.rfind(a, 0) == 0) return L"filetype\\archive.png";
  return L"filetype\\file.png";
}

gfx::Image* FromTheme(const char* contentType) {
  if (gdk_display_get_default() == nullptr) return nullptr;  // no display: no icon theme either
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return nullptr;
  GIcon* icon = g_content_type_get_icon(contentType);
  if (icon == nullptr) return nullptr;
  gfx::Image* image = nullptr;
  // The content type's icon already names its generic fallbacks.
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, icon, kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info != nullptr) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    if (error) g_clear_error(&error);
    if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
      image = gfx::Image::FromPixels(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf),
                                     gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_rowstride(pixbuf),
                                     gdk_pixbuf_get_has_alpha(pixbuf));
      if (!image->Ok()) {
        delete image;
        image = nullptr;
      }
    }
    if (pixbuf) g_object_unref(pixbuf);
    g_object_unref(info);
  }
  g_object_unref(icon);
  return image;
}

}  // namespace

CIconHelp::~CIconHelp() {
  for (auto& [key, image] : icons_) delete image;
  icons_.clear();
}

std::wstring CIconHelp::KeyOf(const std::wstring& fileName) {
  const size_t dot = fileName.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring(L"xx") : fileName.substr(dot);
}

gfx::Image* CIconHelp::GetIcon(const wchar_t* fileName) {
  const std::wstring key = KeyOf(fileName ? fileName : L"");
  auto it = icons_.find(key);
  if (it != icons_.end()) return it->second;
  gfx::Image* image = Lookup(key);
  icons_[key] = image;
  return image;
}

gfx::Image* CIconHelp::Lookup(const std::wstring& key) {
  ++lookups_;
  // The key alone is the name asked about, so the answer comes from the extension, never from a file.
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(WideToUtf8(key).c_str(), nullptr, 0, &uncertain);
  const std::string contentType = type ? type : "application/octet-stream";
  g_free(type);
  if (gfx::Image* themed = FromTheme(contentType.c_str())) {
    fromTheme_++;
    return themed;
  }
  // A copy: the cache owns and deletes its icons, the skin store its own images.
  return gfx::Image::CopyOf(GetSkinImage(FallbackFor(contentType)));
}
