#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/asset_table.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace td::shell {

struct ShellOptions {
  // The web engine's website data (storage, cookies) and its disk cache.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The pages served under the app scheme.
  const AssetTable* assets = nullptr;  // default: embedded_assets()
  std::string content_security_policy;  // default: the configured policy
};

// An app event as native listeners see it.
struct AppEvent {
  std::string name;
  nlohmann::json payload;
  std::string source_label;  // the emitting page's window label; empty when native
};
using EventListener = std::function<void(const AppEvent&)>;
using ListenerId = std::uint64_t;

enum class RunEventKind { ready, exit_requested, exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  int exit_code = 0;
};

// Hooks a module adds to every web view the shell creates.
struct Plugin {
  std::string name;
  std::function<void(Window&)> on_webview_created;
};

struct MonitorInfo {
  Position work_area_origin;  // logical pixels
  Size work_area;             // logical pixels
  double scale = 1;           // physical pixels per logical pixel
};

// The application shell: GTK windows, each with one WebKit web view, registered by label; the
// app scheme serving the embedded pages; the page bridge (invoke calls with answers, events both
// ways); the main loop with its run events, exit and restart.
//
// One per process. Unless a comment says otherwise, members are called on the main thread (the
// one that called init()).
class Shell {
 public:
  static Shell& instance();

  // Opens the display and builds the web engine's context. Fails when there is no display.
  std::expected<void, std::string> init(const ShellOptions& options);
  bool initialized() const;

  // Pages of these origins (beside the shell page origins) also get the bridge, e.g. a
  // development server of our own pages. Call before creating windows.
  void add_trusted_origin(std::string origin);
  // Whether a page of this origin gets the page bridge.
  bool is_trusted_origin(std::string_view origin) const;

  void set_invoke_handler(InvokeHandler handler);
  void set_capability_check(CapabilityCheck check);
  void add_plugin(Plugin plugin);

  // Fails with kWebViewNotCreated when the window's web view could not be made, with another
  // text when the window itself could not.
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options);
  static constexpr std::string_view kWebViewNotCreated = "the web view could not be created";
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  std::optional<MonitorInfo> primary_monitor() const;

  // Native listeners of app events (any thread). Listeners run on the main thread.
  ListenerId listen(std::string event, EventListener listener);
  void unlisten(ListenerId id);
  // To every native listener and every page (any thread).
  void emit(std::string_view event, const nlohmann::json& payload);
  // To native listeners and the pages of one window label only (any thread).
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // Runs the main loop. When it is ready, on_ready runs once, then the ready event and every
  // later run event go to on_run_event. Returns the exit code once an exit or a failed restart
  // ended the loop.
  int run(std::function<void()> on_ready, std::function<void(const RunEvent&)> on_run_event);

  // Ends the loop with this code after the exit-requested and exit run events (any thread).
  void request_exit(int code);
  // As request_exit, then replaces the process image with a fresh start of the same program
  // and arguments (any thread).
  void request_restart();
  // The arguments a restart starts the program with (argv[0] first).
  void set_restart_args(std::vector<std::string> args);

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  struct Impl;

 private:
  Shell();
  ~Shell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace td::shell
