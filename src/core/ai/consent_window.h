#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

// The browser window that shows a sign-in consent page, remembered so that the sign-in can raise
// it and, once the sign-in finished, close it. The control API remembers the window an open
// captured; nothing on this desktop can tell browser windows apart, so none is captured here.

namespace td::ai {

// The program's one is made in entry/ and handed to the opens that remember a window and to the
// sign-in that forgets it; a test makes its own.
class ConsentWindow {
 public:
  // A handle of 0 is ignored; any other replaces the remembered one.
  void remember(std::int64_t hwnd);
  bool remembered() const;
  void forget();

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> hwnd_;
};

}  // namespace td::ai
