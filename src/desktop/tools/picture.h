#pragma once

// Pictures as the annotate tool and the clipboard pass them: 8-bit RGBA pixels, rows top to
// bottom without gaps, to and from image files.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td::desktop::parts {

struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG of the first width x height x 4 bytes; "bad image size" when there are fewer (or the
// size overflows), else the encoder's text.
std::expected<std::string, std::string> png_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height);

// The PNG of a GdkPixbuf (as gdk-pixbuf's own type, so that this header needs no GTK).
std::expected<std::string, std::string> png_of_pixbuf(void* pixbuf);

// Any image file the decoder recognises, as RGBA; the decoder's text when it is none.
std::expected<Picture, std::string> decode_picture(std::string_view bytes);

}  // namespace td::desktop::parts
