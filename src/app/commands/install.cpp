#include "app/commands/app_commands.h"
#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/run_parts.h"
#include "app/window/app_links.h"
#include "app/window/url_policy.h"
#include "shell/app_shell.h"
#include "webview/frame_links.h"

namespace td::app {

void install_run_parts() {
  RunParts parts;
  parts.invoke_handler = command_table().invoke_handler(shell::make_gtk_app_shell());
  parts.capability_check = capability_allows;
  // The main window's key handler, window-event handler and UI-bus watchdog are installed by
  // create_td_main_window itself: a hook here would install each of them a second time.
  run_parts().install(std::move(parts));
  // Mail and phone links clicked inside frames open as they do in the main page.
  webview::frame_link_desk().install(webview::FrameLinkDesk{
      .scheme_of = linux_app_scheme,
      .open_app_link = [app = shell::make_gtk_app_shell()](std::string_view link,
                                                           std::string_view scheme) { linux_open_app_link(app, link, scheme); },
      .clipboard_png_b64 = {},
  });
}

}  // namespace td::app
