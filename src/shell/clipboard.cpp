#include "shell/clipboard.h"

#include <string>

#include <gtk/gtk.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace td::shell {

bool copy_text_to_clipboard(std::string_view text) {
  expect_main_thread();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  const std::string copy(text);
  gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
  const GCharPtr held{gtk_clipboard_wait_for_text(clipboard)};
  return held && copy == held.get();
}

}  // namespace td::shell
