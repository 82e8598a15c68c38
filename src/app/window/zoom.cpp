#include "app/window/zoom.h"

#include <charconv>
#include <string_view>
#include <string>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/text.h"

namespace td::app {

double get_saved_zoom() {
  const auto text = base::read_text_file(base::dirs_path_pub("zoom.txt"));
  if (!text) return 1.0;
  // from_chars ignores the locale (GTK sets the user's), unlike strtod.
  std::string_view digits = base::trim(*text);
  if (digits.empty()) return 1.0;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 1.0;
  return value;
}

void save_zoom(double factor) {
  // A failed write keeps the old file; the live zoom is applied by the caller either way.
  (void)base::write_file_atomic(base::dirs_path_pub("zoom.txt"), fmt::format("{:.2f}", factor), 0644);
}

}  // namespace td::app
