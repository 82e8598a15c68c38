#include "control/seams/windows.h"

namespace td::control::seams::defaults {

std::string console_page_html() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tessaren Console</title></head>"
         "<body><p>The console is not available in this build. Read the log with GET /logs/tail.</p></body></html>";
}

}  // namespace td::control::seams::defaults
