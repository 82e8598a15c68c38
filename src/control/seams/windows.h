#pragma once

#include <string>

#include "control/seams/seam.h"

// Seam to the standalone-window module: the pages it renders for the control API.

namespace td::control::seams {

namespace defaults {
std::string console_page_html();
}

struct Windows {
  // The console page: polls GET /logs/tail with the returned offset and shows the log. The
  // default is a page saying the console is not available in this build.
  std::string (*console_page_html)() = &defaults::console_page_html;
};

}  // namespace td::control::seams
