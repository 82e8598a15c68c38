#pragma once

// The clipboard's image for the pages' paste: read by a short helper run of the program itself
// (its own GTK on the X display), so that a clipboard owner that never answers cannot hold up
// the program's main loop.

#include <filesystem>
#include <optional>
#include <string>

namespace td::webview {

// The helper run "--clipboard-get": prints the CLIPBOARD's "image/png" as base64 and a line feed
// and answers 0; 1 when there is no such image (or it is empty or above 40 MiB); 3 without a
// display.
int clipboard_get_main();

// The clipboard's PNG as base64 through a run of `helper` with "--clipboard-get" on the X
// display; none without a display, image or successful run. Blocking.
std::optional<std::string> clipboard_png_b64(const std::filesystem::path& helper);
// The same with this program's own file.
std::optional<std::string> clipboard_png_b64();

}  // namespace td::webview
