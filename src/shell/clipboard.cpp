#include "shell/clipboard.h"

#include <string>

#include <gtk/gtk.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace td::shell {
namespace {

// What one picture offer serves; freed when the toolkit drops the offer.
struct Offer {
  std::string png;
  std::string address;
  bool quit_when_replaced = false;
};

void serve_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* offer = static_cast<const Offer*>(user);
  std::string text;
  switch (info) {
    case 0:
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(offer->png.data()), static_cast<gint>(offer->png.size()));
      return;
    case 1: text = offer->address + "\r\n"; break;
    default: text = "copy\n" + offer->address; break;
  }
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void drop_offer(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  const bool quit = offer->quit_when_replaced;
  delete offer;
  if (quit && gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

bool copy_text_to_clipboard(std::string_view text, bool keep_after_exit) {
  expect_main_thread();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  const std::string copy(text);
  gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
  if (keep_after_exit) gtk_clipboard_store(clipboard);
  const GCharPtr held{gtk_clipboard_wait_for_text(clipboard)};
  return held && copy == held.get();
}

bool offer_clipboard_picture(std::string png, std::string address, bool quit_when_replaced) {
  expect_main_thread();
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("image/png"), 0, 0},
      {const_cast<gchar*>("text/uri-list"), 0, 1},
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 2},
  };
  auto* offer = new Offer{std::move(png), std::move(address), quit_when_replaced};
  const bool taken = gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                                 G_N_ELEMENTS(targets), serve_offer, drop_offer, offer);
  if (!taken) delete offer;
  return taken;
}

ClipboardHold hold_clipboard_picture(std::string png, std::string address, std::chrono::seconds limit) {
  if (!gtk_init_check(nullptr, nullptr)) return ClipboardHold::no_display;
  expect_main_thread();
  if (!offer_clipboard_picture(std::move(png), std::move(address), true)) return ClipboardHold::refused;
  g_timeout_add_seconds(static_cast<guint>(limit.count()), [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return ClipboardHold::ended;
}

std::optional<std::vector<std::string>> clipboard_targets() {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  expect_main_thread();
  GdkAtom* targets = nullptr;
  gint count = 0;
  const bool listed = gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &targets, &count);
  std::vector<std::string> names;
  for (gint i = 0; listed && i < count; ++i) {
    const GCharPtr name(gdk_atom_name(targets[i]));
    if (name) names.emplace_back(name.get());
  }
  g_free(targets);
  return names;
}

}  // namespace td::shell
