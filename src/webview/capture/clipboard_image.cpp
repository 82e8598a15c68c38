/*
 * Reads the clipboard's PNG with two processes. The parent side starts a helper with
 * "--clipboard-get"; the helper asks the clipboard's owner through GTK and sends the image as
 * base64 over standard output. The exit status and that text are the whole agreement between the
 * two sides, so they must change together. The parent turns every failure into an empty optional,
 * without telling the causes apart.
 */
#include "webview/capture/clipboard_image.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/base64.h"
#include "base/child_process.h"
#include "base/text.h"
#include "shell/main_thread.h"

namespace td::webview {
namespace {

// This is 40 * 1024 * 1024, counted before encoding; base64 makes 4 characters of 3 bytes, so the
// parent may receive about 56 million characters.
constexpr std::size_t kMaxImageBytes = 41'943'040;
// A clipboard owner that never answers must not keep the helper, and the paste, waiting.
constexpr std::chrono::seconds kHelperLimit{10};

}  // namespace

int clipboard_get_main() {
  shell::expect_main_thread();
  // gtk_init_check reports a display that cannot be opened, where gtk_init would end the process
  // before a status could be chosen.
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // This call runs a nested main loop until the clipboard's owner answers, which is why it belongs
  // in the helper and not in the program's own loop.
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("image/png"));
  if (!data) return 1;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  int status = 1;
  // GTK gives a negative length for a failed retrieval, so the sign is tested before the cast to
  // an unsigned size.
  if (bytes && length > 0 && static_cast<std::size_t>(length) <= kMaxImageBytes) {
    const std::string b64 =
        base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    std::fwrite(b64.data(), 1, b64.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    status = 0;
  }
  // `bytes` belongs to `data`, so the release has to follow the encoding.
  gtk_selection_data_free(data);
  return status;
}

std::optional<std::string> clipboard_png_b64(const std::filesystem::path& helper) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  base::ChildLaunch launch;
  launch.argv = {helper.string(), "--clipboard-get"};
  // Forcing the x11 backend keeps GDK on the X display even in a Wayland session.
  launch.env = {{"GDK_BACKEND", "x11"}, {"DISPLAY", display}};
  if (const char* auth = std::getenv("XAUTHORITY"); auth && *auth) launch.env.emplace_back("XAUTHORITY", auth);
  launch.stderr_mode = base::OutputMode::discard;
  auto result = base::run(launch, kHelperLimit);
  // No result at all and a helper that ended with status 1 or 3 are handled alike.
  if (!result || !result->success()) return std::nullopt;
  // The trim drops the helper's closing line feed; the view points into `result`, so the text is
  // copied before returning.
  const std::string_view text = base::trim_white_space(result->out);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> clipboard_png_b64() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return clipboard_png_b64(self);
}

}  // namespace td::webview
