#pragma once

// The shell's internal state, shared by its source files. GTK/WebKit included: .cpp files only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gobject_ptr.h"
#include "shell/shell.h"

namespace td::shell {

// A registered window: its handle, the options it was built with (its handlers) and the token
// its page bridge signs calls with.
struct WindowEntry {
  std::shared_ptr<Window> window;
  WindowOptions options;
  std::string token;
  Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
  bool initialized = false;
  const AssetTable* assets = nullptr;
  std::string policy;
  GObjectPtr<WebKitWebContext> context;
  std::vector<std::string> trusted_origins;

  InvokeHandler invoke_handler;
  CapabilityCheck capability_check;
  std::vector<Plugin> plugins;

  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;  // by label

  std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;

  std::function<void(const RunEvent&)> on_run_event;
  bool running = false;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  std::mutex restart_mutex;
  std::vector<std::string> restart_args;

  WindowEntry* entry_by_token(std::string_view token) const;
  WindowEntry* entry_by_view(WebKitWebView* view) const;
  void deliver(const RunEvent& event);
  void begin_exit(int code, bool restart);
  void window_destroyed(WindowEntry* entry);
  void dispatch_event(std::string_view target, const AppEvent& event);
  std::expected<std::shared_ptr<Window>, std::string> build_window(const WindowOptions& options,
                                                                   WebKitWebView* related);
};

// The page bridge (bridge.cpp).
std::string bridge_script(const Shell::Impl& impl, const WindowEntry& entry);
void connect_bridge(Shell::Impl& impl, WebKitUserContentManager* manager);
void send_event_to_page(const Window& window, const AppEvent& event);

// The app scheme (scheme.cpp).
void register_app_scheme(Shell::Impl& impl);

// A new random token (hex).
std::string random_token();

// The display's primary monitor, else its first one (screen.cpp); none without a display.
GdkMonitor* primary_gdk_monitor();

}  // namespace td::shell
