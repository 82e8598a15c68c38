#include "control/seams/windows.h"

namespace td::control::seams::defaults {

std::string_view console_unavailable_page();  // the embedded pages/console-unavailable.html

std::string console_page_html() { return std::string(console_unavailable_page()); }

}  // namespace td::control::seams::defaults
