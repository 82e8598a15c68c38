/*
 * Converts raw RGBA pixels to PNG bytes, and encoded image bytes back to gap-free RGBA, through
 * gdk-pixbuf. Encoding wraps the caller's pixels in a pixbuf and hands it to the PNG writer, which
 * also takes a pixbuf directly. Decoding feeds a loader, adds an alpha channel and copies the
 * result row by row. Failures come back as text.
 */
#include "desktop/tools/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <limits>

namespace td::desktop::parts {
namespace {

std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::string, std::string> png_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height) {
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
  // Limiting the width to a quarter of the int range keeps width * 4, passed below as an int row
  // length, from overflowing. Within these limits the 64-bit product stays under 2^62. A 2 by 3
  // picture needs 24 bytes; a longer span is accepted and its tail ignored.
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) || need > rgba.size()) {
    return std::unexpected(std::string("bad image size"));
  }
  // The pixbuf borrows the pixels and has no destroy callback, so the span must stay valid until
  // the unref below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                               static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr);
  if (!pixbuf) return std::unexpected(std::string("bad image size"));
  auto png = png_of_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return png;
}

std::expected<std::string, std::string> png_of_pixbuf(void* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(static_cast<GdkPixbuf*>(pixbuf), &buffer, &size, "png", &error, nullptr)) {
    return std::unexpected(error_text(error, "the PNG encoder failed"));
  }
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

std::expected<Picture, std::string> decode_picture(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // A loader has to be closed before its last reference goes, even after a failed write. That
  // close gets no error slot, because `error` already holds the write's failure.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    g_object_unref(loader);
    return std::unexpected(error_text(error, "the picture could not be decoded"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return std::unexpected(std::string("the picture could not be decoded"));
  }
  // The loader owns its pixbuf, so the four-channel copy is made before the loader is released.
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!with_alpha || gdk_pixbuf_get_bits_per_sample(with_alpha) != 8) {
    if (with_alpha) g_object_unref(with_alpha);
    return std::unexpected(std::string("the picture is not 8-bit"));
  }
  Picture picture;
  picture.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
  picture.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  picture.rgba.resize(row * picture.height);
  // Source rows may be padded up to the stride, so only width * 4 bytes of each are copied: 12 for
  // a width of 3.
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::memcpy(picture.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * stride, row);
  }
  g_object_unref(with_alpha);
  return picture;
}

}  // namespace td::desktop::parts
