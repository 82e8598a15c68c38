#include "shell/images.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/screen.h"

namespace td::shell {

namespace {

std::string error_text(GError* error, std::string_view fallback) {
  const GErrorPtr owned(error);
  return owned && owned->message ? std::string(owned->message) : std::string(fallback);
}

std::expected<std::string, std::string> encode_png(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    return std::unexpected(error_text(error, "the PNG encoder failed"));
  }
  const GCharPtr owned(buffer);
  return std::string(buffer, size);
}

}  // namespace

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
  if (!part) return std::nullopt;
  auto png = encode_png(part.get());
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::expected<std::string, std::string> png_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height) {
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) || need > rgba.size()) {
    return std::unexpected(std::string("bad image size"));
  }
  // The pixbuf only borrows the pixels, which outlive it.
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                              static_cast<int>(width), static_cast<int>(height),
                                                              static_cast<int>(width * 4), nullptr, nullptr));
  if (!pixbuf) return std::unexpected(std::string("bad image size"));
  return encode_png(pixbuf.get());
}

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) return std::unexpected(error_text(error, "the picture could not be decoded"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return std::unexpected(std::string("the picture could not be decoded"));
  const GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!with_alpha || gdk_pixbuf_get_bits_per_sample(with_alpha.get()) != 8) {
    return std::unexpected(std::string("the picture is not 8-bit"));
  }
  Picture picture;
  picture.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha.get()));
  picture.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha.get()));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  picture.rgba.resize(row * picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::memcpy(picture.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  }
  return picture;
}

std::expected<std::vector<ArgbIcon>, std::string> argb_icons(std::string_view png, std::span<const int> sizes) {
  const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected(std::string("no PNG loader"));
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader.get(), &error);
  if (!written) return std::unexpected(error_text(error, "the icon did not decode"));
  GdkPixbuf* source = gdk_pixbuf_loader_get_pixbuf(loader.get());
  std::vector<ArgbIcon> icons;
  for (const int size : sizes) {
    const GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR));
    if (!scaled) continue;
    const GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_get_has_alpha(scaled.get())
                                               ? GDK_PIXBUF(g_object_ref(scaled.get()))
                                               : gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
    if (!with_alpha) continue;
    const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    std::string argb(static_cast<std::size_t>(size) * size * 4, '\0');
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        char* out = argb.data() + (static_cast<std::size_t>(y) * size + x) * 4;
        out[0] = static_cast<char>(p[3]);
        out[1] = static_cast<char>(p[0]);
        out[2] = static_cast<char>(p[1]);
        out[3] = static_cast<char>(p[2]);
      }
    }
    icons.push_back({size, std::move(argb)});
  }
  return icons;
}

std::expected<std::string, std::string> screen_png() {
  expect_main_thread();
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return std::unexpected(std::string("no screen"));
  GdkWindow* root = gdk_screen_get_root_window(screen);
  if (!root) return std::unexpected(std::string("no root window"));
  const GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)));
  if (!pixbuf) return std::unexpected(std::string("the root window could not be read"));
  return encode_png(pixbuf.get());
}

}  // namespace td::shell
