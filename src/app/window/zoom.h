#pragma once

namespace td::app {

// The main web view's zoom factor kept in "zoom.txt" (two decimals, no line end); 1.0 when
// the file is missing or holds no number.
double get_saved_zoom();
void save_zoom(double factor);

}  // namespace td::app
