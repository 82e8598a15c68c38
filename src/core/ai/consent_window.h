#pragma once

#include <cstdint>

// The browser window that shows a sign-in consent page, remembered so that the sign-in can raise
// it and, once the sign-in finished, close it. The control API remembers the window an open
// captured; nothing on this desktop can tell browser windows apart, so none is captured here.

namespace td::ai {

// A handle of 0 is ignored; any other replaces the remembered one.
void set_last_consent_hwnd(std::int64_t hwnd);
bool consent_window_remembered();
void forget_consent_window();

}  // namespace td::ai
