#include "shell/images.h"

#include <algorithm>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gobject_ptr.h"

namespace td::shell {

bool png_decodes(std::string_view png) {
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  return loader &&
         gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
         gdk_pixbuf_loader_close(loader.get(), nullptr) && gdk_pixbuf_loader_get_pixbuf(loader.get());
}

std::expected<std::optional<std::string>, std::string> crop_image_file(const std::string& path, PixelRect rect) {
  GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
  if (!image) return std::unexpected("the file does not load as an image");
  const auto image_width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(image.get()));
  const auto image_height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(image.get()));
  const std::uint32_t left = std::min(rect.x, image_width);
  const std::uint32_t top = std::min(rect.y, image_height);
  const std::uint32_t cut_width = std::min(rect.width, image_width - left);
  const std::uint32_t cut_height = std::min(rect.height, image_height - top);
  if (cut_width == 0 || cut_height == 0) return std::nullopt;
  GObjectPtr<GdkPixbuf> part(gdk_pixbuf_new_subpixbuf(image.get(), static_cast<int>(left), static_cast<int>(top),
                                                      static_cast<int>(cut_width), static_cast<int>(cut_height)));
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!part || !gdk_pixbuf_save_to_buffer(part.get(), &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace td::shell
