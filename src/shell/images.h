#pragma once

// PNG images through the toolkit's image library, for callers outside the shell (any thread: no
// window is involved).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace td::shell
