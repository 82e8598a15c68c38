#include "base/debug_form.h"

#include <cstdint>

#include <fmt/format.h>

namespace td::base {

std::string debug_form(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
          // A C1 control character (U+0080 to U+009F) in its two-byte form.
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + '"';
}

std::string debug_form(const std::string& text) { return debug_form(std::string_view(text)); }

std::string debug_form(const char* text) { return debug_form(std::string_view(text ? text : "")); }

std::string debug_form(const std::filesystem::path& path) { return debug_form(std::string_view(path.native())); }

}  // namespace td::base
