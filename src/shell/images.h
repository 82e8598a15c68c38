#pragma once

// PNG images through the toolkit's image library, for callers outside the shell (any thread: no
// window is involved).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td::shell {

// Whether the bytes decode as a PNG image.
bool png_decodes(std::string_view png);

// A rectangle of an image in its pixels.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part of the image file at `rect`, cut to the image's bounds and encoded as PNG: an error
// when the file does not load as an image, none when the part has no area or does not encode.
std::expected<std::optional<std::string>, std::string> crop_image_file(const std::string& path, PixelRect rect);

// 8-bit RGBA pixels, rows top to bottom without gaps.
struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG of the first width x height x 4 bytes; "bad image size" when there are fewer (or the
// size overflows), else the encoder's text.
std::expected<std::string, std::string> png_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height);

// Any image file the decoder recognises, as RGBA; the decoder's text when it is none.
std::expected<Picture, std::string> decode_picture(std::string_view bytes);

// The PNG scaled to each size (size x size pixels) as ARGB32 in network byte order, the pixels a
// status-notifier icon carries; a size the scaler fails is left out. "no PNG loader", or the
// decoder's text ("the icon did not decode" when it gives none), when the PNG does not load.
struct ArgbIcon {
  int size = 0;
  std::string argb;
};
std::expected<std::vector<ArgbIcon>, std::string> argb_icons(std::string_view png, std::span<const int> sizes);

}  // namespace td::shell
